// Link failures form one family (VelkConnectError) so that callers can repeat
// or report them in one place. A device's refusal (VelkConnectGotErrorCode)
// is deliberately outside that family: `catch (VelkConnectError&)` must never
// swallow it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace velk {

class VelkConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VelkConnectResponseTimoutError : public VelkConnectError {
public:
    using VelkConnectError::VelkConnectError;
};

class VelkConnectCommandsMismatch : public VelkConnectError {
public:
    VelkConnectCommandsMismatch(int send, int receive);
    int send_command;
    int receive_command;
};

class VelkConnectDisconnectedError : public VelkConnectError {
public:
    using VelkConnectError::VelkConnectError;
};

// The port itself failed (unplugged, input/output error): the link is closed
// and no repeat can reach the device.
class VelkConnectPortLost : public VelkConnectError {
public:
    using VelkConnectError::VelkConnectError;
};

// A reply that breaks the frame rules: cut short, bad checksum, unreadable.
class VelkConnectProtocolError : public VelkConnectError {
public:
    using VelkConnectError::VelkConnectError;
};

class VelkConnectChecksumError : public VelkConnectProtocolError {
public:
    VelkConnectChecksumError(std::uint32_t received, std::uint32_t computed);
    std::uint32_t received;
    std::uint32_t computed;
};

class VelkConnectTruncatedReply : public VelkConnectProtocolError {
public:
    using VelkConnectProtocolError::VelkConnectProtocolError;
};

class VelkConnectGotErrorCode : public std::runtime_error {
public:
    // `command`: the request the device refused, where the caller knows it.
    explicit VelkConnectGotErrorCode(std::uint64_t code, std::optional<int> command = std::nullopt);
    std::uint64_t error_code;
    std::optional<int> command;
};

// A file the library was given that cannot be used: missing, unreadable,
// malformed. Not a link error.
class VelkFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velk
