// Block writes on the emulated USB bus: a 120 KiB image written with 1, 2,
// 4, 8, 16 and 32 blocks in flight, by velk's writer (real QSerialPort) and
// beside it, in the same run and on the same device, by a plain windowed
// reference client of this file (the same block-write frames, N in flight,
// replies counted in order, plain read/write/poll, no checkpoints and no
// recovery), on a device that queues requests arriving while it is busy and
// on one that drops them; each against the floor: the image at the bus rate
// plus the flash's programming time. The emulated device runs in this
// process.
//
//   velk_bench_window [rounds] [frame_us] [program_us]
#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "connect/bootloader.h"
#include "connect/connect.h"
#include "connect/devices.h"
#include "connect/firmware_file.h"
#include "connect/frame.h"
#include "connect/logging.h"
#include "sim/emulated_device.h"

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t IMAGE_BYTES = std::size_t{120} * 1024;
// Full-speed USB carries about a megabyte a second of bulk data.
constexpr double BUS_BYTES_PER_SECOND = 1'000'000.0;
// Keep 1 first: main takes the median time at window 1 as the base that the rows after it are
// divided by, and that base is 0 until then.
constexpr int WINDOWS[] = {1, 2, 4, 8, 16, 32};
// The reference client's wait for a reply before it counts the rest lost.
constexpr int REFERENCE_TIMEOUT_MS = 1000;

// Takes its own copy, so sorting leaves the caller's order alone. With an even count the upper of
// the two middle values is returned, so {1, 2, 3, 4} gives 3. An empty vector has no element to
// return, so callers must pass at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Counts the calling thread only, so work done on other threads of this process is left out. Only
// the difference between two readings on the same thread means anything.
double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The result of one timed run. reference_write has no fallback and leaves fell_back at its
// default.
struct Cell {
    double seconds = 0;
    double cpu_seconds = 0;  // of the writing thread
    bool verified = true;
    bool fell_back = false;
};

// Both writers write the same image, so without this a run could pass its check on bytes left by
// the run before. The state is read, changed and set back whole, which leaves its other fields as
// they were.
void erase(sim::EmulatedDevice& device) {
    sim::DeviceState state = device.state();
    std::fill(state.flash.begin(), state.flash.end(), 0xFF);
    device.set_state(state);
}

