// What the tool costs on top of the wire: `velk flash` of a 256 KiB image
// against the emulated device, beside a minimal client that sends the same
// frames (erase, one 211 per 16-byte block, 212) with plain read/write/poll
// to the same emulator, in the same run. Prints both times and their ratio.
//
//   velk_bench_cli_flash [ROUNDS]     (default 9)
//
// The raw client runs in a process of its own, as `velk` does; the same
// client as a thread beside the emulator is printed too, as the floor no
// separate program reaches (handing bytes between threads of one process
// skips the address-space switch).
//
// Every exchange wakes two threads, so on a busy machine the times follow the
// scheduler more than the code: the best of the rounds is printed beside the
// median, the runs alternate so that all see the same load, and each round's
// ratio is taken on its own before the median of those is printed.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect/firmware_file.h"
#include "connect/frame.h"
#include "connect/utils.h"
#include "sim/emulated_device.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velk::Bytes;
using velk::ByteView;

extern char** environ;

namespace {

constexpr std::size_t IMAGE_SIZE = 256 * 1024;

class RawPort {
public:
    explicit RawPort(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path);
        }
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~RawPort() { ::close(fd_); }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    // One request, one reply; returns the reply's payload.
    Bytes exchange(int command, ByteView payload, std::chrono::milliseconds timeout) {
        const Bytes frame = velk::build_frame(command, payload);
        write_all(frame);
        const Bytes size_field = read_exact(2, timeout);
        const std::size_t size = size_field[0] | (size_field[1] << 8);
        const Bytes rest = read_exact(size, timeout);
        const int reply = rest[0] | (rest[1] << 8);
        if (reply != command) {
            throw std::runtime_error("reply " + std::to_string(reply) + " to " +
                                     std::to_string(command));
        }
        return Bytes(rest.begin() + 2, rest.end() - 4);
    }

private:
    void write_all(ByteView data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0) {
                throw std::runtime_error("write failed");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    Bytes read_exact(std::size_t size, std::chrono::milliseconds timeout) {
        Bytes out(size);
        std::size_t done = 0;
        const auto deadline = Clock::now() + timeout;
        while (done < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("no reply in time");
            }
            const ssize_t n = ::read(fd_, out.data() + done, size - done);
            if (n <= 0) {
                throw std::runtime_error("read failed");
            }
            done += static_cast<std::size_t>(n);
        }
        return out;
    }

    int fd_;
};

// Wall-clock seconds of a run, and the CPU seconds the host side spent in it
// (the emulator's own time excluded): the CPU figure does not depend on how
// busy the machine is.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds_of(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

Timing raw_flash(const std::string& port_path, const Bytes& file) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    RawPort port(port_path);
    port.exchange(210, {}, 30s);
    const ByteView image = ByteView(file).subspan(velk::FIRMWARE_HEADER_SIZE);
    for (std::size_t pos = 0; pos < image.size(); pos += velk::FIRMWARE_BLOCK_SIZE) {
        port.exchange(211,
                      velk::concat({velk::int32_to_bytes(static_cast<long long>(pos)),
                                    image.subspan(pos, velk::FIRMWARE_BLOCK_SIZE)}),
                      1s);
    }
    const Bytes digest = port.exchange(212, ByteView(file).first(4), 5s);
    if (!std::equal(digest.begin(), digest.end(), file.begin() + 4)) {
        throw std::runtime_error("raw client: digest mismatch");
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(),
            thread_cpu_seconds() - cpu_start};
}

// Wall time from `start` to the child's exit, and the child's CPU time.
Timing wait_for_child(pid_t pid, Clock::time_point start, const std::string& what) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(what + " failed, status " + std::to_string(status));
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(),
            seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
}

Timing velk_flash(const std::string& link, const std::string& firmware) {
    // One block in flight, as the raw client: the same frames, one at a time.
    std::vector<std::string> args{VELK_CLI_PATH,          "--port",   link, "flash", firmware,
                                  "--stay-in-bootloader", "--window", "1"};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start velk");
    }
    return wait_for_child(pid, start, "velk flash");
}

