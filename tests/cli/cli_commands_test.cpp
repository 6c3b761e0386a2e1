// The real `velk` program, run as a child process, against the emulated
// device on a pseudo-terminal (in-process here, so the device's state can be
// read back). Each command's main path, its JSON output, and its failures.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <memory>

#include "connect/frame.h"
#include "connect/interfaces/serial_port.h"
#include "connect/utils.h"
#include "sim/emulated_device.h"
#include "support/emulated_device.h"
#include "velk_process.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::sim::EmulatedDevice;
using velk::sim::Role;
using velk::testing::run_velk;
using velk::testing::VelkRun;

namespace {

// Gives each test a temporary folder of its own and the path of a device link inside it. A test
// starts the emulated device in this process with start_device(), runs the real program through
// velk() and then compares what the program printed with what device_ holds or was asked. Nothing
// is started in SetUp(), so each test picks its role and faults first.
class CliDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        link_ = dir_.filePath("velk-port");
    }

    // May be called again within one test, as the loops over roles and faults do: the link path
    // stays the same and device_ then refers to the device just started.
    void start_device(Role role, sim::Faults faults = {}) {
        velk::testing::start_emulated_device(
            device_,
            velk::testing::quick_sim_options(role, link_.toStdString(), std::move(faults)));
    }

    // `velk --port LINK --timeout 5 [--json] ARGS...`
    VelkRun velk(const QStringList& args, bool json = true) {
        QStringList all{QStringLiteral("--port"), link_, QStringLiteral("--timeout"),
                        QStringLiteral("5")};
        // The global options are put in front of the caller's arguments, so a test can pass
        // further global ones, such as "-v" or "--trace", ahead of the command's name.
        if (json) {
            all << QStringLiteral("--json");
        }
        return run_velk(all + args);
    }

    // Counts how often the device was sent this command, over all runs of the program since the
    // device started or since the last clear_trace(). A test that makes several runs therefore has
    // to expect the sum or clear the trace in between.
    int requests_of(int command) const {
        const auto all = device_->requests();
        return static_cast<int>(std::count(all.begin(), all.end(), command));
    }

    QString write_file(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        // EXPECT and not ASSERT: the fatal form returns without a value, which a function
        // returning a QString cannot do. The file is closed when the function returns, so a child
        // process started afterwards reads all of its bytes.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // A missing file and an empty one both come back as an empty array; tests for a file's absence
    // use QFile::exists() instead.
    static QByteArray read_file(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir_;
    QString link_;
    std::unique_ptr<EmulatedDevice> device_;
};

// A successful JSON run prints exactly one object, ok, for the right command.
void expect_result(const VelkRun& run, const char* command) {
    // A fatal failure in here leaves only this helper, not the test that called it. The exit code
    // and the line count are checked first, because the fields mean nothing without exactly one
    // object on standard output.
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    ASSERT_EQ(run.json_lines().size(), 1U) << run.describe();
    const QJsonObject result = run.json();
    EXPECT_EQ(result.value("ok"), QJsonValue(true)) << run.describe();
    EXPECT_EQ(result.value("subcommand").toString(), QString::fromLatin1(command))
        << run.describe();
}

// Checks that a failed run tells the same thing twice, in its process exit code and in the JSON.
// The tests expect 1 for a device or port that fails, 2 for a usage error, 3 when no device is
// found and 5 for a file problem. `text` is matched as a part of the message without regard to
// case, so an empty text accepts any message.
void expect_failure(const VelkRun& run, int exit_code, const QString& text) {
    ASSERT_EQ(run.exit_code, exit_code) << run.describe();
    const QJsonObject result = run.json();
    EXPECT_EQ(result.value("ok"), QJsonValue(false)) << run.describe();
    EXPECT_EQ(result.value("exit_code").toInt(), exit_code) << run.describe();
    EXPECT_TRUE(result.value("error").toString().contains(text, Qt::CaseInsensitive))
        << run.describe();
}

TEST_F(CliDeviceTest, InfoOfEachRole) {
    struct Case {
        Role role;
        const char* name;
        bool application;
    };
    // The expected values come from the running device's state, not from constants, so the test
    // holds whatever versions and UID the emulator is given by default.
    for (const Case& c : {Case{Role::Tank, "Velk Tank", true}, Case{Role::Unit, "Velk Unit", true},
                          Case{Role::Bootloader, "Velk Bootloader", false}}) {
        SCOPED_TRACE(c.name);
        start_device(c.role);
        const VelkRun run = velk({"info"});
        expect_result(run, "info");
        const QJsonObject info = run.json();
        const auto state = device_->state();
        EXPECT_EQ(info.value("name").toString(), QString::fromLatin1(c.name));
        EXPECT_EQ(info.value("port").toString(), link_);
        EXPECT_EQ(info.value("uid").toString().toStdString(), to_hex(state.uid));
        EXPECT_EQ(info.value("bootloader").toBool(), !c.application);
        // The two firmwares have version numbers of their own, and info has to report that of the
        // one answering.
        const auto& soft = c.application ? state.app_soft_version : state.bootloader_soft_version;
        EXPECT_EQ(info.value("software_version").toString(),
                  QStringLiteral("%1.%2.%3").arg(soft[0]).arg(soft[1]).arg(soft[2]));
        // A bootloader's result has to leave the field out altogether; an empty or zero version
        // would fail here.
        EXPECT_EQ(info.contains("hardware_version"), c.application);
        if (c.application) {
            EXPECT_EQ(info.value("hardware_version").toString(), QStringLiteral("%1.%2.%3.%4")
                                                                     .arg(state.hard_version[0])
                                                                     .arg(state.hard_version[1])
                                                                     .arg(state.hard_version[2])
                                                                     .arg(state.hard_version[3]));
        }
        EXPECT_EQ(device_->role(), c.role) << "info changes nothing";
    }
}

TEST_F(CliDeviceTest, TextOutputIsForPeopleAndStderrStaysQuietWithoutVerbose) {
    start_device(Role::Tank);
    const VelkRun run = velk({"info"}, /*json=*/false);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // In multi-line mode ^ and $ match at each line, so the name must fill a line of its own
    // behind its padded label.
    EXPECT_TRUE(run.out.contains(
        QRegularExpression("^name: +Velk Tank$", QRegularExpression::MultilineOption)))
        << run.describe();
    EXPECT_TRUE(run.err.isEmpty()) << run.describe();

    const VelkRun verbose = velk({"-v", "info"}, /*json=*/false);
    ASSERT_EQ(verbose.exit_code, 0) << verbose.describe();
    // The IDs are printed in decimal: 1155 is USB_VENDOR_ID 0x0483 and 22336 is USB_PRODUCT_ID
    // 0x5740.
    EXPECT_TRUE(verbose.err.contains("Connected, device_name(Velk Tank), vid(1155), pid(22336)"))
        << verbose.describe();
    // Three levels are told apart: nothing on stderr without a switch, the connection with -v, and
    // the serial class only with -vv.
    EXPECT_FALSE(verbose.err.contains("Serial class: plain_serial")) << "debug needs -vv";
    const VelkRun debug = velk({"-vv", "info"}, /*json=*/false);
    EXPECT_TRUE(debug.err.contains("Serial class: plain_serial")) << debug.describe();
}

TEST_F(CliDeviceTest, PingAndTraceShowEveryFrame) {
    start_device(Role::Tank);
    const VelkRun json = velk({"--trace", "ping"});
    expect_result(json, "ping");
    EXPECT_EQ(json.json().value("name").toString(), "Velk Tank");
    // The default of -1 makes a missing field fail; with the usual default of 0 it would pass as a
    // very fast round trip.
    EXPECT_GE(json.json().value("round_trip_ms").toDouble(-1), 0.0);
    EXPECT_EQ(requests_of(0), 1);
    // In JSON mode each frame is an object of its own, and nothing else is
    // on stderr.
    const QStringList json_lines = json.err.split('\n', Qt::SkipEmptyParts);
    const auto frames = json.stderr_json_lines();
    // Two exchanges of two frames each: the name request with its reply at 0 and 1, then the ping
    // with its echo at 2 and 3.
    ASSERT_EQ(frames.size(), 4U) << json.describe();
    // Comparing the number of raw lines with the number of parsed objects catches a stray line of
    // plain text among the frames.
    ASSERT_EQ(static_cast<std::size_t>(json_lines.size()), frames.size()) << json.describe();
    EXPECT_EQ(frames[2].value("event").toString(), "frame");
    EXPECT_EQ(frames[2].value("direction").toString(), "out");
    // Ping is command 0, the same value toInt() gives for a missing field, hence the default of
    // -1.
    EXPECT_EQ(frames[2].value("command").toInt(-1), 0);
    EXPECT_EQ(frames[3].value("direction").toString(), "in");
    // Read as bytes with the low one first: 0a 00 is the length 10, 00 00 is command 0, and 70 69
    // 6e 67 is "ping". The length covers what follows it: two command bytes, four of payload and
    // the four that end the frame.
    EXPECT_TRUE(frames[3].value("frame").toString().startsWith("0a00000070696e67"))
        << json.describe();

    const VelkRun run = velk({"--trace", "ping"}, /*json=*/false);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // Name request out and back, then the echo with "ping" as its payload.
    const QRegularExpression time("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} ");
    const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4) << run.describe();
    for (const QString& line : lines) {
        EXPECT_TRUE(time.match(line).hasMatch()) << line.toStdString();
    }
    // The name request has no payload, so its length is 6: two command bytes and the four at the
    // end. Those last four are taken from build_frame() and not written out, so the test follows
    // the program's own framing code.
    EXPECT_TRUE(lines[0].endsWith(
        "> 1 06 00 01 00 " + QString::fromStdString(to_hex(ByteView(build_frame(1)).last(4), " "))))
        << lines[0].toStdString();
    EXPECT_TRUE(run.err.contains("> 0 0a 00 00 00 70 69 6e 67 ")) << run.describe();
    EXPECT_TRUE(run.err.contains("< 0 0a 00 00 00 70 69 6e 67 ")) << run.describe();
}

