// The command line's fuzz harness, driven here by a fixed seed so that every
// build (and the sanitizer builds in CI) feeds it a few thousand typed
// values: the seed corpus's numbers, UIDs and NAME=FILE pairs with characters
// flipped, cut, doubled and inserted, and plain noise. The harness aborts
// when a parser and its option's check disagree or a value reads back as
// another; a bad access is the sanitizers'.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/fuzz_rounds.h"

namespace {

std::string mutate(std::string text, std::mt19937& random) {
    // What a slip of the finger gives: digits, hex, separators, signs, dots.
    static const std::string typed = "0123456789abcdefABCDEFxX:-=. +e\t";
    const auto at = [&](std::size_t limit) {
        return std::uniform_int_distribution<std::size_t>(0, limit)(random);
    };
    const auto character = [&] { return typed[at(typed.size() - 1)]; };
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0:  // one character changed
            if (!text.empty()) {
                text[at(text.size() - 1)] = character();
            }
            break;
        case 1:  // cut short
            text.resize(at(text.size()));
            break;
        case 2:  // a character inserted
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at(text.size())), character());
            break;
        case 3:  // typed twice
            text += text;
            break;
        case 4:  // a long run of digits: overflow
            text.insert(at(text.size()), std::string(at(40), '9'));
            break;
        default:  // noise, any byte
            text.resize(at(40));
            for (auto& c : text) {
                c = static_cast<char>(at(255));
            }
            break;
    }
    return text;
}

TEST(CommandLineRandom, EveryTypedValueIsReadBackOrRefusedAlike) {
    std::mt19937 random(20261218);
    const std::vector<std::string> texts = velk::testing::corpus_texts(VELK_COMMAND_LINE_CORPUS);
    ASSERT_GE(texts.size(), 10U) << VELK_COMMAND_LINE_CORPUS;
    velk::testing::feed_seeds_and_mutants(texts, 5000, random, mutate);
}

}  // namespace
