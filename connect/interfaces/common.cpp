#include "connect/interfaces/common.h"

#include <unistd.h>

#ifdef __linux__
#include <sys/stat.h>
#include <sys/sysmacros.h>
#define VELK_POSIX_NODES 1
#endif

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace velk {

#ifdef __linux__
namespace {

namespace fs = std::filesystem;

// Calls `each(pid, descriptor link)` for every descriptor of every process
// this user may look into; processes that end meanwhile are skipped.
template <typename Each>
void for_each_descriptor(Each each) {
    std::error_code error;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
        const std::string pid_text = process.path().filename().string();
        if (pid_text.empty() || !std::isdigit(static_cast<unsigned char>(pid_text.front()))) {
            continue;
        }
        // Another user's descriptors are not ours to read.
        std::error_code unreadable;
        fs::directory_iterator descriptors(process.path() / "fd", unreadable);
        if (unreadable) {
            continue;
        }
        const int pid = std::stoi(pid_text);
        for (const fs::directory_entry& descriptor : descriptors) {
            std::error_code gone;
            const fs::path target = fs::read_symlink(descriptor.path(), gone);
            if (!gone && !each(pid, descriptor.path(), target)) {
                break;
            }
        }
    }
}

std::string program_name(int pid) {
    std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The pseudo-terminal number of /dev/pts/N; none for another node.
std::optional<int> pty_number(const fs::path& node) {
    if (node.parent_path() != "/dev/pts") {
        return std::nullopt;
    }
    const std::string name = node.filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return std::nullopt;
    }
    return std::stoi(name);
}

// The processes holding the master side of pseudo-terminal `number`: the
// kernel names its index in each master descriptor's fdinfo.
std::set<int> pty_servers(int number) {
    std::set<int> servers;
    for_each_descriptor([&](int pid, const fs::path& descriptor, const fs::path& target) {
        if (target != "/dev/ptmx" && target != "/dev/pts/ptmx") {
            return true;
        }
        std::ifstream info(descriptor.parent_path().parent_path() / "fdinfo" /
                           descriptor.filename());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("tty-index:", 0) == 0 &&
                std::stoi(line.substr(std::string_view("tty-index:").size())) == number) {
                servers.insert(pid);
                return false;
            }
        }
        return true;
    });
    return servers;
}

}  // namespace
#endif

std::vector<PortHolder> port_holders(const std::string& path) {
    std::vector<PortHolder> holders;
#ifdef __linux__
    std::error_code error;
    // A link (an emulator's, a udev name) stands for the node it points to.
    const fs::path node = fs::canonical(path, error);
    if (error) {
        return holders;
    }
    for_each_descriptor([&](int pid, const fs::path&, const fs::path& target) {
        if (target != node) {
            return true;
        }
        // Once per process, however many descriptors it has on the node.
        holders.push_back(PortHolder{pid, program_name(pid)});
        return false;
    });
#else
    (void)path;
#endif
    return holders;
}

std::vector<PortHolder> competing_holders(const std::string& path) {
    std::vector<PortHolder> holders = port_holders(path);
    const int own = static_cast<int>(::getpid());
    std::erase_if(holders, [own](const PortHolder& holder) { return holder.pid == own; });
#ifdef __linux__
    std::error_code error;
    if (const auto number = pty_number(fs::canonical(path, error)); number && !holders.empty()) {
        const std::set<int> servers = pty_servers(*number);
        std::erase_if(holders,
                      [&](const PortHolder& holder) { return servers.contains(holder.pid); });
    }
#endif
    return holders;
}

std::vector<PortHolder> lock_holders(const std::string& path) {
    std::vector<PortHolder> holders;
#ifdef __linux__
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) {
        return holders;
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF": the device as hex
    // major and minor, then the inode.
    const std::string file =
        fmt::format("{:02x}:{:02x}:{}", major(node.st_dev), minor(node.st_dev), node.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid_text, where;
        fields >> number >> kind >> mode >> access >> pid_text >> where;
        if (kind != "FLOCK" || where != file || pid_text.empty() ||
            !std::isdigit(static_cast<unsigned char>(pid_text.front()))) {
            continue;
        }
        const int pid = std::stoi(pid_text);
        holders.push_back(PortHolder{pid, program_name(pid)});
    }
#else
    (void)path;
#endif
    return holders;
}

