// Choosing a port adapter by name.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>

#include "connect/interfaces/common.h"

namespace velk {

class NotImplementedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// "plain_serial" -> PlainSerial, "qt_serial" -> QtSerial; anything else throws
// NotImplementedError. A non-empty lister replaces the platform port list.
std::unique_ptr<SerialAdapter> make_serial_adapter(std::string_view serial_class,
                                                   PortLister lister = {});

}  // namespace velk
