// The station window's costs, measured in-process on the offscreen platform:
//
//   velk_bench_station_window idle [--seconds S]
//     the station running with no unit present, on the USB-ID port search a
//     station PC uses: the process's CPU time over S seconds, as a share of
//     one core;
//   velk_bench_station_window busy [--units N]
//     N emulated units flashed at once: how late the GUI thread's 10 ms
//     timer fired at worst and at the 99th percentile (a window that does
//     I/O on its thread shows it here), and how long the run took.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/station_window.h"
#include "connect/firmware_file.h"
#include "service/device_select.h"
#include "sim/emulated_device.h"

using namespace std::chrono_literals;

namespace {

// Sums user and system time over all threads of the process, so work done off the GUI thread
// counts too. The value grows from process start; callers subtract two readings. 1 s and 250000 us
// of user time plus 0.5 s of system time gives 1.75.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The event loop runs as in the program, sleeping while nothing happens: a
// loop that polled would measure itself.
void run_for(std::chrono::milliseconds duration) {
    QEventLoop loop;
    // The timer can only fire once exec() runs the loop, so quit() never arrives before there is a
    // loop to end.
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Returns whether the condition held, not whether time was left: `done` is asked once more after
// the loop, so one that turns true at the very end still counts. `done` runs on this thread
// between events, and must stay cheap because it is asked at every check.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || timer.elapsed() > limit.count()) {
            loop.quit();
        }
    });
    // Both the condition and the limit are looked at only on these ticks, so a wait can end about
    // 50 ms later than the moment it was over.
    check.start(50);
    // A condition that already holds skips the loop; otherwise the call would sit until the first
    // tick.
    if (!done()) {
        loop.exec();
    }
    return done();
}

// Writes a packed 16 KiB firmware file into `dir` and returns its path, or an empty string if the
// file can't be opened. The bytes go through QFile's buffer and are complete on disk once `out` is
// destroyed on return, before the caller uses the path.
QString write_sample(const QTemporaryDir& dir) {
    velk::Bytes image(std::size_t{16} * 1024);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // The cast keeps the low byte: i = 10 gives 310 + 1 = 311, stored as 55.
        image[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    }
    const velk::Bytes file = velk::pack_firmware(image);
    QString path = dir.filePath(QStringLiteral("fw.velkf"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        return {};
    }
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<qint64>(file.size()));
    return path;
}

// Takes the window through the same steps as an operator: choose the file, wait for Start to be
// enabled, click it. True means that the runner reached Running; each of the two waits has its own
// 10 s limit.
bool start(velk::StationWindow& window, const QTemporaryDir& dir) {
    window.set_file(velk::StationWindow::Slot::Every, write_sample(dir));
    window.set_record_file(dir.filePath(QStringLiteral("record.jsonl")));
    if (!run_until([&] { return window.start_button->isEnabled(); }, 10s)) {
        std::fprintf(stderr, "Start stayed disabled: %s\n",
                     qUtf8Printable(window.start_reason_label->text()));
        return false;
    }
    window.start_button->click();
    return run_until([&] { return window.runner->phase() == velk::StationRunner::Phase::Running; },
                     10s);
}

int idle(int seconds) {
    QTemporaryDir dir;
    // Declared after `dir`, so the window is destroyed first and the folder holding its firmware
    // and record files outlives it.
    velk::StationWindow window(velk::AdapterKind::PlainSerial,
                               velk::candidate_ports(velk::DeviceChoice{}));
    window.show();
    if (!start(window, dir)) {
        return 1;
    }
    run_for(2s);  // past the start
    const double cpu_before = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    run_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
    // 0.5 s of CPU in 20 s prints as 2.50%. Several busy threads together can exceed 100%, as the
    // share is of one core.
    std::printf("idle station, no unit present: %.3f s CPU in %.1f s = %.2f%% of one core\n", cpu,
                elapsed, 100.0 * cpu / elapsed);
    // The figures are already taken, so the cost of stopping is not in them. The loop keeps
    // running until the window reports that it has stopped.
    window.stop_button->click();
    run_until([&] { return !window.is_running(); }, 10s);
    return 0;
}

