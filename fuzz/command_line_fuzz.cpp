// Any text a user types where `velk` wants a number or a selector (a slot,
// an address, the four hw-version numbers, --timeout, a --uid, --firmware's
// NAME=FILE) must end as a value that says what was typed or as a refusal:
// never a crash, a hang, an exception, or a value that reads back as
// something else. The validators the options carry agree with the parsers
// the commands use after them.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "cli/numbers.h"
#include "connect/identity.h"

namespace {

void check(bool promise) {
    if (!promise) {
        std::abort();
    }
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void unsigned_numbers(const std::string& text) {
    const auto value = velk::cli::parse_uint(text);
    if (value) {
        // Read back the same in either base.
        check(velk::cli::parse_uint(std::to_string(*value)) == value);
        check(velk::cli::parse_uint(fmt::format("0x{:x}", *value)) == value);
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
            check(hex ? is_hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9'));
        }
    }
    // What the options let through is what the commands then read.
    for (const std::uint64_t max : {0xFFULL, 0xFFFFULL, 0xFFFFFFFFULL}) {
        std::string typed = text;
        const std::string refusal = velk::cli::uint_range(max)(typed);
        check(refusal.empty() == (value && *value <= max));
        check(typed == text);
    }
}

void other_numbers(const std::string& text) {
    if (const auto value = velk::cli::parse_float(text)) {
        check(std::isfinite(*value));
    }
    constexpr double max_seconds = 3600.0;
    std::string typed = text;
    if (velk::cli::seconds_range(max_seconds)(typed).empty()) {
        double seconds = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        check(error == std::errc() && end == text.data() + text.size());
        check(seconds >= 0 && seconds <= max_seconds);
    }
}

void uids(const std::string& text) {
    const auto uid = velk::parse_uid_hex(text);
    std::size_t digits = 0;
    bool only_hex = true;
    for (const char c : text) {
        if (is_hex_digit(c)) {
            ++digits;
        } else if (c != ':' && c != '-') {
            only_hex = false;
        }
    }
    check(uid.has_value() == (only_hex && digits > 0 && digits % 2 == 0));
    if (uid) {
        check(uid->size() * 2 == digits);
        // Shown as `velk info` shows it, it reads back as the same unit.
        check(velk::parse_uid_hex(velk::uid_hex(*uid)) == uid);
    }
}

void named_files(const std::string& text) {
    const auto named = velk::cli::parse_named_file(text);
    const auto equals = text.find('=');
    check(named.has_value() ==
          (equals != std::string::npos && equals > 0 && equals + 1 < text.size()));
    if (named) {
        check(!named->name.empty() && !named->file.empty());
        check(named->name.find('=') == std::string::npos);
        check(named->name + "=" + named->file == text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    unsigned_numbers(text);
    other_numbers(text);
    uids(text);
    named_files(text);
    return 0;
}
