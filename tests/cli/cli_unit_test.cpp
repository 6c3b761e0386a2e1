// The tool's own logic, in-process: device choice, number parsing, progress
// arithmetic, the firmware file check and the trace line.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <vector>

#include "cli/device_select.h"
#include "cli/exit_codes.h"
#include "cli/frame_trace.h"
#include "cli/numbers.h"
#include "cli/reporter.h"
#include "connect/frame.h"

using namespace velk;
using namespace velk::cli;
using namespace std::chrono_literals;

namespace {

PortInfo port(std::string path, std::optional<int> vid, std::optional<int> pid,
              std::string serial = {}, std::string location = {}) {
    PortInfo info;
    info.port_obj.path = std::move(path);
    info.port_obj.serial_number = std::move(serial);
    info.port_obj.location = std::move(location);
    info.port_obj.vid = vid;
    info.port_obj.pid = pid;
    info.vid = vid;
    info.pid = pid;
    return info;
}

const PortInfo BUILTIN = port("/dev/ttyS0", std::nullopt, std::nullopt);
const PortInfo OTHER_USB = port("/dev/ttyUSB0", 0x0403, 0x6001, "FT1");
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
    bool refused = false;
};

class ChoosePort : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoosePort, PicksOnlyAnUnambiguousVelkDevice) {
    const ChoiceCase& c = GetParam();
    if (c.refused) {
        try {
            choose_port(c.ports, c.serial);
            FAIL() << "several devices must be refused";
        } catch (const CliError& error) {
            EXPECT_EQ(error.kind, FailureKind::Usage);
            const std::string text = error.what();
            // The refusal names every candidate so the user can pick one.
            for (const auto& info : c.ports) {
                if (info.vid == 0x0483 && (!c.serial || info.port_obj.serial_number == *c.serial)) {
                    EXPECT_NE(text.find(info.port_obj.path), std::string::npos) << text;
                }
            }
            EXPECT_NE(text.find("--port"), std::string::npos);
        }
        return;
    }
    const auto chosen = choose_port(c.ports, c.serial);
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
    auto lister = follow_port([&] { return listing; }, VELK_A.port_obj);
    EXPECT_EQ(paths(lister()), std::vector<std::string>{"/dev/ttyACM0"});
    // After a reset the device comes back under another name and, as a
    // bootloader, with another serial number; the location stays.
    listing = {VELK_B, port("/dev/ttyACM2", 0x0483, 0x5740, "BOOT", "1-2")};
    EXPECT_EQ(paths(lister()), std::vector<std::string>{"/dev/ttyACM2"});
    listing = {VELK_B};
    EXPECT_TRUE(lister().empty()) << "another device is never taken for the chosen one";
}

TEST(FollowPort, FallsBackToTheSerialNumberThenToAnyVelkPort) {
    const PortInfo no_location = port("/dev/ttyACM0", 0x0483, 0x5740, "A1");
    std::vector<PortInfo> listing{no_location, port("/dev/ttyACM1", 0x0483, 0x5740, "Z9")};
    auto by_serial = follow_port([&] { return listing; }, no_location.port_obj);
    EXPECT_EQ(paths(by_serial()), std::vector<std::string>{"/dev/ttyACM0"});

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
        return calls >= 3 ? std::vector<PortInfo>{VELK_A} : std::vector<PortInfo>{};
    };
    EXPECT_EQ(select_port(choice, appears_late).port.path, "/dev/ttyACM0");

    choice.timeout = 300ms;
    try {
        select_port(choice, [] { return std::vector<PortInfo>{BUILTIN}; });
        FAIL() << "no device must end in an error";
    } catch (const CliError& error) {
        EXPECT_EQ(error.kind, FailureKind::NoDevice);
        EXPECT_NE(std::string(error.what()).find("0483:5740"), std::string::npos) << error.what();
    }
}

TEST(SelectPort, FixedPortIsFoundOnlyWhileItsPathExists) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("port").toStdString();
    DeviceChoice choice;
    choice.ports = {path};
    choice.timeout = 0ms;
    EXPECT_THROW(select_port(choice), CliError);
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(select_port(choice).port.path, path);
}

