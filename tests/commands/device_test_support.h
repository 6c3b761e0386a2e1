// A command set on the emulated device over a real pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "command_test_support.h"
#include "connect/devices.h"
#include "connect/firmware_file.h"
#include "sim/emulated_device.h"
#include "support/emulated_device.h"

namespace velk::testing {

using namespace std::chrono_literals;

class EmulatedDeviceTest : public ::testing::Test {
protected:
    // Starts the device in `role` and opens a link to it through the real
    // adapter; the command set chosen by the device's name is in `commands`.
    void open(sim::Role role, sim::Faults faults = {}) {
        start_emulated_device(device, quick_sim_options(role, (dir.path() / "velk-port").string(),
                                                        std::move(faults)));
        link = std::make_unique<VelkConnect>(AdapterKind::PlainSerial,
                                             fixed_ports({device->link_path()}));
        ASSERT_TRUE(link->find_and_connect());
        commands = build_commands(*link);
    }

    // Opens the link again once the device is back in `role`.
    void reopen(sim::Role role) {
        ASSERT_TRUE(device->wait_for(role, 10s));
        bool found = false;
        for (int attempt = 0; attempt < 50 && !found; ++attempt) {
            found = link->find_and_connect();
            if (!found) {
                std::this_thread::sleep_for(100ms);
            }
        }
        ASSERT_TRUE(found);
        commands = build_commands(*link);
    }

    template <typename T>
    T& as() {
        auto* typed = dynamic_cast<T*>(commands.get());
        if (typed == nullptr) {
            throw std::logic_error("unexpected command set for " + link->device_name());
        }
        return *typed;
    }

    void TearDown() override {
        commands.reset();
        if (link) {
            link->disconnect();
        }
        link.reset();
        device.reset();
    }

    TempDir dir;
    std::unique_ptr<sim::EmulatedDevice> device;
    std::unique_ptr<VelkConnect> link;
    std::unique_ptr<VelkGeneralCommands> commands;
};

// Varied bytes, so that a block at the wrong position shows.
inline Bytes sample_image(std::size_t size) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    return image;
}

}  // namespace velk::testing
