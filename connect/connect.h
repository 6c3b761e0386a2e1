// The host's end of the link to one device: search by USB IDs, open, and the
// request/reply exchange every command goes through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connect/errors.h"
#include "connect/interfaces/adapters.h"
#include "connect/interfaces/common.h"
#include "connect/protocol.h"
#include "connect/timing.h"
#include "connect/utils.h"

namespace velk {

// A port on the Velk USB IDs. Other boards share this vendor default: only
// the name request tells a Velk device.
inline bool is_velk_port(const PortInfo& info) {
    return info.vid == protocol::VELK_VID && info.pid == protocol::VELK_PID;
}

// Observes every whole frame: outgoing requests and incoming replies.
using FrameTrace = std::function<void(bool outgoing, int command, ByteView payload)>;

struct ExchangeOptions {
    // Repeats after a link failure (timeout, broken reply): retry + 1 attempts.
    // Only for requests the device may safely see twice.
    int retry = 0;
    // An error reply gives no value instead of VelkConnectGotErrorCode, and a
    // reply to another command gives its payload instead of a mismatch.
    bool is_silent = false;
};

// Where a link looks for its devices: enough to list and probe the same
// ports from another thread with a link of one's own.
struct PortSource {
    AdapterKind serial_class = AdapterKind::PlainSerial;
    PortLister lister;  // empty: the adapter's platform list
};

class VelkConnect {
public:
    static constexpr int COMMAND_ECHO = protocol::COMMAND_ECHO;
    static constexpr int COMMAND_GET_NAME = protocol::COMMAND_GET_NAME;
    static constexpr int COMMAND_ERROR = protocol::COMMAND_ERROR;
    static constexpr int VELK_VID = protocol::VELK_VID;
    static constexpr int VELK_PID = protocol::VELK_PID;

    // A lister replaces the adapter's platform port list (tests, `--port`);
    // ports still open through the real port.
    explicit VelkConnect(AdapterKind serial_class = AdapterKind::PlainSerial,
                         PortLister lister = {});
    // The adapter by its name, "plain_serial" or "qt_serial", as scripts
    // and older callers give it; any other name throws NotImplementedError.
    explicit VelkConnect(std::string_view serial_class, PortLister lister = {});
    // Takes any adapter (the scripted fake in tests).
    explicit VelkConnect(std::unique_ptr<SerialAdapter> adapter);
    ~VelkConnect();
    VelkConnect(const VelkConnect&) = delete;
    VelkConnect& operator=(const VelkConnect&) = delete;

    // Asked on each port that answered with a name, before find_and_connect()
    // takes it; false closes that port at once and the search goes on.
    using IdentityCheck = std::function<bool(VelkConnect&)>;
    // Set while no search runs (the check is read by find_and_connect()).
    void set_identity_check(IdentityCheck check) { _identity_check = std::move(check); }

    bool is_connect() const { return _is_connect.load(); }
    // The port of the open link; empty while closed. For the link's own thread.
    const std::string& port_path() const { return _port_path; }
    // No value for a link built on an adapter handed in (a scripted fake):
    // there are no ports to look at besides it.
    const std::optional<PortSource>& port_source() const { return _port_source; }
    // The name read when the link was last opened; kept after disconnect().
    std::string device_name() const { return _device_name; }

    bool find_and_connect();
    // The same search over these ports only (a registry that knows where a
    // unit is hands its port over), in their order.
    bool find_and_connect(const std::vector<PortInfo>& ports);
    void disconnect();
    void clear();

    void send(int command, ByteView data = {});
    // Requests gathered here leave together with send_queued(), in one
    // write to the port: a window refilled after a batch of replies costs
    // one write, not one per request.
    void queue_request(int command, ByteView data = {});
    void send_queued();
    // Whether reply bytes have already arrived, so that a receive() starts
    // without waiting.
    bool input_waiting() const;
    std::pair<int, Bytes> receive();
    std::pair<int, Bytes> receive_wait(
        std::chrono::milliseconds timeout = timing::RECEIVE_WAIT_LIMIT);
    std::optional<Bytes> exchange(int command, ByteView data = {}, ExchangeOptions options = {});

    Bytes read(std::size_t size);
    // The adapter's line read: up to and including a newline, or what came
    // within the read timeout. A port failure marks the link closed and
    // throws VelkConnectError, as read() does.
    Bytes readline();
    // Drops what waits in the input before `command` goes out: bytes that
    // arrived before a request cannot be its reply. exchange() does this on
    // its own; callers that pair send() and receive() themselves call it.
    void discard_stale_input(int command);
    // Sends an echo carrying `marker` behind whatever is still in flight and
    // reads replies until its own comes back: then the device has answered
    // (or dropped) everything sent before it. Gives up after `due` other
    // frames (a device that keeps sending), at a read timeout, a broken reply
    // (discarded) or a port failure (the link closed), and says why; the next
    // request finds out which it was. Never throws for the link.
    std::optional<std::string> settle(ByteView marker, std::size_t due) noexcept;
    // The device's error code in the payload of an error reply, logged; a
    // payload that holds no code is a protocol error.
    static std::uint64_t error_reply_code(ByteView payload);
    // A reply with `command` where one to `expected` was due: the device's
    // refusal (its error code) or an answer to another request.
    [[noreturn]] static void throw_unexpected_reply(int expected, int command, ByteView payload);

    void set_trace(FrameTrace trace) { _trace = std::move(trace); }
    SerialAdapter& serial() { return *_serial; }

private:
    std::string _get_device_name();
    // Runs the identity check on the port just opened; a failed request
    // counts as another device.
    bool holds_wanted_device(const std::string& path);
    // Reads exactly `size` bytes or fails as a reply cut short.
    Bytes read_field(std::size_t size, std::string_view field, bool first_field);
    std::size_t discard_input(std::chrono::milliseconds quiet);
    [[noreturn]] void port_failed(const SerialPortError& error);

    std::unique_ptr<SerialAdapter> _serial;
    std::atomic<bool> _is_connect{false};
    std::string _device_name;
    std::string _port_path;
    std::optional<PortSource> _port_source;
    std::chrono::milliseconds _default_timeout = timing::READ_TIMEOUT;
    FrameTrace _trace;
    Bytes _outgoing;                                   // queued frames, back to back
    std::vector<std::pair<int, std::size_t>> _queued;  // each one's command and start
    IdentityCheck _identity_check;
};

}  // namespace velk
