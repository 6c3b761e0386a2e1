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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "connect/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::string> seeds() {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(VELK_RELEASE_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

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
    const std::vector<std::string> texts = seeds();
    ASSERT_GE(texts.size(), 4U) << VELK_RELEASE_CORPUS;
    const auto feed = [](const std::string& text) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    for (const std::string& text : texts) {
        feed(text);
    }
    for (int round = 0; round < 3000; ++round) {
        std::string text = texts[static_cast<std::size_t>(round) % texts.size()];
        for (int changes = 1 + round % 3; changes > 0; --changes) {
            text = mutate(std::move(text), random);
        }
        feed(text);
    }
}

}  // namespace