int busy(int units) {
    QTemporaryDir dir;
    std::vector<std::unique_ptr<velk::sim::EmulatedDevice>> devices;
    std::vector<std::string> links;
    for (int number = 0; number < units; ++number) {
        velk::sim::SimOptions options;
        options.role = velk::sim::Role::Tank;
        options.link_path = dir.filePath(QStringLiteral("u%1").arg(number)).toStdString();
        options.reenumerate_delay = 200ms;
        // The unit's number makes its UID: unit 3 has twelve bytes of 0x23. The wait for the end
        // builds the same UIDs to find the tiles, so the two expressions must stay alike.
        options.uid = velk::Bytes(12, static_cast<std::uint8_t>(0x20 + number));
        auto& device = devices.emplace_back(std::make_unique<velk::sim::EmulatedDevice>(options));
        device->start();
        links.push_back(options.link_path);
    }
    std::vector<double> late_ms;
    {
        velk::StationWindow window(velk::AdapterKind::PlainSerial, velk::fixed_ports(links));
        window.show();
        QElapsedTimer tick_clock;
        QElapsedTimer run_clock;
        double worst_late = 0;
        double worst_at = 0;
        QTimer ticker;
        // Qt's default coarse timers may be off by about 5%, which would blur the lateness being
        // measured.
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const double gap = static_cast<double>(tick_clock.nsecsElapsed()) / 1e6;
            tick_clock.restart();
            // Lateness is the gap since the previous tick beyond 10 ms: a gap of 14.2 ms counts as
            // 4.2, one of 9.6 as 0. A GUI thread blocked for 250 ms adds one entry of 240, not a
            // row of missed ticks.
            late_ms.push_back(std::max(0.0, gap - 10.0));
            if (late_ms.back() > worst_late) {
                worst_late = late_ms.back();
                worst_at = static_cast<double>(run_clock.elapsed()) / 1000.0;
            }
        });
        if (!start(window, dir)) {
            return 1;
        }
        run_clock.start();
        // Started only once the station runs, so the waiting inside start() is not taken for a
        // late first tick.
        tick_clock.start();
        ticker.start(10);
        // A unit has ended when its tile exists and is no longer Running, whatever its result. A
        // missing tile means that the unit has not shown up yet.
        const auto all_ended = [&] {
            if (window.tile_count() < static_cast<std::size_t>(units)) {
                return false;
            }
            for (int number = 0; number < units; ++number) {
                const auto* tile =
                    window.tile(velk::Bytes(12, static_cast<std::uint8_t>(0x20 + number)));
                if (tile == nullptr || tile->state() == velk::UnitTile::State::Running) {
                    return false;
                }
            }
            return true;
        };
        const bool ended = run_until(all_ended, 120s);
        // Stopped before the Stop click, so that the shutdown adds no ticks to the figures.
        ticker.stop();
        const double seconds = static_cast<double>(run_clock.elapsed()) / 1000.0;
        window.stop_button->click();
        run_until([&] { return !window.is_running(); }, 30s);
        // Checked only after the station was told to stop, so a run that timed out is also wound
        // down before the error return.
        if (!ended) {
            std::fprintf(stderr, "not every unit ended within 120 s\n");
            return 1;
        }
        std::sort(late_ms.begin(), late_ms.end());
        // With 1000 ticks this is index 990 of the sorted list. The integer division stays below
        // the size, so a list that isn't empty is never overrun.
        const double p99 = late_ms.empty() ? 0 : late_ms[late_ms.size() * 99 / 100];
        std::printf("%d units flashed at once in %.1f s; %s\n", units, seconds,
                    qUtf8Printable(window.counters_label->text().section(QLatin1Char('\n'), 0, 0)));
        std::printf(
            "GUI thread's 10 ms timer late by at most %.1f ms, 99th percentile %.1f ms "
            "(%zu ticks); the worst %.1f s into the run\n",
            late_ms.empty() ? 0 : late_ms.back(), p99, late_ms.size(), worst_at);
    }
    for (auto& device : devices) {
        device->stop();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App options("The station window's idle CPU and GUI-thread latency",
                     "velk_bench_station_window");
    int seconds = 20;
    int units = 8;
    auto* idle_command = options.add_subcommand("idle", "no unit present: CPU share");
    idle_command->add_option("--seconds", seconds, "how long to measure")
        ->check(CLI::Range(1, 3600));
    auto* busy_command = options.add_subcommand("busy", "units flashed at once: GUI latency");
    // The upper bound keeps the UID bytes between 0x20 and 0x2F, one for each unit.
    busy_command->add_option("--units", units, "emulated units")->check(CLI::Range(1, 16));
    options.require_subcommand(1);
    // Returns from main on help or a bad command line, before any Qt application exists.
    CLI11_PARSE(options, argc, argv);

    // Has to come before QApplication, which picks its platform plugin in the constructor. A value
    // already set in the environment wins, for instance to watch the window on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Qt is shown the program name alone, not the subcommand and its options. QApplication keeps a
    // reference to this count, so it must live as long as `app`.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    // Exactly one subcommand is required, so if it isn't idle it is busy.
    return idle_command->parsed() ? idle(seconds) : busy(units);
}
