// velk_sim's command line, and the program itself as a separate process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <thread>

#include "connect/utils.h"
#include "sim/device_model.h"
#include "sim/sim_command_line.h"
#include "sim/usb_gadget.h"
#include "tests/sim/sim_fixture.h"

extern char** environ;

namespace velk::sim::testing {
namespace {

SimOptions parse(const std::string& arguments) {
    SimCommandLine command_line;
    command_line.app().parse(arguments, false);
    return command_line.options();
}

TEST(SimCommandLine, EverySwitchReachesTheOptions) {
    const SimOptions options = parse(
        "--role bootloader --app unit --link /tmp/x --trace /tmp/t --erase-ms 1500 "
        "--reenumerate-ms 20 --latency 1=300 --latency 211=5 --late-first 1=1500 "
        "--silent-first 0=2 "
        "--corrupt-reply 4 --wrong-command 3=4 --error-reply 212=7 --truncate 2 "
        "--unplug-after-writes 10 --replug-ms 700 --no-valid-app");
    EXPECT_EQ(options.role, Role::Bootloader);
    EXPECT_EQ(options.application, Role::Unit);
    EXPECT_EQ(options.link_path, "/tmp/x");
    EXPECT_EQ(options.trace_file, "/tmp/t");
    EXPECT_EQ(options.reenumerate_delay, 20ms);
    const Faults& faults = options.faults;
    EXPECT_EQ(faults.erase_duration, 1500ms);
    EXPECT_EQ(faults.latency, (std::map<int, std::chrono::milliseconds>{{1, 300ms}, {211, 5ms}}));
    EXPECT_EQ(faults.late_first, (std::map<int, std::chrono::milliseconds>{{1, 1500ms}}));
    EXPECT_EQ(faults.silent_first, (std::map<int, int>{{0, 2}}));
    EXPECT_EQ(faults.corrupt_checksum_reply, 4);
    EXPECT_EQ(faults.wrong_command, (std::map<int, int>{{3, 4}}));
    EXPECT_EQ(faults.error_reply, (std::map<int, std::uint16_t>{{212, 7}}));
    EXPECT_EQ(faults.truncate_reply, 2);
    EXPECT_EQ(faults.unplug_after_writes, 10);
    EXPECT_EQ(faults.replug_after, 700ms);
    EXPECT_TRUE(faults.no_valid_application);
    EXPECT_FALSE(options.usb_gadget);
}

// The codes the help offers for the fault switches are the ones the firmware
// answers, in the firmwares it names, and the help shows every one of them.
TEST(SimCommandLine, HelpListsTheCodesEachFirmwareAnswers) {
    SimCommandLine command_line;
    const std::string help = command_line.app().help();
    const std::pair<Role, std::string> roles[] = {
        {Role::Bootloader, "bootloader"}, {Role::Tank, "tank"}, {Role::Unit, "unit"}};
    for (const auto& code : command_codes()) {
        SCOPED_TRACE(code.code);
        EXPECT_NE(help.find("  " + std::to_string(code.code) + " "), std::string::npos);
        EXPECT_NE(help.find(protocol::command_title(code.code)), std::string::npos);
        const std::string answered_in = code.roles;
        for (const auto& [role, role_name] : roles) {
            DeviceState state;
            complete_state(state);
            const Outcome outcome = handle_request(state, role, code.code, {});
            const bool answers = outcome.error != ERROR_UNKNOWN_COMMAND;
            const bool listed =
                answered_in == "all" || answered_in.find(role_name) != std::string::npos;
            EXPECT_EQ(answers, listed) << role_name;
        }
    }
}

TEST(SimCommandLine, DefaultsLeaveEveryFaultOff) {
    const SimOptions options = parse("--link /tmp/x");
    const SimOptions defaults;
    EXPECT_EQ(options.role, Role::Tank);
    EXPECT_FALSE(options.trace_file);
    EXPECT_EQ(options.reenumerate_delay, defaults.reenumerate_delay);
    EXPECT_EQ(options.faults.erase_duration, defaults.faults.erase_duration);
    EXPECT_TRUE(options.faults.latency.empty());
    EXPECT_TRUE(options.faults.silent_first.empty());
    EXPECT_FALSE(options.faults.corrupt_checksum_reply);
    EXPECT_TRUE(options.faults.wrong_command.empty());
    EXPECT_TRUE(options.faults.error_reply.empty());
    EXPECT_FALSE(options.faults.truncate_reply);
    EXPECT_FALSE(options.faults.unplug_after_writes);
    EXPECT_FALSE(options.faults.replug_after);
    EXPECT_FALSE(options.faults.no_valid_application);
}

class SimCommandLineRefuses : public ::testing::TestWithParam<std::string> {};

TEST_P(SimCommandLineRefuses, BadArguments) {
    SimCommandLine command_line;
    EXPECT_THROW(command_line.app().parse(GetParam(), false), CLI::ParseError) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimCommandLineRefuses,
    ::testing::Values("--role tank",  // no link
                      "--link x --udc dummy_udc.0", "--usb-gadget --link x",
                      "--usb-gadget --count 2 --swap-links", "--link x --replug-ms -1",
                      "--link x --role loader", "--link x --app bootloader", "--link x --latency 1",
                      "--link x --latency 1=", "--link x --latency =5", "--link x --latency 1=-5",
                      "--link x --latency 70000=5", "--link x --silent-first a=1",
                      "--link x --corrupt-reply 0", "--link x --wrong-command 1=65536",
                      "--link x --error-reply 1=2x", "--link x --truncate -1",
                      "--link x --erase-ms -3", "--link x --unplug-after-writes many",
                      // a UID is 12 bytes: 24 hex digits, no more, no fewer
                      "--link x --uid 0102", "--link x --uid 0102030405060708090a0b0c0d",
                      "--link x --uid 0102030405060708090a0b0",
                      "--link x --uid zz02030405060708090a0b0c", "--link x --uid ''"));

// --uid: the one device's UID as given (either case, ':' between bytes
// allowed); with --count, each device's number in its last two bytes.
TEST(SimCommandLine, UidIsTheDevicesOrTheBaseOfTheCountedOnes) {
    const Bytes given{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0xcd};
    for (const std::string text : {"0102030405060708090a0bcd", "0102030405060708090A0BCD",
                                   "01:02:03:04:05:06:07:08:09:0a:0b:cd"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse("--link x --uid " + text).uid, given);
    }
    SimCommandLine counted;
    counted.app().parse("--link x --count 2 --uid 0102030405060708090a0bcd", false);
    const auto devices = counted.devices();
    ASSERT_EQ(devices.size(), 2U);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        Bytes want = given;
        want[UID_SIZE - 2] = 0;
        want[UID_SIZE - 1] = static_cast<std::uint8_t>(i + 1);
        EXPECT_EQ(devices[i].uid, want) << i;
    }
    EXPECT_TRUE(parse("--link x").uid.empty()) << "without --uid, the fixed one";
}

// --usb-gadget: no link, each counted device a gadget, and the controllers
// handed out in order, one each; too few is said before anything starts.
TEST(SimCommandLine, UsbGadgetDevicesTakeOneControllerEach) {
    SimCommandLine command_line;
    command_line.app().parse("--usb-gadget --count 2", false);
    ASSERT_TRUE(command_line.usb_gadget());
    auto devices = command_line.devices();
    ASSERT_EQ(devices.size(), 2U);
    for (const auto& device : devices) {
        EXPECT_TRUE(device.link_path.empty());
        ASSERT_TRUE(device.usb_gadget);
    }
    EXPECT_NE(devices[0].uid, devices[1].uid);

    place_on_controllers(devices, {"dummy_udc.0", "dummy_udc.1", "dummy_udc.2"});
    EXPECT_EQ(devices[0].usb_gadget->udc, "dummy_udc.0");
    EXPECT_EQ(devices[1].usb_gadget->udc, "dummy_udc.1");

    SimCommandLine chosen;
    chosen.app().parse("--usb-gadget --udc dummy_udc.1", false);
    EXPECT_EQ(chosen.controllers(), std::vector<std::string>{"dummy_udc.1"});

    auto too_many = command_line.devices();
    try {
        place_on_controllers(too_many, {"dummy_udc.0"});
        ADD_FAILURE() << "two gadgets placed on one controller";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("dummy_hcd num="), std::string::npos)
            << error.what();
    }
}

