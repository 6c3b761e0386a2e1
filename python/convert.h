// Python types at the boundary: bytes, floats and tuples from the
// library's values, and bytes-like objects into it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "connect/utils.h"

namespace velk::python {

namespace py = pybind11;

py::bytes to_python(const Bytes& data);

// The shortest decimal that reads back as the same single-precision value:
// a device's 3.7 is 3.7 to a script, not 3.700000047683716.
double to_python(float value);

// The contents of any bytes-like object (bytes, bytearray, memoryview).
Bytes from_buffer(const py::buffer& buffer);

template <typename Numbers>
py::tuple to_python_tuple(const Numbers& numbers) {
    py::tuple tuple(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        tuple[i] = numbers[i];
    }
    return tuple;
}

// "1.2.3" as (1, 2, 3); None for text that is not dotted numbers.
py::object version_tuple(const std::string& text);

}  // namespace velk::python