TEST_F(CliDeviceTest, QtSerialAdapterServesTheSameCommands) {
    start_device(Role::Tank);
    // The serial class is logged at debug level, so -vv is needed to prove which adapter ran. The
    // log goes to stderr, which leaves standard output with the single JSON object expect_result()
    // wants.
    const VelkRun run = velk({"--adapter", "qt_serial", "-vv", "info"});
    expect_result(run, "info");
    EXPECT_EQ(run.json().value("name").toString(), "Velk Tank");
    EXPECT_TRUE(run.err.contains("Serial class: qt_serial")) << run.describe();
}

TEST_F(CliDeviceTest, StatusReportsTheDevicesReadings) {
    start_device(Role::Unit);
    const VelkRun run = velk({"status"});
    expect_result(run, "status");
    const QJsonObject status = run.json();
    const auto state = device_->state();
    // The voltages are fractions and are compared with a tolerance; the readings below have to
    // match exactly.
    EXPECT_NEAR(status.value("voltage_battery").toDouble(), state.voltage_battery, 1e-6);
    EXPECT_NEAR(status.value("voltage_5v").toDouble(), state.voltage_5v, 1e-6);
    EXPECT_EQ(status.value("free_mem").toDouble(), state.free_mem);
    EXPECT_EQ(status.value("player_performance").toDouble(), state.player_performance);
    EXPECT_EQ(status.value("name").toString(), "Velk Unit");
}

TEST_F(CliDeviceTest, ParametersRoundTripAsIntegerAndFloat) {
    start_device(Role::Tank);
    // Hexadecimal input is taken as well as decimal: 0x1234 is stored as the two bytes of 4660,
    // and the same number comes back as a JSON integer.
    expect_result(velk({"param", "set", "5", "0x1234"}), "param set");
    EXPECT_EQ(device_->state().params.at(5), int16_to_bytes(0x1234));
    const VelkRun get_int = velk({"param", "get", "5"});
    expect_result(get_int, "param get");
    EXPECT_EQ(get_int.json().value("value").toInt(), 0x1234);
    EXPECT_EQ(get_int.json().value("type").toString(), "int");

    // Without --float a fraction is refused as a usage error. The value -2.5 has an exact binary
    // form, so it survives the trip through the device's bytes and can be compared without a
    // tolerance.
    expect_result(velk({"param", "set", "6", "-2.5", "--float"}), "param set");
    EXPECT_EQ(device_->state().params.at(6), float_to_bytes(-2.5));
    const VelkRun get_float = velk({"param", "get", "6"});
    expect_result(get_float, "param get");
    EXPECT_DOUBLE_EQ(get_float.json().value("value").toDouble(), -2.5);
    EXPECT_EQ(get_float.json().value("type").toString(), "float");

    // Saving comes before resetting, since the reset puts the live parameters back to their
    // defaults and the value set above would no longer be there to save.
    expect_result(velk({"param", "save"}), "param save");
    EXPECT_EQ(device_->state().saved_params.at(5), int16_to_bytes(0x1234));
    expect_result(velk({"param", "reset"}), "param reset");
    EXPECT_EQ(device_->state().params, device_->state().default_params);
}

TEST_F(CliDeviceTest, SoundWriteInfoAndReset) {
    start_device(Role::Tank);
    QByteArray sound(70, '\0');
    for (int i = 0; i < sound.size(); ++i) {
        // The bytes run from 1 to 208 in steps of 3, so no value occurs twice among the 70 and a
        // part that is lost, repeated or out of place changes the stored sound.
        sound[i] = static_cast<char>(i * 3 + 1);
    }
    const QString file = write_file("beep.raw", sound);
    const VelkRun write = velk({"sound", "write", "3", file, "--id", "7"});
    expect_result(write, "sound write");
    EXPECT_EQ(write.json().value("bytes").toInt(), 70);
    const Bytes stored = device_->state().sounds.at(3);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(stored.data()),
                         static_cast<qsizetype>(stored.size())),
              sound);
    EXPECT_EQ(requests_of(121), 3) << "70 bytes go as parts of 32, 32 and 6";
    // Progress as the firmware upload gives it: JSON lines with a stage name.
    int last = -1;
    for (const QJsonObject& line : write.stderr_json_lines()) {
        EXPECT_EQ(line.value("event").toString(), "progress");
        EXPECT_EQ(line.value("stage_name").toString(), "write");
        EXPECT_GT(line.value("percent").toInt(), last);
        last = line.value("percent").toInt();
    }
    EXPECT_EQ(last, 100) << write.describe();
    // The text run writes another slot and ID, so slot 3 still holds the sound with ID 7 that the
    // info command reads below.
    const VelkRun text = velk({"sound", "write", "4", file, "--id", "8"}, /*json=*/false);
    ASSERT_EQ(text.exit_code, 0) << text.describe();
    EXPECT_TRUE(text.err.contains(
        QRegularExpression("^Write sound\\.\\.\\. +100%", QRegularExpression::MultilineOption)))
        << text.describe();

    const VelkRun info = velk({"sound", "info", "3"});
    expect_result(info, "sound info");
    EXPECT_TRUE(info.json().value("present").toBool());
    EXPECT_EQ(info.json().value("id").toInt(), 7);
    EXPECT_EQ(info.json().value("size").toInt(), 70);

    expect_result(velk({"sound", "reset"}), "sound reset");
    const VelkRun empty = velk({"sound", "info", "3"});
    expect_result(empty, "sound info");
    // The default of true makes a missing field fail, since absence is the expected answer here.
    EXPECT_FALSE(empty.json().value("present").toBool(true));
}

