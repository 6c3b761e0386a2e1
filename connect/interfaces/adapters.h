// Choosing a port adapter: by kind inside the program, by name where a user
// types one (the CLI's --adapter, Python's adapter=) or reads one (logs).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "connect/interfaces/common.h"

namespace velk {

class NotImplementedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

enum class AdapterKind { PlainSerial, QtSerial };

// Every kind, in the order the names are offered to users.
inline constexpr std::array<AdapterKind, 2> ADAPTER_KINDS = {AdapterKind::PlainSerial,
                                                             AdapterKind::QtSerial};

// "plain_serial" or "qt_serial": the name users type and logs print.
std::string_view adapter_kind_name(AdapterKind kind);

// The kind of a name adapter_kind_name() gives; no value for any other text.
std::optional<AdapterKind> parse_adapter_kind(std::string_view name);

// Same, for a name given from outside: anything else throws
// NotImplementedError naming it.
AdapterKind require_adapter_kind(std::string_view name);

// PlainSerial or QtSerial. A non-empty lister replaces the platform port list.
std::unique_ptr<SerialAdapter> make_serial_adapter(AdapterKind kind, PortLister lister = {});

}  // namespace velk
