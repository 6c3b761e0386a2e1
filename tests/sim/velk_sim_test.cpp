// velk_sim's command line, and the program itself as a separate process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "connect/utils.h"
#include "sim/device_model.h"
#include "sim/sim_command_line.h"
#include "sim/usb_gadget.h"
#include "tests/sim/sim_fixture.h"
#include "tests/support/sim_lines.h"

// These tests check velk_sim at two levels. The first feeds argument strings to SimCommandLine in
// this process and compares the resulting options, help text or parse errors. The second starts
// the real program through SimProcess and talks to its emulated devices through HostPort. In those
// tests a line on the program's stdout is the sign that a port and its link are ready, so it is
// read before the link is opened. Most end with terminate(), whose status shows how the program
// exited, and only then look at what it left on disk.
extern char** environ;

namespace velk::sim::testing {
namespace {

using velk::testing::parse_sim_line;
using velk::testing::SimLine;

// The false tells CLI11 that the string holds no program name, so its first word is already an
// argument. Bad arguments leave here as a CLI::ParseError.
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

// The parser's notation is no help to a person: which options go together,
// what a check accepts and the choices are said in the options' words, each
// value named for what it is.
TEST(SimCommandLine, HelpShowsNoParserNotation) {
    SimCommandLine command_line;
    const std::string help = command_line.app().help();
    for (const char* artefact : {"Excludes:", "Needs:", ":{", " TEXT", " INT", " in [", "UINT"}) {
        EXPECT_EQ(help.find(artefact), std::string::npos) << artefact << "\n" << help;
    }
    EXPECT_NE(help.find("--role ROLE=tank "), std::string::npos) << help;
    EXPECT_NE(help.find("bootloader, tank or unit"), std::string::npos) << help;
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
        // The spaces around the number make it match as a whole: "  1 " is not found inside "  11
        // " or "  211 ".
        EXPECT_NE(help.find("  " + std::to_string(code.code) + " "), std::string::npos);
        EXPECT_NE(help.find(protocol::command_title(code.code)), std::string::npos);
        const std::string answered_in = code.roles;
        for (const auto& [role, role_name] : roles) {
            // The state is built afresh for each role and code, so nothing one request does to it
            // can reach the next.
            DeviceState state;
            complete_state(state);
            // The payload is empty, so a command that wants one may still report an error. Only
            // ERROR_UNKNOWN_COMMAND counts as not answering.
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
    // Only parse() is called, so each row has to be refused while parsing, not later when the
    // options are read.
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
    // The counted case needs devices(), which gives one set of options per device, so parse()
    // above, which returns a single set, does not serve.
    SimCommandLine counted;
    counted.app().parse("--link x --count 2 --uid 0102030405060708090a0bcd", false);
    const auto devices = counted.devices();
    ASSERT_EQ(devices.size(), 2U);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        Bytes want = given;
        // The number replaces the last two bytes, high byte first, and is not added to them: a
        // base ending in 0b cd gives 00 01 for the first device and 00 02 for the second.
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

// Where the kernel has no gadget support, the failure says so and how to
// get a controller, not only that a folder is missing.
TEST(SimCommandLine, NoControllerFolderIsSaidWithTheWayToGetOne) {
    TempDir dir;
    const std::string missing = (dir.path() / "udc").string();
    try {
        usb_device_controllers(missing);
        ADD_FAILURE() << "listed a folder that is not there";
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        EXPECT_EQ(what.rfind("no USB device controller: cannot list " + missing, 0), 0U) << what;
        EXPECT_NE(what.find("modprobe dummy_hcd"), std::string::npos) << what;
    }
    std::filesystem::create_directory(missing);
    EXPECT_TRUE(usb_device_controllers(missing).empty());
}

// The fault switch's number is a command code, and the help says so.
TEST(SimCommandLine, TruncateSaysItsNumberIsACommandCode) {
    SimCommandLine command_line;
    const std::string help = command_line.app().help();
    const auto at = help.find("--truncate CMD");
    ASSERT_NE(at, std::string::npos) << help;
    // The inner find gives the end of the switch's own line and the outer one the end of the line
    // after it, so the slice covers both and the description may wrap onto the second.
    const std::string line = help.substr(at, help.find('\n', help.find('\n', at) + 1) - at);
    EXPECT_NE(line.find("command code CMD"), std::string::npos) << line;
}

// velk_sim started with its standard output and error on pipes; ended by PID.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> arguments) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        if (::pipe2(err, O_CLOEXEC) != 0) {
            const int error = errno;
            ::close(out[0]);
            ::close(out[1]);
            throw std::system_error(error, std::generic_category(), "pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        arguments.insert(arguments.begin(), VELK_SIM_PATH);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int error =
            posix_spawn(&pid_, VELK_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (error != 0) {
            close_output();
            ::close(err_);
            throw std::system_error(error, std::generic_category(), "posix_spawn");
        }
    }
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_output();
        ::close(err_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The next line it printed, or empty at the deadline or end of output.
    std::string read_line(std::chrono::milliseconds deadline = REPLY_DEADLINE) {
        // The end time is fixed once, so output arriving in small pieces cannot stretch the wait.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (true) {
            // The buffer is searched before any wait, because one read can bring several lines.
            // From "a\nb\n" this call returns "a" and the next returns "b" without polling.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            // Rounding up makes a remainder of 0.4 ms a 1 ms poll; rounding down would give 0 and
            // end the wait early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd in{out_, POLLIN, 0};
            // A timeout and a failed poll both return empty. A partly received line stays in
            // buffer_ for a later call.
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

    // All it prints until it ends (or the deadline).
    std::string read_to_end(std::chrono::milliseconds deadline = REPLY_DEADLINE) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::string text = std::exchange(buffer_, {});
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd in{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) {
                return text;
            }
            char chunk[4096];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) {
                return text;
            }
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The next line, read as a script reads it; a failure where it is none
    // of velk_sim's.
    SimLine read_sim_line() {
        const std::string text = read_line();
        const auto line = parse_sim_line(text);
        EXPECT_TRUE(line) << "not a line of velk_sim's: '" << text << "'";
        return line.value_or(SimLine{});
    }

    // Its standard output read no more: the pipe's far end closed.
    void close_output() {
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

    void signal(int signal_number) const { ::kill(pid_, signal_number); }

    // Sends the signal and reaps the process; its exit status.
    int terminate(int signal_number) {
        ::kill(pid_, signal_number);
        // Signal 0 delivers nothing, so waitpid then blocks until the process ends by itself. The
        // result is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Marks the child as reaped, so the destructor does not signal a PID the system may have
        // given to another process.
        pid_ = -1;
        return status;
    }

    // Its exit code once it ends by itself, -1 if a signal ended it.
    int exit_code() { return exit_code_of(terminate(0)); }  // signal 0: only reaps

    // All it wrote to standard error; once it has ended.
    std::string error_output() const {
        std::string text;
        char chunk[256];
        for (ssize_t got = 0; (got = ::read(err_, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

    static int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    // Bytes read from the pipe but not yet returned as a line.
    std::string buffer_;
};

bool link_exists(const std::string& link) {
    return std::filesystem::exists(std::filesystem::symlink_status(link));
}

// Waits, told by the kernel rather than looking again and again, until
// `link` leads somewhere else than `old`; where it leads, or empty at the
// deadline.
std::string wait_relinked(const std::string& link, const std::string& old,
                          std::chrono::milliseconds deadline = REPLY_DEADLINE) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) {
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    }
    const std::string folder = std::filesystem::path(link).parent_path().string();
    // Watched before the first look: a change between the two is not lost.
    if (::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        const int error = errno;
        ::close(watch);
        throw std::system_error(error, std::generic_category(), "inotify_add_watch " + folder);
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string target;
    while (true) {
        std::error_code error;
        target = std::filesystem::read_symlink(link, error).string();
        if (!error && target != old) {
            break;
        }
        target.clear();
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd in{watch, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) {
        }
    }
    ::close(watch);
    return target;
}

// The line says the device is up on a port that `link` now leads to; that
// port.
std::string expect_up_on(const SimLine& line, const std::string& link) {
    EXPECT_TRUE(line.present);
    EXPECT_EQ(line.link, link);
    EXPECT_TRUE(line.udc.empty());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), line.port);
    return line.port;
}

void expect_gone_from(const SimLine& line, const std::string& port, const std::string& link) {
    EXPECT_FALSE(line.present);
    EXPECT_EQ(line.port, port);
    EXPECT_EQ(line.link, link);
}

// The parameter is the signal that ends the program.
class VelkSimProgram : public ::testing::TestWithParam<int> {};

// A restart is told as a line for the leaving and one for the return, on a
// new port; the signal stops it with code 0 and its link removed.
TEST_P(VelkSimProgram, ServesTellsEachComingAndGoingAndCleansUpOnSignal) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    const std::string trace = (dir.path() / "trace.txt").string();
    SimProcess sim({"--role", "tank", "--link", link, "--trace", trace, "--reenumerate-ms", "50",
                    "--wrong-command", "3=9"});
    const std::string first_text = sim.read_line();
    const auto first = parse_sim_line(first_text);
    ASSERT_TRUE(first) << first_text;
    const std::string first_port = expect_up_on(*first, link);
    // The form scripts rely on, word for word.
    EXPECT_EQ(first_text, "port " + first_port + " link " + link);

    {
        HostPort host(link);
        EXPECT_EQ(host.exchange(1)->payload, bytes_of("Velk Tank"));
        EXPECT_EQ(host.exchange(3)->command, 9);  // the switch took effect
        host.send(5);
        EXPECT_TRUE(host.wait_hang_up());
    }
    expect_gone_from(sim.read_sim_line(), first_port, link);
    const std::string second_port = expect_up_on(sim.read_sim_line(), link);
    EXPECT_NE(second_port, first_port);
    {
        HostPort host(link);
        EXPECT_EQ(host.exchange(1)->payload, bytes_of("Velk Bootloader"));
    }

    const int status = sim.terminate(GetParam());
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(link_exists(link));
    EXPECT_TRUE(sim.read_line().empty()) << "no line for the stop itself";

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

INSTANTIATE_TEST_SUITE_P(
    Signals, VelkSimProgram, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& info) {
        return std::string(info.param == SIGTERM ? "Term" : info.param == SIGINT ? "Int" : "Hup");
    });

TEST(VelkSimProgramStart, CountServesThatManyDevicesEachWithItsOwnLinkAndUid) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    const std::string trace = (dir.path() / "frames").string();
    SimProcess sim({"--count", "3", "--link", link, "--role", "bootloader", "--trace", trace});
    std::map<std::string, std::string> port_of;  // link -> port, as the lines tell
    for (int i = 0; i < 3; ++i) {
        const SimLine line = sim.read_sim_line();
        EXPECT_TRUE(line.present);
        port_of[line.link] = line.port;
    }
    std::set<Bytes> uids;
    for (int number = 1; number <= 3; ++number) {
        const std::string device_link = link + "-" + std::to_string(number);
        SCOPED_TRACE(device_link);
        ASSERT_EQ(port_of.count(device_link), 1U) << "no line names it";
        EXPECT_EQ(std::filesystem::read_symlink(device_link).string(), port_of[device_link]);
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
    // Each device's frames in a file of its own, named as its link: on one
    // file they would write over one another.
    for (int number = 1; number <= 3; ++number) {
        std::ifstream file(trace + "-" + std::to_string(number));
        std::vector<std::string> requests;
        for (std::string line; std::getline(file, line);) {
            std::istringstream fields(line);
            std::string time, direction, command;
            if (fields >> time >> direction >> command && direction == "req") {
                requests.push_back(command);
            }
        }
        EXPECT_EQ(requests, (std::vector<std::string>{"1", "2"})) << "device " << number;
    }
    EXPECT_FALSE(std::filesystem::exists(trace));
    for (int number = 1; number <= 3; ++number) {
        EXPECT_FALSE(link_exists(link + "-" + std::to_string(number)));
    }
}

// SIGUSR1 pulls the cable (the host is hung up, the link goes, a "gone"
// line), SIGUSR2 puts it back: the device powers up in its application on a
// new port, told.
TEST(VelkSimProgramStart, SignalsPullTheCableAndPlugItBackIn) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    SimProcess sim({"--link", link, "--reenumerate-ms", "50"});
    const std::string first_port = expect_up_on(sim.read_sim_line(), link);
    HostPort host(link);
    EXPECT_EQ(host.exchange(1)->payload, bytes_of("Velk Tank"));

    sim.signal(SIGUSR1);
    expect_gone_from(sim.read_sim_line(), first_port, link);
    EXPECT_FALSE(link_exists(link)) << "told gone before its link went";
    EXPECT_TRUE(host.wait_hang_up());
    EXPECT_TRUE(sim.read_line(300ms).empty()) << "back without being plugged in";

    sim.signal(SIGUSR2);
    expect_up_on(sim.read_sim_line(), link);
    EXPECT_EQ(HostPort(link).exchange(1)->payload, bytes_of("Velk Tank"));

    const int status = sim.terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The port-renaming failure on demand: after the second device restarts, the
// first device's link name leads to it, and the line says so.
TEST(VelkSimProgramStart, SwapLinksTradesTheNamesOfAPairAtEachRestart) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    SimProcess sim({"--count", "2", "--swap-links", "--link", link, "--reenumerate-ms", "50"});
    std::map<std::string, std::string> port_of;
    for (int i = 0; i < 2; ++i) {
        const SimLine line = sim.read_sim_line();
        port_of[line.link] = line.port;
    }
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
    expect_gone_from(sim.read_sim_line(), port_of[link + "-2"], link + "-2");
    // The second device is back, reached by the first one's name.
    const std::string back_on = expect_up_on(sim.read_sim_line(), link + "-1");
    EXPECT_NE(back_on, port_of[link + "-1"]);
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
        const std::string link = (dir.path() / std::to_string(i)).string();
        sims.push_back(std::make_unique<SimProcess>(
            std::vector<std::string>{"--link", link, "--uid", uids[i]}));
        expect_up_on(sims.back()->read_sim_line(), link);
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

TEST(VelkSimProgramStart, VersionAndHelpAreAnsweredWithoutServing) {
    SimProcess version({"--version"});
    EXPECT_EQ(version.read_line(), "velk_sim " VELK_VERSION);
    EXPECT_EQ(version.exit_code(), 0);

    SimProcess help({"--help"});
    const std::string text = help.read_to_end();
    EXPECT_EQ(help.exit_code(), 0);
    for (const char* said : {"Standard output:", "  port PATH link LINK  ",
                             "  gone PATH link LINK  ", "Exit codes:", "  0  ", "  1  ", "  2  "}) {
        EXPECT_NE(text.find(said), std::string::npos) << said << " in\n" << text;
    }
}

// A command line velk_sim refuses: code 2, said on standard error in the
// words `velk` uses (what is wrong with which option, and the help to
// read), and nothing served.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* words;
};

class VelkSimUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(VelkSimUsage, IsCodeTwoAndSaidOnStandardError) {
    SimProcess sim(GetParam().args);
    EXPECT_TRUE(sim.read_line().empty()) << "it printed on standard output";
    EXPECT_EQ(sim.exit_code(), 2);
    EXPECT_EQ(sim.error_output(),
              std::string("velk_sim: error: ") + GetParam().words + " (see velk_sim --help)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, VelkSimUsage,
    ::testing::Values(UsageCase{"NoLinkNorGadget", {}, "--link or --usb-gadget is required"},
                      UsageCase{"UnknownOption",
                                {"--link", "/tmp/velk-never", "--bogus"},
                                "unknown option '--bogus'"},
                      UsageCase{"BadRole",
                                {"--link", "/tmp/velk-never", "--role", "loader"},
                                "--role: wants one of bootloader, tank, unit, got 'loader'"},
                      UsageCase{"OutOfRange",
                                {"--link", "/tmp/velk-never", "--count", "65"},
                                "--count: wants a whole number from 1 to 64, got '65'"},
                      UsageCase{"NoValue",
                                {"--link", "/tmp/velk-never", "--trace"},
                                "--trace needs a value, FILE: write every frame to FILE"},
                      UsageCase{"GadgetAndLink",
                                {"--usb-gadget", "--link", "/tmp/velk-never"},
                                "--link and --usb-gadget do not go together: give one of them"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second emulator on a link in use refuses it, also while the first one's
// device is away restarting: taking it over would leave the first serving
// nobody, and the second would delete the link when it ends.
TEST(VelkSimProgramStart, ASecondEmulatorOnALinkInUseRefusesAndLeavesItAlone) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    SimProcess first({"--role", "tank", "--link", link});
    const std::string port = expect_up_on(first.read_sim_line(), link);
    const auto second_refuses = [&] {
        SimProcess second({"--role", "unit", "--link", link});
        EXPECT_TRUE(second.read_line().empty()) << "it served the link in use";
        EXPECT_EQ(second.exit_code(), 1);
        const std::string err = second.error_output();
        EXPECT_EQ(err.rfind("velk_sim: error: ", 0), 0U) << err;
        EXPECT_NE(err.find("in use by another velk_sim"), std::string::npos) << err;
    };
    second_refuses();
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), port);
    {
        HostPort host(link);
        EXPECT_EQ(host.exchange(1)->payload, bytes_of("Velk Tank"));
    }
    first.signal(SIGUSR1);  // the cable pulled: the link is gone for now
    expect_gone_from(first.read_sim_line(), port, link);
    ASSERT_FALSE(link_exists(link));
    second_refuses();
    EXPECT_FALSE(link_exists(link));
    first.signal(SIGUSR2);
    expect_up_on(first.read_sim_line(), link);
    const int status = first.terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Free again once the first has ended.
    SimProcess third({"--role", "unit", "--link", link});
    expect_up_on(third.read_sim_line(), link);
}

TEST(VelkSimProgramStart, FailsWithoutALinkItMayTake) {
    TempDir dir;
    const auto regular = dir.path() / "file";
    std::ofstream(regular) << "x";
    SimProcess sim({"--link", regular.string()});
    EXPECT_TRUE(sim.read_line().empty());  // ends without printing a port
    EXPECT_EQ(sim.exit_code(), 1);
    const std::string err = sim.error_output();
    EXPECT_EQ(err.rfind("velk_sim: error: " + regular.string() + " exists and is not a symlink", 0),
              0U)
        << err;
    EXPECT_TRUE(std::filesystem::is_regular_file(regular));
}

// A script that stops reading its lines costs it the lines, never the
// device: it keeps serving through a restart, and ends as asked, its link
// removed.
TEST(VelkSimProgramStart, KeepsServingWhenNobodyReadsItsLines) {
    TempDir dir;
    const std::string link = (dir.path() / "velk").string();
    SimProcess sim({"--link", link, "--reenumerate-ms", "50"});
    const std::string first_port = expect_up_on(sim.read_sim_line(), link);
    sim.close_output();
    {
        HostPort host(link);
        host.send(5);
        EXPECT_TRUE(host.wait_hang_up());
    }
    // Back, in its bootloader, on another port: its lines went nowhere.
    ASSERT_FALSE(wait_relinked(link, first_port).empty()) << "it did not come back";
    EXPECT_EQ(HostPort(link).exchange(1)->payload, bytes_of("Velk Bootloader"));
    const int status = sim.terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(link_exists(link));
}

}  // namespace
}  // namespace velk::sim::testing
