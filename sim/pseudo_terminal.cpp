/*
 * Opens pseudo-terminals for emulated devices and looks after the symlinks that lead a host to
 * them. A PseudoTerminal owns a master and a slave descriptor, -1 standing for closed; a move
 * hands both over, and closing goes in two stages, the master first and the slave on release.
 * Links are put in place by a rename, and a LinkClaim reserves a link's path between processes for
 * as long as the object lives.
 */
#include "sim/pseudo_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "sim/device_port.h"

namespace velk::sim {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PseudoTerminal PseudoTerminal::open() {
    PseudoTerminal pty;
    // O_NOCTTY keeps the terminal from becoming the emulator's controlling one; O_CLOEXEC keeps an
    // exec'd child from holding the master open past hang_up().
    pty.master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.master_ < 0) {
        throw_errno("posix_openpt");
    }
    // From here on a throw leaks nothing: the destructor of the local `pty` closes the master.
    if (::grantpt(pty.master_) != 0) {
        throw_errno("grantpt");
    }
    if (::unlockpt(pty.master_) != 0) {
        throw_errno("unlockpt");
    }
    std::array<char, 128> name{};
    if (::ptsname_r(pty.master_, name.data(), name.size()) != 0) {
        throw_errno("ptsname_r");
    }
    pty.path_ = name.data();
    pty.slave_ = open_raw_tty(pty.path_);
    return pty;
}

PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      path_(std::move(other.path_)) {}

PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
    if (this != &other) {
        // Close the own descriptors first; overwriting them would leave them open with nobody to
        // close them.
        release();
        master_ = std::exchange(other.master_, -1);
        slave_ = std::exchange(other.slave_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

PseudoTerminal::~PseudoTerminal() {
    release();
}

void PseudoTerminal::hang_up() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

std::size_t PseudoTerminal::unread() const {
    int count = 0;
    // FIONREAD on the slave counts what the master wrote and nobody has read. A closed slave or a
    // failed call counts as nothing waiting.
    if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

void PseudoTerminal::release() {
    hang_up();
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

void publish_link(const std::string& link, const std::string& target) {
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep temporaries of parallel processes and threads apart. It lies
    // beside the link because rename() cannot cross file systems.
    const std::string temporary =
        link + ".new." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        throw_errno("symlink " + temporary);
    }
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        // Saved because the unlink() below may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "rename to " + link);
    }
}

LinkClaim::LinkClaim(const std::string& link) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        throw_errno("socket");
    }
    // One name per path however it is written; hashed, so that a long path
    // still fits the address.
    const std::string path = std::filesystem::absolute(link).lexically_normal().string();
    const std::string name = fmt::format("velk_sim-link-{:016x}", std::hash<std::string>{}(path));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract: a leading NUL, no file.
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    // In an abstract address every byte within the length is part of the name, so the length ends
    // at the last character: 1 NUL plus 30 characters here.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed by hand.
        const int error = errno;
        ::close(socket_);
        socket_ = -1;
        if (error == EADDRINUSE) {
            throw LinkInUse(fmt::format(
                "{} is in use by another velk_sim: give this one another --link, or stop that "
                "one first",
                link));
        }
        errno = error;
        throw_errno("claim " + link);
    }
}

LinkClaim::~LinkClaim() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

void remove_link(const std::string& link) {
    struct stat info {};
    // lstat() looks at the link itself, so a dangling one is still found and removed.
    if (::lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        ::unlink(link.c_str());
    }
}

}  // namespace velk::sim
