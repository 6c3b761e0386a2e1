// What the kernel says of a serial port's USB device, read from sysfs. Both
// adapters take a port's location from here: the physical port path ("1-1.4",
// the hub ports from the root down) stays the same across re-enumerations,
// while the bus's device address changes at every one. Read without the udev
// database, so a container, a chroot or an initramfs sees what a desktop does.
#pragma once

#include <optional>
#include <string>

namespace velk {

struct UsbDetails {
    int vid = 0;
    int pid = 0;
    std::string serial_number;
    std::string product;
    std::string manufacturer;
    std::string port_path;  // "1-1.4"
    std::string address;    // "001/002": bus and device number, new at each enumeration
};

// The USB device behind a tty's device node (`/dev/ttyACM0`, or a symlink to
// it); no value for a port that is no USB device or where sysfs does not
// tell. `sysfs` is the mount point of sysfs, "/sys" but in tests.
std::optional<UsbDetails> usb_details(const std::string& device_path,
                                      const std::string& sysfs = "/sys");

}  // namespace velk
