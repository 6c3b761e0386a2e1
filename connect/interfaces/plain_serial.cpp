/*
 * Turns libserialport's port list into the PortInfo records that get_devices() hands out when no
 * lister was given. Each sp_port is copied into a PortObject, and its USB port path is added from
 * usb_details(). A PortObject later passed to connect() comes back through describe(), which words
 * it for the log. Opening, reading and writing are left to SerialPortAdapter.
 */
#include "connect/interfaces/plain_serial.h"

#include <libserialport.h>

#include <fmt/format.h>

#include "connect/interfaces/usb_sysfs.h"
#include "connect/logging.h"

namespace velk {

namespace {

// libserialport returns null for a detail it does not have, and building a std::string from null
// is undefined.
std::string text_or_empty(const char* text) {
    return text ? std::string(text) : std::string();
}

PortObject port_object(const sp_port* port) {
    PortObject object;
    object.path = text_or_empty(sp_get_port_name(port));
    object.description = text_or_empty(sp_get_port_description(port));
    // A port that is not on USB keeps vid and pid empty, which describe() reports as "no USB
    // details".
    if (sp_get_port_transport(port) != SP_TRANSPORT_USB) {
        return object;
    }
    int vid = 0;
    int pid = 0;
    if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
        object.vid = vid;
        object.pid = pid;
    }
    object.manufacturer = text_or_empty(sp_get_port_usb_manufacturer(port));
    object.serial_number = text_or_empty(sp_get_port_usb_serial(port));
    int bus = 0;
    int address = 0;
    if (sp_get_port_usb_bus_address(port, &bus, &address) == SP_OK) {
        // Padded to three digits: bus 1, address 12 gives "001/012".
        object.usb_address = fmt::format("{:03}/{:03}", bus, address);
    }
    // libserialport names the bus address only, which a restart changes.
    if (const auto details = usb_details(object.path)) {
        object.location = details->port_path;
    }
    return object;
}

}  // namespace

PlainSerial::PlainSerial(PortLister lister) : SerialPortAdapter(std::move(lister)) {}

std::vector<PortInfo> PlainSerial::platform_ports() {
    sp_port** list = nullptr;
    if (const sp_return result = sp_list_ports(&list); result != SP_OK) {
        char* message = sp_last_error_message();
        logger()->debug("Cannot list serial ports ({}): {}", static_cast<int>(result),
                        text_or_empty(message));
        sp_free_error_message(message);
        return {};
    }
    std::vector<PortInfo> ports;
    // The list ends with a null entry.
    for (sp_port** entry = list; *entry != nullptr; ++entry) {
        PortObject object = port_object(*entry);
        ports.push_back(PortInfo{object, object.vid, object.pid});
    }
    // Frees the sp_port entries too, so it must follow the loop; the records hold their own string
    // copies.
    sp_free_port_list(list);
    return ports;
}

std::string PlainSerial::describe(const PortObject& port) const {
    if (!port.vid || !port.pid) {
        return fmt::format("{} (no USB details)", port.path);
    }
    // The parenthesis opened here is closed after the optional parts. IDs print as four hex
    // digits, so 10 becomes 000A.
    std::string text =
        fmt::format("{} (USB VID:PID={:04X}:{:04X}", port.path, *port.vid, *port.pid);
    if (!port.serial_number.empty()) {
        text += fmt::format(" SER={}", port.serial_number);
    }
    if (!port.location.empty()) {
        text += fmt::format(" LOCATION={}", port.location);
    }
    text += ')';
    return text;
}

}  // namespace velk
