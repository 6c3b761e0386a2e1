/*
 * Converts UIDs to and from text, builds the check that ties a link to one unit, and probes ports
 * to learn what is attached. A probe opens a link restricted to one port, sorts the outcome into a
 * ProbeState, and for a recognised name goes on to read_identity for the UID and versions.
 * Failures while reading those end up in the result's `problem` and do not stop the probing of
 * further ports.
 */
#include "connect/identity.h"

#include <cctype>

#include "connect/devices.h"
#include "connect/errors.h"
#include "connect/logging.h"

namespace velk {

std::string uid_hex(ByteView uid) {
    return to_hex(uid);
}

std::string uid_end(ByteView uid, std::size_t digits) {
    const std::string hex = uid_hex(uid);
    // With 4 digits, the bytes 01 02 a1 b2 become "…a1b2", while a UID of two bytes is returned
    // whole and without the ellipsis.
    if (hex.size() <= digits) {
        return hex;
    }
    return "\u2026" + hex.substr(hex.size() - digits);
}

std::optional<Bytes> parse_uid_hex(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        // Separators are skipped wherever they stand, so "A1:B2-c3" gives the three bytes a1 b2
        // c3.
        if (c == ':' || c == '-') {
            continue;
        }
        // The cast matters: isxdigit is undefined for negative values, which a plain char can hold
        // for non-ASCII text.
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return std::nullopt;
        }
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes uid;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // Two checked hex digits give 0 to 255, so stoi cannot throw and the cast loses nothing.
        uid.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return uid;
}

Bytes read_uid(VelkConnect& connect) {
    VelkGeneralCommands commands(connect);
    return commands.get_uid();
}

// The returned check owns its UID and so does not depend on the caller's copy. It asks the device
// at each call, and an exception from that request passes through to whoever runs the check.
VelkConnect::IdentityCheck uid_is(Bytes uid) {
    return [uid = std::move(uid)](VelkConnect& connect) { return read_uid(connect) == uid; };
}

std::string_view probe_state_name(ProbeState state) {
    switch (state) {
        case ProbeState::Velk:
            return "velk";
        case ProbeState::NotVelk:
            return "not a Velk device";
        case ProbeState::Busy:
            return "busy";
        case ProbeState::Unavailable:
            return "unavailable";
    }
    return "unavailable";
}

std::string_view probe_state_id(ProbeState state) {
    // Only NotVelk has a display name unfit as an identifier. The other names double as ids, so
    // rewording them in probe_state_name changes what scripts compare.
    return state == ProbeState::NotVelk ? "not_velk" : probe_state_name(state);
}

void read_identity(VelkGeneralCommands& commands, ProbedDevice& probed) {
    // Each answer is stored before the next request, so if the software version fails, the UID is
    // already in place and both versions stay empty.
    probed.uid = commands.get_uid();
    probed.software_version = commands.get_software_version();
    if (commands.role() != FirmwareRole::Bootloader) {
        probed.hardware_version = commands.get_hardware_version();
    }
}

namespace {

ProbedDevice probe_one(const PortInfo& port, AdapterKind serial_class) {
    ProbedDevice probed;
    probed.port = port;
    // The lister offers just this port, which keeps the search from settling on a device attached
    // elsewhere.
    VelkConnect link(serial_class, [port] { return std::vector<PortInfo>{port}; });
    if (!link.find_and_connect()) {
        // Tells the two ways of failing apart: without an open problem the port did open, but
        // nobody answered.
        const auto problem = link.serial().last_open_problem();
        if (!problem) {
            probed.state = ProbeState::NotVelk;
            probed.problem = "no answer to the name request";
        } else {
            probed.state =
                problem->failure == OpenFailure::Busy ? ProbeState::Busy : ProbeState::Unavailable;
            probed.problem = describe_open_problem(*problem);
        }
        return probed;
    }
    probed.name = link.device_name();
    probed.role = firmware_role(probed.name);
    // A name that maps to no role belongs to some other board; it is kept in the result for
    // display.
    if (!probed.role) {
        probed.state = ProbeState::NotVelk;
        probed.problem = "answered the name request as \"" + probed.name + "\"";
        link.disconnect();
        return probed;
    }
    probed.state = ProbeState::Velk;
    try {
        read_identity(*build_commands(link), probed);
    } catch (const std::exception& error) {
        // What was read stays: the name already says it is one of ours.
        probed.problem = error.what();
        logger()->info("Probing {}: {}", port.port_obj.path, error.what());
    }
    // Also reached when reading the identity failed, since the exception was caught above; the
    // state then remains Velk.
    link.disconnect();
    return probed;
}

}  // namespace

// Ports are probed one after another, and the results keep the order of `ports`, one for each.
std::vector<ProbedDevice> probe_devices(const std::vector<PortInfo>& ports,
                                        AdapterKind serial_class) {
    std::vector<ProbedDevice> out;
    out.reserve(ports.size());
    for (const auto& port : ports) {
        out.push_back(probe_one(port, serial_class));
    }
    return out;
}

}  // namespace velk
