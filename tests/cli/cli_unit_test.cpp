// The tool's own logic, in-process: number parsing, progress arithmetic,
// the reporter and the trace line.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/frame_trace.h"
#include "cli/numbers.h"
#include "cli/reporter.h"
#include "connect/frame.h"

using namespace velk;
using namespace velk::cli;
using namespace std::chrono_literals;

namespace {

// Accepted text comes back as an optional holding the number and refused text as an empty one, so
// a parsed 0 can't be mistaken for a failure.
TEST(Numbers, DecimalAndHexadecimalOnly) {
    EXPECT_EQ(parse_uint("0"), 0U);
    EXPECT_EQ(parse_uint("010"), 10U) << "a leading zero is not octal";
    EXPECT_EQ(parse_uint("0x1F"), 31U);
    EXPECT_EQ(parse_uint("0X8000000"), 0x8000000U);
    // This is 2^64 - 1, the largest 64-bit value. The number one higher stands in the list below:
    // it must be refused, not wrapped round to 0.
    EXPECT_EQ(parse_uint("18446744073709551615"), 18446744073709551615ULL);
    for (const char* bad : {"", "-1", "1.5", "0x", "12a", " 1", "0xG", "18446744073709551616"}) {
        EXPECT_FALSE(parse_uint(bad).has_value()) << bad;
    }
    EXPECT_FLOAT_EQ(parse_float("1.5").value(), 1.5F);
    EXPECT_FLOAT_EQ(parse_float("-2").value(), -2.0F);
    // 1e39 would fit a double but exceeds the largest float, about 3.4e38, so the range that
    // counts is float's. "nan" and "inf" are refused although the C library's own parsers take
    // them.
    for (const char* bad : {"", "abc", "1e39", "nan", "inf", "1.5x"}) {
        EXPECT_FALSE(parse_float(bad).has_value()) << bad;
    }
}

TEST(Numbers, RangeValidatorNamesTheLimit) {
    // A CLI11 validator answers with an empty string to accept and with the error text to refuse.
    // A number out of range and a word that is no number get different texts.
    const CLI::Validator check = uint_range(65535);
    std::string ok = "65535";
    EXPECT_EQ(check(ok), "");
    std::string too_big = "65536";
    EXPECT_EQ(check(too_big), "wants a number from 0 to 65535, got 65536");
    std::string word = "ten";
    EXPECT_EQ(check(word), "wants a number (decimal or 0x hexadecimal), got 'ten'");
}

TEST(Progress, RateAndTimeLeftFollowTheWriteStage) {
    ProgressMeter meter;
    // The meter is handed its times, so the test sets them by hand and can expect exact rates
    // without sleeping.
    const auto t0 = ProgressMeter::Clock::time_point{} + 100s;
    const auto at = [](UploadStage stage, int percent, std::size_t written) {
        return UploadProgress{stage, percent, written, 100'000};
    };
    const auto erase = meter.update(at(UploadStage::Erase, 0, 0), t0);
    EXPECT_FALSE(erase.bytes_per_second.has_value());
    EXPECT_EQ(erase.stage_name, "erase");
    // The first write reading only sets the starting point: no time has passed since it, so there
    // is no rate yet.
    EXPECT_FALSE(meter.update(at(UploadStage::Write, 0, 0), t0).bytes_per_second.has_value());
    // 50,000 bytes in 5 s make 10,000 bytes/s, and the 50,000 still to go take another 5 s. The
    // printed rate divides by 1024: 10,000 / 1024 = 9.77, shown as 9.8 KiB/s.
    const auto half = meter.update(at(UploadStage::Write, 50, 50'000), t0 + 5s);
    ASSERT_TRUE(half.bytes_per_second.has_value());
    EXPECT_DOUBLE_EQ(*half.bytes_per_second, 10'000.0);
    EXPECT_DOUBLE_EQ(*half.seconds_left, 5.0);
    EXPECT_EQ(format_progress(half), "Write firmware...  50%  9.8 KiB/s  0:05 left");
    // Leaving the write stage drops the rate and the time left, even though the reading still
    // carries the full byte count.
    const auto check = meter.update(at(UploadStage::Verify, 0, 100'000), t0 + 11s);
    EXPECT_EQ(format_progress(check), "Check firmware...   0%");
    EXPECT_FALSE(check.bytes_per_second.has_value());
}

TEST(Progress, AOneStageTransferIsTimedFromItsFirstReading) {
    // This form of update() is given no byte count, so bytes come from the percentage of the size
    // passed here: 25% of 10,000 is 2,500 in 1 s, and the other 7,500 take 3 s.
    ProgressMeter meter(10'000);
    const auto t0 = ProgressMeter::Clock::time_point{} + 100s;
    const QString stage = QStringLiteral("Read flash...");
    EXPECT_FALSE(meter.update(stage, "read", 0, t0).bytes_per_second.has_value());
    const auto quarter = meter.update(stage, "read", 25, t0 + 1s);
    ASSERT_TRUE(quarter.bytes_per_second.has_value());
    EXPECT_DOUBLE_EQ(*quarter.bytes_per_second, 2'500.0);
    EXPECT_DOUBLE_EQ(*quarter.seconds_left, 3.0);
}

// The second field, the short stage name, is left empty, so the tests using this helper tell
// stages apart by their label alone.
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
    // A second that has begun counts as whole: 7.13 s shows as 0:08. substr(1) drops the spinner
    // character, which depends on the time.
    const std::string later = view.line(t0 + 7s + 130ms);
    EXPECT_EQ(later.substr(1), " Erase memory...  0:08");
    EXPECT_NE(later.front(), view.line(t0 + 7s).front()) << "the spinner turns";
    // The same stage again keeps its start: the elapsed time goes on.
    view.update(reading("Erase memory...", 0), t0 + 9s);
    // Had the repeated reading restarted the clock at t0 + 9s, this would say 0:01.
    EXPECT_EQ(view.line(t0 + 10s).substr(1), " Erase memory...  0:10");

    // 30 s left at t0 + 20s puts the end at t0 + 50s. The lines below count down to that moment
    // with no new reading: at t0 + 31s, 30 - 11 = 19 s remain.
    view.update(reading("Write firmware...", 40, 1024.0, 30.0), t0 + 20s);
    const std::string now = view.line(t0 + 20s);
    EXPECT_EQ(now, progress_bar(40, 30) + "Write firmware...  40%  1.0 KiB/s  0:30 left");
    EXPECT_NE(view.line(t0 + 31s).find("0:19 left"), std::string::npos) << view.line(t0 + 31s);
    EXPECT_NE(view.line(t0 + 49s).find("0:01 left"), std::string::npos) << view.line(t0 + 49s);
    EXPECT_EQ(view.line(t0 + 49s + 500ms).find("left"), std::string::npos)
        << "no time left under a second: " << view.line(t0 + 49s + 500ms);
    EXPECT_EQ(view.line(t0 + 90s).find("left"), std::string::npos) << "never below zero";
}

// On a pipe: every stage, every 10 percent, the end, and otherwise a line
// at most every 2 s.
TEST(LineThrottle, TenPercentStepsOrTwoSeconds) {
    LineThrottle throttle;
    const auto t0 = LineThrottle::Clock::time_point{} + 10s;
    std::vector<int> printed;
    // At 10 ms a percent the whole loop spans 0.99 s, so the two-second rule can't let a line
    // through and only the tens do.
    for (int percent = 0; percent <= 99; ++percent) {
        if (throttle.admit(reading("Write firmware...", percent), t0 + percent * 10ms)) {
            printed.push_back(percent);
        }
    }
    EXPECT_EQ(printed, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
    // The 90% line was printed 100 ms earlier and 0 is no step forward, so only the changed label
    // can admit this one.
    EXPECT_TRUE(throttle.admit(reading("Check firmware...", 0), t0 + 1s)) << "a new stage";
    EXPECT_TRUE(throttle.admit(reading("Upload done", 100), t0 + 1s));

    // Percentages 1 to 3 lie within one ten, leaving time to decide. The wait runs from the last
    // admitted line: 1999 ms is too soon, 2000 ms is enough. An unchanged percentage stays out
    // however long it waits.
    LineThrottle slow;
    EXPECT_TRUE(slow.admit(reading("Write firmware...", 1), t0));
    EXPECT_FALSE(slow.admit(reading("Write firmware...", 2), t0 + 1999ms));
    EXPECT_TRUE(slow.admit(reading("Write firmware...", 3), t0 + 2s));
    EXPECT_FALSE(slow.admit(reading("Write firmware...", 3), t0 + 10s)) << "nothing new to say";
}

// A stage the upload has gone on from stays shown as finished, on a terminal
// (its line kept at 100%) and on a pipe (a last line at 100%), whatever its
// last reading said; a stage that ends the upload early is left where it was.
TEST(Reporter, FinishedStagesAreShownFinished) {
    for (const auto style : {Reporter::ProgressStyle::Bar, Reporter::ProgressStyle::Lines}) {
        SCOPED_TRACE(style == Reporter::ProgressStyle::Bar ? "bar" : "lines");
        Reporter reporter(false, style);
        ::testing::internal::CaptureStderr();
        reporter.progress(reading("Activate Bootloader...", 0));
        // The last reading of this stage is 66%, yet it must end at 100%: the next label is what
        // marks it finished.
        reporter.progress(reading("Activate Bootloader...", 66));
        reporter.progress(reading("Write firmware...", 99, 1024.0, 0.5));
        reporter.progress(reading("Check firmware...", 0));
        // No other stage follows this one, so end_progress() closes it at 40%, as it would an
        // upload that failed here.
        reporter.progress(reading("Start application...", 40));
        reporter.end_progress();
        const std::string err = ::testing::internal::GetCapturedStderr();
        for (const char* done :
             {"Activate Bootloader... 100%", "Write firmware... 100%", "Check firmware... 100%"}) {
            EXPECT_NE(err.find(done), std::string::npos) << done << "\n" << err;
        }
        EXPECT_EQ(err.find("Start application... 100%"), std::string::npos) << err;
        if (style == Reporter::ProgressStyle::Bar) {
            // The escape erases the rest of the line, so nothing of a longer earlier drawing stays
            // behind the finished text, and the newline keeps that line on the screen.
            EXPECT_NE(err.find("Activate Bootloader... 100%\x1b[K\n"), std::string::npos) << err;
        }
    }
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
    // The bar's line is closed first, then each message ends its own line. The carriage return
    // after them begins the bar's next drawing.
    EXPECT_NE(err.find("40%\x1b[K\nvelk: warning: the cable is long\nExchange error, repeat\n\r"),
              std::string::npos)
        << err;
    const std::string end = "50%\x1b[K\n";
    // Checked first because the subtraction below is unsigned and would wrap round on shorter
    // output.
    ASSERT_GE(err.size(), end.size());
    EXPECT_EQ(err.substr(err.size() - end.size()), end) << "the bar's line is ended once";
}

TEST(Progress, RedrawnLinesAreCutToTheTerminalWidthNeverWrapped) {
    struct Case {
        std::string line;
        int columns;
        std::string shown;
    };
    // Width is counted in characters, not bytes: "Velk Tä" is 7 characters but 8 bytes in UTF-8. A
    // line exactly as wide as the terminal is left whole.
    const std::vector<Case> cases = {
        {"PASS  0a0b  /dev/ttyACM0", 10, "PASS  0a0b"},
        {"short", 80, "short"},
        {"exactly10!", 10, "exactly10!"},
        // A name from a device may hold any Latin-1 letter: cut between
        // characters, never inside one.
        {"Velk Tänk Überall", 7, "Velk Tä"},
        {"anything", 0, "anything"},  // width unknown: as it is
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_to_width(c.line, c.columns), c.shown) << c.line << " in " << c.columns;
    }
}

TEST(Progress, BarIsClampedToItsWidth) {
    EXPECT_EQ(progress_bar(0, 10), "[----------] ");
    // Cells are rounded down: 45% of 10 is 4.5, drawn as 4. The space at the end is part of the
    // result, so a label can be appended directly.
    EXPECT_EQ(progress_bar(45, 10), "[####------] ");
    EXPECT_EQ(progress_bar(100, 10), "[##########] ");
    EXPECT_EQ(progress_bar(150, 10), "[##########] ");
}

TEST(FrameTrace, LineCarriesTimeDirectionCodeAndTheWholeFrame) {
    // Six digits of microseconds make the fraction recognisable in any time zone, where the hour
    // would differ.
    const auto time = std::chrono::system_clock::from_time_t(0) + 123456us;
    const Bytes payload{'p', 'i', 'n', 'g'};
    const std::string line = format_frame_line(time, true, 0, payload);
    const std::string frame_hex = to_hex(build_frame(0, payload), " ");
    // Local time: check the fraction and what follows it.
    EXPECT_NE(line.find(".123456 > 0 " + frame_hex), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - frame_hex.size()), frame_hex);
    // The first two bytes are a length, low byte first, 6 more than the payload: 4 + 6 = 0x0a. The
    // next two are the code.
    EXPECT_EQ(frame_hex.substr(0, 11), "0a 00 00 00");
    // An empty payload gives length 6, and code 211 is d3 in hexadecimal. The line gives the code
    // in decimal before the frame's bytes, and the arrow turns with the direction flag.
    const std::string reply = format_frame_line(time, false, 211, {});
    EXPECT_NE(reply.find(" < 211 06 00 d3 00"), std::string::npos) << reply;
}

}  // namespace

int main(int argc, char** argv) {
    // QCoreApplication keeps a reference to argc, so both must outlive the tests; as locals of
    // main they do.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
