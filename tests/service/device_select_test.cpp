// Which device a job talks to: the choice among the listed ports, following
// a chosen device across re-enumeration, waiting for it, and the paths the
// caller names.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/device_select.h"

using namespace velk;
using namespace std::chrono_literals;

namespace {

// Builds port listings in memory and hands them to choose_port, follow_port and select_port, so
// the rules for picking a device are checked with no hardware attached. The listings come from
// port() and a few shared constants, and paths() reduces a result to the names that are compared.
// The last two tests use a temporary folder instead, because there the outcome depends on whether
// a file exists.
PortInfo port(std::string path, std::optional<int> vid, std::optional<int> pid,
              std::string serial = {}, std::string location = {}) {
    PortInfo info;
    info.port_obj.path = std::move(path);
    info.port_obj.serial_number = std::move(serial);
    info.port_obj.location = std::move(location);
    // The ids are stored twice and must agree: follow_port is given port_obj alone, while the
    // refusal check below reads the outer vid.
    info.port_obj.vid = vid;
    info.port_obj.pid = pid;
    info.vid = vid;
    info.pid = pid;
    return info;
}

const PortInfo BUILTIN = port("/dev/ttyS0", std::nullopt, std::nullopt);
const PortInfo OTHER_USB = port("/dev/ttyUSB0", 0x0403, 0x6001, "FT1");
// Both Velk ports share one vendor and product id, so only path, serial number and location can
// tell them apart.
const PortInfo VELK_A = port("/dev/ttyACM0", 0x0483, 0x5740, "A1", "1-2");
const PortInfo VELK_B = port("/dev/ttyACM1", 0x0483, 0x5740, "B2", "1-3");

std::vector<std::string> paths(const std::vector<PortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& info : ports) {
        out.push_back(info.port_obj.path);
    }
    return out;
}

struct ChoiceCase {
    const char* name;
    std::vector<PortInfo> ports;
    std::optional<std::string> serial;
    std::optional<std::string> chosen;  // no value: nothing found
    // When set, choose_port must throw SeveralDevices, and `chosen` is not looked at.
    bool refused = false;
};

