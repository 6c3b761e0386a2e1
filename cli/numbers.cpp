/*
 * Turns command-line text into numbers and name/file pairs, and builds range validators for CLI11.
 * The parsers accept a text only when the conversion consumes all of it, and give no value
 * otherwise. The validators follow CLI11's convention: an empty string means accepted, anything
 * else is the error to show.
 */
#include "cli/numbers.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace velk::cli {

std::optional<std::uint64_t> parse_uint(const std::string& text) {
    std::string_view digits = text;
    int base = 10;
    // Needs something after the prefix: "0x10" gives 16, while a bare "0x" stays decimal and fails
    // at the x. "010" gives 10.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Trailing text, a sign, a space or a value beyond 64 bits ends here: "12a" stops at the a.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<float> parse_float(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes "inf" and "nan", so finiteness is checked separately. 1e39 fits a double
    // but not a float, and has to be refused before the cast.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        std::fabs(value) > std::numeric_limits<float>::max()) {
        return std::nullopt;
    }
    return static_cast<float>(value);
}

std::optional<NamedFile> parse_named_file(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
        return std::nullopt;
    }
    return NamedFile{text.substr(0, equals), text.substr(equals + 1)};
}

CLI::Validator uint_range(std::uint64_t max) {
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            const auto value = parse_uint(text);
            if (!value) {
                return fmt::format("wants a number (decimal or 0x hexadecimal), got '{}'", text);
            }
            if (*value > max) {
                return fmt::format("wants a number from 0 to {}, got {}", max, text);
            }
            return {};
        },
        // The range is said in the option's help, in words.
        "", "uint_range");
}

CLI::Validator seconds_range(double max) {
    const std::string limit = fmt::format("{}", max);
    return CLI::Validator(
        [max, limit](std::string& text) -> std::string {
            double value = 0;
            const char* end = text.data() + text.size();
            const auto [ptr, error] = std::from_chars(text.data(), end, value);
            // "-1" passes this test, being a number, and gets the range message below instead.
            if (text.empty() || error != std::errc() || ptr != end || !std::isfinite(value)) {
                return "wants a number of seconds (0 to " + limit + "), got '" + text + "'";
            }
            if (value < 0 || value > max) {
                return "wants a number of seconds from 0 to " + limit + ", got " + text;
            }
            return {};
        },
        "0.." + limit, "seconds_range");
}

}  // namespace velk::cli