std::string describe_holders(const std::vector<PortHolder>& holders) {
    std::string text;
    for (const PortHolder& holder : holders) {
        text += text.empty() ? "held by " : " and ";
        text +=
            fmt::format("{} (pid {})", holder.name.empty() ? "a program" : holder.name, holder.pid);
    }
    return text;
}

std::string busy_reason(const std::string& path) {
    const int own = static_cast<int>(::getpid());
    // Whoever took the lock competes for the port, even a program that also
    // serves its far end.
    std::vector<PortHolder> lockers = lock_holders(path);
    std::erase_if(lockers, [own](const PortHolder& holder) { return holder.pid == own; });
    if (!lockers.empty()) {
        return describe_holders(lockers);
    }
    if (const std::vector<PortHolder> others = competing_holders(path); !others.empty()) {
        return describe_holders(others);
    }
    // No competitor in sight: the holder is this process itself, or one of
    // another user, whose descriptors are not ours to read.
    const std::vector<PortHolder> holders = port_holders(path);
    if (std::any_of(holders.begin(), holders.end(),
                    [own](const PortHolder& holder) { return holder.pid == own; })) {
        return "already open in this process";
    }
    return "another program holds it";
}

std::string port_path(const std::string& given) {
    std::error_code error;
    std::filesystem::path path(given);
    if (given.find('/') == std::string::npos && !std::filesystem::exists(path, error)) {
        return (std::filesystem::path("/dev") / path).string();
    }
    const auto absolute = std::filesystem::absolute(path, error);
    return error ? given : absolute.lexically_normal().string();
}

PortLister fixed_ports(std::vector<std::string> paths, int vid, int pid) {
    return [paths = std::move(paths), vid, pid] {
        std::vector<PortInfo> ports;
        for (const std::string& given : paths) {
            // The path listed is the one opened: resolved here, by the same
            // rule as everywhere a port is named.
            const std::string path = port_path(given);
            // exists() follows symlinks: a link whose target is gone (a device
            // that re-enumerates under a stable name) is not a port right now.
            std::error_code error;
            if (!std::filesystem::exists(path, error)) {
                continue;
            }
            PortObject object;
            object.path = path;
            object.description = "fixed port";
            object.vid = vid;
            object.pid = pid;
            ports.push_back(PortInfo{std::move(object), vid, pid});
        }
        return ports;
    };
}

#ifdef VELK_POSIX_NODES
namespace {

std::int64_t change_time_ns(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(info.st_ctim.tv_nsec);
}

}  // namespace

std::optional<PortOccupant> port_occupant(const std::string& path) {
    PortOccupant occupant;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(info.st_mode)) {
        occupant.link_inode = static_cast<std::uint64_t>(info.st_ino);
        occupant.link_changed_ns = change_time_ns(info);
        std::array<char, 4096> target{};
        const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
        if (size > 0) {
            occupant.link_target.assign(target.data(), static_cast<std::size_t>(size));
        }
        // A link whose target is gone leads to no port.
        if (::stat(path.c_str(), &info) != 0) {
            return std::nullopt;
        }
    }
    occupant.device = static_cast<std::uint64_t>(info.st_dev);
    occupant.inode = static_cast<std::uint64_t>(info.st_ino);
    occupant.node_number = static_cast<std::uint64_t>(info.st_rdev);
    occupant.changed_ns = change_time_ns(info);
    return occupant;
}
#else
// Without device nodes to look at, a port's occupant is only whether it is
// there: a unit taking another's name between two looks goes unseen.
std::optional<PortOccupant> port_occupant(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    return PortOccupant{};
}
#endif

std::string describe_open_problem(const PortOpenProblem& problem) {
    switch (problem.failure) {
        case OpenFailure::PermissionDenied:
            return problem.message +
                   " (this user may not open it: install the udev rule that comes with the tool, "
                   "70-velk.rules, which the Debian package installs, or join the dialout group: "
                   "sudo usermod -aG dialout $USER, then log in again)";
        case OpenFailure::Busy:
            return problem.message + "; close it and try again";
        case OpenFailure::NotASerialPort:
            return problem.message + " (name the device's serial port, e.g. /dev/ttyACM0; " +
                   "`velk list` shows them)";
        case OpenFailure::Missing:
        case OpenFailure::Other:
            break;
    }
    return problem.message;
}

}  // namespace velk
