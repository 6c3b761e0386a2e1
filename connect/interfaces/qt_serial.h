// The adapter that lists ports through Qt's serial-port information; it opens
// them through the same serial port as PlainSerial, so it offers readline and
// set_timeout too.
#pragma once

#include "connect/interfaces/serial_port.h"

namespace velk {

class QtSerial : public SerialPortAdapter {
public:
    // A non-empty lister replaces QSerialPortInfo::availablePorts.
    explicit QtSerial(PortLister lister = {});

protected:
    // USB IDs are 0 where a port has none.
    std::vector<PortInfo> platform_ports() override;
    // The port's system location.
    std::string describe(const PortObject& port) const override;
};

}  // namespace velk
