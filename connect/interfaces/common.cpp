#include "connect/interfaces/common.h"

#include <unistd.h>

#ifdef __linux__
#include <sys/stat.h>
#define VELK_POSIX_NODES 1
#endif

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace velk {

std::vector<PortHolder> port_holders(const std::string& path) {
    std::vector<PortHolder> holders;
#ifdef __linux__
    namespace fs = std::filesystem;
    std::error_code error;
    // A link (an emulator's, a udev name) stands for the node it points to.
    const fs::path node = fs::canonical(path, error);
    if (error) {
        return holders;
    }
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
        const std::string pid_text = process.path().filename().string();
        if (pid_text.empty() || !std::isdigit(static_cast<unsigned char>(pid_text.front()))) {
            continue;
        }
        // Another user's descriptors are not ours to read: skipped, as
        // are processes that end meanwhile.
        std::error_code unreadable;
        fs::directory_iterator descriptors(process.path() / "fd", unreadable);
        if (unreadable) {
            continue;
        }
        for (const fs::directory_entry& descriptor : descriptors) {
            std::error_code gone;
            if (fs::read_symlink(descriptor.path(), gone) == node && !gone) {
                PortHolder holder;
                holder.pid = std::stoi(pid_text);
                std::ifstream comm(process.path() / "comm");
                std::getline(comm, holder.name);
                holders.push_back(std::move(holder));
                break;
            }
        }
    }
#else
    (void)path;
#endif
    return holders;
}

std::string busy_reason(const std::string& path) {
    const std::vector<PortHolder> holders = port_holders(path);
    if (holders.empty()) {
        return "another program holds it";
    }
    const int own = static_cast<int>(::getpid());
    std::string text;
    for (const PortHolder& holder : holders) {
        if (holder.pid == own) {
            return "already open in this process";
        }
        text += text.empty() ? "held by " : " and ";
        text +=
            fmt::format("{} (pid {})", holder.name.empty() ? "a program" : holder.name, holder.pid);
    }
    return text;
}

PortLister fixed_ports(std::vector<std::string> paths, int vid, int pid) {
    return [paths = std::move(paths), vid, pid] {
        std::vector<PortInfo> ports;
        for (std::string path : paths) {
            // A bare name is a device in /dev, as the port itself takes it;
            // looking it up in the working directory would list one file
            // and open another.
            if (path.find('/') == std::string::npos) {
                path = "/dev/" + path;
            }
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
