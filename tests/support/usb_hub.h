// Emulated units as a kernel lists them on a USB hub: the Velk USB IDs, the
// UID as serial number, the running firmware's name as product string, the
// hub port as location, and at every enumeration a new device node and a
// new bus address. A job that follows anything but the unit's UID or its
// physical port loses the unit at its first restart here, as it would on a
// real USB stack.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connect/interfaces/common.h"
#include "connect/protocol.h"
#include "connect/utils.h"
#include "sim/emulated_device.h"

namespace velk::testing {

class UsbHub {
public:
    // `device` sits in hub port `port` (1, 2, ...) until moved or unplugged.
    void plug(const sim::EmulatedDevice& device, int port) {
        const std::lock_guard lock(state_->mutex);
        state_->ports[&device] = port;
    }
    // The person moves the unit to another hub port (while it restarts, say).
    void move(const sim::EmulatedDevice& device, int port) { plug(device, port); }
    // Before the device is destroyed.
    void unplug(const sim::EmulatedDevice& device) {
        const std::lock_guard lock(state_->mutex);
        state_->ports.erase(&device);
    }

    PortLister lister() const {
        return [state = state_] {
            const std::lock_guard lock(state->mutex);
            std::vector<PortInfo> ports;
            for (const auto& [device, port] : state->ports) {
                const std::string path = device->port_path();
                if (path.empty()) {
                    continue;  // away between two enumerations
                }
                // The kernel numbers each enumeration anew on the bus.
                const auto seen = std::make_pair(device, device->appearances());
                auto address = state->addresses.find(seen);
                if (address == state->addresses.end()) {
                    address = state->addresses.emplace(seen, ++state->next_address).first;
                }
                PortObject object;
                object.path = path;
                object.description = sim::role_name(device->role());
                object.manufacturer = "Velk";
                object.serial_number = to_hex(device->state().uid);
                object.location = fmt::format("1-{}", port);
                object.usb_address = fmt::format("001/{:03}", address->second);
                object.vid = protocol::VELK_VID;
                object.pid = protocol::VELK_PID;
                ports.push_back(PortInfo{object, object.vid, object.pid});
            }
            return ports;
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::map<const sim::EmulatedDevice*, int> ports;
        std::map<std::pair<const sim::EmulatedDevice*, int>, int> addresses;
        int next_address = 1;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velk::testing
