/*
 * Translates between adapter kinds and their names, and creates the serial adapter for a kind. The
 * two parsing functions differ only in how they treat an unknown name: one returns no value, the
 * other throws.
 */
#include "connect/interfaces/adapters.h"

#include <fmt/format.h>

#include "connect/interfaces/plain_serial.h"
#include "connect/interfaces/qt_serial.h"

namespace velk {

std::string_view adapter_kind_name(AdapterKind kind) {
    switch (kind) {
        case AdapterKind::PlainSerial:
            return "plain_serial";
        case AdapterKind::QtSerial:
            return "qt_serial";
    }
    return "unknown";
}

std::optional<AdapterKind> parse_adapter_kind(std::string_view name) {
    // Compares against adapter_kind_name, so the spelling is kept in one place. A kind has to be
    // listed in ADAPTER_KINDS to be found.
    for (const AdapterKind kind : ADAPTER_KINDS) {
        if (adapter_kind_name(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

AdapterKind require_adapter_kind(std::string_view name) {
    if (const auto kind = parse_adapter_kind(name)) {
        return *kind;
    }
    throw NotImplementedError(fmt::format("serial class '{}' is not implemented", name));
}

std::unique_ptr<SerialAdapter> make_serial_adapter(AdapterKind kind, PortLister lister) {
    switch (kind) {
        case AdapterKind::PlainSerial:
            return std::make_unique<PlainSerial>(std::move(lister));
        case AdapterKind::QtSerial:
            return std::make_unique<QtSerial>(std::move(lister));
    }
    // Reached only for a value outside the cases above, such as an integer cast to the enum.
    throw NotImplementedError(
        fmt::format("adapter kind {} is not implemented", static_cast<int>(kind)));
}

}  // namespace velk