// The size test comes first because std::equal reads as many bytes from flash as the image has.
// Flash beyond the image is not compared.
bool flash_holds(const sim::EmulatedDevice& device, const Bytes& image) {
    const Bytes flash = device.state().flash;
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

// velk's writer, the whole image on a freshly erased device.
Cell velk_write(sim::EmulatedDevice& device, VelkBootloaderCommands& boot,
                const std::shared_ptr<const FirmwareFile>& firmware, int window) {
    erase(device);
    FlashWriter writer = boot.flash_write_async(
        firmware, [](int) {}, window);
    // Both clocks start once the writer exists, so erasing and setting it up are not in the
    // measured time.
    const double cpu = thread_cpu_seconds();
    const auto start = Clock::now();
    while (writer.next()) {
    }
    Cell cell;
    // Both times are taken before flash_check, which would otherwise be counted as writing.
    cell.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cell.cpu_seconds = thread_cpu_seconds() - cpu;
    cell.fell_back = writer.fell_back();
    cell.verified = boot.flash_check(*firmware);
    return cell;
}

// The reference client: N block writes in flight on the raw port, the next
// one sent as soon as a reply is in, replies counted in order. A reply that
// does not come within a second ends the run, the image not verified.
Cell reference_write(sim::EmulatedDevice& device, const std::string& path, const Bytes& image,
                     int window) {
    erase(device);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    // The division rounds down: a tail shorter than a block would not be sent, and the comparison
    // with the flash at the end would miss it. The image therefore has to be a whole number of
    // blocks.
    const std::size_t blocks = image.size() / FIRMWARE_BLOCK_SIZE;
    const double cpu = thread_cpu_seconds();
    const auto start = Clock::now();
    std::size_t sent = 0;
    std::size_t answered = 0;
    bool lost = false;
    FrameParser replies;
    Bytes out;
    std::vector<std::uint8_t> in(4096);
    while (answered < blocks && !lost) {
        out.clear();
        // sent - answered is the number in flight. With a window of 4 the first pass sends blocks
        // 0 to 3; if one read then brings two replies, answered is 2 and blocks 4 and 5 go out
        // together in one write. When no reply was completed, out stays empty and the write loop
        // is skipped.
        for (; sent < blocks && sent - answered < static_cast<std::size_t>(window); ++sent) {
            const std::size_t pos = sent * FIRMWARE_BLOCK_SIZE;
            append_frame(out, protocol::COMMAND_WRITE,
                         VelkBootloaderCommands::block_write_payload(
                             static_cast<long long>(pos),
                             ByteView(image).subspan(pos, FIRMWARE_BLOCK_SIZE)));
        }
        // write may take only part of the batch, so the rest is offered again from where it
        // stopped.
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            if (n < 0) {
                throw std::runtime_error("write failed");
            }
            done += static_cast<std::size_t>(n);
        }
        pollfd pfd{fd, POLLIN, 0};
        // The limit is for each wait and not for the whole run. A device that drops a request
        // leaves answered short of blocks for good, and this timeout is what ends the loop then.
        if (::poll(&pfd, 1, REFERENCE_TIMEOUT_MS) <= 0) {
            lost = true;
            break;
        }
        const ssize_t n = ::read(fd, in.data(), in.size());
        if (n <= 0) {
            throw std::runtime_error("read failed");
        }
        replies.feed(ByteView(in.data(), static_cast<std::size_t>(n)));
        // One read can bring several replies or only a piece of one, so every finished frame is
        // taken out before the window is filled again.
        while (auto frame = replies.next()) {
            if (frame->command != protocol::COMMAND_WRITE) {
                throw std::runtime_error("reply " + std::to_string(frame->command));
            }
            ++answered;
        }
    }
    Cell cell;
    cell.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cell.cpu_seconds = thread_cpu_seconds() - cpu;
    ::close(fd);
    // A reply is counted by its command alone, so whether the data arrived is decided here, from
    // the flash itself.
    cell.verified = !lost && flash_holds(device, image);
    return cell;
}