// The fault switch's number is a command code, and the help says so.
TEST(SimCommandLine, TruncateSaysItsNumberIsACommandCode) {
    SimCommandLine command_line;
    const std::string help = command_line.app().help();
    const auto at = help.find("--truncate CMD");
    ASSERT_NE(at, std::string::npos) << help;
    const std::string line = help.substr(at, help.find('\n', help.find('\n', at) + 1) - at);
    EXPECT_NE(line.find("command code CMD"), std::string::npos) << line;
}

// velk_sim started with its stdout on a pipe; ended by PID.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> arguments) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        arguments.insert(arguments.begin(), VELK_SIM_PATH);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int error =
            posix_spawn(&pid_, VELK_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (error != 0) {
            ::close(out_);
            throw std::system_error(error, std::generic_category(), "posix_spawn");
        }
    }
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The next line it printed, or empty at the deadline or end of output.
    std::string read_line(std::chrono::milliseconds deadline = REPLY_DEADLINE) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd in{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char chunk[256];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) {
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void signal(int signal_number) const { ::kill(pid_, signal_number); }

    // Sends the signal and reaps the process; its exit status.
    int terminate(int signal_number) {
        ::kill(pid_, signal_number);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class VelkSimProgram : public ::testing::TestWithParam<int> {};

TEST_P(VelkSimProgram, ServesPrintsEachPortAndCleansUpOnSignal) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    const std::string trace = (dir.path() / "trace.txt").string();
    SimProcess sim({"--role", "tank", "--link", link, "--trace", trace, "--reenumerate-ms", "50",
                    "--wrong-command", "3=9"});
    const std::string first_port = sim.read_line();
    ASSERT_FALSE(first_port.empty());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), first_port);

    {
        HostPort host(link);
        EXPECT_EQ(host.exchange(1)->payload, bytes_of("Velk Tank"));
        EXPECT_EQ(host.exchange(3)->command, 9);  // the switch took effect
        host.send(5);
        EXPECT_TRUE(host.wait_hang_up());
    }
    const std::string second_port = sim.read_line();
    ASSERT_FALSE(second_port.empty());
    EXPECT_NE(second_port, first_port);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), second_port);
    {
        HostPort host(link);
        EXPECT_EQ(host.exchange(1)->payload, bytes_of("Velk Bootloader"));
    }

    const int status = sim.terminate(GetParam());
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 7U);
    EXPECT_NE(lines[0].find(" req 1 -"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" rep 1 56656c6b2054616e6b"), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find(" rep 9 01020300"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find(" req 5 -"), std::string::npos) << lines[4];
    EXPECT_NE(lines[6].find(" rep 1 56656c6b20426f6f746c6f61646572"), std::string::npos)
        << lines[6];
}

