// The device side of a USB CDC ACM gadget made through configfs: the Velk
// USB IDs, the UID as serial number, the running firmware's name as product
// string. The host meets it through its own USB stack (on one machine: the
// kernel's dummy_hcd, one UDC per emulated unit) as /dev/ttyACM<n>; the
// device serves the gadget's /dev/ttyGS<n>.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connect/utils.h"
#include "sim/device_port.h"

namespace velk::sim {

inline constexpr int USB_VENDOR_ID = 0x0483;
inline constexpr int USB_PRODUCT_ID = 0x5740;
inline constexpr const char* UDC_CLASS = "/sys/class/udc";

// The USB device controllers there are, in name order. Throws
// std::runtime_error, saying how to get one, when the folder cannot be read
// (no gadget support).
std::vector<std::string> usb_device_controllers(const std::string& folder = UDC_CLASS);

// Gives each device that serves a USB gadget the next of `controllers`.
// Throws std::runtime_error when there are fewer than such devices.
void place_on_controllers(std::vector<SimOptions>& devices,
                          const std::vector<std::string>& controllers);

// Makes the gadget (unbound) for a unit with this UID; each attach binds it
// to its UDC, each detach unbinds it, the destructor takes the gadget apart.
// Throws std::system_error when configfs refuses (not mounted, no
// libcomposite or usb_f_acm, the gadget's name taken).
std::unique_ptr<DevicePort> make_usb_gadget_port(const UsbGadgetOptions& options, ByteView uid);

}  // namespace velk::sim
