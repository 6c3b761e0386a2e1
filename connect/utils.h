// Little-endian value encoders and decoders shared by the link, the command
// sets and the emulated device. Encoders refuse values that do not fit their
// width instead of truncating: a wrong byte on the wire is worse than an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Unsigned integer, least significant byte first; empty data gives 0.
// Throws std::out_of_range when the value does not fit 64 bits.
std::uint64_t bytes_to_uint(ByteView data);

// IEEE 754 single precision from exactly 4 bytes; throws std::invalid_argument
// for any other length.
float bytes_to_float(ByteView data);

// Each throws std::out_of_range for a negative value or one too large for its
// width. The message reaches whoever gave the value, so it names the value
// as they know it: `what` ("parameter value" gives "parameter value 70000 is
// outside 0..65535"), or just "value".
Bytes int8_to_bytes(long long value);
Bytes int8_to_bytes(long long value, std::string_view what);
Bytes int16_to_bytes(long long value);
Bytes int16_to_bytes(long long value, std::string_view what);
Bytes int32_to_bytes(long long value);
Bytes int32_to_bytes(long long value, std::string_view what);
// Throws std::out_of_range for a finite value beyond single precision.
Bytes float_to_bytes(double value);
Bytes float_to_bytes(double value, std::string_view what);

// Device text is Latin-1: one character per byte, so decoding never fails.
std::string latin1_to_utf8(ByteView data);
Bytes utf8_to_latin1(std::string_view text);

// The double with the shortest decimal that reads back as the same float:
// 3.7, not 3.700000047683716. For showing a device's float to a person or a
// script.
double shortest_double(float value);

// Numbers joined by '.', as versions are shown: "1.2.3".
std::string dotted(std::span<const int> numbers);

// Lowercase hexadecimal, two digits per byte; `separator` goes between bytes.
std::string to_hex(ByteView data, std::string_view separator = "");

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace velk
