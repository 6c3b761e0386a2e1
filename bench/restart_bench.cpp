// How long a unit takes to be served again after its restart, with one unit
// on the hub and with several, each followed by a worker of its own bound to
// its UID (as `velk flash --all` and the station run them). Every round
// resets all the units at once, through their workers, and times each
// worker from the reset until it announces its unit again, back in its
// application: the reset, the bootloader found and sent on, the application
// found. Beside the times it counts the name requests each unit received in
// the round: a worker that asks other units' ports who is there shows as
// more than the unit's own.
//
//   velk_bench_restart [--units N] [--rounds R]
//
// Prints, for one unit and for N, the median and the longest return and the
// name requests per unit and restart.
#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "connect/identity.h"
#include "connect/logging.h"
#include "connect/protocol.h"
#include "service/device_worker.h"
#include "sim/emulated_device.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velk::Bytes;

namespace {

struct Figures {
    double median_seconds = 0;
    double longest_seconds = 0;
    double name_requests_per_restart = 0;
    int missed = 0;  // returns not seen within the limit
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One worker and the moments it announced its unit.
class Follower {
public:
    explicit Follower(std::unique_ptr<velk::DeviceWorker> worker) : worker_(std::move(worker)) {
        worker_->set_block_progress([](int) {});
        QObject::connect(
            worker_->signals(), &velk::DeviceWorkerSignals::device_announced, worker_->signals(),
            [this](const velk::ProbedDevice& device) {
                const std::lock_guard lock(mutex_);
                if (device.role == velk::FirmwareRole::Application) {
                    announced_.push_back(Clock::now());
                    changed_.notify_all();
                }
            },
            Qt::DirectConnection);
    }

    velk::DeviceWorker& worker() { return *worker_; }

    std::size_t announcements() const {
        const std::lock_guard lock(mutex_);
        return announced_.size();
    }

    // The moment of announcement number `count` (1-based), once it is made.
    std::optional<Clock::time_point> wait_announcement(std::size_t count,
                                                       std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return announced_.size() >= count; })) {
            return std::nullopt;
        }
        return announced_[count - 1];
    }

private:
    std::unique_ptr<velk::DeviceWorker> worker_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> announced_;
};

Figures measure(int units, int rounds, const std::filesystem::path& dir) {
    std::vector<std::unique_ptr<velk::sim::EmulatedDevice>> devices;
    std::vector<std::string> links;
    for (int i = 0; i < units; ++i) {
        velk::sim::SimOptions options;
        options.role = velk::sim::Role::Tank;
        options.link_path =
            (dir / ("u" + std::to_string(units) + "-" + std::to_string(i))).string();
        options.uid = Bytes(12, static_cast<std::uint8_t>(0x30 + i));
        devices.push_back(std::make_unique<velk::sim::EmulatedDevice>(options));
        devices.back()->start();
        links.push_back(options.link_path);
    }
    QThreadPool pool;
    pool.setMaxThreadCount(units);
    std::vector<std::unique_ptr<Follower>> followers;
    for (int i = 0; i < units; ++i) {
        auto worker = std::make_unique<velk::DeviceWorker>(std::make_unique<velk::VelkConnect>(
            velk::AdapterKind::PlainSerial, velk::fixed_ports(links)));
        worker->bind_to_uid(Bytes(12, static_cast<std::uint8_t>(0x30 + i)));
        followers.push_back(std::make_unique<Follower>(std::move(worker)));
        pool.start(&followers.back()->worker());
    }
    Figures figures;
    for (auto& follower : followers) {
        if (!follower->wait_announcement(1, 30s)) {
            ++figures.missed;
        }
    }
    std::vector<double> returns;
    double name_requests = 0;
    for (int round = 0; round < rounds && figures.missed == 0; ++round) {
        for (auto& device : devices) {
            device->clear_trace();
        }
        const Clock::time_point reset = Clock::now();
        std::vector<std::size_t> before;
        for (auto& follower : followers) {
            before.push_back(follower->announcements());
            follower->worker().add_command(velk::QueuedCommand::reset());
        }
        for (std::size_t i = 0; i < followers.size(); ++i) {
            const auto back = followers[i]->wait_announcement(before[i] + 1, 30s);
            if (!back) {
                ++figures.missed;
                continue;
            }
            returns.push_back(std::chrono::duration<double>(*back - reset).count());
        }
        for (auto& device : devices) {
            const auto requests = device->requests();
            name_requests += static_cast<double>(
                std::count(requests.begin(), requests.end(), velk::protocol::COMMAND_GET_NAME));
        }
    }
    for (auto& follower : followers) {
        follower->worker().stop();
    }
    pool.waitForDone();
    figures.median_seconds = median(returns);
    figures.longest_seconds =
        returns.empty() ? 0 : *std::max_element(returns.begin(), returns.end());
    figures.name_requests_per_restart =
        returns.empty() ? 0 : name_requests / static_cast<double>(returns.size());
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    CLI::App cli{"A unit's return after its restart, one unit alone and several on the hub"};
    int units = 4;
    int rounds = 5;
    cli.add_option("--units", units, "Units on the hub for the second figure")
        ->check(CLI::Range(2, 16));
    cli.add_option("--rounds", rounds, "Restarts of all units at once")->check(CLI::Range(1, 100));
    CLI11_PARSE(cli, argc, argv);
    // The figures, not every port opened on the way.
    velk::logger()->set_level(spdlog::level::warn);

    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("velk_restart_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int status = 0;
    for (const int count : {1, units}) {
        const Figures figures = measure(count, rounds, dir);
        std::printf(
            "%d unit%s: return after a restart %.2f s (median of %d), longest %.2f s, %.1f name "
            "requests per unit and restart, %d missed\n",
            count, count == 1 ? "" : "s", figures.median_seconds, rounds * count,
            figures.longest_seconds, figures.name_requests_per_restart, figures.missed);
        if (figures.missed > 0) {
            status = 1;
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}