TEST(PortPath, BareNamesAreDevicesUnlessTheyExistHere) {
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    QFile link(dir.filePath("velk-port"));
    ASSERT_TRUE(link.open(QIODevice::WriteOnly));
    link.close();
    const std::string here = QDir(dir.path()).canonicalPath().toStdString();
    EXPECT_EQ(port_path("ttyACM0"), "/dev/ttyACM0");
    EXPECT_EQ(port_path("velk-port"), here + "/velk-port");
    EXPECT_EQ(port_path("./a/../velk-port"), here + "/velk-port");
    EXPECT_EQ(port_path("/dev/serial/by-id/x"), "/dev/serial/by-id/x");
    QDir::setCurrent(previous);
}

TEST(Numbers, DecimalAndHexadecimalOnly) {
    EXPECT_EQ(parse_uint("0"), 0U);
    EXPECT_EQ(parse_uint("010"), 10U) << "a leading zero is not octal";
    EXPECT_EQ(parse_uint("0x1F"), 31U);
    EXPECT_EQ(parse_uint("0X8000000"), 0x8000000U);
    EXPECT_EQ(parse_uint("18446744073709551615"), 18446744073709551615ULL);
    for (const char* bad : {"", "-1", "1.5", "0x", "12a", " 1", "0xG", "18446744073709551616"}) {
        EXPECT_FALSE(parse_uint(bad).has_value()) << bad;
    }
    EXPECT_FLOAT_EQ(parse_float("1.5").value(), 1.5F);
    EXPECT_FLOAT_EQ(parse_float("-2").value(), -2.0F);
    for (const char* bad : {"", "abc", "1e39", "nan", "inf", "1.5x"}) {
        EXPECT_FALSE(parse_float(bad).has_value()) << bad;
    }
}

TEST(Numbers, RangeValidatorNamesTheLimit) {
    const CLI::Validator check = uint_range(65535);
    std::string ok = "65535";
    EXPECT_EQ(check(ok), "");
    std::string too_big = "65536";
    EXPECT_NE(check(too_big).find("0..65535"), std::string::npos);
    std::string word = "ten";
    EXPECT_NE(check(word), "");
}

