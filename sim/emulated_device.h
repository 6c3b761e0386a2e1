// An emulated device on a pseudo-terminal or on a USB gadget (device_port.h):
// speaks the frame protocol as the bootloader, the Tank or the Unit,
// re-enumerates like real USB, and injects faults on request. Runs in-process
// on its own thread (tests) or as velk_sim.
//
// Re-enumeration: after system reset (5), go to application (201) or the jump
// to the ROM bootloader (152) the device closes its pseudo-terminal (the
// host's open descriptor sees a hang-up: reads give end-of-file, writes EIO),
// removes the link, stays away for reenumerate_delay and comes back on a new
// pseudo-terminal with the link re-pointed at it (on a USB gadget: unbinds
// from its UDC, a real disconnect, and binds again under the product string of
// the firmware that comes up):
//   5   -> "Velk Bootloader"
//   201 -> the application (the bootloader again with no_valid_application)
//   152 -> "Velk Bootloader". The STM32 ROM bootloader is a DFU device, not a
//          serial port, so nothing here could talk to it; coming back as our
//          own bootloader is what the host sees once a DFU session ends in a
//          reset.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connect/utils.h"

namespace velk::sim {

class LinkPool;
class LinkSwap;

enum class Role { Bootloader, Tank, Unit };
std::string role_name(Role role);  // "Velk Bootloader", "Velk Tank", "Velk Unit"
std::optional<Role> parse_role(std::string_view text);  // "bootloader", "tank", "unit"

// Error numbers the emulated firmware puts in its error replies.
inline constexpr std::uint16_t ERROR_UNKNOWN_COMMAND = 1;
inline constexpr std::uint16_t ERROR_BAD_LENGTH = 2;  // payload of the wrong size
inline constexpr std::uint16_t ERROR_OUT_OF_RANGE =
    3;  // address, slot or number outside the device
inline constexpr std::uint16_t ERROR_NO_SUCH_ITEM = 4;  // e.g. a sound part before its sound info

// Fault switches, shared by the tests and velk_sim's command line. Counts
// are of requests seen since the switch was set.
struct Faults {
    std::map<int, std::chrono::milliseconds> latency;  // per command code
    // The first request of a command is answered this much later, the
    // others on time: an application still starting after enumeration.
    std::map<int, std::chrono::milliseconds> late_first;
    std::map<int, int> silent_first;            // command -> ignore its first K requests
    std::optional<int> corrupt_checksum_reply;  // Nth reply (1-based) gets a bad checksum
    std::map<int, int> wrong_command;           // command -> answer with this code instead
    std::map<int, std::uint16_t> error_reply;   // command -> answer with this error number
    std::optional<int> truncate_reply;          // command whose reply is cut short
    // Gone for good after N block writes: the N writes are stored and
    // answered; the next request of any kind finds the device unplugged.
    std::optional<int> unplug_after_writes;
    // The Nth block write (1-based) is stored with its first byte inverted
    // and answered as usual: a flash cell that did not take the value.
    std::optional<int> corrupt_write;
    std::chrono::milliseconds erase_duration{200};
    bool no_valid_application = false;  // the bootloader cannot start an application
    // Block writes (1-based counts of those seen) that vanish on the way:
    // neither carried out nor answered, as a request lost on the bus.
    std::vector<int> lost_writes;
    // An unplug (the switch above, or a pulled cable) ends after this long:
    // the cable is put back and the device powers up (see plug_in()).
    // Without it, only plug_in() brings the device back.
    std::optional<std::chrono::milliseconds> replug_after;
};

// What a device with a busy receive buffer does with a request that arrives
// while it is still handling the previous one.
enum class BusyMode {
    Queue,  // kept and handled in order: the common firmware
    Drop,   // a one-frame buffer: lost without a reply
};
std::optional<BusyMode> parse_busy_mode(std::string_view text);  // "queue", "drop"

// USB full-speed timing, off by default (a pseudo-terminal answers at once).
// A CDC device's reply is collected only when the host next polls it, so it
// leaves on a frame boundary; a block write costs its flash programming time
// before it is answered. With the model on, the latency and erase switches
// add to a request's handling time instead of stalling the device.
struct UsbBus {
    std::chrono::microseconds frame{0};    // 1000 for full speed; 0: replies leave at once
    std::chrono::microseconds program{0};  // per block write
    BusyMode busy = BusyMode::Queue;
    bool on() const { return frame.count() > 0 || program.count() > 0 || busy == BusyMode::Drop; }
};

struct TraceRecord {
    std::chrono::system_clock::time_point time;
    bool to_device = true;  // request (true) or reply (false)
    int command = 0;        // -1: bytes that never made a frame (see note)
    Bytes payload;
    // Why the record is special: "bad checksum" (ignored request), "corrupted
    // checksum", "truncated", "silent", "late" (a late first reply), "lost" (a
    // lost block write), "busy" (dropped by a busy device), or what was
    // dropped from the input.
    std::string note;
};

// One line per record: "<UTC time> <req|rep> <command> <payload hex or -> [note]".
std::string format_trace(const TraceRecord& record);

inline constexpr std::size_t DEFAULT_FLASH_SIZE = 128 * 1024;

// The device side of a USB gadget (see usb_gadget.h) instead of a
// pseudo-terminal.
struct UsbGadgetOptions {
    std::string udc;  // a name under /sys/class/udc, e.g. "dummy_udc.0"
    std::string configfs = "/sys/kernel/config/usb_gadget";
};

// The device came to the host or left it.
struct PresenceChange {
    bool present = true;  // came (true) or left (false)
    std::string port;     // the device side's node it came on or left: the pty, /dev/ttyGS<n>
    std::string link;     // the link it is (was) reached by; empty on a USB gadget
};

struct SimOptions {
    Role role = Role::Tank;
    // The firmware that go to application (201) starts when role is the
    // bootloader; ignored for an application role, which is its own.
    Role application = Role::Tank;
    // Stable path (a symlink) that always points at the current pty; none
    // for a USB gadget, where the host's own names apply.
    std::string link_path;
    std::optional<UsbGadgetOptions> usb_gadget;
    // Time the device is gone between closing its pty and coming back.
    std::chrono::milliseconds reenumerate_delay{300};
    std::optional<std::string> trace_file;
    Faults faults;
    UsbBus bus;
    // The device's UID (12 bytes); empty: a fixed one.
    Bytes uid;
    // The versions it reports; no value: DeviceState's.
    std::optional<std::array<int, 3>> app_soft_version;
    std::optional<std::array<int, 3>> bootloader_soft_version;
    std::optional<std::array<int, 4>> hard_version;
    std::optional<std::array<int, 3>> flashed_soft_version;
    // Shared by two devices whose links trade places on each restart of
    // either (see LinkSwap); link_path is then only the first name.
    std::shared_ptr<LinkSwap> link_swap;
    int link_swap_slot = 0;  // 0 or 1
    // Shared by devices that take their names from a few (see LinkPool): each
    // appearance takes the first free one; link_path is then not used.
    std::shared_ptr<LinkPool> link_pool;
    // Told each time the device comes to the host (its start, the return
    // from a restart or an unplug) and each time it leaves while serving (a
    // restart, an unplug; not stop()), on the thread that made the change,
    // once the link says so.
    std::function<void(const PresenceChange& change)> on_presence;
};

// SoundInfo as the device keeps it (the 14-byte record of command 122).
struct SoundSlotInfo {
    std::uint16_t id = 0;
    std::uint32_t size = 0;
    std::uint32_t pos = 0;
    std::uint16_t model_id = 0;
    std::uint8_t version_major = 0;
    std::uint8_t version_minor = 0;
};

inline constexpr int PARAM_COUNT = 64;
// Factory parameter table: every number below PARAM_COUNT, stored as a 2-byte
// integer 0 unless listed otherwise.
std::map<int, Bytes> factory_params();

// State that survives re-enumeration.
struct DeviceState {
    Bytes flash;  // application flash (erased = 0xFF); DEFAULT_FLASH_SIZE when left empty
    std::map<int, Bytes> params = factory_params();        // live values
    std::map<int, Bytes> saved_params = factory_params();  // what a reset restores
    std::map<int, Bytes> default_params = factory_params();
    std::map<int, Bytes> sounds;  // slot -> data
    std::map<int, SoundSlotInfo> sound_info;
    Bytes uid;  // 12 bytes; a fixed one when left empty
    std::array<int, 3> app_soft_version{1, 2, 3};
    std::array<int, 3> bootloader_soft_version{0, 9, 1};
    std::array<int, 4> hard_version{5, 1, 0, 10};
    // What an application written after an erase reports; no value: the
    // version stays as it was (the image carries none the emulator reads).
    std::optional<std::array<int, 3>> flashed_soft_version;
    std::uint32_t free_mem = 20480;
    float voltage_battery = 3.7F;
    float voltage_5v = 5.02F;
    std::uint32_t player_performance = 42;
    std::uint32_t bad_blocks = 0;
    // Erased and not yet sent on to the application: at power-up the
    // bootloader stays, as it does for an image it cannot vouch for.
    bool upload_unfinished = false;
    // Volatile: cleared whenever the device restarts.
    bool bootloader_confirmed = false;
    bool block_mode = false;
    int tests_started = 0;
};

class EmulatedDevice {
public:
    explicit EmulatedDevice(SimOptions options);
    ~EmulatedDevice();  // stops the thread, closes the pty, removes the link
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    // Brings the device up on its first pty (present when this returns) and
    // starts serving. Throws std::system_error when no pty or link can be
    // made, std::runtime_error when link_path is something else than a symlink.
    void start();
    void stop();

