// A long run of `velk station --record` against emulated units that arrive
// and leave through a few port names, handed out as a kernel numbers its
// ports (a name freed by a unit's restart or unplug is the next arrival's),
// each unit with a fault of a random kind or none. For every unit the record
// is held against the unit itself: a unit recorded as verified must hold the
// image and run its application again; one that does not must be recorded as
// failed or mismatch; every unit has exactly one line (each is plugged in
// once), and none is left without one.
//
//   velk_station_soak [--units N] [--seed S] [--names K] [--image-bytes B]
//
// Prints the units, the verdicts per fault kind, false successes, missed
// units, and the station's resident memory at the start, after the first
// round of fault kinds and at the end, and its CPU time. Exits 0 only with no missed unit, no false
// success, no second line and no line for a unit that was never plugged in.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "connect/firmware_file.h"
#include "connect/identity.h"
#include "connect/protocol.h"
#include "sim/emulated_device.h"
#include "sim/link_pool.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velk::Bytes;

extern char** environ;

namespace {

namespace sim = velk::sim;

// What is wrong with a unit. Faults that keep a unit from ever telling its
// name or UID are left out: a unit the station cannot name has no record
// line to hold it to.
enum class FaultKind {
    None,
    LateFirstName,        // its application still starting: the first name reply 1.5 s late
    LateFirstUid,         // the first UID reply 1.5 s late
    LostNameReplies,      // the first two name requests unanswered
    ArrivesInBootloader,  // plugged in in its bootloader
    LostConfirm,          // the first bootloader confirmation unanswered
    LostBlockReplies,     // one to three block write replies lost
    LostDigestReply,      // the first digest reply lost
    BrokenReply,          // the Nth reply of its life with a bad checksum
    ShortReplies,         // every reply to one of the upload's requests cut short
    RefusedErase,
    RefusedBlock,
    WrongDigest,     // a block stored wrong: the device's digest differs
    UnplugMidWrite,  // gone for good after N block writes
};

constexpr std::array ALL_KINDS{
    FaultKind::None,
    FaultKind::LateFirstName,
    FaultKind::LateFirstUid,
    FaultKind::LostNameReplies,
    FaultKind::ArrivesInBootloader,
    FaultKind::LostConfirm,
    FaultKind::LostBlockReplies,
    FaultKind::LostDigestReply,
    FaultKind::BrokenReply,
    FaultKind::ShortReplies,
    FaultKind::RefusedErase,
    FaultKind::RefusedBlock,
    FaultKind::WrongDigest,
    FaultKind::UnplugMidWrite,
};

const char* kind_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::None:
            return "none";
        case FaultKind::LateFirstName:
            return "late first name";
        case FaultKind::LateFirstUid:
            return "late first uid";
        case FaultKind::LostNameReplies:
            return "lost name replies";
        case FaultKind::ArrivesInBootloader:
            return "in bootloader";
        case FaultKind::LostConfirm:
            return "lost confirm";
        case FaultKind::LostBlockReplies:
            return "lost block replies";
        case FaultKind::LostDigestReply:
            return "lost digest reply";
        case FaultKind::BrokenReply:
            return "broken reply";
        case FaultKind::ShortReplies:
            return "short replies";
        case FaultKind::RefusedErase:
            return "refused erase";
        case FaultKind::RefusedBlock:
            return "refused block";
        case FaultKind::WrongDigest:
            return "wrong digest";
        case FaultKind::UnplugMidWrite:
            return "unplug mid-write";
    }
    return "?";
}