TEST(Progress, RateAndTimeLeftFollowTheWriteStage) {
    const QString write = QStringLiteral("Write firmware...");
    ProgressMeter meter(100'000, write);
    const auto t0 = ProgressMeter::Clock::time_point{} + 100s;
    const auto erase = meter.update(QStringLiteral("Erase memory..."), "erase", 0, t0);
    EXPECT_FALSE(erase.bytes_per_second.has_value());
    EXPECT_FALSE(meter.update(write, "write", 0, t0).bytes_per_second.has_value());
    const auto half = meter.update(write, "write", 50, t0 + 5s);
    ASSERT_TRUE(half.bytes_per_second.has_value());
    EXPECT_DOUBLE_EQ(*half.bytes_per_second, 10'000.0);
    EXPECT_DOUBLE_EQ(*half.seconds_left, 5.0);
    EXPECT_EQ(format_progress(half), "Write firmware...  50%  9.8 KiB/s  0:05 left");
    const auto check = meter.update(QStringLiteral("Check firmware..."), "verify", 0, t0 + 11s);
    EXPECT_EQ(format_progress(check), "Check firmware...   0%");
}

ProgressReading reading(const char* stage, int percent, std::optional<double> rate = {},
                        std::optional<double> left = {}) {
    return ProgressReading{QString::fromLatin1(stage), "", percent, rate, left};
}

// A stage without percentages turns a spinner and counts its time; the
// write's time left counts down between readings.
TEST(TerminalProgress, SpinnerDuringEraseAndTimeLeftCountsDown) {
    TerminalProgress view;
    const auto t0 = TerminalProgress::Clock::time_point{} + 50s;
    view.update(reading("Erase memory...", 0), t0);
    EXPECT_EQ(view.line(t0), "| Erase memory...  0:00");
    const std::string later = view.line(t0 + 7s + 130ms);
    EXPECT_EQ(later.substr(1), " Erase memory...  0:08");
    EXPECT_NE(later.front(), view.line(t0 + 7s).front()) << "the spinner turns";
    // The same stage again keeps its start: the elapsed time goes on.
    view.update(reading("Erase memory...", 0), t0 + 9s);
    EXPECT_EQ(view.line(t0 + 10s).substr(1), " Erase memory...  0:10");

    view.update(reading("Write firmware...", 40, 1024.0, 30.0), t0 + 20s);
    const std::string now = view.line(t0 + 20s);
    EXPECT_EQ(now, progress_bar(40, 30) + "Write firmware...  40%  1.0 KiB/s  0:30 left");
    EXPECT_NE(view.line(t0 + 31s).find("0:19 left"), std::string::npos) << view.line(t0 + 31s);
    EXPECT_NE(view.line(t0 + 90s).find("0:00 left"), std::string::npos) << "never below zero";
}

// On a pipe: every stage, every 10 percent, the end, and otherwise a line
// at most every 2 s.
TEST(LineThrottle, TenPercentStepsOrTwoSeconds) {
    LineThrottle throttle;
    const auto t0 = LineThrottle::Clock::time_point{} + 10s;
    std::vector<int> printed;
    for (int percent = 0; percent <= 99; ++percent) {
        if (throttle.admit(reading("Write firmware...", percent), t0 + percent * 10ms)) {
            printed.push_back(percent);
        }
    }
    EXPECT_EQ(printed, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
    EXPECT_TRUE(throttle.admit(reading("Check firmware...", 0), t0 + 1s)) << "a new stage";
    EXPECT_TRUE(throttle.admit(reading("Upload done", 100), t0 + 1s));

    LineThrottle slow;
    EXPECT_TRUE(slow.admit(reading("Write firmware...", 1), t0));
    EXPECT_FALSE(slow.admit(reading("Write firmware...", 2), t0 + 1999ms));
    EXPECT_TRUE(slow.admit(reading("Write firmware...", 3), t0 + 2s));
    EXPECT_FALSE(slow.admit(reading("Write firmware...", 3), t0 + 10s)) << "nothing new to say";
}

// A warning or a log line while the bar is drawn starts a line of its own;
// the bar goes on below it.
TEST(Reporter, WarningsAndLogLinesAreNeverGluedToTheBar) {
    Reporter reporter(false, Reporter::ProgressStyle::Bar);
    ::testing::internal::CaptureStderr();
    reporter.progress(reading("Write firmware...", 40));
    reporter.warning("the cable is long");
    reporter.log_line(spdlog::level::info, "Exchange error, repeat");
    reporter.progress(reading("Write firmware...", 50));
    reporter.end_progress();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("40%\x1b[K\nvelk: warning: the cable is long\nExchange error, repeat\n\r"),
              std::string::npos)
        << err;
    const std::string end = "50%\x1b[K\n";
    ASSERT_GE(err.size(), end.size());
    EXPECT_EQ(err.substr(err.size() - end.size()), end) << "the bar's line is ended once";
}

TEST(Progress, BarIsClampedToItsWidth) {
    EXPECT_EQ(progress_bar(0, 10), "[----------] ");
    EXPECT_EQ(progress_bar(45, 10), "[####------] ");
    EXPECT_EQ(progress_bar(100, 10), "[##########] ");
    EXPECT_EQ(progress_bar(150, 10), "[##########] ");
}

TEST(FrameTrace, LineCarriesTimeDirectionCodeAndTheWholeFrame) {
    const auto time = std::chrono::system_clock::from_time_t(0) + 123456us;
    const Bytes payload{'p', 'i', 'n', 'g'};
    const std::string line = format_frame_line(time, true, 0, payload);
    const std::string frame_hex = to_hex(build_frame(0, payload), " ");
    // Local time: check the fraction and what follows it.
    EXPECT_NE(line.find(".123456 > 0 " + frame_hex), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - frame_hex.size()), frame_hex);
    EXPECT_EQ(frame_hex.substr(0, 11), "0a 00 00 00");
    const std::string reply = format_frame_line(time, false, 211, {});
    EXPECT_NE(reply.find(" < 211 06 00 d3 00"), std::string::npos) << reply;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
