// An emulated device on a pseudo-terminal: speaks the frame protocol as the
// bootloader, the Tank or the Unit, re-enumerates like real USB, and injects
// faults on request. Runs in-process on its own thread (tests) or as velk_sim.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connect/utils.h"

namespace velk::sim {

enum class Role { Bootloader, Tank, Unit };
std::string role_name(Role role);  // "Velk Bootloader", "Velk Tank", "Velk Unit"
std::optional<Role> parse_role(std::string_view text);  // "bootloader", "tank", "unit"

// Fault switches, shared by the tests and velk_sim's command line. Counts
// are of requests seen since the switch was set.
struct Faults {
    std::map<int, std::chrono::milliseconds> latency;  // per command code
    std::map<int, int> silent_first;                   // command -> ignore its first K requests
    std::optional<int> corrupt_checksum_reply;         // Nth reply (1-based) gets a bad checksum
    std::map<int, int> wrong_command;                  // command -> answer with this code instead
    std::map<int, std::uint16_t> error_reply;          // command -> answer with this error number
    std::optional<int> truncate_reply;                 // command whose reply is cut short
    std::optional<int> unplug_after_writes;            // gone for good after N block writes
    std::chrono::milliseconds erase_duration{200};
    bool no_valid_application = false;  // the bootloader cannot start an application
};

struct TraceRecord {
    std::chrono::system_clock::time_point time;
    bool to_device = true;  // request (true) or reply (false)
    int command = 0;
    Bytes payload;
};

struct SimOptions {
    Role role = Role::Tank;
    // Stable path (a symlink) that always points at the current pty.
    std::string link_path;
    // Time the device is gone between closing its pty and coming back.
    std::chrono::milliseconds reenumerate_delay{300};
    std::optional<std::string> trace_file;
    Faults faults;
};

// State that survives re-enumeration.
struct DeviceState {
    Bytes flash;  // application flash (erased = 0xFF)
    std::map<int, Bytes> params;
    std::map<int, Bytes> sounds;  // slot -> data
    Bytes uid;                    // 12 bytes
    std::array<int, 3> app_soft_version{1, 2, 3};
    std::array<int, 3> bootloader_soft_version{0, 9, 1};
    std::array<int, 4> hard_version{5, 1, 0, 10};
};

class EmulatedDevice {
public:
    explicit EmulatedDevice(SimOptions options);
    ~EmulatedDevice();  // stops the thread, closes the pty, removes the link
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    void start();
    void stop();

    const std::string& link_path() const;
    std::string port_path() const;  // current pty, empty while gone
    Role role() const;
    bool present() const;
    // Waits until the device is present in the given role.
    bool wait_for(Role role, std::chrono::milliseconds timeout) const;

    void set_faults(const Faults& faults);
    Faults faults() const;
    DeviceState state() const;
    void set_state(const DeviceState& state);
    std::vector<TraceRecord> trace() const;
    void clear_trace();
    // Commands seen by the device, in order (requests only).
    std::vector<int> requests() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::sim