class ChoosePort : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoosePort, PicksOnlyAnUnambiguousVelkDevice) {
    const ChoiceCase& c = GetParam();
    if (c.refused) {
        try {
            choose_port(c.ports, c.serial);
            FAIL() << "several devices must be refused";
        } catch (const SeveralDevices& error) {
            EXPECT_EQ(error.kind, FailureKind::Usage);
            const std::string text = error.what();
            // The refusal names every candidate so the user can pick one.
            for (const auto& info : c.ports) {
                // A requested serial number narrows the candidates. TwoRefused has none, so both
                // ttyACM0 and ttyACM1 must be named; ttyUSB0 fails the vendor test and nothing is
                // required of it.
                if (info.vid == 0x0483 && (!c.serial || info.port_obj.serial_number == *c.serial)) {
                    EXPECT_NE(text.find(info.port_obj.path), std::string::npos) << text;
                }
            }
        }
        return;
    }
    const auto chosen = choose_port(c.ports, c.serial);
    // Presence is compared first and ends the test on a mismatch, so `*c.chosen` below is read
    // only when it holds a value.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
        EXPECT_EQ(chosen->port.path, *c.chosen);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChoosePort,
    ::testing::Values(
        ChoiceCase{"Empty", {}, {}, {}}, ChoiceCase{"NoVelkIds", {BUILTIN, OTHER_USB}, {}, {}},
        ChoiceCase{"OneAmongOthers", {BUILTIN, VELK_A, OTHER_USB}, {}, "/dev/ttyACM0"},
        ChoiceCase{"TwoRefused", {VELK_A, OTHER_USB, VELK_B}, {}, {}, true},
        ChoiceCase{"SerialPicksOne", {VELK_A, VELK_B}, std::string("B2"), "/dev/ttyACM1"},
        ChoiceCase{"SerialOfAnotherVendorIgnored", {VELK_A, OTHER_USB}, std::string("FT1"), {}},
        ChoiceCase{"SerialAbsent", {VELK_A, VELK_B}, std::string("C3"), {}},
        ChoiceCase{"SameSerialTwiceRefused",
                   {VELK_A, port("/dev/ttyACM7", 0x0483, 0x5740, "A1", "2-1")},
                   std::string("A1"),
                   {},
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FollowPort, KeepsToTheLocationAcrossRenumbering) {
    std::vector<PortInfo> listing{VELK_A, VELK_B};
    // The lambda holds `listing` by reference, so each assignment below changes what the same
    // lister sees on its next call.
    auto lister = follow_port([&] { return listing; }, VELK_A.port_obj);
    EXPECT_EQ(paths(lister()), std::vector<std::string>{"/dev/ttyACM0"});
    // After a reset the device comes back under another name and, as a
    // bootloader, with another serial number; the location stays.
    listing = {VELK_B, port("/dev/ttyACM2", 0x0483, 0x5740, "BOOT", "1-2")};
    EXPECT_EQ(paths(lister()), std::vector<std::string>{"/dev/ttyACM2"});
    // VELK_B has the right ids but sits at 1-3, not 1-2, so the result must be empty rather than
    // the only Velk port left.
    listing = {VELK_B};
    EXPECT_TRUE(lister().empty()) << "another device is never taken for the chosen one";
}

TEST(FollowPort, FallsBackToTheSerialNumberThenToAnyVelkPort) {
    const PortInfo no_location = port("/dev/ttyACM0", 0x0483, 0x5740, "A1");
    std::vector<PortInfo> listing{no_location, port("/dev/ttyACM1", 0x0483, 0x5740, "Z9")};
    auto by_serial = follow_port([&] { return listing; }, no_location.port_obj);
    EXPECT_EQ(paths(by_serial()), std::vector<std::string>{"/dev/ttyACM0"});

    // With neither location nor serial number to go by, the ids decide: ttyACM4 is accepted though
    // the chosen path was ttyACM0, and the built-in port is still filtered out.
    const PortInfo bare = port("/dev/ttyACM0", 0x0483, 0x5740);
    listing = {BUILTIN, port("/dev/ttyACM4", 0x0483, 0x5740)};
    auto any = follow_port([&] { return listing; }, bare.port_obj);
    EXPECT_EQ(paths(any()), std::vector<std::string>{"/dev/ttyACM4"});
}

TEST(SelectPort, WaitsForTheDeviceUntilTheTimeout) {
    int calls = 0;
    DeviceChoice choice;
    choice.timeout = 700ms;
    const PortLister appears_late = [&] {
        ++calls;
        // The first two looks find nothing and the third finds the device, so select_port must
        // look at least three times within the 700 ms.
        return calls >= 3 ? std::vector<PortInfo>{VELK_A} : std::vector<PortInfo>{};
    };
    EXPECT_EQ(select_port(choice, appears_late).port.path, "/dev/ttyACM0");

    choice.timeout = 300ms;
    try {
        // The listing is not empty but holds no Velk port, which must count as no device once the
        // timeout passes.
        select_port(choice, [] { return std::vector<PortInfo>{BUILTIN}; });
        FAIL() << "no device must end in an error";
    } catch (const VelkFailure& error) {
        EXPECT_EQ(error.kind, FailureKind::NoDevice);
        EXPECT_NE(std::string(error.what()).find("0483:5740"), std::string::npos) << error.what();
    }
}

TEST(SelectPort, FixedPortIsFoundOnlyWhileItsPathExists) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("port").toStdString();
    DeviceChoice choice;
    choice.ports = {path};
    // A zero timeout still allows one look, which is how the second call succeeds once the file
    // exists. An ordinary file is enough, as the check is for existence.
    choice.timeout = 0ms;
    EXPECT_THROW(select_port(choice), VelkFailure);
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(select_port(choice).port.path, path);
}

TEST(PortPath, BareNamesAreDevicesUnlessTheyExistHere) {
    QTemporaryDir dir;
    // The current folder belongs to the whole process, so it is put back at the end for the tests
    // that follow.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    QFile link(dir.filePath("velk-port"));
    ASSERT_TRUE(link.open(QIODevice::WriteOnly));
    link.close();
    // The temporary folder may be reached through a symbolic link, so the expected paths are built
    // from its canonical form.
    const std::string here = QDir(dir.path()).canonicalPath().toStdString();
    EXPECT_EQ(port_path("ttyACM0"), "/dev/ttyACM0");
    EXPECT_EQ(port_path("velk-port"), here + "/velk-port");
    // Folder `a` is never created, so the `a/..` part has to be removed from the text of the path
    // rather than looked up on disk.
    EXPECT_EQ(port_path("./a/../velk-port"), here + "/velk-port");
    EXPECT_EQ(port_path("/dev/serial/by-id/x"), "/dev/serial/by-id/x");
    QDir::setCurrent(previous);
}

}  // namespace
