/*
 * Converts between native values and the bytes or text that stand for them. The integer encoders
 * share one routine that checks the range before it writes, and floats pass through the same
 * integer routines as raw bits, so byte order is settled in one place per direction. The remaining
 * functions handle Latin-1 text, hex, short decimals and dotted numbers.
 */
#include "connect/utils.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace velk {

namespace {

constexpr std::string_view VALUE = "value";

Bytes uint_to_bytes(long long value, std::size_t width, std::string_view what) {
    // Shifting a 64-bit value by 64 is undefined, so widths from 8 up take the maximum directly.
    // Width 2 gives 65535.
    const unsigned long long limit =
        width >= 8 ? std::numeric_limits<unsigned long long>::max() : (1ULL << (8 * width)) - 1;
    // The sign is tested before the cast: at width 8, -1 would become the largest unsigned value
    // and pass.
    if (value < 0 || static_cast<unsigned long long>(value) > limit) {
        throw std::out_of_range(fmt::format("{} {} is outside 0..{}", what, value, limit));
    }
    Bytes out(width);
    auto v = static_cast<unsigned long long>(value);
    for (std::size_t i = 0; i < width; ++i) {
        out[i] = static_cast<std::uint8_t>(v & 0xFFU);
        v >>= 8;
    }
    return out;
}

}  // namespace

std::uint64_t bytes_to_uint(ByteView data) {
    std::uint64_t value = 0;
    // Runs from the most significant byte down: {0x34, 0x12} gives 0x12, then 0x1234. The test
    // comes before the decrement, so the unsigned index stops at 0 and empty data skips the loop.
    for (std::size_t i = data.size(); i-- > 0;) {
        // Bytes past the eighth are accepted only as zero padding.
        if (i >= 8) {
            if (data[i] != 0) {
                throw std::out_of_range(
                    fmt::format("a {}-byte number does not fit 64 bits", data.size()));
            }
            continue;
        }
        value = (value << 8) | data[i];
    }
    return value;
}

float bytes_to_float(ByteView data) {
    if (data.size() != 4) {
        throw std::invalid_argument(
            fmt::format("a single-precision number is 4 bytes, not {}", data.size()));
    }
    const auto raw = static_cast<std::uint32_t>(bytes_to_uint(data));
    return std::bit_cast<float>(raw);
}

Bytes int8_to_bytes(long long value) {
    return uint_to_bytes(value, 1, VALUE);
}
Bytes int8_to_bytes(long long value, std::string_view what) {
    return uint_to_bytes(value, 1, what);
}
Bytes int16_to_bytes(long long value) {
    return uint_to_bytes(value, 2, VALUE);
}
Bytes int16_to_bytes(long long value, std::string_view what) {
    return uint_to_bytes(value, 2, what);
}
Bytes int32_to_bytes(long long value) {
    return uint_to_bytes(value, 4, VALUE);
}
Bytes int32_to_bytes(long long value, std::string_view what) {
    return uint_to_bytes(value, 4, what);
}

Bytes float_to_bytes(double value) {
    return float_to_bytes(value, VALUE);
}
Bytes float_to_bytes(double value, std::string_view what) {
    // NaN and infinity exist in single precision and pass through; only a finite value that is too
    // large is refused.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        throw std::out_of_range(fmt::format("{} {} is beyond single precision (at most {})", what,
                                            value, std::numeric_limits<float>::max()));
    }
    const auto raw = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    return uint_to_bytes(raw, 4, what);
}

std::string latin1_to_utf8(ByteView data) {
    std::string out;
    out.reserve(data.size());
    for (const std::uint8_t byte : data) {
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

Bytes utf8_to_latin1(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x80) {
            out.push_back(byte);
        } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < text.size()) {
            // Reverses the split, 0xC3 0xA9 giving 0xE9, and ++i consumes the second byte so the
            // loop does not see it again.
            out.push_back(static_cast<std::uint8_t>(((byte & 0x03) << 6) |
                                                    (static_cast<std::uint8_t>(text[++i]) & 0x3F)));
        } else {
            out.push_back('?');
        }
    }
    return out;
}

std::string to_hex(ByteView data, std::string_view separator) {
    std::string out;
    out.reserve(data.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            out.append(separator);
        }
        out += fmt::format("{:02x}", data[i]);
    }
    return out;
}

double shortest_double(float value) {
    std::array<char, 32> text{};
    // value must stay a float here, since the digits are the fewest that identify it at that
    // precision; widened to double first, 3.7 would print its long form. to_chars writes no
    // terminator, so end marks where the parse stops.
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    double shortest = 0;
    std::from_chars(text.data(), end, shortest);
    return shortest;
}

std::string dotted(std::span<const int> numbers) {
    std::string text;
    for (const int number : numbers) {
        // text is empty only before the first number, so no dot leads; an empty span gives an
        // empty string.
        text += (text.empty() ? "" : ".") + std::to_string(number);
    }
    return text;
}

}  // namespace velk
