// The default adapter: the platform's own port list (libserialport, which
// knows each port's USB details), opened through the shared serial port.
#pragma once

#include "connect/interfaces/serial_port.h"

namespace velk {

class PlainSerial : public SerialPortAdapter {
public:
    // A non-empty lister replaces the platform port list.
    explicit PlainSerial(PortLister lister = {});

protected:
    std::vector<PortInfo> platform_ports() override;
    // The path and its USB details: VID, PID and, where known, serial number
    // and bus location.
    std::string describe(const PortObject& port) const override;
};

}  // namespace velk
