// The library's failure kinds as Python exceptions: one class per kind, all
// under velk.Error, chosen by the library's own classification, so that a
// script decides on the class exactly where the window and `velk` decide on
// the kind.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "connect/failure.h"

namespace velk::python {

namespace py = pybind11;

// Adds velk.Error and its subclasses to `module` and translates the
// library's exceptions into them from then on.
void register_errors(py::module_& module);

// A failure that is already classified (an upload's typed outcome), thrown
// through C++ and raised as its class.
class ClassifiedFailure : public std::exception {
public:
    explicit ClassifiedFailure(Failure failure) : failure(std::move(failure)) {}
    const char* what() const noexcept override { return failure.message.c_str(); }
    Failure failure;
    // An upload's: where it ended ("write") and the block that failed.
    std::string stage;
    std::optional<std::size_t> address;
};

}  // namespace velk::python