// The emulator's switches for a unit of this kind.
void apply(FaultKind kind, std::mt19937& random, int blocks, sim::SimOptions& options) {
    sim::Faults& faults = options.faults;
    const auto pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    switch (kind) {
        case FaultKind::None:
            break;
        case FaultKind::LateFirstName:
            faults.late_first[velk::protocol::COMMAND_GET_NAME] = 1500ms;
            break;
        case FaultKind::LateFirstUid:
            faults.late_first[velk::protocol::COMMAND_GET_UID] = 1500ms;
            break;
        case FaultKind::LostNameReplies:
            faults.silent_first[velk::protocol::COMMAND_GET_NAME] = 2;
            break;
        case FaultKind::ArrivesInBootloader:
            options.role = sim::Role::Bootloader;
            options.application = sim::Role::Tank;
            break;
        case FaultKind::LostConfirm:
            faults.silent_first[velk::protocol::COMMAND_CONFIRM_BOOTLOADER] = 1;
            break;
        case FaultKind::LostBlockReplies:
            faults.silent_first[velk::protocol::COMMAND_WRITE] = pick(1, 3);
            break;
        case FaultKind::LostDigestReply:
            faults.silent_first[velk::protocol::COMMAND_CALC_MD5] = 1;
            break;
        case FaultKind::BrokenReply:
            // Anywhere in the unit's life: its probe, the upload, the return.
            faults.corrupt_checksum_reply = pick(1, blocks + 20);
            break;
        case FaultKind::ShortReplies: {
            constexpr std::array commands{
                velk::protocol::COMMAND_CONFIRM_BOOTLOADER, velk::protocol::COMMAND_ERASE,
                velk::protocol::COMMAND_WRITE, velk::protocol::COMMAND_CALC_MD5};
            faults.truncate_reply =
                commands[static_cast<std::size_t>(pick(0, static_cast<int>(commands.size()) - 1))];
            break;
        }
        case FaultKind::RefusedErase:
            faults.error_reply[velk::protocol::COMMAND_ERASE] = sim::ERROR_OUT_OF_RANGE;
            break;
        case FaultKind::RefusedBlock:
            faults.error_reply[velk::protocol::COMMAND_WRITE] = sim::ERROR_OUT_OF_RANGE;
            break;
        case FaultKind::WrongDigest:
            faults.corrupt_write = pick(1, blocks);
            break;
        case FaultKind::UnplugMidWrite:
            faults.unplug_after_writes = pick(0, blocks - 1);
            break;
    }
}

struct Unit {
    int number = 0;
    Bytes uid;
    FaultKind kind = FaultKind::None;
    std::unique_ptr<sim::EmulatedDevice> device;
    Clock::time_point plugged;
    std::optional<Clock::time_point> unplug_at;
    bool done = false;
    int lines = 0;
    std::string outcome;  // of its first line
    bool holds_image = false;
    bool runs_application = false;
};

