// The release reader's fuzz harness, driven here by a fixed seed so that
// every build (and the sanitizer builds in CI) feeds it a few thousand
// hostile release files: the seed corpus's real releases with characters
// changed in their JSON and their base64, lines cut, swapped and doubled,
// and plain noise. The harness aborts where a release is trusted that
// describes another file or the reader and the check disagree; a bad access
// is the sanitizers'.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "connect/release.h"
#include "support/fuzz_rounds.h"

namespace {

std::string mutate(std::string text, std::mt19937& random) {
    // What breaks a manifest or a signature: JSON's and base64's own characters.
    static const std::string typed = "{}[]\":,.0123456789-eE+/=ABCDEFabcdef \\\n\r";
    const auto at = [&](std::size_t limit) {
        return std::uniform_int_distribution<std::size_t>(0, limit)(random);
    };
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0:  // one character changed
            if (!text.empty()) {
                text[at(text.size() - 1)] = typed[at(typed.size() - 1)];
            }
            break;
        case 1:  // cut short
            text.resize(at(text.size()));
            break;
        case 2:  // a run inserted
            text.insert(at(text.size()), std::string(at(8), typed[at(typed.size() - 1)]));
            break;
        case 3: {  // two lines trade places
            std::vector<std::string> lines;
            std::size_t start = 0;
            for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                lines.push_back(text.substr(start, end - start + 1));
            }
            if (lines.size() >= 2) {
                std::swap(lines[at(lines.size() - 1)], lines[at(lines.size() - 1)]);
                text.clear();
                for (const auto& line : lines) {
                    text += line;
                }
            }
            break;
        }
        case 4:  // doubled
            text += text;
            break;
        default:  // noise, any byte
            text.resize(at(600));
            for (auto& c : text) {
                c = static_cast<char>(at(255));
            }
            break;
    }
    return text;
}

TEST(ReleaseRandom, EveryReleaseFileIsCheckedOrRefusedAlike) {
    std::mt19937 random(20270101);
    const std::vector<std::string> texts = velk::testing::corpus_texts(VELK_RELEASE_CORPUS);
    ASSERT_GE(texts.size(), 4U) << VELK_RELEASE_CORPUS;
    velk::testing::feed_seeds_and_mutants(texts, 3000, random, mutate);
}

}  // namespace
