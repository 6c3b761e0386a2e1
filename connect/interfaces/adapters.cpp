#include "connect/interfaces/adapters.h"

#include <fmt/format.h>

#include "connect/interfaces/plain_serial.h"
#include "connect/interfaces/qt_serial.h"

namespace velk {

std::unique_ptr<SerialAdapter> make_serial_adapter(std::string_view serial_class,
                                                   PortLister lister) {
    if (serial_class == "plain_serial") {
        return std::make_unique<PlainSerial>(std::move(lister));
    }
    if (serial_class == "qt_serial") {
        return std::make_unique<QtSerial>(std::move(lister));
    }
    throw NotImplementedError(fmt::format("serial class '{}' is not implemented", serial_class));
}

}  // namespace velk
