// The erase against the emulated device at the edges of its 30-second wait.
#include <gtest/gtest.h>

#include "device_test_support.h"

using namespace velk;
using namespace velk::testing;
using sim::Role;

namespace {

class SlowErase : public EmulatedDeviceTest {};

TEST_F(SlowErase, TwentySecondEraseSucceeds) {
    sim::Faults faults;
    faults.erase_duration = 20s;
    open(Role::Bootloader, faults);
    auto& boot = as<VelkBootloaderCommands>();
    boot.confirm();
    EXPECT_EQ(boot.flash_erase(), 0U);
    EXPECT_TRUE(boot.ping());
}

TEST_F(SlowErase, FortySecondEraseTimesOutAfterThirtySeconds) {
    sim::Faults faults;
    faults.erase_duration = 40s;
    open(Role::Bootloader, faults);
    auto& boot = as<VelkBootloaderCommands>();
    boot.confirm();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(boot.flash_erase(), VelkConnectResponseTimoutError);
    // Not a speed check: the wait must not give up before its limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(link->is_connect()) << "a timeout does not close the link";
}

}  // namespace
