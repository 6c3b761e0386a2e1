// Block writes on the emulated USB bus: a 120 KiB image written with one
// block in flight (stop-and-wait) and with windows of 2, 4, 8 and 16, on a
// device that queues requests arriving while it is busy and on one that
// drops them, against the floor: the image at the bus rate plus the flash's
// programming time. Real QSerialPort, emulated device in this process.
//
//   velk_bench_window [rounds] [frame_us] [program_us]
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "connect/bootloader.h"
#include "connect/connect.h"
#include "connect/devices.h"
#include "connect/firmware_file.h"
#include "connect/logging.h"
#include "sim/emulated_device.h"

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t IMAGE_BYTES = std::size_t{120} * 1024;
// Full-speed USB carries about a megabyte a second of bulk data.
constexpr double BUS_BYTES_PER_SECOND = 1'000'000.0;
// 1 must stay first: its time is the base that the later rows are compared with.
constexpr int WINDOWS[] = {1, 2, 4, 8, 16};

// Takes a copy, so sorting leaves the caller's list in order. An even count yields the upper of
// the two middle values, index 2 of 4. The list must not be empty, which holds because at least
// one round is run.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Cell {
    double seconds = 0;
    bool verified = true;
    bool fell_back = false;
};

// One write of the whole image on a freshly erased device.
Cell write_once(sim::EmulatedDevice& device, VelkBootloaderCommands& boot,
                const std::shared_ptr<const FirmwareFile>& firmware, int window) {
    // The whole state is copied, changed and put back, so everything but the flash stays as it
    // was. Without the refill, the check after the write could pass on bytes left by the previous
    // round.
    sim::DeviceState state = device.state();
    std::fill(state.flash.begin(), state.flash.end(), 0xFF);
    device.set_state(state);
    FlashWriter writer = boot.flash_write_async(
        firmware, [](int) {}, window);
    const auto start = Clock::now();
    // Each next() call carries the write forward, and false ends it; the loop body has nothing to
    // do.
    while (writer.next()) {
    }
    Cell cell;
    // Read before flash_check(), so verification is not part of the write time.
    cell.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cell.fell_back = writer.fell_back();
    cell.verified = boot.flash_check(*firmware);
    return cell;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Text that isn't a number reads as 0 and is raised to 1, since the median needs a value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const int frame_us = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int program_us = argc > 3 ? std::atoi(argv[3]) : 50;
    logger()->set_level(spdlog::level::err);

    // The process id keeps two benches running at once out of each other's files and links.
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("velk-window-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    Bytes image(IMAGE_BYTES);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; adding i / 251 breaks that, so data landing 256
        // bytes off would differ. i = 251 gives 1757 + 1 = 1758, stored as 222.
        image[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    }
    const auto file_path = (dir / "bench.velkf").string();
    {
        const Bytes packed = pack_firmware(image);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is loaded below.
        std::ofstream(file_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(packed.data()),
                   static_cast<std::streamsize>(packed.size()));
    }
    const auto firmware = std::make_shared<const FirmwareFile>(load_firmware_file(file_path));
    const double blocks = static_cast<double>(firmware->blocks());
    // The image takes 122880 / 1000000 = 0.123 s on the bus; at 50 us per block, every 100 blocks
    // add 5 ms.
    const double floor =
        static_cast<double>(IMAGE_BYTES) / BUS_BYTES_PER_SECOND + blocks * program_us / 1e6;

    fmt::print(
        "{} KiB image, {} blocks; USB frame {} us, programming {} us per block; "
        "median of {} round(s)\n",
        IMAGE_BYTES / 1024, firmware->blocks(), frame_us, program_us, rounds);
    fmt::print("floor (image at {:.0f} kB/s + programming): {:.3f} s\n\n",
               BUS_BYTES_PER_SECOND / 1000, floor);
    fmt::print("| Device | Blocks in flight | Write | KiB/s | vs stop-and-wait | vs floor |\n");
    fmt::print("|---|---|---|---|---|---|\n");

    int status = 0;
    // Each mode gets its own device, link and connection, so nothing carries over from queueing to
    // dropping.
    for (const auto busy : {sim::BusyMode::Queue, sim::BusyMode::Drop}) {
        sim::SimOptions options;
        options.role = sim::Role::Bootloader;
        options.link_path = (dir / (busy == sim::BusyMode::Queue ? "queue" : "drop")).string();
        options.bus = sim::UsbBus{std::chrono::microseconds(frame_us),
                                  std::chrono::microseconds(program_us), busy};
        // The floor has no term for erasing, so the emulated erase is given no duration.
        options.faults.erase_duration = std::chrono::milliseconds(0);
        sim::EmulatedDevice device(options);
        device.start();
        VelkConnect link(AdapterKind::PlainSerial, fixed_ports({options.link_path}));
        if (!link.find_and_connect()) {
            fmt::print(stderr, "no device on {}\n", options.link_path);
            return 1;
        }
        auto commands = build_commands(link);
        auto* boot = commands->as_bootloader();
        boot->confirm();
        double stop_and_wait = 0;
        for (const int window : WINDOWS) {
            std::vector<double> times;
            // The row's notes on fallback and verification come from the last round, while a
            // failed check in any round makes the exit status 1.
            Cell last;
            for (int round = 0; round < rounds; ++round) {
                last = write_once(device, *boot, firmware, window);
                times.push_back(last.seconds);
                if (!last.verified) {
                    status = 1;
                }
            }
            const double seconds = median(times);
            if (window == 1) {
                stop_and_wait = seconds;
            }
            // With 0.6 s for stop-and-wait, 0.2 s for this window and a floor of 0.15 s, the
            // ratios read 3.00x and 1.33x: higher is better in the first, and 1.00x is the floor
            // itself in the second.
            fmt::print("| {} | {}{} | {:.3f} s{} | {:.0f} | {:.2f}x | {:.2f}x |\n",
                       busy == sim::BusyMode::Queue ? "queues" : "drops",
                       window == 1 ? "1 (stop-and-wait)" : std::to_string(window),
                       last.fell_back ? ", fell back to 1" : "", seconds,
                       last.verified ? "" : " (NOT VERIFIED)",
                       static_cast<double>(IMAGE_BYTES) / 1024 / seconds, stop_and_wait / seconds,
                       seconds / floor);
            // Shows each row as soon as it is measured, even when stdout is a pipe or a file.
            std::fflush(stdout);
        }
        // The host side lets go of the port before the device behind it stops.
        link.disconnect();
        device.stop();
    }
    std::filesystem::remove_all(dir);
    return status;
}