// The station as a process of its own, as on the line.
class StationProcess {
public:
    StationProcess(std::vector<std::string> args, const std::string& log) {
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            throw std::runtime_error(fmt::format("cannot start {}", args.front()));
        }
    }
    ~StationProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    // Resident memory now, in KiB (VmRSS), or -1.
    long rss_kib() const {
        std::ifstream status(fmt::format("/proc/{}/status", pid_));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

    // Ctrl+C, as the operator ends a shift: running uploads finish. A second
    // one after `patience`, and the end after as long again.
    struct Ended {
        int status = 0;
        double user_seconds = 0;
        double system_seconds = 0;
    };
    Ended stop(std::chrono::seconds patience) {
        Ended ended;
        ::kill(pid_, SIGINT);
        const auto deadline = Clock::now() + patience;
        int signals = 1;
        while (true) {
            rusage usage{};
            const pid_t gone = ::wait4(pid_, &ended.status, WNOHANG, &usage);
            if (gone == pid_) {
                pid_ = -1;
                ended.user_seconds = seconds_of(usage.ru_utime);
                ended.system_seconds = seconds_of(usage.ru_stime);
                return ended;
            }
            if (Clock::now() > deadline + (signals - 1) * patience) {
                ::kill(pid_, signals < 2 ? SIGINT : SIGKILL);
                ++signals;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

private:
    static double seconds_of(const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    }
    pid_t pid_ = -1;
};

// Reads the lines appended to a file since the last call.
class LineFollower {
public:
    explicit LineFollower(std::string path) : path_(std::move(path)) {}
    std::vector<std::string> next() {
        std::vector<std::string> lines;
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            return lines;
        }
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) {
                break;  // no newline yet: a line still being written
            }
            offset_ += static_cast<std::streamoff>(line.size() + 1);
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::string path_;
    std::streamoff offset_ = 0;
};

bool file_contains(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text) != std::string::npos;
}

struct Options {
    int units = 300;
    unsigned seed = 1;
    int names = 4;
    int image_bytes = 2048;
    std::string velk = VELK_CLI_PATH;
};

int run(const Options& options) {
    std::mt19937 random(options.seed);
    std::string dir_pattern =
        (std::filesystem::temp_directory_path() / "velk_station_soak_XXXXXX").string();
    if (::mkdtemp(dir_pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    const std::filesystem::path dir = dir_pattern;
    struct RemoveDir {
        std::filesystem::path path;
        ~RemoveDir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_dir{dir};

    Bytes image(static_cast<std::size_t>(options.image_bytes));
    for (auto& byte : image) {
        byte = static_cast<std::uint8_t>(random());
    }
    const std::string firmware = (dir / "fw.velkf").string();
    {
        const Bytes file = velk::pack_firmware(image);
        std::ofstream out(firmware, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    const int blocks = options.image_bytes / static_cast<int>(velk::FIRMWARE_BLOCK_SIZE);
    std::vector<std::string> names;
    for (int i = 0; i < options.names; ++i) {
        names.push_back((dir / fmt::format("ttyACM{}", i)).string());
    }
    auto pool = std::make_shared<sim::LinkPool>(names);
    const std::string record = (dir / "units.jsonl").string();
    const std::string log = (dir / "station.log").string();

    // Every kind in each round of units, in a random order.
    std::vector<Unit> units(static_cast<std::size_t>(options.units));
    std::vector<FaultKind> round;
    for (int i = 0; i < options.units; ++i) {
        if (round.empty()) {
            round.assign(ALL_KINDS.begin(), ALL_KINDS.end());
            std::shuffle(round.begin(), round.end(), random);
        }
        Unit& unit = units[static_cast<std::size_t>(i)];
        unit.number = i;
        unit.kind = round.back();
        round.pop_back();
        unit.uid = Bytes{0x50, 0x0a, 0x4b};
        for (int shift = 24; shift >= 0; shift -= 8) {
            unit.uid.push_back(static_cast<std::uint8_t>(options.seed >> shift));
        }
        for (int shift = 24; shift >= 0; shift -= 8) {
            unit.uid.push_back(static_cast<std::uint8_t>(i >> shift));
        }
        unit.uid.push_back(0x01);
    }
    std::map<Bytes, Unit*> by_uid;
    for (auto& unit : units) {
        by_uid[unit.uid] = &unit;
    }

    std::vector<std::string> args{options.velk};
    for (const auto& name : names) {
        args.insert(args.end(), {"--port", name});
    }
    args.insert(args.end(), {"station", firmware, "--record", record});
    const auto started = Clock::now();
    StationProcess station(args, log);
    for (int i = 0; i < 200 && !file_contains(log, "station ready"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    if (!file_contains(log, "station ready")) {
        throw std::runtime_error("the station did not start; its output is in " + log);
    }
    const long rss_start = station.rss_kib();

    // At most one unit fewer than names on the hub, so that a unit coming
    // back from a restart always finds a name, as it would from a kernel.
    const std::size_t most_present = static_cast<std::size_t>(options.names - 1);
    constexpr auto NO_LINE_LIMIT = 90s;
    LineFollower follower(record);
    std::size_t next = 0;
    int unknown_lines = 0;
    int missed = 0;
    std::vector<std::string> problems;
    const auto read_lines = [&] {
        for (const std::string& line : follower.next()) {
            const QJsonObject object =
                QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            const auto uid = velk::parse_uid_hex(object.value("uid").toString().toStdString());
            const auto found = uid ? by_uid.find(*uid) : by_uid.end();
            if (found == by_uid.end()) {
                ++unknown_lines;
                problems.push_back("a line for no unit plugged in: " + line);
                continue;
            }
            Unit& unit = *found->second;
            if (++unit.lines > 1) {
                problems.push_back(fmt::format("unit {} ({}): a second line: {}", unit.number,
                                               kind_name(unit.kind), line));
                continue;
            }
            unit.outcome = object.value("outcome").toString().toStdString();
            // Held against the unit as it is when its line is on the disk.
            if (unit.device) {
                const Bytes flash = unit.device->state().flash;
                unit.holds_image = std::equal(image.begin(), image.end(), flash.begin());
                unit.runs_application =
                    unit.device->present() && unit.device->role() == sim::Role::Tank;
            }
            unit.unplug_at = Clock::now() + std::chrono::milliseconds(
                                                std::uniform_int_distribution<int>(0, 400)(random));
        }
    };
    // Memory once the station has served one round of every fault kind:
    // what it allocates once (the first upload's thread, the port list,
    // Qt's own caches) is behind it, so growth from here on is per unit.
    const std::size_t warm_after = std::min<std::size_t>(units.size(), ALL_KINDS.size());
    long rss_warm = -1;
    std::size_t finished = 0;
    while (finished < units.size()) {
        if (rss_warm < 0 && finished >= warm_after) {
            rss_warm = station.rss_kib();
        }
        read_lines();
        const auto now = Clock::now();
        std::size_t present = 0;
        for (std::size_t i = 0; i < next; ++i) {
            Unit& unit = units[i];
            if (unit.done) {
                continue;
            }
            if (unit.unplug_at && now >= *unit.unplug_at) {
                unit.device.reset();
                unit.done = true;
                ++finished;
                continue;
            }
            if (!unit.unplug_at && now - unit.plugged > NO_LINE_LIMIT) {
                ++missed;
                problems.push_back(fmt::format("unit {} ({}): no line within {} s", unit.number,
                                               kind_name(unit.kind), NO_LINE_LIMIT.count()));
                unit.device.reset();
                unit.done = true;
                ++finished;
                continue;
            }
            ++present;
        }
        if (next < units.size() && present < most_present && pool->free_count() > 1) {
            Unit& unit = units[next++];
            sim::SimOptions sim_options;
            sim_options.role = sim::Role::Tank;
            sim_options.uid = unit.uid;
            sim_options.link_pool = pool;
            sim_options.reenumerate_delay = 300ms;
            sim_options.faults.erase_duration = 100ms;
            apply(unit.kind, random, blocks, sim_options);
            unit.device = std::make_unique<sim::EmulatedDevice>(std::move(sim_options));
            unit.device->start();
            unit.plugged = Clock::now();
        }
        std::this_thread::sleep_for(50ms);
    }
    // A late second line would still be a fault: give the station a moment.
    std::this_thread::sleep_for(2s);
    read_lines();
    const long rss_end = station.rss_kib();
    const auto ended = station.stop(30s);
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();

    // Verdicts per kind.
    struct Count {
        int units = 0;
        int verified = 0;
        int mismatch = 0;
        int failed = 0;
        int other = 0;
        int none = 0;
    };
    std::map<FaultKind, Count> per_kind;
    int false_successes = 0;
    int false_failures = 0;
    int lines = 0;
    for (const Unit& unit : units) {
        Count& count = per_kind[unit.kind];
        ++count.units;
        lines += unit.lines;
        if (unit.lines == 0) {
            ++count.none;
            continue;
        }
        const bool good = unit.holds_image && unit.runs_application;
        if (unit.outcome == "verified") {
            ++count.verified;
            if (!good) {
                ++false_successes;
                problems.push_back(fmt::format(
                    "unit {} ({}): verified, but {}", unit.number, kind_name(unit.kind),
                    unit.holds_image ? "its application does not run" : "its flash differs"));
            }
        } else if (unit.outcome == "mismatch" || unit.outcome == "failed") {
            ++(unit.outcome == "mismatch" ? count.mismatch : count.failed);
            if (good) {
                ++false_failures;
            }
        } else {
            ++count.other;
            problems.push_back(fmt::format("unit {} ({}): outcome \"{}\"", unit.number,
                                           kind_name(unit.kind), unit.outcome));
        }
    }

    fmt::print("station soak: seed {}, {} units through {} port names, {}-byte image\n",
               options.seed, units.size(), options.names, options.image_bytes);
    fmt::print("{:<20}{:>7}{:>10}{:>10}{:>8}{:>7}{:>9}\n", "fault kind", "units", "verified",
               "mismatch", "failed", "other", "no line");
    for (const FaultKind kind : ALL_KINDS) {
        const Count& count = per_kind[kind];
        fmt::print("{:<20}{:>7}{:>10}{:>10}{:>8}{:>7}{:>9}\n", kind_name(kind), count.units,
                   count.verified, count.mismatch, count.failed, count.other, count.none);
    }
    fmt::print(
        "units {}  record lines {}  missed {}  false successes {}  false failures {}  "
        "second lines {}  lines for no unit {}\n",
        units.size(), lines, missed, false_successes, false_failures,
        std::count_if(units.begin(), units.end(), [](const Unit& unit) { return unit.lines > 1; }),
        unknown_lines);
    if (rss_warm < 0) {
        rss_warm = rss_end;
    }
    fmt::print(
        "station: RSS {:.1f} MiB at start, {:.1f} MiB after the first {} units, {:.1f} MiB at "
        "the end ({:+.1f}% since the first {}); CPU {:.1f} s (user {:.1f} s, system {:.1f} s) in "
        "{:.0f} s, {:.1f}% of a core\n",
        static_cast<double>(rss_start) / 1024, static_cast<double>(rss_warm) / 1024, warm_after,
        static_cast<double>(rss_end) / 1024,
        100.0 * static_cast<double>(rss_end - rss_warm) / static_cast<double>(rss_warm), warm_after,
        ended.user_seconds + ended.system_seconds, ended.user_seconds, ended.system_seconds, wall,
        100 * (ended.user_seconds + ended.system_seconds) / wall);
    for (const auto& problem : problems) {
        fmt::print("problem: {}\n", problem);
    }
    const bool clean = problems.empty() && missed == 0 && false_successes == 0;
    if (!clean) {
        std::ifstream in(log);
        fmt::print("--- station output ---\n{}",
                   std::string(std::istreambuf_iterator<char>(in), {}));
    }
    fmt::print("{}\n", clean ? "soak clean" : "soak FAILED");
    return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app("Soak of velk station against emulated units", "velk_station_soak");
    app.add_option("--units", options.units, "Units plugged in, one after another")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--seed", options.seed, "Seed of the faults and the timing")
        ->capture_default_str();
    app.add_option("--names", options.names, "Port names the units share")
        ->check(CLI::Range(2, 64))
        ->capture_default_str();
    app.add_option("--image-bytes", options.image_bytes, "Firmware image size")
        ->check(CLI::Range(16, 1 << 20))
        ->capture_default_str();
    app.add_option("--velk", options.velk, "The velk program")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    if (options.image_bytes % static_cast<int>(velk::FIRMWARE_BLOCK_SIZE) != 0) {
        std::fprintf(stderr, "--image-bytes: whole 16-byte blocks\n");
        return 2;
    }
    try {
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velk_station_soak: %s\n", error.what());
        return 1;
    }
}