INSTANTIATE_TEST_SUITE_P(Signals, VelkSimProgram, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

TEST(VelkSimProgramStart, CountServesThatManyDevicesEachWithItsOwnLinkAndUid) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    SimProcess sim({"--count", "3", "--link", link, "--role", "bootloader"});
    std::set<std::string> announced;
    for (int i = 0; i < 3; ++i) {
        announced.insert(sim.read_line());
    }
    std::set<Bytes> uids;
    for (int number = 1; number <= 3; ++number) {
        const std::string device_link = link + "-" + std::to_string(number);
        SCOPED_TRACE(device_link);
        const std::string port = std::filesystem::read_symlink(device_link).string();
        EXPECT_EQ(announced.count(device_link + " " + port), 1U);
        HostPort host(device_link);
        EXPECT_EQ(host.exchange(1)->payload, bytes_of("Velk Bootloader"));
        const auto uid = host.exchange(2);
        ASSERT_TRUE(uid);
        EXPECT_EQ(uid->payload.size(), UID_SIZE);
        uids.insert(uid->payload);
    }
    EXPECT_EQ(uids.size(), 3U);
    const int status = sim.terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int number = 1; number <= 3; ++number) {
        EXPECT_FALSE(std::filesystem::exists(
            std::filesystem::symlink_status(link + "-" + std::to_string(number))));
    }
}

// SIGUSR1 pulls the cable (the host is hung up, the link goes), SIGUSR2 puts
// it back: the device powers up in its application on a new port, printed.
TEST(VelkSimProgramStart, SignalsPullTheCableAndPlugItBackIn) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    SimProcess sim({"--link", link, "--reenumerate-ms", "50"});
    const std::string first_port = sim.read_line();
    ASSERT_FALSE(first_port.empty());
    HostPort host(link);
    EXPECT_EQ(host.exchange(1)->payload, bytes_of("Velk Tank"));

    sim.signal(SIGUSR1);
    EXPECT_TRUE(host.wait_hang_up());
    EXPECT_TRUE(sim.read_line(300ms).empty()) << "back without being plugged in";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

    sim.signal(SIGUSR2);
    const std::string second_port = sim.read_line();
    ASSERT_FALSE(second_port.empty());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), second_port);
    EXPECT_EQ(HostPort(link).exchange(1)->payload, bytes_of("Velk Tank"));

    const int status = sim.terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The port-renaming failure on demand: after the second device restarts, the
