// The host's side of the emulated device without the link: a raw descriptor
// on the slave path, requests built with build_frame, replies cut out of the
// byte stream with FrameParser. Independent of the code under test above the
// frame codec, so the emulator is checked on its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "connect/frame.h"

namespace velk::sim::testing {

using namespace std::chrono_literals;

// Generous: only a broken device makes a test wait this long.
inline constexpr std::chrono::milliseconds REPLY_DEADLINE = 5s;

class HostPort {
public:
    explicit HostPort(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "open " + path);
        }
        termios settings{};
        ::tcgetattr(fd_, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(fd_, TCSANOW, &settings);
    }
    ~HostPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    void send_raw(ByteView bytes) {
        while (!bytes.empty()) {
            const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
            if (put < 0 && errno == EAGAIN) {
                pollfd out{fd_, POLLOUT, 0};
                ::poll(&out, 1, 1000);
                continue;
            }
            if (put < 0) {
                throw std::system_error(errno, std::generic_category(), "write");
            }
            bytes = bytes.subspan(static_cast<std::size_t>(put));
        }
    }
    void send(int command, ByteView payload = {}) { send_raw(build_frame(command, payload)); }

    // The next whole frame, or nothing once the deadline passes or the port
    // hangs up (see hung_up()).
    std::optional<Frame> receive(std::chrono::milliseconds deadline = REPLY_DEADLINE) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (true) {
            if (auto frame = parser_.next()) {
                // Keep raw_ to what the parser has not consumed.
                raw_.erase(raw_.begin(), raw_.end() - static_cast<std::ptrdiff_t>(pending()));
                return frame;
            }
            if (!read_some(until)) {
                return std::nullopt;
            }
        }
    }

    // Request and reply; fails the caller's expectations through nullopt.
    std::optional<Frame> exchange(int command, ByteView payload = {}) {
        send(command, payload);
        return receive();
    }

    // Raw bytes until `count` have arrived or the deadline passes, starting
    // with what the parser holds back; leaves the parser empty.
    Bytes read_bytes(std::size_t count, std::chrono::milliseconds deadline = REPLY_DEADLINE) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (raw_.size() < count && read_some(until)) {
        }
        Bytes out = std::move(raw_);
        raw_.clear();
        parser_.reset();
        return out;
    }

    // Waits until the device side hangs up: end-of-file or EIO on read.
    bool wait_hang_up(std::chrono::milliseconds deadline = REPLY_DEADLINE) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!hung_up_ && read_some(until)) {
        }
        return hung_up_;
    }
    bool hung_up() const { return hung_up_; }
    // Bytes held back as the start of a frame that has not completed.
    std::size_t pending() const { return parser_.buffered(); }

private:
    // Reads what is there, waiting up to `until`; false on deadline or hang-up.
    bool read_some(std::chrono::steady_clock::time_point until) {
        while (!hung_up_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd in{fd_, POLLIN, 0};
            if (::poll(&in, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            std::uint8_t chunk[4096];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got > 0) {
                parser_.feed(ByteView(chunk, static_cast<std::size_t>(got)));
                raw_.insert(raw_.end(), chunk, chunk + got);
                return true;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                hung_up_ = true;
            }
        }
        return false;
    }

    int fd_ = -1;
    FrameParser parser_;
    Bytes raw_;
    bool hung_up_ = false;
};

}  // namespace velk::sim::testing
