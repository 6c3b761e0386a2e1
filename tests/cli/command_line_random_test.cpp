// The command line's fuzz harness, driven here by a fixed seed so that every
// build (and the sanitizer builds in CI) feeds it a few thousand typed
// values: the seed corpus's numbers, UIDs and NAME=FILE pairs with characters
// flipped, cut, doubled and inserted, and plain noise. The harness aborts
// when a parser and its option's check disagree or a value reads back as
// another; a bad access is the sanitizers'.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The fuzz target's seed corpus, the same files.
std::vector<std::string> seeds() {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(VELK_COMMAND_LINE_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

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
    const std::vector<std::string> texts = seeds();
    ASSERT_GE(texts.size(), 10U) << VELK_COMMAND_LINE_CORPUS;
    const auto feed = [](const std::string& text) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    for (const std::string& text : texts) {
        feed(text);
    }
    for (int round = 0; round < 5000; ++round) {
        std::string text = texts[static_cast<std::size_t>(round) % texts.size()];
        for (int changes = 1 + round % 3; changes > 0; --changes) {
            text = mutate(std::move(text), random);
        }
        feed(text);
    }
}

}  // namespace
