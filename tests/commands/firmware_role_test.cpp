// What firmware a device runs, by its name and by its command set, and the
// typed views of a set that take the place of casts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "connect/devices.h"

using namespace velk;
using namespace velk::testing;

namespace {

// An empty role means that the name belongs to no known firmware.
struct NameCase {
    std::string name;
    std::optional<FirmwareRole> role;
};

// The near misses differ from a served name by letter case, a trailing space or a missing second
// word. Each must give no role, so a lookup that trims, folds case or matches prefixes would fail
// here.
TEST(FirmwareRole, FollowsTheNameAndOnlyTheExactName) {
    const std::vector<NameCase> cases = {
        {"Velk Bootloader", FirmwareRole::Bootloader},
        {"Velk Tank", FirmwareRole::Application},
        {"Velk Unit", FirmwareRole::Application},
        {"", std::nullopt},
        {"Velk Toaster", std::nullopt},
        {"velk tank", std::nullopt},
        {"Velk Tank ", std::nullopt},
        {"Velk", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firmware_role(c.name), c.role) << '"' << c.name << '"';
    }
}

// Ties three sources together: the command map, the essential list and the role lookup. A device
// added to one of them without the others fails here.
TEST(FirmwareRole, EveryServedDeviceHasOneAndTheApplicationsAreTheEssentialOnes) {
    for (const auto& [name, factory] : COMMANDS_MAP()) {
        const auto role = firmware_role(name);
        // Stops at a name without a role, since the comparison below would treat an empty role as
        // simply not an application and could pass for a device that is not essential.
        ASSERT_TRUE(role.has_value()) << name;
        EXPECT_EQ(is_essential_device(name), role == FirmwareRole::Application) << name;
    }
    // Walks the list itself as well, because the loop above would not notice a listed name that is
    // absent from the map.
    for (const auto name : DEVICES_ESSENTIAL_LIST) {
        EXPECT_EQ(firmware_role(name), FirmwareRole::Application) << name;
    }
}

// The role is obtained twice, from the set that build_commands made and from the name alone. The
// two must agree, or code asking the set would treat a device differently from code asking by
// name.
TEST(FirmwareRole, TheBuiltSetHasTheRoleOfTheNameItWasBuiltFor) {
    for (const auto& [name, factory] : COMMANDS_MAP()) {
        ScriptedLink device(name);
        auto commands = build_commands(device.link());
        ASSERT_NE(commands, nullptr) << name;
        EXPECT_EQ(commands->role(), firmware_role(name)) << name;
    }
}

struct SetCase {
    const char* what;
    // Takes the link and constructs the set directly, without choosing by device name. This is how
    // the bare general set can be tested, which has no role and no name of its own.
    std::function<std::unique_ptr<VelkGeneralCommands>(VelkConnect&)> make;
    std::optional<FirmwareRole> role;
};

// One entry for each concrete set and one for the base class. A new set needs an entry here to
// have its role and views checked.
std::vector<SetCase> set_cases() {
    return {
        {"bare", [](VelkConnect& con) { return std::make_unique<VelkGeneralCommands>(con); },
         std::nullopt},
        {"bootloader",
         [](VelkConnect& con) -> std::unique_ptr<VelkGeneralCommands> {
             return std::make_unique<VelkBootloaderCommands>(con);
         },
         FirmwareRole::Bootloader},
        {"tank",
         [](VelkConnect& con) -> std::unique_ptr<VelkGeneralCommands> {
             return std::make_unique<VelkTankCommands>(con);
         },
         FirmwareRole::Application},
        {"unit",
         [](VelkConnect& con) -> std::unique_ptr<VelkGeneralCommands> {
             return std::make_unique<VelkUnitCommands>(con);
         },
         FirmwareRole::Application},
    };
}

TEST(FirmwareRole, EachSetTellsItsRoleAndGivesOnlyItsOwnView) {
    for (const auto& c : set_cases()) {
        SCOPED_TRACE(c.what);
        // A new link for each case keeps the request list below limited to what this set sent.
        ScriptedLink device;
        const auto commands = c.make(device.link());
        EXPECT_EQ(commands->role(), c.role);

        // The casts the accessors replace are the reference here.
        auto* as_bootloader = commands->as_bootloader();
        auto* as_application = commands->as_application();
        EXPECT_EQ(as_bootloader, dynamic_cast<VelkBootloaderCommands*>(commands.get()));
        EXPECT_EQ(as_application, dynamic_cast<VelkCommonCommands*>(commands.get()));
        // Links the views to the role as well as to the casts. For the bare set the role is empty,
        // both comparisons on the right are false, and so both views must be null.
        EXPECT_EQ(as_bootloader != nullptr, c.role == FirmwareRole::Bootloader);
        EXPECT_EQ(as_application != nullptr, c.role == FirmwareRole::Application);

        // Through a const view the role is the same.
        const VelkGeneralCommands& viewed = *commands;
        EXPECT_EQ(viewed.role(), c.role);
        EXPECT_TRUE(device.requests().empty()) << "asking the role sends nothing";
    }
}

}  // namespace
