// Drives a fuzz target's entry point from a test with a fixed seed, so that
// every build (and the sanitizer builds in CI) feeds it the same few
// thousand hostile inputs: the seeds as they are, then mutants of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The fuzz target linked into the test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velk::testing {

// A fuzz target's seed corpus, the same files, in a fixed order.
inline std::vector<std::string> corpus_texts(const std::filesystem::path& folder) {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Each seed, then `rounds` mutants: seed number `round` (in turn), changed
// one to three times by `mutate(input, random)`.
template <typename Input, typename Mutate>
void feed_seeds_and_mutants(const std::vector<Input>& seeds, int rounds, std::mt19937& random,
                            Mutate mutate) {
    const auto feed = [](const Input& input) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    };
    for (const Input& seed : seeds) {
        feed(seed);
    }
    for (int round = 0; round < rounds; ++round) {
        Input input = seeds[static_cast<std::size_t>(round) % seeds.size()];
        for (int changes = 1 + round % 3; changes > 0; --changes) {
            input = mutate(std::move(input), random);
        }
        feed(input);
    }
}

}  // namespace velk::testing
