#include "sim/device_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "sim/pseudo_terminal.h"

namespace velk::sim {

namespace {

class PseudoTerminalPort : public DevicePort {
public:
    void attach(Role /*role*/) override {
        // Releasing the previous slave only now keeps its pty number from
        // being handed straight back: the host sees a new port.
        PseudoTerminal next = PseudoTerminal::open();
        held_ = std::exchange(pty_, std::move(next));
        held_.release();
    }
    void detach() override { pty_.hang_up(); }
    void release() override {
        pty_.release();
        held_.release();
    }
    int fd() const override { return pty_.master(); }
    std::string path() const override { return pty_.is_open() ? pty_.path() : std::string(); }
    std::optional<bool> host_has_read() const override { return pty_.unread() == 0; }

private:
    PseudoTerminal pty_;   // the port the device is on
    PseudoTerminal held_;  // the previous one's slave, until the next appears
};

}  // namespace

std::unique_ptr<DevicePort> make_pseudo_terminal_port() {
    return std::make_unique<PseudoTerminalPort>();
}

int open_raw_tty(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "tcgetattr " + path);
    }
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "tcsetattr " + path);
    }
    return fd;
}

}  // namespace velk::sim
