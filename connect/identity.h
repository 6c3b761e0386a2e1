// A device is its UID: the port it answers on changes with every reset and
// re-enumeration, and with several units on a hub the port names can swap.
// Here are the UID as text, the check that keeps a link to one unit, and the
// probed list of what is attached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connect/commands.h"
#include "connect/connect.h"
#include "connect/interfaces/adapters.h"
#include "connect/interfaces/common.h"

namespace velk {

// Lowercase hexadecimal, as `velk info` shows the UID.
std::string uid_hex(ByteView uid);
// "…a1b2": the last `digits` hex digits of a UID, where units of one batch
// differ; the whole UID when it has no more.
std::string uid_end(ByteView uid, std::size_t digits);
// Accepts either case and ignores ':' or '-' between bytes; no value for
// anything else, or for an empty or odd number of digits.
std::optional<Bytes> parse_uid_hex(std::string_view text);

// Asks the open link's device for its UID (command 2, answered by the
// bootloader and by both applications).
Bytes read_uid(VelkConnect& connect);

// A check for VelkConnect::set_identity_check that accepts only the device
// with this UID.
VelkConnect::IdentityCheck uid_is(Bytes uid);

enum class ProbeState {
    Velk,         // answered the name request with a Velk device's name
    NotVelk,      // opened, but no answer as a Velk device (another board on the same IDs)
    Busy,         // another program holds the port; it was not opened
    Unavailable,  // could not be opened (permission, gone): see `problem`
};

struct ProbedDevice {
    PortInfo port;
    ProbeState state = ProbeState::NotVelk;
    // The name it gave: a Velk device's, or (NotVelk) another board's;
    // empty when the name request went unanswered.
    std::string name;
    // Velk: what it runs, by that name. Decide on this, not on the name.
    std::optional<FirmwareRole> role;
    Bytes uid;  // Velk: its UID
    std::optional<SoftwareVersion> software_version;
    // Only the applications answer it; not the bootloader.
    std::optional<HardwareVersion> hardware_version;
    std::string problem;  // Busy, Unavailable, NotVelk: why, in words
};

// Fills in what a Velk device on an open link says of itself: UID, software
// version and (an application's) hardware version. Throws what the link
// throws; what was read before stays in `probed`.
void read_identity(VelkGeneralCommands& commands, ProbedDevice& probed);

// "velk", "not a Velk device", "busy", "unavailable".
std::string_view probe_state_name(ProbeState state);
// The same as a stable identifier a script compares: "velk", "not_velk",
// "busy", "unavailable".
std::string_view probe_state_id(ProbeState state);

// Opens each port in turn for as long as it takes to ask who is there, and
// closes it again. A port another program holds is reported, never taken.
std::vector<ProbedDevice> probe_devices(const std::vector<PortInfo>& ports,
                                        AdapterKind serial_class = AdapterKind::PlainSerial);

}  // namespace velk
