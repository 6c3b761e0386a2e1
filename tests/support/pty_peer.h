// The far end of a pseudo-terminal for tests and benchmarks: the code under
// test opens the slave path through the real QSerialPort, the test plays the
// device on the master, either directly or from a serving thread that sees
// each whole request frame.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "connect/frame.h"
#include "connect/utils.h"

namespace velk::testing {

class PtyPeer {
public:
    // Called on the serving thread for every whole frame written to the port.
    using Handler = std::function<void(PtyPeer&, const Frame&)>;

    PtyPeer() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            fail("posix_openpt");
        }
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) != 0) {
            fail("ptsname_r");
        }
        slave_path_ = name;
        // Holding one slave descriptor keeps the master from seeing a hang-up
        // while the port under test is closed between opens, and lets the test
        // look at the slave's input queue. It never reads.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) {
            fail("open slave");
        }
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
    }

    ~PtyPeer() {
        stop();
        close_master();
        if (slave_ >= 0) {
            ::close(slave_);
        }
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    // The held slave descriptor (raw mode); benchmarks use it for raw I/O.
    int slave_fd() const { return slave_; }

    // Writes to the port's input. Returns false once the master is closed.
    bool write(ByteView data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const int fd = master_.load();
            if (fd < 0) {
                return false;
            }
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads what the port wrote: `size` bytes or what came within `timeout`.
    // Not while serving.
    Bytes read(std::size_t size, std::chrono::milliseconds timeout) {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd fd{master_.load(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0 || (fd.revents & POLLIN) == 0) {
                continue;
            }
            std::uint8_t buffer[256];
            const ssize_t n = ::read(fd.fd, buffer, std::min(sizeof buffer, size - out.size()));
            if (n <= 0) {
                break;
            }
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    // Bytes waiting in the port's input queue, not yet read by the port.
    int pending_input() const {
        int count = 0;
        ::ioctl(slave_, FIONREAD, &count);
        return count;
    }

    // Polls until the port's input queue holds `count` bytes (the pty
    // delivers asynchronously) or the generous deadline passes.
    bool wait_pending_input(int count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pending_input() != count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The device goes away: the port sees a hang-up. From the serving thread
    // (in a handler) or when not serving.
    void close_master() {
        const int fd = master_.exchange(-1);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool master_open() const { return master_.load() >= 0; }

    void reply(int command, ByteView payload) { write(build_frame(command, payload)); }

    // Starts the serving thread. Frames are parsed with the project's codec.
    void serve(Handler handler) {
        stop();
        handler_ = std::move(handler);
        thread_ = std::thread([this] { run(); });
    }

    // Whole frames seen so far, in order.
    std::vector<Frame> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits until `count` frames have been seen.
    bool wait_requests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (requests().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        const char byte = 0;
        [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
        thread_.join();
        char drain[16];
        [[maybe_unused]] const auto m = ::read(wake_[0], drain, sizeof drain);
    }

private:
    [[noreturn]] static void fail(const char* what) {
        throw std::system_error(errno, std::generic_category(), what);
    }

    void run() {
        FrameParser parser;
        while (true) {
            const int fd = master_.load();
            if (fd < 0) {
                return;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                // With our slave descriptor held the master never hangs up;
                // anything else here means it is unusable.
                return;
            }
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            parser.feed(ByteView(buffer, static_cast<std::size_t>(n)));
            while (auto frame = parser.next()) {
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(*frame);
                }
                if (handler_) {
                    handler_(*this, *frame);
                }
                if (!master_open()) {
                    return;
                }
            }
        }
    }

    std::atomic<int> master_{-1};
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string slave_path_;
    Handler handler_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Frame> requests_;
};

}  // namespace velk::testing
