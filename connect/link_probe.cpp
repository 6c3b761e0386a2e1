#include "connect/link_probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

Bytes echo_payload(int number) {
    return int32_to_bytes(number);
}

// The value below which `share` of the sorted samples lie (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) {
        return 0;
    }
    // Ranks count from 1: with 5 samples the median is ceil(2.5) = rank 3, which is index 2. The
    // clamp keeps a share of 0 from reaching below the first sample.
    const auto rank =
        static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

RoundTrip measure_round_trip(VelkConnect& link, int echoes) {
    RoundTrip trip;
    std::vector<double> samples;
    for (int i = 0; i < echoes; ++i) {
        ++trip.echoes;
        const Bytes payload = echo_payload(i);
        const auto start = Clock::now();
        try {
            const auto reply = link.exchange(VelkConnect::COMMAND_ECHO, payload);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            // A reply with another payload counts as unanswered and its time is dropped, so the
            // statistics cover only matched echoes.
            if (reply && *reply == payload) {
                ++trip.answered;
                samples.push_back(ms);
            }
        } catch (const VelkConnectResponseTimoutError&) {
            // Counted as not answered; the next echo finds the link quiet.
        }
    }
    std::sort(samples.begin(), samples.end());
    trip.median_ms = percentile(samples, 0.5);
    trip.p90_ms = percentile(samples, 0.9);
    trip.max_ms = samples.empty() ? 0 : samples.back();
    return trip;
}

EchoBurst echo_burst(VelkConnect& link, int count) {
    EchoBurst burst;
    // Has to come before the first send, so that it cannot touch the burst's own replies.
    link.discard_stale_input(VelkConnect::COMMAND_ECHO);
    for (int i = 0; i < count; ++i) {
        link.send(VelkConnect::COMMAND_ECHO, echo_payload(i));
        ++burst.sent;
    }
    int next = 0;  // payloads come back in order; a dropped one is skipped
    while (burst.answered < burst.sent) {
        std::pair<int, Bytes> reply;
        try {
            reply = link.receive();
        } catch (const VelkConnectResponseTimoutError&) {
            break;
        }
        if (reply.first != VelkConnect::COMMAND_ECHO) {
            throw VelkConnectCommandsMismatch(VelkConnect::COMMAND_ECHO, reply.first);
        }
        // After reply 0, a reply carrying 3 moves next from 1 to 3, which treats 1 and 2 as lost.
        // next never goes back, so a repeated or out-of-order payload runs to the end and throws
        // below.
        while (next < burst.sent && reply.second != echo_payload(next)) {
            ++next;
        }
        if (next == burst.sent) {
            throw VelkConnectProtocolError(fmt::format(
                "echo burst: a reply with a payload never sent: {}", to_hex(reply.second, " ")));
        }
        ++next;
        ++burst.answered;
    }
    return burst;
}

int window_from_burst(const EchoBurst& burst) {
    // 8 of 8 answered gives a window of 8, 7 of 8 gives 1. An empty burst also gives 1, because
    // queues() needs something sent.
    return burst.queues() ? burst.sent : 1;
}

WindowChoice choose_write_window(VelkConnect& link) {
    WindowChoice choice;
    try {
        choice.burst = echo_burst(link, AUTO_WINDOW_BURST);
        choice.window = window_from_burst(choice.burst);
        return choice;
    } catch (const VelkConnectError& error) {
        if (link.is_connect()) {
            // Behind the burst, a payload none of its echoes carried. The
            // broken reply was one of the burst's, so at most the others and
            // the marker's own are still due: reading that many ends the
            // settling without a read timeout even where every reply is wrong.
            link.settle(echo_payload(AUTO_WINDOW_BURST), AUTO_WINDOW_BURST);
        }
        if (!link.is_connect()) {
            throw;
        }
        choice.broken = error.what();
        return choice;
    }
}

std::string describe(const RoundTrip& trip) {
    std::string text = fmt::format("median {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms over {} echoes",
                                   trip.median_ms, trip.p90_ms, trip.max_ms, trip.echoes);
    if (trip.answered != trip.echoes) {
        text += fmt::format(" ({} unanswered)", trip.echoes - trip.answered);
    }
    return text;
}

std::string describe(const EchoBurst& burst) {
    return fmt::format("{}/{} answered: {}", burst.answered, burst.sent,
                       burst.queues() ? "queues" : "drops");
}

}  // namespace velk