TEST_F(CliDeviceTest, ReadFlashWritesWhatTheDeviceHolds) {
    start_device(Role::Tank);
    // The state is a copy: it is changed here and takes effect in the device only through
    // set_state().
    auto state = device_->state();
    for (std::size_t i = 0; i < 256; ++i) {
        // The 256 bytes all differ, so a read from the wrong address cannot match. A read at 0x10
        // starts with 255 - 16 = 239 and its 64th byte is 255 - 79 = 176.
        state.flash[i] = static_cast<std::uint8_t>(255 - i);
    }
    device_->set_state(state);
    const QString out = dir_.filePath("flash.bin");
    const VelkRun run = velk({"read-flash", "0x10", "64", "-o", out});
    expect_result(run, "read-flash");
    // The address was given in hexadecimal and is reported as a plain JSON number: 0x10 is 16.
    EXPECT_EQ(run.json().value("address").toInt(), 16);
    EXPECT_EQ(run.json().value("bytes").toInt(), 64);
    const QByteArray expected(reinterpret_cast<const char*>(state.flash.data()) + 16, 64);
    EXPECT_EQ(read_file(out), expected);
}

// A length beyond one frame is read in several requests, each of which fits
// one; together they are the whole flash.
TEST_F(CliDeviceTest, ReadFlashOfTheWholeFlashTakesSeveralRequests) {
    start_device(Role::Unit);
    auto state = device_->state();
    ASSERT_EQ(state.flash.size(), 128U * 1024U);
    for (std::size_t i = 0; i < state.flash.size(); ++i) {
        // Without the second term the pattern would repeat every 256 bytes and a block read twice
        // could go unnoticed. With it, byte 0 is 0 while byte 4096 is 8, because 4096 * 13 is a
        // multiple of 256 and 4096 / 509 is 8.
        state.flash[i] = static_cast<std::uint8_t>((i * 13 + i / 509) & 0xFF);
    }
    device_->set_state(state);
    const QString out = dir_.filePath("whole.bin");
    const VelkRun run = velk({"read-flash", "0", "0x20000", "-o", out});
    expect_result(run, "read-flash");
    EXPECT_EQ(run.json().value("bytes").toInt(), 0x20000);
    const QByteArray whole = read_file(out);
    // The size is settled before the comparison below, which walks the device's flash for as long
    // as the file lasts.
    ASSERT_EQ(whole.size(), 0x20000);
    EXPECT_TRUE(
        std::equal(whole.begin(), whole.end(), state.flash.begin(),
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    EXPECT_GT(requests_of(151), 2) << "more than one frame's worth";
    // An odd start and length: the pieces join without a gap or overlap.
    device_->clear_trace();
    const QString part = dir_.filePath("part.bin");
    // The piece starts at 4097 and ends at 74098, well inside the 131072 bytes of flash, so both
    // ends fall at places that are not round numbers.
    expect_result(velk({"read-flash", "0x1001", "70001", "-o", part}), "read-flash");
    EXPECT_EQ(read_file(part),
              QByteArray(reinterpret_cast<const char*>(state.flash.data()) + 0x1001, 70001));
    // Past the end of the device's flash: refused by the device, nothing kept.
    const VelkRun beyond = velk({"read-flash", "0x10000", "0x20000", "-o", dir_.filePath("b.bin")});
    expect_failure(beyond, 1, "refused command 151 (read flash)");
    EXPECT_FALSE(QFile::exists(dir_.filePath("b.bin")));
}

// A read that fails (refused, or the device silent) leaves an existing
// output file as it was, and no temporary file beside it.
TEST_F(CliDeviceTest, FailedReadFlashKeepsTheOutputFile) {
    const std::vector<std::pair<const char*, QStringList>> cases = {
        {"refused", {"--error-reply", "151=3"}},
        {"silent", {"--silent-first", "151=100"}},
    };
    for (const auto& [name, switches] : cases) {
        SCOPED_TRACE(name);
        sim::Faults faults;
        // The device runs in this process and takes no command line, so the switch only selects
        // which fault is set on it. The two cases fail in different ways: an error reply to
        // command 151, and no reply to it.
        if (switches.front() == "--error-reply") {
            faults.error_reply[151] = 3;
        } else {
            faults.silent_first[151] = 100;
        }
        start_device(Role::Tank, faults);
        // A folder apart from the one with the device's link, so that the listing below can expect
        // the output file and nothing else.
        QTemporaryDir out_dir;
        const QString out = out_dir.filePath("flash.bin");
        QFile keep(out);
        ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
        // The old content differs from what a read would give, so a file that was truncated or
        // partly overwritten shows up.
        keep.write("earlier read");
        keep.close();
        const VelkRun run = velk({"read-flash", "0", "16", "-o", out});
        EXPECT_EQ(run.exit_code, 1) << run.describe();
        EXPECT_EQ(read_file(out), QByteArray("earlier read"));
        EXPECT_EQ(QDir(out_dir.path()).entryList(QDir::Files), QStringList{"flash.bin"});
    }
}

TEST_F(CliDeviceTest, ReadFlashToAnUnwritablePathSendsNothing) {
    start_device(Role::Tank);
    const VelkRun run = velk({"read-flash", "0", "16", "-o", dir_.filePath("no/such/dir/x.bin")});
    expect_failure(run, 5, "cannot write");
    // Not even the name request was sent: the output is tried before the device is spoken to, so a
    // mistyped path costs no long read.
    EXPECT_TRUE(device_->requests().empty());
}

TEST_F(CliDeviceTest, HardwareVersionIsWrittenAndReadBack) {
    start_device(Role::Tank);
    const VelkRun run = velk({"hw-version", "write", "7", "2", "3", "400"});
    expect_result(run, "hw-version write");
    EXPECT_EQ(run.json().value("hardware_version").toString(), "7.2.3.400");
    // The version printed and the version stored are checked separately, so a program that merely
    // echoed its arguments would not pass.
    EXPECT_EQ(device_->state().hard_version, (std::array<int, 4>{7, 2, 3, 400}));
    // Four numbers write; none read.
    expect_result(velk({"hw-version", "8", "0x10", "0", "1"}), "hw-version write");
    EXPECT_EQ(device_->state().hard_version, (std::array<int, 4>{8, 16, 0, 1}));
    // Both writes above are in the trace, so it is emptied before counting what the reading run
    // sends.
    device_->clear_trace();
    const VelkRun read = velk({"hw-version"});
    expect_result(read, "hw-version");
    EXPECT_EQ(read.json().value("hardware_version").toString(), "8.16.0.1");
    EXPECT_EQ(requests_of(150), 0) << "reading writes nothing";
}

TEST_F(CliDeviceTest, FactoryCommands) {
    start_device(Role::Tank);
    expect_result(velk({"start-tests"}), "start-tests");
    EXPECT_EQ(device_->state().tests_started, 1);
    expect_result(velk({"jump-stm-bootloader"}), "jump-stm-bootloader");
    // The device restarts on it without a reply: velk is done once the
    // request is written, and the emulator may still be reading it.
    QElapsedTimer waited;
    waited.start();
    // Ends as soon as the request is seen and gives up after five seconds; the check after the
    // loop then decides, so a slow machine only waits longer.
    while (requests_of(152) == 0 && waited.elapsed() < 5000) {
        QThread::msleep(5);
    }
    EXPECT_EQ(requests_of(152), 1);
}

TEST_F(CliDeviceTest, ResetReturnsToTheApplication) {
    start_device(Role::Tank);
    const VelkRun run = velk({"reset"});
    expect_result(run, "reset");
    // "was" names the firmware that answered before the restart and "name" the one that answers at
    // the end. They are equal here although the bootloader ran in between, which the two counts
    // below show.
    EXPECT_EQ(run.json().value("was").toString(), "Velk Tank");
    EXPECT_EQ(run.json().value("name").toString(), "Velk Tank");
    EXPECT_EQ(requests_of(5), 1);
    EXPECT_EQ(requests_of(201), 1) << "the bootloader after the reset is sent on";
    EXPECT_EQ(device_->role(), Role::Tank);
}

TEST_F(CliDeviceTest, BootloaderThenApp) {
    start_device(Role::Unit);
    // The unit is reset with command 5, comes back as a bootloader and is confirmed with command
    // 200. The role is then read from the device, not taken from the program's word.
    const VelkRun boot = velk({"bootloader"});
    expect_result(boot, "bootloader");
    EXPECT_EQ(boot.json().value("was").toString(), "Velk Unit");
    EXPECT_EQ(boot.json().value("name").toString(), "Velk Bootloader");
    EXPECT_EQ(device_->role(), Role::Bootloader);
    EXPECT_EQ(requests_of(200), 1) << "confirmed, so it stays";

    const VelkRun again = velk({"bootloader"});
    expect_result(again, "bootloader");
    // The count covers both runs and still stands at the one reset of the first.
    EXPECT_EQ(requests_of(5), 1) << "a bootloader is confirmed, not reset";

    const VelkRun app = velk({"app"});
    expect_result(app, "app");
    EXPECT_EQ(app.json().value("was").toString(), "Velk Bootloader");
    EXPECT_EQ(app.json().value("name").toString(), "Velk Unit");
    EXPECT_EQ(device_->role(), Role::Unit);

    // Each tells who answers where as info does, in the words of the JSON.
    const std::string uid = to_hex(device_->state().uid);
    // The order matters, because each command finds the device as the one before left it. Info and
    // reset end in the application, bootloader leaves the bootloader running, and app leads back.
    // As each command runs twice, its text run starts from the state its JSON run produced, so
    // app, for instance, is also tried on an application already running.
    for (const QStringList& args : {QStringList{"info"}, QStringList{"reset"},
                                    QStringList{"bootloader"}, QStringList{"app"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const VelkRun json = velk(args);
        expect_result(json, args.front().toUtf8().constData());
        EXPECT_EQ(json.json().value("port").toString(), link_) << json.describe();
        EXPECT_EQ(json.json().value("uid").toString().toStdString(), uid) << json.describe();
        const VelkRun text = velk(args, /*json=*/false);
        ASSERT_EQ(text.exit_code, 0) << text.describe();
        // The spaces are part of the check: each label is padded to 19 characters so the values
        // line up. The software version's value is left open, since it depends on which firmware
        // is answering.
        for (const QString& line :
             {"port:              " + link_, "uid:               " + QString::fromStdString(uid),
              QStringLiteral("software_version:  ")}) {
            EXPECT_TRUE(text.out.contains(line)) << line.toStdString() << "\n" << text.describe();
        }
    }
}

TEST_F(CliDeviceTest, AppFailsWhenTheApplicationDoesNotStart) {
    sim::Faults faults;
    faults.no_valid_application = true;
    start_device(Role::Bootloader, faults);
    // Run directly and not through velk(), to wait two seconds for the application and not five:
    // here the whole time is expected to pass in vain.
    const VelkRun run = run_velk({"--port", link_, "--timeout", "2", "--json", "app"});
    expect_failure(run, 1, "bootloader");
    EXPECT_GE(requests_of(201), 2) << "sent on again each time it came back";
}

TEST_F(CliDeviceTest, ApplicationCommandsRefuseABootloader) {
    start_device(Role::Bootloader);
    const QString out = dir_.filePath("x.bin");
    for (const QStringList& args :
         {QStringList{"status"}, QStringList{"param", "get", "1"},
          QStringList{"sound", "info", "1"}, QStringList{"read-flash", "0", "16", "-o", out},
          QStringList{"start-tests"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        device_->clear_trace();
        // The name request is the one frame that cannot be avoided, since its reply is how the
        // program learns that it is talking to a bootloader. Growth by exactly one proves the
        // command itself was never sent.
        const int before = static_cast<int>(device_->requests().size());
        // The refusal says how to start the application, in the tool's words.
        expect_failure(velk(args), 1, "bootloader (\"velk app\" starts the application)");
        EXPECT_EQ(static_cast<int>(device_->requests().size()), before + 1)
            << "only the name request";
    }
    // The refusals change nothing: none of these commands starts the application on the user's
    // behalf.
    EXPECT_EQ(device_->role(), Role::Bootloader);
}

TEST_F(CliDeviceTest, DeviceRefusalAndSilenceAreDeviceFailures) {
    sim::Faults faults;
    // Two different faults on one device: command 110, which reads a parameter, is answered with
    // error code 3, while command 13, which the status command depends on, gets no answer.
    faults.error_reply[110] = 3;
    faults.silent_first[13] = 1000;
    start_device(Role::Tank, faults);
    const VelkRun refused = velk({"param", "get", "1"});
    expect_failure(refused, 1,
                   "Received error from device, code: 3 — the device refused command 110 (get "
                   "parameter); check its arguments");
    // A script can take the refused command's number from a field of its own and need not search
    // the message for it.
    EXPECT_EQ(refused.json().value("command").toInt(), 110) << refused.describe();
    EXPECT_EQ(refused.json().value("subcommand").toString(), "param get") << refused.describe();
    // The whole of stderr is compared, so this also proves that a refusal is one line. The text
    // form goes on to advise looking at the firmware's version.
    EXPECT_EQ(velk({"param", "get", "1"}, /*json=*/false).err,
              "velk: error: Received error from device, code: 3 — the device refused command 110 "
              "(get parameter); check its arguments against this device's firmware (`velk info` "
              "shows its version)\n");
    expect_failure(velk({"status"}), 1, "did not answer");
}

TEST_F(CliDeviceTest, UsageErrorsSendNothing) {
    start_device(Role::Tank);
    const QStringList port{"--port", link_, "--timeout", "1"};
    // Each entry breaks a different rule. The number 65536 is one above what 16 bits hold, 1.5
    // needs --float, and --serial conflicts with the --port given to every run. A read of
    // 0x100000000 bytes exceeds 32 bits, and one of 2 bytes at 0xFFFFFFFF would end beyond them. A
    // hardware version needs exactly four numbers.
    for (const QStringList& args : {
             QStringList{},
             QStringList{"bogus"},
             QStringList{"param"},
             QStringList{"param", "get", "65536"},
             QStringList{"param", "get", "ten"},
             QStringList{"param", "set", "1", "1.5"},
             QStringList{"param", "set", "1", "70000"},
             QStringList{"--adapter", "usb", "info"},
             QStringList{"--serial", "X", "info"},
             QStringList{"--timeout", "-1", "info"},
             QStringList{"flash"},
             QStringList{"read-flash", "0", "0x100000000", "-o", "x"},
             QStringList{"read-flash", "0xFFFFFFFF", "2", "-o", "x"},
             QStringList{"hw-version", "write", "1", "2", "3"},
             QStringList{"hw-version", "1", "2", "3"},
             QStringList{"hw-version", "1", "2", "3", "4", "5"},
         }) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const VelkRun run = run_velk(port + args);
        EXPECT_EQ(run.exit_code, 2) << run.describe();
    }
    // Checked once after the loop, so a single frame sent by any of the runs fails the test.
    EXPECT_TRUE(device_->requests().empty());
}

TEST_F(CliDeviceTest, ListShowsTheGivenPortAsAVelkDevice) {
    start_device(Role::Tank);
    const VelkRun run = velk({"list", "--no-probe"});
    expect_result(run, "list");
    const QJsonArray ports = run.json().value("ports").toArray();
    // With --port given, the list holds that port alone, whatever serial ports the machine has.
    ASSERT_EQ(ports.size(), 1) << run.describe();
    const QJsonObject port = ports.first().toObject();
    EXPECT_EQ(port.value("path").toString(), link_);
    // Taken as a Velk port without a USB-ID search: no IDs are claimed for
    // it, in JSON as in the text's column.
    EXPECT_EQ(port.value("usb_ids").toString(), "-");
    EXPECT_FALSE(port.contains("vid")) << run.describe();
    EXPECT_TRUE(port.value("velk").toBool());
    EXPECT_TRUE(device_->requests().empty()) << "listing with --no-probe opens no port";

    const VelkRun text = velk({"list"}, /*json=*/false);
    ASSERT_EQ(text.exit_code, 0) << text.describe();
    // The path is escaped because it may hold characters that mean something in a regular
    // expression. The star in front marks a Velk device.
    EXPECT_TRUE(text.out.contains(QRegularExpression("^\\* " + QRegularExpression::escape(link_),
                                                     QRegularExpression::MultilineOption)))
        << text.describe();
}

// The columns are as wide as what they hold: a long path leaves the others
// aligned under their headings; a --port path has no USB IDs to show; the
// legend is a sentence, not a row.
TEST_F(CliDeviceTest, ListColumnsStayAlignedWhateverThePathLength) {
    start_device(Role::Tank);
    // The folders have to exist before the device starts, as its link is made inside them.
    ASSERT_TRUE(QDir(dir_.path()).mkpath("a/folder/deep/enough/to/make/a/long/path"));
    const QString long_link = dir_.filePath("a/folder/deep/enough/to/make/a/long/path/unit");
    std::unique_ptr<EmulatedDevice> other;
    auto options = velk::testing::quick_sim_options(Role::Unit, long_link.toStdString());
    // Another UID than the first device has, so the two rows stand for two distinct units.
    options.uid = Bytes(12, 0x5c);
    velk::testing::start_emulated_device(other, std::move(options));
    const VelkRun text = run_velk({"--port", link_, "--port", long_link, "list"});
    ASSERT_EQ(text.exit_code, 0) << text.describe();
    const QStringList lines = text.out.split('\n', Qt::SkipEmptyParts);
    // The heading, one row for each of the two ports and the legend.
    ASSERT_EQ(lines.size(), 4) << text.describe();
    const QString& heading = lines[0];
    for (const QString& row : {lines[1], lines[2]}) {
        SCOPED_TRACE(row.toStdString());
        EXPECT_TRUE(row.startsWith("* ")) << text.describe();
        for (const char* column : {"VID:PID", "SERIAL", "DESCRIPTION"}) {
            // A column begins where its heading begins. In each row that place must hold text and
            // the two before it must be blank, so a path running into the next column, or pushing
            // it to the right, is found.
            const auto at = heading.indexOf(QString::fromUtf8(column));
            // A heading that is missing gives -1; the test stops here before that is used as a
            // position in the row.
            ASSERT_GT(at, 0) << text.describe();
            EXPECT_EQ(row.at(at - 2), ' ') << column << "\n" << text.describe();
            EXPECT_EQ(row.at(at - 1), ' ') << column << "\n" << text.describe();
            EXPECT_NE(row.at(at), ' ') << column << "\n" << text.describe();
        }
        EXPECT_EQ(row.mid(heading.indexOf("VID:PID"), 2), "- ") << "a --port path has no USB IDs";
    }
    EXPECT_TRUE(lines[3].startsWith("(* marks a Velk device: 2 here")) << text.describe();
}

TEST_F(CliDeviceTest, RelativePortPathMeansTheWorkingDirectory) {
    start_device(Role::Tank);
    // A bare name that exists here is this file, not /dev/velk-port.
    const VelkRun run = run_velk({"--json", "--port", "velk-port", "--timeout", "2", "info"},
                                 std::chrono::seconds(30), dir_.path());
    expect_result(run, "info");
    EXPECT_EQ(run.json().value("port").toString(), link_);
    // No folder named "sub" exists, so the system itself could not follow this path. It works only
    // because "sub/.." is cancelled in the text of the path before the port is opened.
    const VelkRun nested = run_velk({"--json", "--port", "./sub/../velk-port", "ping"},
                                    std::chrono::seconds(30), dir_.path());
    expect_result(nested, "ping");
}

TEST(CliWithoutDevice, HostPortListIsValidJson) {
    const VelkRun run = run_velk({"--json", "list"});
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // The ports of the machine running the tests are unknown, so only the form is checked; an
    // empty array is as good as a full one.
    EXPECT_TRUE(run.json().value("ports").isArray()) << run.describe();
}

// A --port path with nothing there is a failure, as for every other
// command: a mistyped path must not read as a short list. The rows of the
// paths that are there are still shown in text.
TEST_F(CliDeviceTest, ListFailsOnAGivenPortWithNothingThere) {
    start_device(Role::Tank);
    const QString missing = dir_.filePath("absent");
    const QString words = QString("no port at %1: nothing is there").arg(missing);
    const VelkRun run = run_velk({"--json", "--port", link_, "--port", missing, "list"});
    expect_failure(run, 3, words);
    EXPECT_EQ(run.json().value("error_kind").toString(), "no_device") << run.describe();
    EXPECT_EQ(run.json().value("subcommand").toString(), "list") << run.describe();

    const VelkRun text = run_velk({"--port", link_, "--port", missing, "list"});
    EXPECT_EQ(text.exit_code, 3) << text.describe();
    EXPECT_TRUE(text.out.contains(link_))
        << "the port that is there is listed: " << text.describe();
    EXPECT_TRUE(text.err.startsWith("velk: error: " + words)) << text.describe();
    // Two ports were asked for, yet the failure remains a single line on stderr; the table goes to
    // standard output.
    EXPECT_EQ(text.err.count('\n'), 1) << text.describe();

    // With no existing port to show, standard output stays empty and the failure is told by the
    // exit code.
    const VelkRun alone = run_velk({"--port", missing, "list"});
    EXPECT_EQ(alone.exit_code, 3) << alone.describe();
    EXPECT_TRUE(alone.out.isEmpty())
        << "no \"no serial ports\" for a path given: " << alone.describe();
}

TEST(CliWithoutDevice, NoDeviceEndsWithExitThreeAfterTheTimeout) {
    QTemporaryDir dir;
    const QString missing = dir.filePath("absent");
    for (const QStringList& command :
         {QStringList{"info"}, QStringList{"status"}, QStringList{"reset"}}) {
        SCOPED_TRACE(command.join(' ').toStdString());
        QElapsedTimer timer;
        timer.start();
        const VelkRun run =
            run_velk(QStringList{"--json", "--port", missing, "--timeout", "0.5"} + command);
        expect_failure(run, 3, "no device");
        // The wait is 500 ms; the bound is 100 ms lower so that coarse timers do not fail the
        // test, yet a program that gave up at once still would.
        EXPECT_GE(timer.elapsed(), 400) << "it waited for the device";
    }
    // A timeout of 0 does not mean waiting for ever: the run ends with the same exit code and
    // message.
    const VelkRun text = run_velk({"--port", missing, "--timeout", "0", "ping"});
    EXPECT_EQ(text.exit_code, 3) << text.describe();
    EXPECT_TRUE(text.err.startsWith("velk: error: no device at " + missing)) << text.describe();
    EXPECT_TRUE(text.out.isEmpty());
}

// A path that exists but is no port to open is refused at once with its
// reason, not after the whole --timeout as a device that did not answer.
// The deadline of the run is shorter than --timeout: waiting would fail it.
TEST(CliWithoutDevice, PortThatCannotBeOpenedIsRefusedAtOnceWithItsReason) {
    QTemporaryDir dir;
    QFile plain(dir.filePath("plain-file"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("not a port");
    plain.close();
    // Each path exists, which is what sets these apart from the absent ones: a folder, an ordinary
    // file, and a character device that is not a terminal.
    const std::vector<std::pair<QString, QString>> cases = {
        {dir.path(), "is a directory"},
        {plain.fileName(), "not a serial port"},
        {"/dev/null", "not a serial port"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path.toStdString());
        const VelkRun run = run_velk({"--json", "--port", path, "--timeout", "60", "ping"},
                                     std::chrono::seconds(30));
        // The run may take 30 seconds but was told to wait 60 for a device, so a program that kept
        // waiting is cut off and shows up as not finished.
        ASSERT_TRUE(run.finished) << "it waited instead of refusing: " << run.describe();
        EXPECT_EQ(run.exit_code, 1) << run.describe();
        EXPECT_EQ(run.json().value("error_kind").toString(), "port_unavailable") << run.describe();
        EXPECT_TRUE(run.json().value("error").toString().contains(reason)) << run.describe();
    }
}

// While one program holds the device's port, a second gets "busy" at once
// and sends nothing; once the port is free the same command works.
TEST_F(CliDeviceTest, PortHeldByAnotherProgramIsBusy) {
    start_device(Role::Tank);
    auto holder = std::make_unique<SerialPort>();
    holder->open(link_.toStdString(), std::chrono::seconds(1));
    // Opening the port came first, so anything recorded from here on was sent by the second
    // program.
    device_->clear_trace();
    const VelkRun busy =
        run_velk({"--json", "--port", link_, "--timeout", "60", "ping"}, std::chrono::seconds(30));
    ASSERT_TRUE(busy.finished) << busy.describe();
    EXPECT_EQ(busy.exit_code, 1) << busy.describe();
    EXPECT_EQ(busy.json().value("error_kind").toString(), "port_unavailable") << busy.describe();
    EXPECT_TRUE(busy.json().value("error").toString().contains("busy")) << busy.describe();
    // One sentence naming the holder, this test's own process.
    EXPECT_TRUE(busy.json().value("error").toString().contains(
        QStringLiteral("held by %1 (pid %2)")
            .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15))
            .arg(QCoreApplication::applicationPid())))
        << busy.describe();
    EXPECT_FALSE(busy.json().value("error").toString().contains("Permission")) << busy.describe();
    EXPECT_TRUE(device_->requests().empty()) << "the second program exchanged frames";
    // The lock is the one other programs honour too (flock(1), picocom):
    // they find the port locked while it is held.
    QProcess lock_taker;
    // With --nonblock the tool does not wait: it exits with 1 if the lock is taken, and otherwise
    // runs "true" and exits with 0.
    lock_taker.start(QStringLiteral("flock"),
                     {QStringLiteral("--nonblock"), link_, QStringLiteral("true")});
    ASSERT_TRUE(lock_taker.waitForFinished(10000));
    EXPECT_EQ(lock_taker.exitCode(), 1) << "another program took the port's lock";
    // Closing the port gives up the hold, and the same command then succeeds on the same device.
    holder.reset();
    expect_result(velk({"ping"}), "ping");
}

// A program that holds the port without the lock velk takes (a terminal
// program or a script that simply opened it, one that set TIOCEXCL, which
// does not stop root, one with a lock of its own) competes for it all the
// same: the port is busy, the holder is named, and nothing is sent. The
// device's own side of the link is no competitor.
TEST_F(CliDeviceTest, AnyOtherHolderOfThePortIsBusyAndNamed) {
    start_device(Role::Tank);
    struct Case {
        const char* name;
        const char* hold;  // Python, with the port open as `fd`
    };
    // Each line of Python is inserted after the port has been opened. The first takes no lock at
    // all, the second makes the terminal refuse further opens by ordinary users, and the third
    // takes a flock lock.
    const std::vector<Case> cases = {
        {"plain open", "pass"},
        {"exclusive", "fcntl.ioctl(fd, termios.TIOCEXCL)"},
        {"own lock", "fcntl.flock(fd, fcntl.LOCK_EX)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess holder;
        // The script prints "held" only after it has opened the port and done its extra step, and
        // then sleeps. Waiting for that output ensures the port is really held before the program
        // under test starts.
        holder.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import fcntl, os, sys, termios, time\n"
                                     "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                                     "%1\n"
                                     "print('held', flush=True)\n"
                                     "time.sleep(600)\n")
                          .arg(QString::fromUtf8(c.hold)),
                      link_});
        ASSERT_TRUE(holder.waitForReadyRead(10000)) << holder.readAllStandardError().toStdString();
        // The name is read from the kernel while the holder is alive, and not assumed, since it is
        // what the error message must show.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(holder.processId()));
        ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        // Kept in a variable because QProcess reports 0 once the process has ended, and the holder
        // is killed before the message is checked.
        const qint64 pid = holder.processId();
        device_->clear_trace();
        const VelkRun busy = run_velk({"--json", "--port", link_, "--timeout", "60", "ping"},
                                      std::chrono::seconds(30));
        // Ended before the checks, so a failed one cannot leave the port held. Waiting for the end
        // also means that the next case, and the ping after the loop, find it free.
        holder.kill();
        holder.waitForFinished();
        ASSERT_TRUE(busy.finished) << busy.describe();
        EXPECT_EQ(busy.exit_code, 1) << busy.describe();
        EXPECT_EQ(busy.json().value("error_kind").toString(), "port_unavailable")
            << busy.describe();
        const QString error = busy.json().value("error").toString();
        EXPECT_TRUE(
            error.contains(QStringLiteral("port busy: held by %1 (pid %2)").arg(name).arg(pid)))
            << busy.describe();
        // The test process serves the device's side: never named.
        EXPECT_FALSE(error.contains(QString::number(QCoreApplication::applicationPid())))
            << busy.describe();
        EXPECT_TRUE(device_->requests().empty()) << "frames went to a port another holds";
    }
    expect_result(velk({"ping"}), "ping");
}

// The wait for a device is said once on stderr for people, and not at all
// where stderr is kept for JSON.
TEST(CliWithoutDevice, WaitingForADeviceIsSaidOnce) {
    QTemporaryDir dir;
    const QString missing = dir.filePath("absent");
    const VelkRun text = run_velk({"--port", missing, "--timeout", "0.5", "info"});
    EXPECT_EQ(text.exit_code, 3) << text.describe();
    // Counting the sentence catches a program that repeats it on each attempt to find the device.
    EXPECT_EQ(text.err.count("waiting up to 0.5 s for a Velk device at " + missing + "..."), 1)
        << text.describe();
    const VelkRun json = run_velk({"--json", "--port", missing, "--timeout", "0.5", "info"});
    EXPECT_EQ(json.exit_code, 3) << json.describe();
    EXPECT_FALSE(json.err.contains("waiting")) << json.describe();
}

// A command line that does not parse is a JSON failure with --json, and
// stderr stays empty; so are help and the version.
TEST(CliWithoutDevice, ArgumentErrorsAreJsonInJsonMode) {
    // The faults lie in different places: a bad argument, a missing one, a bad global option that
    // comes after --json, and no command at all. All must be told in JSON, although parsing never
    // got to its end.
    for (const QStringList& args : {
             QStringList{"--json", "param", "get", "ten"},
             QStringList{"--json", "flash"},
             QStringList{"--timeout", "1", "--json", "--adapter", "usb", "info"},
             QStringList{"--json"},
         }) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const VelkRun run = run_velk(args);
        expect_failure(run, 2, "");
        EXPECT_EQ(run.json().value("error_kind").toString(), "usage");
        EXPECT_TRUE(run.err.isEmpty()) << run.describe();
    }
    // Named by the subcommand the line was for, as every failure is.
    for (const auto& [args, name] : std::vector<std::pair<QStringList, QString>>{
             {{"--json", "param", "get", "ten"}, "param get"},
             {{"--json", "flash"}, "flash"},
             {{"--json", "read-flash", "0"}, "read-flash"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const VelkRun run = run_velk(args);
        EXPECT_EQ(run.json().value("subcommand").toString(), name) << run.describe();
    }
    const VelkRun help = run_velk({"--json", "--help"});
    ASSERT_EQ(help.exit_code, 0) << help.describe();
    // Help is not a failure, yet it is wrapped too: its text becomes a field of the object, so
    // standard output remains JSON.
    EXPECT_TRUE(help.json().value("text").toString().contains("Exit codes:")) << help.describe();
    EXPECT_TRUE(help.err.isEmpty()) << help.describe();
}

// Mistyped command lines: each says what is wrong and exits 2 at once.
TEST(CliWithoutDevice, CommandLineMistakesSayWhatIsWrong) {
    QTemporaryDir dir;
    const QString missing = dir.filePath("absent");
    // The messages are matched by their beginnings, so a command added at the end of the list does
    // not break the test. The empty entry is the program run without arguments.
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{"frobnicate"}, "unknown command 'frobnicate'; the commands are: list, info, ping"},
        {{"param", "frob"},
         "unknown command 'param frob'; the commands are: get, set, save, reset"},
        {{}, "which command? The commands are: list, info"},
        {{"--timeout", "abc", "info"}, "--timeout: wants a number of seconds"},
        {{"--port", "", "--timeout", "60", "info"}, "--port: wants a path"},
        {{"help", "nope"}, "unknown command 'nope'"},
    };
    for (const auto& [args, text] : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        // The limit is 20 seconds, below the 60 seconds that the case with the empty --port asks
        // for, so a search for a device would be cut off.
        const VelkRun run = run_velk(args, std::chrono::seconds(20));
        ASSERT_TRUE(run.finished) << run.describe();
        EXPECT_EQ(run.exit_code, 2) << run.describe();
        EXPECT_TRUE(run.err.contains(text)) << run.describe();
        EXPECT_FALSE(run.err.contains("waiting")) << "no device search: " << run.describe();
        EXPECT_TRUE(run.out.isEmpty()) << run.describe();
    }
}

// `velk help [COMMAND...]` is the command's --help.
TEST(CliWithoutDevice, HelpCommandShowsTheHelpOfACommand) {
    // The empty topic compares "velk help" with "velk --help"; the others go one and two words
    // deep.
    for (const QStringList& topic :
         {QStringList{}, QStringList{"flash"}, QStringList{"param", "get"}}) {
        SCOPED_TRACE(topic.join(' ').toStdString());
        const VelkRun help = run_velk(QStringList{"help"} + topic);
        const VelkRun flag = run_velk(topic + QStringList{"--help"});
        ASSERT_EQ(help.exit_code, 0) << help.describe();
        ASSERT_EQ(flag.exit_code, 0) << flag.describe();
        // Only blank space at the two ends may differ.
        EXPECT_EQ(help.out.trimmed(), flag.out.trimmed());
    }
}

TEST(CliWithoutDevice, PackOfADirectoryIsABadFile) {
    QTemporaryDir dir;
    const VelkRun run = run_velk({"--json", "pack", dir.path(), "-o", dir.filePath("x.velkf")});
    expect_failure(run, 5, "is a directory");
    // The input is refused before anything is written, so no empty firmware file is left behind.
    EXPECT_FALSE(QFile::exists(dir.filePath("x.velkf")));
}

// A firmware file that cannot be written says why, in the system's words.
TEST(CliWithoutDevice, PackThatCannotWriteItsOutputSaysWhy) {
    QTemporaryDir dir;
    QFile image(dir.filePath("app.bin"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    // The image can be read, so the output path is the only thing that can go wrong.
    image.write(QByteArray(100, '\x5a'));
    image.close();
    // One path lies in a folder that does not exist, the other is a folder itself; the system has
    // a message of its own for each.
    const std::vector<std::pair<QString, QString>> cases = {
        {dir.filePath("absent/x.velkf"), "No such file or directory"},
        {dir.path(), "Is a directory"},
    };
    for (const auto& [output, reason] : cases) {
        SCOPED_TRACE(output.toStdString());
        const VelkRun text = run_velk({"pack", image.fileName(), "-o", output});
        EXPECT_EQ(text.exit_code, 5) << text.describe();
        EXPECT_EQ(text.err, QString("velk: error: cannot write %1: %2\n").arg(output, reason))
            << text.describe();
        const VelkRun json = run_velk({"--json", "pack", image.fileName(), "-o", output});
        expect_failure(json, 5, QString("cannot write %1: %2").arg(output, reason));
    }
}

// Arguments that cannot name what the user meant are usage errors, told
// before any device is looked for.
TEST(CliWithoutDevice, ArgumentsThatMeanNothingAreUsageErrors) {
    QTemporaryDir dir;
    // This file is never created. The station case must still end as a usage error and not as a
    // missing file, which shows that the arguments are judged before any file is opened.
    const QString file = dir.filePath("fw.velkf");
    const struct {
        QStringList args;
        const char* text;
    } cases[] = {
        {{"station", file, "--firmware", "Velk Tank=" + file}, "not both"},
        {{"read-flash", "0", "0", "-o", dir.filePath("out.bin")}, "LEN is 0"},
        {{"--uid", "0a0b0c", "info"}, "24 hex digits"},
        {{"--uid", "0a0b0c0d0e0f101112131415161718", "info"}, "24 hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const VelkRun run = run_velk(QStringList{"--json", "--timeout", "30"} + c.args);
        expect_failure(run, 2, QString::fromUtf8(c.text));
        EXPECT_EQ(run.json().value("error_kind").toString(), "usage") << run.describe();
    }
    // The read of length 0 was given an output path, and the refusal must not have created it.
    EXPECT_FALSE(QFile::exists(dir.filePath("out.bin")));
}

// A command line the parser refuses is told as every other failure is: one
// line after "velk: error:", in lower case unless it names an option or an
// argument, saying what is wrong with what, and which help to read. The
// same words are the JSON failure's, named by the subcommand.
TEST(CliWithoutDevice, RefusedCommandLinesAreToldInTheToolsOwnWords) {
    // Holds the full wording, not parts of it, so a change to any of these messages has to be made
    // here too. The subcommand is empty where the fault is met with no command named; an absent
    // field reads as empty as well.
    const struct {
        QStringList args;
        QString words;
        QString subcommand;
    } cases[] = {
        {{"--port", "g", "--serial", "X", "info"},
         "--port and --serial do not go together: give one of them "
         "(see velk info --help)",
         "info"},
        {{"flash"}, "flash needs FILE: firmware file (see velk flash --help)", "flash"},
        {{"read-flash", "0", "4"},
         "read-flash needs --output FILE: file to write (see velk read-flash --help)",
         "read-flash"},
        {{"--timeout", "abc", "info"},
         "--timeout: wants a number of seconds (0 to 3600), got 'abc' (see velk info --help)",
         "info"},
        {{"--timeout"},
         "--timeout needs a value, SECONDS: seconds to wait for a device to appear "
         "(see velk --help)",
         ""},
        {{"param", "get", "ten"},
         "N: wants a number (decimal or 0x hexadecimal), got 'ten' (see velk param get --help)",
         "param get"},
        {{"--adapter", "serial", "list"},
         "--adapter: wants one of plain_serial, qt_serial, got 'serial' (see velk list --help)",
         "list"},
        {{"--bogus"}, "unknown option '--bogus' (see velk --help)", ""},
        {{"ping", "--bogus"}, "ping: unknown option '--bogus' (see velk ping --help)", "ping"},
        {{"ping", "now"}, "ping: unexpected argument 'now' (see velk ping --help)", "ping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const VelkRun run = run_velk(c.args, std::chrono::seconds(20));
        EXPECT_EQ(run.exit_code, 2) << run.describe();
        // An exact comparison: no usage text, second line or wait notice may come along.
        EXPECT_EQ(run.err, "velk: error: " + c.words + "\n") << run.describe();
        EXPECT_TRUE(run.out.isEmpty()) << run.describe();

        const VelkRun json = run_velk(QStringList{"--json"} + c.args, std::chrono::seconds(20));
        expect_failure(json, 2, c.words);
        // expect_failure() accepts the words anywhere in the message, so equality is checked here
        // to rule out additions in the JSON form.
        EXPECT_EQ(json.json().value("error").toString(), c.words) << json.describe();
        EXPECT_EQ(json.json().value("subcommand").toString(), c.subcommand) << json.describe();
    }
}

// --uid that no unit there has: the unit found is named, with its UID, at
// once on stderr and again in the failure.
TEST_F(CliDeviceTest, UidOfAnotherUnitNamesTheUidFound) {
    start_device(Role::Tank);
    const QString found = QString::fromStdString(to_hex(device_->state().uid));
    // A well-formed UID of 24 digits, so the command line is accepted and the mismatch is found
    // only by asking the unit. The check below makes sure the emulated device does not happen to
    // have it.
    const QString wanted = QStringLiteral("00112233445566778899aabb");
    ASSERT_NE(found, wanted);
    const VelkRun text = run_velk({"--port", link_, "--uid", wanted, "--timeout", "0.5", "info"});
    EXPECT_EQ(text.exit_code, 3) << text.describe();
    // The notice comes once although the same unit may be met again and again during the half
    // second.
    EXPECT_EQ(text.err.count(QString("%1 answers as Velk Tank with UID %2; waiting up to 0.5 s "
                                     "for a Velk device with UID %3")
                                 .arg(link_, found, wanted)),
              1)
        << text.describe();
    EXPECT_TRUE(text.err.contains(QString("velk: error: no device with UID %1 within 0.5 s "
                                          "(found Velk Tank with UID %2 on %3)")
                                      .arg(wanted, found, link_)))
        << text.describe();
    // With a timeout of 0 there is no waiting, but the unit that is there is still asked and
    // named.
    const VelkRun json =
        run_velk({"--json", "--port", link_, "--uid", wanted, "--timeout", "0", "info"});
    expect_failure(json, 3, QString("found Velk Tank with UID %1 on %2").arg(found, link_));
}

// A --port path with nothing there yet is said at once, and the wait goes
// on: the device that appears later is served.
TEST(CliWithoutDevice, PortWithNothingThereIsSaidAtOnceThenWaitedFor) {
    QTemporaryDir dir;
    const QString link = dir.filePath("late");
    QProcess velk;
    // Started directly and not through run_velk(), which returns only when the program is done:
    // here the device has to appear while it is still running.
    velk.start(QStringLiteral(VELK_CLI_PATH), {"--port", link, "--timeout", "30", "info"});
    ASSERT_TRUE(velk.waitForStarted());
    const QString said =
        QString("nothing at %1 yet; waiting up to 30 s for a Velk device at %1...").arg(link);
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    // The output is gathered piece by piece, since the sentence may arrive in parts. The loop also
    // ends if the program exits early or ten seconds pass, and the check after it then shows what
    // was said.
    while (!err.contains(said.toUtf8()) && velk.state() == QProcess::Running &&
           timer.elapsed() < 10000) {
        velk.waitForReadyRead(500);
        err += velk.readAllStandardError();
    }
    ASSERT_TRUE(err.contains(said.toUtf8())) << err.toStdString();
    // The notice alone is not enough: a program that printed it and gave up would have ended by
    // now.
    ASSERT_EQ(velk.state(), QProcess::Running) << "it went on waiting";
    sim::SimOptions options;
    options.role = Role::Tank;
    options.link_path = link.toStdString();
    EmulatedDevice device(options);
    device.start();
    // The 30 seconds here match the program's own timeout; finding the device should end the wait
    // long before.
    ASSERT_TRUE(velk.waitForFinished(30000));
    EXPECT_EQ(velk.exitCode(), 0) << velk.readAllStandardError().toStdString();
    EXPECT_TRUE(velk.readAllStandardOutput().contains("Velk Tank"));
}

TEST(CliWithoutDevice, DeviceThatAppearsLateIsWaitedFor) {
    QTemporaryDir dir;
    const QString link = dir.filePath("late");
    QProcess velk;
    velk.start(QStringLiteral(VELK_CLI_PATH),
               {"--json", "--port", link, "--timeout", "20", "info"});
    ASSERT_TRUE(velk.waitForStarted());
    // Gives the program time to begin its search with nothing at the path, so the link appears in
    // the middle of the wait. Stderr cannot serve as the signal here, because the wait is not
    // announced in JSON mode.
    QThread::msleep(700);
    sim::SimOptions options;
    options.role = Role::Tank;
    options.link_path = link.toStdString();
    EmulatedDevice device(options);
    device.start();
    ASSERT_TRUE(velk.waitForFinished(30000));
    EXPECT_EQ(velk.exitCode(), 0) << velk.readAllStandardError().toStdString();
    // All of standard output is parsed as one document, so any text beside the result would make
    // it invalid and the name empty.
    const QJsonObject result = QJsonDocument::fromJson(velk.readAllStandardOutput()).object();
    EXPECT_EQ(result.value("name").toString(), "Velk Tank");
}

}  // namespace

int main(int argc, char** argv) {
    // A main of its own is needed because the tests use Qt's process classes and ask
    // QCoreApplication for this program's path and process number, which calls for an application
    // object that outlives every test.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
