// The reply reader's fuzz harness, driven here by a fixed seed so that every
// build (and the sanitizer builds in CI) feeds it a few thousand hostile
// inputs: valid conversations with bytes flipped, cut, inserted and
// repeated, and plain noise. Any byte sequence must end as a reply or a link
// error: an exception of another kind escapes and fails the test, a bad
// access is the sanitizers' to report.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "connect/connect.h"
#include "connect/frame.h"
#include "connect/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using velk::Bytes;

// The harness hands out the input in chunks, one per request, each led by
// its length byte: the first answers the name request, the rest the echoes.
Bytes conversation(const std::vector<Bytes>& replies) {
    Bytes out;
    for (const Bytes& reply : replies) {
        out.push_back(static_cast<std::uint8_t>(reply.size()));
        out.insert(out.end(), reply.begin(), reply.end());
    }
    return out;
}

std::vector<Bytes> seeds() {
    const Bytes name = velk::build_frame(1, velk::as_bytes("Velk Tank"));
    const Bytes echo = velk::build_frame(3, velk::as_bytes("ping"));
    const Bytes error =
        velk::build_frame(velk::VelkConnect::COMMAND_ERROR, velk::int32_to_bytes(7));
    const Bytes wrong = velk::build_frame(4, {});
    return {
        conversation({name, echo, echo, echo}),
        conversation({name, error, echo, wrong, echo}),
        conversation({name, velk::concat({echo, echo}), echo}),
        conversation({velk::concat({name, error}), echo}),
    };
}

Bytes mutate(Bytes input, std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int edit = 0; edit < edits && !input.empty(); ++edit) {
        const std::size_t at = random() % input.size();
        switch (random() % 5) {
            case 0:  // a flipped bit, the line's own fault
                input[at] ^= static_cast<std::uint8_t>(1U << (random() % 8));
                break;
            case 1:  // a byte of noise in place of another
                input[at] = static_cast<std::uint8_t>(byte(random));
                break;
            case 2:  // cut short
                input.resize(at);
                break;
            case 3:  // a byte inserted
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                             static_cast<std::uint8_t>(byte(random)));
                break;
            default:  // a stretch repeated, as a device that sends twice
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin(),
                             input.begin() + static_cast<std::ptrdiff_t>(at));
                break;
        }
    }
    return input;
}

void feed(const Bytes& input) {
    SCOPED_TRACE("input: " + velk::to_hex(input, " "));
    EXPECT_NO_THROW(LLVMFuzzerTestOneInput(input.data(), input.size()));
}

TEST(ReplyReaderRandomInput, MutatedConversationsEndAsRepliesOrLinkErrors) {
    std::mt19937 random(20261214);
    const std::vector<Bytes> base = seeds();
    for (const Bytes& seed : base) {
        feed(seed);
    }
    for (int round = 0; round < 20000; ++round) {
        feed(mutate(base[static_cast<std::size_t>(round) % base.size()], random));
        if (::testing::Test::HasFailure()) {
            return;  // one input is enough to see the fault
        }
    }
}

// Frames with sound checksums and random commands and payloads: random
// bytes seldom get past the checksum, and the reader's later checks (error
// codes, command codes, payload sizes) are only reached by frames like these.
Bytes random_frame(std::mt19937& random) {
    static const int commands[] = {1, 3, 4, velk::VelkConnect::COMMAND_ERROR};
    const int command = random() % 5 == 0 ? static_cast<int>(random() % 0x10000)
                                          : commands[random() % std::size(commands)];
    Bytes payload(random() % 24);
    for (auto& value : payload) {
        value = static_cast<std::uint8_t>(random());
    }
    return velk::build_frame(command, payload);
}

TEST(ReplyReaderRandomInput, WellFormedFramesOfAnyContentEndAsRepliesOrLinkErrors) {
    std::mt19937 random(1155);
    for (int round = 0; round < 20000; ++round) {
        std::vector<Bytes> replies{velk::build_frame(1, velk::as_bytes("Velk Tank"))};
        for (int i = 0; i < 8; ++i) {
            replies.push_back(random_frame(random));
        }
        Bytes input = conversation(replies);
        feed(round % 4 == 0 ? mutate(std::move(input), random) : input);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(ReplyReaderRandomInput, NoiseEndsAsLinkErrors) {
    std::mt19937 random(4242);
    for (int round = 0; round < 5000; ++round) {
        Bytes noise(random() % 300);
        for (auto& value : noise) {
            value = static_cast<std::uint8_t>(random());
        }
        feed(noise);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

}  // namespace
