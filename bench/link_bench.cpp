// What the link costs on top of the port: `exchange` round trips against an
// echoing peer on a pseudo-terminal, beside the same round trip done with
// plain write/poll/read on the same pty, interleaved in one run so that both
// see the same machine load.
//
//   velk_bench_link [rounds] [round_trips_per_round]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>

#include <fmt/format.h>

#include "connect/connect.h"
#include "connect/frame.h"
#include "connect/logging.h"
#include "support/pty_peer.h"

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

// What the link does before every request: look for input that is already
// waiting (it cannot be this request's reply).
void raw_stale_check(int fd) {
    // A zero timeout makes this a glance that never waits. Anything but 0 throws, so a failed poll
    // (-1) counts like waiting input.
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) != 0) {
        throw std::runtime_error("unexpected input before a request");
    }
}

// The size of `reply` on entry is the number of bytes waited for. It is filled in place, so no
// allocation falls inside the timed part.
void raw_round_trip(int fd, const Bytes& request, Bytes& reply) {
    std::size_t sent = 0;
    // A write may take only part of the frame, so the loop resumes at `sent` until all of it is
    // out.
    while (sent < request.size()) {
        const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
        if (n < 0) {
            throw std::runtime_error("raw write failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::size_t got = 0;
    while (got < reply.size()) {
        pollfd pfd{fd, POLLIN, 0};
        // The 1000 ms limit starts afresh for each piece of the reply. Timeout (0) and poll error
        // (-1) end the same way.
        if (::poll(&pfd, 1, 1000) <= 0) {
            throw std::runtime_error("raw reply timed out");
        }
        // Asks only for the bytes still missing, so surplus input stays queued, where the next
        // `raw_stale_check` would find it.
        const ssize_t n = ::read(fd, reply.data() + got, reply.size() - got);
        // Zero bytes must fail too: `got` would not advance.
        if (n <= 0) {
            throw std::runtime_error("raw read failed");
        }
        got += static_cast<std::size_t>(n);
    }
}

struct Summary {
    double median_us;
    double p10_us;
    double p90_us;
};

// Takes a copy, so sorting leaves the caller's samples in the order they were measured.
Summary summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double q) {
        // The index is cut down to a whole number, with no interpolation: of 10000 samples, 0.5 *
        // 9999 = 4999.5 picks index 4999 and 0.9 picks 8999.
        return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
    };
    return {at(0.5), at(0.1), at(0.9)};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int per_round = argc > 2 ? std::atoi(argv[2]) : 500;
    logger()->set_level(spdlog::level::warn);

    velk::testing::PtyPeer peer;
    // The minimal device: every byte straight back.
    peer.serve_chunks([](velk::testing::PtyPeer& p, ByteView chunk) { p.write(chunk); });

    VelkConnect link(AdapterKind::PlainSerial, fixed_ports({peer.slave_path()}));
    if (!link.find_and_connect()) {
        std::fprintf(stderr, "cannot open %s\n", peer.slave_path().c_str());
        return 1;
    }

    const Bytes payload(as_bytes("ping").begin(), as_bytes("ping").end());
    // Built once, outside the timing: the raw trips send a finished frame, while `exchange` is
    // handed the bare payload.
    const Bytes request = build_frame(VelkConnect::COMMAND_ECHO, payload);
    // An echo is as long as its request, and this length tells `raw_round_trip` when to stop.
    Bytes reply(request.size());
    // The link and this descriptor share one terminal's input, so each trip must read its whole
    // reply before the other kind starts.
    const int raw_fd = peer.slave_fd();

    const auto link_once = [&] {
        const auto start = Clock::now();
        const auto answer = link.exchange(VelkConnect::COMMAND_ECHO, payload);
        const auto stop = Clock::now();
        // Compared after the clock has stopped, so the check costs the link nothing in the
        // figures.
        if (answer != payload) {
            throw std::runtime_error("link echo differs");
        }
        return std::chrono::duration<double, std::micro>(stop - start).count();
    };
    const auto raw_once = [&] {
        const auto start = Clock::now();
        raw_round_trip(raw_fd, request, reply);
        const auto stop = Clock::now();
        // `reply` still holds the previous echo when a trip starts, but `raw_round_trip` either
        // overwrites all of it or throws, so old bytes cannot pass.
        if (reply != request) {
            throw std::runtime_error("raw echo differs");
        }
        return std::chrono::duration<double, std::micro>(stop - start).count();
    };

    const auto checked_once = [&] {
        const auto start = Clock::now();
        // Inside the timing on purpose: this variant differs from `raw_once` by this one extra
        // poll.
        raw_stale_check(raw_fd);
        raw_round_trip(raw_fd, request, reply);
        const auto stop = Clock::now();
        if (reply != request) {
            throw std::runtime_error("raw echo differs");
        }
        return std::chrono::duration<double, std::micro>(stop - start).count();
    };

    // Warm-up: the returned times are dropped, so first-use costs stay out of the samples.
    for (int i = 0; i < 1000; ++i) {
        link_once();
        raw_once();
        checked_once();
    }

    std::vector<double> link_samples;
    std::vector<double> raw_samples;
    std::vector<double> checked_samples;
    const auto run = [per_round](auto& once, std::vector<double>& samples) {
        for (int i = 0; i < per_round; ++i) {
            // `once` has stopped its clock before the vector grows, so reallocation is not
            // measured.
            samples.push_back(once());
        }
    };
    for (int round = 0; round < rounds; ++round) {
        // Rotate the order so that none always follows another.
        for (int pass = 0; pass < 3; ++pass) {
            // Round 0 runs link, raw, checked; round 1 raw, checked, link; round 2 checked, link,
            // raw.
            switch ((round + pass) % 3) {
                case 0:
                    run(link_once, link_samples);
                    break;
                case 1:
                    run(raw_once, raw_samples);
                    break;
                default:
                    run(checked_once, checked_samples);
                    break;
            }
        }
    }
    // The link closes while its peer is still serving; only then does the echo stop.
    link.disconnect();
    peer.stop();

    const Summary on_link = summarize(link_samples);
    const Summary on_raw = summarize(raw_samples);
    const Summary on_checked = summarize(checked_samples);
    fmt::print("round trips: {} each, 12-byte echo frame over a pty, echo peer thread\n",
               link_samples.size());
    fmt::print("raw write/poll/read : median {:7.2f} us  (p10 {:7.2f}, p90 {:7.2f})\n",
               on_raw.median_us, on_raw.p10_us, on_raw.p90_us);
    fmt::print("VelkConnect.exchange: median {:7.2f} us  (p10 {:7.2f}, p90 {:7.2f})\n",
               on_link.median_us, on_link.p10_us, on_link.p90_us);
    fmt::print("raw + stale check   : median {:7.2f} us  (p10 {:7.2f}, p90 {:7.2f})\n",
               on_checked.median_us, on_checked.p10_us, on_checked.p90_us);
    // A ratio of two medians, not a median of paired ratios: 11 us against 10 us prints 1.100x.
    // The target is only printed; missing it does not change the exit status.
    fmt::print("ratio (median link / median raw): {:.3f}x  (target <= 1.10x)\n",
               on_link.median_us / on_raw.median_us);
    fmt::print("ratio (median link / median raw + stale check): {:.3f}x\n",
               on_link.median_us / on_checked.median_us);
    return 0;
}
