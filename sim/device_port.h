// Where the emulated device meets the host. The device model and its timing
// do not care which: a pseudo-terminal for the fast tests, or the device side
// of a USB gadget, where the host meets a real USB stack (cdc_acm, sysfs,
// udev) and a restart is a real disconnect and a new enumeration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/emulated_device.h"

namespace velk::sim {

class DevicePort {
public:
    virtual ~DevicePort() = default;

    // Shows the device to the host running `role` (on USB the firmware's name
    // is the product string), on a port the host has not seen the device on
    // before. Throws std::system_error.
    virtual void attach(Role role) = 0;
    // The host loses the device: its open descriptor is hung up. What was
    // kept to tell the next attach apart stays until then.
    virtual void detach() = 0;
    // Detached, with nothing kept: gone for good.
    virtual void release() = 0;
    // The descriptor the device serves on; -1 while detached.
    virtual int fd() const = 0;
    // The device side's node (a pseudo-terminal, /dev/ttyGS<n>); empty while
    // detached.
    virtual std::string path() const = 0;
    // Whether the host has taken everything written so far, where the port
    // can tell; no value where it cannot (the gadget's side sees no further
    // than its own queue).
    virtual std::optional<bool> host_has_read() const { return std::nullopt; }
};

// A new pseudo-terminal at every attach.
std::unique_ptr<DevicePort> make_pseudo_terminal_port();

// Opens `path` (a tty) for the device to serve on: non-blocking, raw both ways
// (no echo of the host's requests, no newline translation in the replies).
// Throws std::system_error.
int open_raw_tty(const std::string& path);

}  // namespace velk::sim
