// The wire frame, free of I/O so the link, the emulated device and the fuzz
// target share one codec.
//
//   offset 0  u16 size      bytes after this field: 2 + payload + 4 (min 6)
//   offset 2  u16 command   a reply repeats its request's code, 0xFFFF = error
//   offset 4  payload       size - 6 bytes
//   4 + n     u32 checksum  _crc_stm32 over size, command and payload
//
// All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "connect/protocol.h"
#include "connect/utils.h"

namespace velk {

inline constexpr std::size_t FRAME_SIZE_FIELD_BYTES = 2;
inline constexpr std::size_t FRAME_COMMAND_BYTES = 2;
inline constexpr std::size_t FRAME_CHECKSUM_BYTES = 4;
// The size field counts the command and checksum besides the payload.
inline constexpr std::size_t FRAME_MIN_SIZE = FRAME_COMMAND_BYTES + FRAME_CHECKSUM_BYTES;
inline constexpr std::size_t FRAME_MAX_PAYLOAD = 0xFFFF - FRAME_MIN_SIZE;
inline constexpr std::uint16_t FRAME_ERROR_COMMAND = protocol::COMMAND_ERROR;

// STM32 hardware CRC unit in its reset configuration, each byte fed as a
// zero-extended 32-bit word: poly 0x04C11DB7, init 0xFFFFFFFF, no reflection,
// no final XOR, 32 shift steps per byte. Not the common CRC-32.
std::uint32_t _crc_stm32(ByteView data);

// Builds a whole frame. Throws std::out_of_range for a command outside
// 0..65535 and std::length_error for a payload over FRAME_MAX_PAYLOAD: both
// are caller bugs, refused before anything reaches a port.
Bytes build_frame(long long command, ByteView payload = {});
// The same frame, appended to `out` (several requests in one write).
void append_frame(Bytes& out, long long command, ByteView payload = {});

struct Frame {
    std::uint16_t command = 0;
    Bytes payload;
    std::uint32_t checksum = 0;           // as received
    std::uint32_t computed_checksum = 0;  // over what was received
    bool checksum_ok() const { return checksum == computed_checksum; }
};

// The size field's value from a frame's first two bytes.
std::size_t frame_size_field(ByteView head);

// Decodes one whole frame, size field through checksum, as it came off the
// wire. The checksum is computed, not judged: see Frame::checksum_ok().
// Throws std::invalid_argument when `whole` is not exactly as long as its
// size field announces or the size is below the minimum.
Frame decode_frame(ByteView whole);

// Incremental reader for a byte stream (the emulated device and fuzzing).
// Bytes go in as they arrive; whole frames come out in order.
class FrameParser {
public:
    void feed(ByteView data);
    // Next complete frame, or nothing while one is still incomplete. A size
    // field below the minimum cannot start a frame: that byte pair is dropped
    // and counted in discarded().
    std::optional<Frame> next();
    std::size_t buffered() const { return buffer_.size() - start_; }
    std::size_t discarded() const { return discarded_; }
    void reset();

private:
    Bytes buffer_;
    std::size_t start_ = 0;
    std::size_t discarded_ = 0;
};

}  // namespace velk