// No value gives a dash whatever verified says; 0.4567 with verified false gives "0.457 s (NOT
// VERIFIED)".
std::string seconds_text(const std::optional<double>& seconds, bool verified) {
    if (!seconds) {
        return "-";
    }
    return fmt::format("{:.3f} s{}", *seconds, verified ? "" : " (NOT VERIFIED)");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // At least one round is forced, also for text that atoi reads as 0, because median needs a
    // value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const int frame_us = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int program_us = argc > 3 ? std::atoi(argv[3]) : 50;
    logger()->set_level(spdlog::level::err);

    // The process id keeps two benches running at once from sharing the firmware file and the
    // device links.
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("velk-window-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    Bytes image(IMAGE_BYTES);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; i / 251 breaks that repeat. Byte 0 is 0 and byte
        // 256 is 1, so data written 256 bytes off its place does not compare equal.
        image[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    const auto file_path = (dir / "bench.velkf").string();
    {
        const Bytes packed = pack_firmware(image);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before load_firmware_file reads it.
        std::ofstream(file_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(packed.data()),
                   static_cast<std::streamsize>(packed.size()));
    }
    const auto firmware = std::make_shared<const FirmwareFile>(load_firmware_file(file_path));
    const double blocks = static_cast<double>(firmware->blocks());
    // The image takes 122880 / 1000000 = 0.123 s on the bus, and at the default 50 us every 1000
    // blocks add 0.05 s. Frame headers and replies are not counted.
    const double floor =
        static_cast<double>(IMAGE_BYTES) / BUS_BYTES_PER_SECOND + blocks * program_us / 1e6;

    fmt::print(
        "{} KiB image, {} blocks; USB frame {} us, programming {} us per block; "
        "median of {} round(s), velk and the reference alternating\n",
        IMAGE_BYTES / 1024, firmware->blocks(), frame_us, program_us, rounds);
    fmt::print("floor (image at {:.0f} kB/s + programming): {:.3f} s\n\n",
               BUS_BYTES_PER_SECOND / 1000, floor);
    fmt::print(
        "| Device | Blocks in flight | velk | reference | velk / reference | velk vs floor | "
        "velk vs its stop-and-wait | CPU per block: velk, reference |\n");
    fmt::print("|---|---|---|---|---|---|---|---|\n");

    int status = 0;
    for (const auto busy : {sim::BusyMode::Queue, sim::BusyMode::Drop}) {
        sim::SimOptions options;
        options.role = sim::Role::Bootloader;
        options.link_path = (dir / (busy == sim::BusyMode::Queue ? "queue" : "drop")).string();
        options.bus = sim::UsbBus{std::chrono::microseconds(frame_us),
                                  std::chrono::microseconds(program_us), busy};
        // The floor has no term for erasing, so the device is set to spend no time on it.
        options.faults.erase_duration = std::chrono::milliseconds(0);
        sim::EmulatedDevice device(options);
        device.start();
        VelkConnect link(AdapterKind::PlainSerial, fixed_ports({options.link_path}));
        double stop_and_wait = 0;
        for (const int window : WINDOWS) {
            std::vector<double> ours;
            std::vector<double> theirs;
            std::vector<double> our_cpu;
            std::vector<double> their_cpu;
            Cell last;
            bool reference_verified = true;
            for (int round = 0; round < rounds; ++round) {
                // Connects anew each round, since the link is given up below for the reference's
                // turn.
                if (!link.find_and_connect()) {
                    fmt::print(stderr, "no device on {}\n", options.link_path);
                    return 1;
                }
                auto commands = build_commands(link);
                auto* boot = commands->as_bootloader();
                boot->confirm();
                last = velk_write(device, *boot, firmware, window);
                ours.push_back(last.seconds);
                our_cpu.push_back(last.cpu_seconds);
                // One failed round makes the exit status 1 for the whole bench, while the row
                // shows the verdict of the last round. Replies lost by the reference do not change
                // the status.
                if (!last.verified) {
                    status = 1;
                }
                // The port is the reference's alone while it writes.
                link.disconnect();
                const Cell reference = reference_write(device, options.link_path, image, window);
                reference_verified = reference_verified && reference.verified;
                // A run that lost replies ends in the timeout, so its time says nothing about
                // speed and stays out of the median. If no round verifies, the ratio and CPU
                // columns keep their dashes.
                if (reference.verified) {
                    theirs.push_back(reference.seconds);
                    their_cpu.push_back(reference.cpu_seconds);
                }
            }
            const double seconds = median(ours);
            // Later rows show their time as a share of this one: 2.0 s here and 0.5 s at window 8
            // print 0.25x, so smaller is faster.
            if (window == 1) {
                stop_and_wait = seconds;
            }
            std::optional<double> reference;
            std::string ratio = "-";
            std::string reference_cpu = "-";
            if (!theirs.empty()) {
                reference = median(theirs);
                ratio = fmt::format("{:.2f}x", seconds / *reference);
                // Seconds for the whole image become microseconds per block: 0.012 s over 480
                // blocks would print 25.0 us.
                reference_cpu = fmt::format("{:.1f} us", median(their_cpu) / blocks * 1e6);
            }
            fmt::print("| {} | {}{} | {} | {} | {} | {:.2f}x | {:.2f}x | {:.1f} us, {} |\n",
                       busy == sim::BusyMode::Queue ? "queues" : "drops", window,
                       last.fell_back ? ", fell back to 1" : "",
                       seconds_text(seconds, last.verified),
                       reference_verified ? seconds_text(reference, true) : "lost replies", ratio,
                       seconds / floor, seconds / stop_and_wait, median(our_cpu) / blocks * 1e6,
                       reference_cpu);
            // A row can take long to measure, and a piped stdout would otherwise hold it back
            // until its buffer fills.
            std::fflush(stdout);
        }
        // Stopped before the directory that holds its link path is removed.
        device.stop();
    }
    std::filesystem::remove_all(dir);
    return status;
}