    const std::string& link_path() const;
    // The link the device is reached by now (its pool's or swap's name, or
    // link_path); empty while it is gone.
    std::string link_now() const;
    std::string port_path() const;  // current pty, empty while gone
    Role role() const;
    bool present() const;
    // Waits until the device is present in the given role.
    bool wait_for(Role role, std::chrono::milliseconds timeout) const;
    // How many times the device has appeared (1 after start()).
    int appearances() const;
    // Waits until the device has appeared more than `after` times in all and
    // is present in the given role: a return, not the presence before it.
    bool wait_for_return(Role role, int after, std::chrono::milliseconds timeout) const;
    // Waits until the device is not present.
    bool wait_gone(std::chrono::milliseconds timeout) const;

    // The cable: pulled, the host loses the device at once (an unplug that
    // can end); plugged in again, the device powers up: in its application,
    // or in its bootloader when an upload was cut short or there is no valid
    // application. Either does nothing when the cable is already so.
    // Thread-safe.
    void pull_cable();
    void plug_in();

    // Replaces the switches and restarts their counts.
    void set_faults(const Faults& faults);
    Faults faults() const;
    DeviceState state() const;
    void set_state(const DeviceState& state);
    std::vector<TraceRecord> trace() const;
    // Forgets the trace and the list of requests seen.
    void clear_trace();
    // Commands seen by the device, in order (requests only).
    std::vector<int> requests() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::sim
