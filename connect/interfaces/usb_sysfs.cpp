/*
 * Finds the USB device behind a serial port in sysfs and gathers its IDs, names and location. The
 * device path is resolved to its real node, the node's name leads to the tty's folder, and the
 * search climbs from there. Each attribute is a small text file; one that cannot be read becomes
 * no value rather than an error.
 */
#include "connect/interfaces/usb_sysfs.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace velk {

namespace {

namespace fs = std::filesystem;

// Takes the first line only. A missing or empty file gives no value, which callers can tell from a
// line that is blank.
std::optional<std::string> attribute(const fs::path& folder, const char* name) {
    std::ifstream file(folder / name);
    std::string value;
    if (!file || !std::getline(file, value)) {
        return std::nullopt;
    }
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
        value.pop_back();
    }
    return value;
}

std::optional<int> number(const std::optional<std::string>& text, int base) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    int value = 0;
    const char* end = text->data() + text->size();
    const auto [last, error] = std::from_chars(text->data(), end, value, base);
    // The whole text must be digits: "0483" in base 16 gives 1155, while "12x" stops early and
    // gives no value.
    if (error != std::errc() || last != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<UsbDetails> usb_details(const std::string& device_path, const std::string& sysfs) {
    std::error_code error;
    // A udev name (/dev/serial/by-id/...) stands for the node it points to.
    const fs::path node = fs::canonical(device_path, error);
    if (error) {
        return std::nullopt;
    }
    // The tty's device is the USB interface the driver serves; the USB
    // device is the first folder above it that has USB IDs.
    fs::path folder =
        fs::canonical(fs::path(sysfs) / "class" / "tty" / node.filename() / "device", error);
    if (error) {
        return std::nullopt;
    }
    // The starting folder counts as the first of four; the climb ends at the first folder with
    // both IDs.
    for (int depth = 0; depth < 4 && folder.has_relative_path(); ++depth) {
        const auto vid = number(attribute(folder, "idVendor"), 16);
        const auto pid = number(attribute(folder, "idProduct"), 16);
        if (vid && pid) {
            UsbDetails details;
            details.vid = *vid;
            details.pid = *pid;
            details.serial_number = attribute(folder, "serial").value_or("");
            details.product = attribute(folder, "product").value_or("");
            details.manufacturer = attribute(folder, "manufacturer").value_or("");
            details.port_path = folder.filename().string();
            const auto bus = number(attribute(folder, "busnum"), 10);
            const auto device = number(attribute(folder, "devnum"), 10);
            if (bus && device) {
                details.address = fmt::format("{:03}/{:03}", *bus, *device);
            }
            return details;
        }
        folder = folder.parent_path();
    }
    return std::nullopt;
}

}  // namespace velk
