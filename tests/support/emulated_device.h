// Starting an emulated device for a test, the same way everywhere: in this
// process on its own thread, or as velk_sim in a process of its own with the
// same settings. Short delays keep the suites quick; no test depends on
// their length.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "sim/emulated_device.h"

namespace velk::testing {

inline constexpr std::chrono::milliseconds QUICK_REENUMERATE{200};

inline sim::SimOptions quick_sim_options(sim::Role role, std::string link_path,
                                         sim::Faults faults = {}) {
    sim::SimOptions options;
    options.role = role;
    options.link_path = std::move(link_path);
    options.reenumerate_delay = QUICK_REENUMERATE;
    options.faults = std::move(faults);
    return options;
}

// One of several units on a hub: its own UID and, with `swap`, the link it
// trades with another unit at each restart of either.
inline sim::SimOptions quick_unit_options(sim::Role role, std::string link_path, Bytes uid,
                                          std::shared_ptr<sim::LinkSwap> swap = nullptr,
                                          int slot = 0) {
    sim::SimOptions options = quick_sim_options(role, std::move(link_path));
    options.uid = std::move(uid);
    options.link_swap = std::move(swap);
    options.link_swap_slot = slot;
    return options;
}

// How many requests of `command` the device has seen (since its trace was
// last cleared).
inline int requests_of(const sim::EmulatedDevice& device, int command) {
    const auto requests = device.requests();
    return static_cast<int>(std::count(requests.begin(), requests.end(), command));
}

// velk_sim's arguments for the same device.
inline QStringList quick_sim_args(const QString& role, const QString& link_path) {
    return {QStringLiteral("--role"),           role,
            QStringLiteral("--link"),           link_path,
            QStringLiteral("--reenumerate-ms"), QString::number(QUICK_REENUMERATE.count())};
}

// Started and present in its role, or a failed assertion and no device.
inline void start_emulated_device(std::unique_ptr<sim::EmulatedDevice>& device,
                                  sim::SimOptions options) {
    const sim::Role role = options.role;
    device.reset();
    device = std::make_unique<sim::EmulatedDevice>(std::move(options));
    device->start();
    ASSERT_TRUE(device->wait_for(role, std::chrono::seconds(5)));
}

}  // namespace velk::testing
