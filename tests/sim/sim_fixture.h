// A started emulated device in a private temporary directory, torn down
// (thread, pty, link, directory) when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "sim/emulated_device.h"
#include "support/emulated_device.h"
#include "support/temp_dir.h"
#include "tests/sim/host_port.h"

namespace velk::sim::testing {

using velk::testing::TempDir;

// Short delays keep the suite quick; the tests never depend on their length.
inline SimOptions quick_options(Role role) {
    SimOptions options = velk::testing::quick_sim_options(role, {});
    options.faults.erase_duration = std::chrono::milliseconds(50);
    return options;
}

class SimTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (device_) {
            device_->stop();
        }
    }

    EmulatedDevice& start_device(SimOptions options) {
        options.link_path = link_path();
        device_ = std::make_unique<EmulatedDevice>(std::move(options));
        device_->start();
        return *device_;
    }
    EmulatedDevice& start_device(Role role) { return start_device(quick_options(role)); }

    std::string link_path() const { return (dir_.path() / "velk").string(); }

    // A fresh host descriptor on whatever the link points at now.
    std::unique_ptr<HostPort> open_host() const { return std::make_unique<HostPort>(link_path()); }

    // Link target, or empty when there is no link.
    std::string link_target() const {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(link_path(), error);
        return error ? std::string() : target.string();
    }

    TempDir dir_;
    std::unique_ptr<EmulatedDevice> device_;
};

inline Bytes bytes_of(std::string_view text) {
    const auto view = as_bytes(text);
    return {view.begin(), view.end()};
}

}  // namespace velk::sim::testing