// first device's link name leads to it, and back after the next restart.
TEST(VelkSimProgramStart, SwapLinksTradesTheNamesOfAPairAtEachRestart) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    SimProcess sim({"--count", "2", "--swap-links", "--link", link, "--reenumerate-ms", "50"});
    ASSERT_FALSE(sim.read_line().empty());
    ASSERT_FALSE(sim.read_line().empty());
    const auto uid_at = [](const std::string& path) {
        HostPort host(path);
        const auto reply = host.exchange(2);
        return reply ? reply->payload : Bytes{};
    };
    const Bytes first = uid_at(link + "-1");
    const Bytes second = uid_at(link + "-2");
    ASSERT_NE(first, second);
    {
        HostPort host(link + "-2");
        host.send(5);
        EXPECT_TRUE(host.wait_hang_up());
    }
    ASSERT_FALSE(sim.read_line().empty());  // the second device is back
    EXPECT_EQ(uid_at(link + "-1"), second);
    EXPECT_EQ(uid_at(link + "-2"), first);
    const int status = sim.terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Emulators started apart answer with the UIDs they were given, so a test
// or a station run can tell them apart as it tells real units apart.
TEST(VelkSimProgramStart, SeparateEmulatorsAnswerWithTheirOwnUid) {
    TempDir dir;
    const std::vector<std::string> uids{"a00000000000000000000001", "b00000000000000000000002"};
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{
            "--link", (dir.path() / std::to_string(i)).string(), "--uid", uids[i]}));
        ASSERT_FALSE(sims.back()->read_line().empty());
    }
    for (std::size_t i = 0; i < uids.size(); ++i) {
        HostPort host((dir.path() / std::to_string(i)).string());
        const auto reply = host.exchange(2);
        ASSERT_TRUE(reply);
        EXPECT_EQ(to_hex(reply->payload), uids[i]);
    }
    for (auto& sim : sims) {
        const int status = sim->terminate(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(VelkSimProgramStart, VersionIsPrintedWithoutServing) {
    SimProcess sim({"--version"});
    EXPECT_EQ(sim.read_line(), "velk_sim " VELK_VERSION);
    const int status = sim.terminate(0);  // signal 0: only reaps
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A second emulator on a link in use refuses it, also while the first one's
// device is away restarting: taking it over would leave the first serving
// nobody, and the second would delete the link when it ends.
TEST(VelkSimProgramStart, ASecondEmulatorOnALinkInUseRefusesAndLeavesItAlone) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    SimProcess first({"--role", "tank", "--link", link});
    const std::string port = first.read_line();
    ASSERT_FALSE(port.empty());
    const auto second_refuses = [&] {
        SimProcess second({"--role", "unit", "--link", link});
        EXPECT_TRUE(second.read_line().empty()) << "it served the link in use";
        const int status = second.terminate(0);  // signal 0: only reaps
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
    };
    second_refuses();
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), port);
    {
        HostPort host(link);
        EXPECT_EQ(host.exchange(1)->payload, bytes_of("Velk Tank"));
    }
    first.signal(SIGUSR1);  // the cable pulled: the link is gone for now
    for (int i = 0; i < 500 && std::filesystem::exists(std::filesystem::symlink_status(link));
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    second_refuses();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    first.signal(SIGUSR2);
    EXPECT_FALSE(first.read_line().empty()) << "the first one came back";
    const int status = first.terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Free again once the first has ended.
    SimProcess third({"--role", "unit", "--link", link});
    EXPECT_FALSE(third.read_line().empty());
}

TEST(VelkSimProgramStart, FailsWithoutALinkItMayTake) {
    TempDir dir;
    const auto regular = dir.path() / "file";
    std::ofstream(regular) << "x";
    SimProcess sim({"--link", regular.string()});
    EXPECT_TRUE(sim.read_line().empty());  // ends without printing a port
    const int status = sim.terminate(0);   // signal 0: only reaps
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(regular));
}

}  // namespace
}  // namespace velk::sim::testing
