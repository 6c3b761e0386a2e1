/*
 * Encodes and decodes single wire frames and cuts frames out of a byte stream. append_frame() does
 * the encoding, and build_frame() is the same into an empty buffer. FrameParser collects bytes,
 * uses the size field to find where a frame ends and hands exactly that range to decode_frame(). A
 * wrong checksum is not an error at this level: the frame still comes out, and the caller has to
 * ask checksum_ok().
 */
#include "connect/frame.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace velk {

namespace {

constexpr std::uint32_t CRC_POLYNOMIAL = 0x04C11DB7U;

// Eight MSB-first shift steps of a register whose top byte is the index and
// whose other bits are zero. The low 24 bits never reach the feedback within
// eight steps, so eight steps of any register R are (R << 8) ^ table[R >> 24].
constexpr std::array<std::uint32_t, 256> CRC_TABLE = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t index = 0; index < table.size(); ++index) {
        std::uint32_t crc = index << 24;
        for (int bit = 0; bit < 8; ++bit) {
            // For index 1 the set bit needs seven plain shifts to reach the top. The eighth shifts
            // it out and leaves the polynomial itself, so table[1] is 0x04C11DB7.
            crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ CRC_POLYNOMIAL : crc << 1;
        }
        table[index] = crc;
    }
    return table;
}();

}  // namespace

std::uint32_t _crc_stm32(ByteView data) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const std::uint8_t byte : data) {
        // The byte enters at the low end because it stands for a whole zero-extended word. That is
        // why four table steps follow instead of one. Empty data returns the initial value.
        crc ^= byte;
        // The 32 shift steps of one zero-extended word, a byte at a time.
        for (int step = 0; step < 4; ++step) {
            crc = (crc << 8) ^ CRC_TABLE[crc >> 24];
        }
    }
    return crc;
}

Bytes build_frame(long long command, ByteView payload) {
    Bytes frame;
    append_frame(frame, command, payload);
    return frame;
}

void append_frame(Bytes& out, long long command, ByteView payload) {
    // Both checks come before the first write, so a refused request leaves frames already in `out`
    // untouched.
    if (command < 0 || command > 0xFFFF) {
        throw std::out_of_range(fmt::format("frame command {} outside 0..65535", command));
    }
    if (payload.size() > FRAME_MAX_PAYLOAD) {
        throw std::length_error(
            fmt::format("frame payload of {} bytes exceeds {}", payload.size(), FRAME_MAX_PAYLOAD));
    }
    // An empty payload gives 6 and a frame of 8 bytes. The largest payload, 65529, gives 65535,
    // the most the two bytes can hold.
    const auto size = FRAME_MIN_SIZE + payload.size();
    const std::size_t start = out.size();
    // This may move the buffer, so `payload` must not be a view into `out`.
    out.reserve(start + FRAME_SIZE_FIELD_BYTES + size);
    out.push_back(static_cast<std::uint8_t>(size & 0xFF));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(command & 0xFF));
    out.push_back(static_cast<std::uint8_t>(command >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
    // Starts at this frame's size field; earlier frames in `out` must not enter the checksum.
    const std::uint32_t crc = _crc_stm32(ByteView(out).subspan(start));
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>((crc >> (8 * i)) & 0xFF));
    }
}

std::size_t frame_size_field(ByteView head) {
    if (head.size() < FRAME_SIZE_FIELD_BYTES) {
        throw std::invalid_argument("frame_size_field: fewer than 2 bytes");
    }
    return head[0] | (head[1] << 8);
}

Frame decode_frame(ByteView whole) {
    const std::size_t size = frame_size_field(whole);
    // The minimum of 6 ensures at least 8 bytes, so the fixed offsets and subtractions below stay
    // in range.
    if (size < FRAME_MIN_SIZE || whole.size() != FRAME_SIZE_FIELD_BYTES + size) {
        throw std::invalid_argument(
            fmt::format("decode_frame: {} bytes for a size field of {}", whole.size(), size));
    }
    const std::size_t body_end = whole.size() - FRAME_CHECKSUM_BYTES;
    Frame frame;
    frame.command = static_cast<std::uint16_t>(whole[2] | (whole[3] << 8));
    // With a size field of 9 the frame has 11 bytes, body_end is 7, and the payload is the 3 bytes
    // from offset 4.
    const ByteView payload = whole.subspan(FRAME_SIZE_FIELD_BYTES + FRAME_COMMAND_BYTES,
                                           body_end - FRAME_SIZE_FIELD_BYTES - FRAME_COMMAND_BYTES);
    frame.payload.assign(payload.begin(), payload.end());
    frame.checksum = static_cast<std::uint32_t>(bytes_to_uint(whole.subspan(body_end)));
    frame.computed_checksum = _crc_stm32(whole.first(body_end));
    return frame;
}

void FrameParser::feed(ByteView data) {
    // next() can leave a fully consumed buffer behind when the last bytes it dropped were a bad
    // size field.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

std::optional<Frame> FrameParser::next() {
    while (buffered() >= FRAME_SIZE_FIELD_BYTES) {
        const std::uint8_t* head = buffer_.data() + start_;
        const std::size_t size = frame_size_field(ByteView(head, FRAME_SIZE_FIELD_BYTES));
        if (size < FRAME_MIN_SIZE) {
            start_ += FRAME_SIZE_FIELD_BYTES;
            discarded_ += FRAME_SIZE_FIELD_BYTES;
            continue;
        }
        // Nothing is consumed, so the next call reads the same size field again once more bytes
        // have come in.
        if (buffered() < FRAME_SIZE_FIELD_BYTES + size) {
            return std::nullopt;
        }
        const ByteView whole(head, FRAME_SIZE_FIELD_BYTES + size);
        // `head` points into buffer_. The frame copies its payload here, before the buffer is
        // cleared or shifted below.
        Frame frame = decode_frame(whole);
        start_ += whole.size();
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        } else if (start_ > 4096) {
            // Shifting the remaining bytes down costs a move, so it waits until more than 4096
            // consumed bytes have piled up.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        return frame;
    }
    return std::nullopt;
}

void FrameParser::reset() {
    // Drops any partial frame. The discarded() count carries on.
    buffer_.clear();
    start_ = 0;
}

}  // namespace velk
