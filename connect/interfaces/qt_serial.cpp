/*
 * Copies Qt's port details into PortInfo records for the base class's get_devices(), which asks
 * for them when no lister was given; describe() gives connect() its log text.
 */
#include "connect/interfaces/qt_serial.h"

#include <QSerialPortInfo>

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
        // An absent ID leaves the object's field without a value, while the PortInfo around it
        // carries 0, so the two levels differ for such a port.
        if (info.hasVendorIdentifier()) {
            object.vid = info.vendorIdentifier();
        }
        if (info.hasProductIdentifier()) {
            object.pid = info.productIdentifier();
        }
        // Qt reports 0 for a port without USB IDs.
        const int vid = info.vendorIdentifier();
        const int pid = info.productIdentifier();
        ports.push_back(PortInfo{std::move(object), vid, pid});
    }
    return ports;
}

std::string QtSerial::describe(const PortObject& port) const {
    return port.path;
}

}  // namespace velk
