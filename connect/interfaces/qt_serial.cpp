#include "connect/interfaces/qt_serial.h"

#include <QSerialPortInfo>

#include "connect/interfaces/usb_sysfs.h"

namespace velk {

QtSerial::QtSerial(PortLister lister) : SerialPortAdapter(std::move(lister)) {}

std::vector<PortInfo> QtSerial::platform_ports() {
    std::vector<PortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        PortObject object;
        object.path = info.systemLocation().toStdString();
        object.description = info.description().toStdString();
        object.manufacturer = info.manufacturer().toStdString();
        object.serial_number = info.serialNumber().toStdString();
        if (info.hasVendorIdentifier()) {
            object.vid = info.vendorIdentifier();
        }
        if (info.hasProductIdentifier()) {
            object.pid = info.productIdentifier();
        }
        // Qt takes a port's USB details from the udev database; where there
        // is none (a container, a chroot, an initramfs) sysfs still has them.
        if (const auto details = usb_details(object.path)) {
            if (!object.vid || !object.pid) {
                object.vid = details->vid;
                object.pid = details->pid;
                object.serial_number = details->serial_number;
                object.manufacturer = details->manufacturer;
                if (object.description.empty()) {
                    object.description = details->product;
                }
            }
            object.location = details->port_path;
            object.usb_address = details->address;
        }
        // Qt reports 0 for a port without USB IDs.
        const int vid = object.vid.value_or(0);
        const int pid = object.pid.value_or(0);
        ports.push_back(PortInfo{std::move(object), vid, pid});
    }
    return ports;
}

std::string QtSerial::describe(const PortObject& port) const {
    return port.path;
}

}  // namespace velk
