// Which device a command talks to. With one device attached the choice is
// obvious; with several, the tool refuses to guess (flashing the wrong board
// on a production line is worse than stopping). The chosen device is then
// followed across re-enumeration: a reset makes it vanish and come back,
// possibly under another port name.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connect/failure.h"
#include "connect/identity.h"
#include "connect/interfaces/adapters.h"
#include "connect/interfaces/common.h"
#include "service/timing.h"

namespace velk {

// Several devices answer and nothing names one: a usage failure whose text
// lists them. How to name one is the front end's to say (its flags, its
// keywords), so the text ends with the list.
class SeveralDevices : public VelkFailure {
public:
    explicit SeveralDevices(const std::string& listing)
        : VelkFailure(FailureKind::Usage, listing) {}
};

struct DeviceChoice {
    AdapterKind serial_class = AdapterKind::PlainSerial;
    // --port, once or more: these paths are the candidates, no USB-ID search.
    std::vector<std::string> ports;
    std::optional<std::string> serial;  // --serial: this USB serial number
    std::optional<Bytes> uid;           // --uid: the unit with this UID
    std::chrono::milliseconds timeout = timing::DEVICE_TIMEOUT;
    // The platform's port list; empty: the adapter's own. Tests put an
    // emulated USB bus here.
    PortLister platform;
    // Told once when the first look finds no device and the wait begins,
    // so a silent pause never looks like a hang.
    std::function<void(const std::string&)> on_wait;
};

struct ChosenPort {
    PortObject port;  // as first seen
    // Lists the chosen device and nothing else, wherever it re-enumerates;
    // with `uid`, every candidate port, and the UID tells the unit.
    PortLister lister;
    // Chosen by UID, or told from others by it: the link keeps to the unit
    // with this UID.
    std::optional<Bytes> uid;
    std::string name;  // the name it gave when it was probed; empty if not probed
};

// The candidate ports: the --port paths, or every port with the Velk USB IDs.
PortLister candidate_ports(const DeviceChoice& choice);

// "0483:5740", or "-" for a port without USB IDs.
std::string usb_ids(const PortInfo& info);

// The platform's port list through the adapter's enumeration.
PortLister platform_ports(AdapterKind serial_class);

// Every port a unit chosen by `choice` may come back on after a restart:
// the --port paths and, since a unit is its UID and a name is only where it
// is now (a udev name holds the firmware's product string), every port with
// the Velk USB IDs as well. The UID tells the unit among them.
PortLister unit_ports(const DeviceChoice& choice);

// Decides from one listing: the one Velk port (with `serial`: the one with
// that serial number), or no value when there is none. Several candidates
// are probed: ports that do not answer as Velk devices are not counted, and
// several Velk devices throw SeveralDevices, whose text lists them. With
// `uid`, the port whose device has that UID; the Velk devices that answered
// with another UID go to `other_units` when it is given.
std::optional<ChosenPort> choose_port(const std::vector<PortInfo>& ports,
                                      const std::optional<std::string>& serial,
                                      const std::optional<Bytes>& uid = std::nullopt,
                                      AdapterKind serial_class = AdapterKind::PlainSerial,
                                      std::vector<ProbedDevice>* other_units = nullptr);

// A lister that keeps to the device first seen as `chosen`, for a unit that
// gives no UID: the same physical USB port where the platform reports one,
// else the same serial number, else any Velk port (there was only one when
// it was chosen).
PortLister follow_port(PortLister platform, const PortObject& chosen);

// Waits up to choice.timeout for the device to be listed. Throws
// VelkFailure(NoDevice) when it is not, VelkFailure(Usage) when several are.
ChosenPort select_port(const DeviceChoice& choice);

// Same, with the platform list given (tests).
ChosenPort select_port(const DeviceChoice& choice, const PortLister& platform);

}  // namespace velk