// The raw client in a process of its own, as `velk` is: a thread that shares
// the emulator's address space hands bytes over more cheaply than any
// separate program can. Timed from the fork to the child's exit; the CPU
// figure is the child's.
Timing raw_flash_in_child(const std::string& port_path, const Bytes& file) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("cannot fork the raw client");
    }
    if (pid == 0) {
        int code = 0;
        try {
            raw_flash(port_path, file);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "raw client: %s\n", error.what());
            code = 1;
        }
        ::_exit(code);
    }
    return wait_for_child(pid, start, "raw client");
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

    QTemporaryDir dir;
    const QString link = dir.filePath("velk-port");
    Bytes image(IMAGE_SIZE);
    std::mt19937 random(42);
    std::generate(image.begin(), image.end(), [&] { return static_cast<std::uint8_t>(random()); });
    const Bytes file = velk::pack_firmware(image);
    const QString firmware = dir.filePath("bench.velkf");
    std::ofstream(firmware.toStdString(), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    // The bootloader, with room for the whole image and no added latency.
    velk::sim::SimOptions options;
    options.role = velk::sim::Role::Bootloader;
    options.link_path = link.toStdString();
    velk::sim::EmulatedDevice device(options);
    device.start();
    auto state = device.state();
    state.flash.assign(2 * IMAGE_SIZE, 0xFF);
    device.set_state(state);

    std::printf("velk flash vs raw client: %zu KiB image, %zu blocks, %d rounds\n",
                IMAGE_SIZE / 1024, IMAGE_SIZE / velk::FIRMWARE_BLOCK_SIZE, rounds);
    std::vector<Timing> raw_runs;
    std::vector<Timing> thread_runs;
    std::vector<Timing> velk_runs;
    try {
        for (int round = 1; round <= rounds; ++round) {
            raw_runs.push_back(raw_flash_in_child(link.toStdString(), file));
            velk_runs.push_back(velk_flash(link.toStdString(), firmware.toStdString()));
            thread_runs.push_back(raw_flash(link.toStdString(), file));
            std::printf(
                "round %d: raw %.3f s (cpu %.3f s), velk %.3f s (cpu %.3f s), "
                "raw in the emulator's process %.3f s\n",
                round, raw_runs.back().wall, raw_runs.back().cpu, velk_runs.back().wall,
                velk_runs.back().cpu, thread_runs.back().wall);
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velk_bench_cli_flash: %s\n", error.what());
        return 1;
    }
    const auto column = [](const std::vector<Timing>& runs, double Timing::*field) {
        std::vector<double> out;
        for (const Timing& run : runs) {
            out.push_back(run.*field);
        }
        return out;
    };
    const auto walls = [&column](const std::vector<Timing>& runs) {
        return column(runs, &Timing::wall);
    };
    const auto best = [](const std::vector<double>& values) {
        return *std::min_element(values.begin(), values.end());
    };
    const double raw_best = best(walls(raw_runs));
    const double velk_best = best(walls(velk_runs));
    const double raw = median(walls(raw_runs));
    const double velk = median(walls(velk_runs));
    const double in_thread = median(walls(thread_runs));
    std::printf("best:   raw %.3f s (%.0f KiB/s), velk %.3f s (%.0f KiB/s)\n", raw_best,
                IMAGE_SIZE / 1024.0 / raw_best, velk_best, IMAGE_SIZE / 1024.0 / velk_best);
    std::printf("median: raw %.3f s (%.0f KiB/s), velk %.3f s (%.0f KiB/s)\n", raw,
                IMAGE_SIZE / 1024.0 / raw, velk, IMAGE_SIZE / 1024.0 / velk);
    std::printf("ratio velk/raw: best %.3fx, median %.3fx (target at most 1.15x)\n",
                velk_best / raw_best, velk / raw);
    // Each round's two runs follow each other closely, so their ratio sees
    // the same load; the median of those ratios is the steadiest figure.
    std::vector<double> paired;
    for (std::size_t i = 0; i < raw_runs.size(); ++i) {
        paired.push_back(velk_runs[i].wall / raw_runs[i].wall);
    }
    std::printf("ratio of each round's pair (median): %.3fx\n", median(paired));
    std::printf(
        "raw client as a thread of the emulator's process (median): %.3f s, "
        "velk/that %.3fx\n",
        in_thread, velk / in_thread);
    std::printf("host cpu per upload (median): raw %.3f s, velk %.3f s\n",
                median(column(raw_runs, &Timing::cpu)), median(column(velk_runs, &Timing::cpu)));
    return 0;
}
