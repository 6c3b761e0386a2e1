// Link failures form one family (VelkConnectError) so that callers can repeat
// or report them in one place. A device's refusal (VelkConnectGotErrorCode)
// is deliberately outside that family: `catch (VelkConnectError&)` must never
// swallow it.
#pragma once

#include <cstdint>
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
    explicit VelkConnectGotErrorCode(std::uint64_t code);
    std::uint64_t error_code;
};

}  // namespace velk
