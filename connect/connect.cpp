#include "connect/connect.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "connect/frame.h"
#include "connect/interfaces/adapters.h"
#include "connect/logging.h"

namespace velk {

namespace {

std::string id_text(const std::optional<int>& id) {
    return id ? std::to_string(*id) : std::string("None");
}

// Evaluated as the argument of the delegating constructor, so an unknown name throws before an
// adapter is made. A known name is not logged here because the constructor it delegates to does
// that.
AdapterKind named_kind(std::string_view serial_class) {
    if (const auto kind = parse_adapter_kind(serial_class)) {
        return *kind;
    }
    // The log still names what was asked for, as it does for a known class.
    logger()->debug("Serial class: {}", serial_class);
    return require_adapter_kind(serial_class);
}

}  // namespace

VelkConnect::VelkConnect(AdapterKind serial_class, PortLister lister) {
    logger()->debug("Serial class: {}", adapter_kind_name(serial_class));
    // The lister is copied here and moved on the next line. In the other order _port_source would
    // keep a moved-from lister.
    _port_source = PortSource{serial_class, lister};
    _serial = make_serial_adapter(serial_class, std::move(lister));
}

VelkConnect::VelkConnect(std::string_view serial_class, PortLister lister)
    : VelkConnect(named_kind(serial_class), std::move(lister)) {}

VelkConnect::VelkConnect(std::unique_ptr<SerialAdapter> adapter) : _serial(std::move(adapter)) {}

VelkConnect::~VelkConnect() = default;

bool VelkConnect::find_and_connect() {
    return find_and_connect(_serial->get_devices());
}

bool VelkConnect::find_and_connect(const std::vector<PortInfo>& ports) {
    _serial->clear_open_problem();
    for (const PortInfo& port : ports) {
        if (!is_velk_port(port)) {
            continue;
        }
        const std::string vid = id_text(port.vid);
        const std::string pid = id_text(port.pid);
        if (!_serial->connect(port.port_obj, _default_timeout)) {
            logger()->info("Connecting error, vid({}), pid({})", vid, pid);
            continue;
        }
        _is_connect = true;
        std::string name;
        try {
            name = _get_device_name();
        } catch (const VelkConnectError& error) {
            logger()->info("Get device name error, vid({}), pid({})\n{}", vid, pid, error.what());
            disconnect();
            continue;
        } catch (const VelkConnectGotErrorCode& error) {
            // A device that refuses to say its name cannot be served; treat it
            // like one that does not answer rather than abort the search.
            logger()->info("Get device name error, vid({}), pid({})\n{}", vid, pid, error.what());
            disconnect();
            continue;
        }
        _device_name = name;
        // The check may want to know where it asks.
        _port_path = port.port_obj.path;
        if (_identity_check && !holds_wanted_device(port.port_obj.path)) {
            disconnect();
            continue;
        }
        logger()->info("Connected, device_name({}), vid({}), pid({})", name, vid, pid);
        return true;
    }
    return false;
}

// A check that says no, a link failure and a refusal all end in false, each with its own log line.
// Closing the port is left to find_and_connect().
bool VelkConnect::holds_wanted_device(const std::string& path) {
    try {
        if (_identity_check(*this)) {
            return true;
        }
        logger()->info("Another device on {}: left alone", path);
    } catch (const VelkConnectError& error) {
        logger()->info("Identity request on {} failed: {}", path, error.what());
    } catch (const VelkConnectGotErrorCode& error) {
        logger()->info("Identity request on {} refused: {}", path, error.what());
    }
    return false;
}

std::uint64_t VelkConnect::error_reply_code(ByteView payload) {
    std::uint64_t code = 0;
    try {
        code = bytes_to_uint(payload);
    } catch (const std::out_of_range&) {
        // std::out_of_range lies outside the VelkConnectError family, so handlers of link failures
        // would miss it; a protocol error reaches them.
        throw VelkConnectProtocolError(
            fmt::format("error reply with an unreadable {}-byte code: {}", payload.size(),
                        to_hex(payload, " ")));
    }
    logger()->warn("Received error: {}", code);
    return code;
}

void VelkConnect::disconnect() {
    logger()->info("Disconnecting");
    _is_connect = false;
    _port_path.clear();
    _serial->close();
}

void VelkConnect::clear() {
    _serial->clear();
}

// Turns the adapter's exception into one of the VelkConnectError family. It never returns, which
// is why read() and discard_input() need no return value after their catch blocks.
void VelkConnect::port_failed(const SerialPortError& error) {
    // Only the flag drops: the port object stays with the adapter until it is
    // replaced or disconnect() closes it.
    _is_connect = false;
    throw VelkConnectPortLost(error.what());
}

void VelkConnect::send(int command, ByteView data) {
    queue_request(command, data);
    send_queued();
}

void VelkConnect::queue_request(int command, ByteView data) {
    _queued.emplace_back(command, _outgoing.size());
    append_frame(_outgoing, command, data);
}

void VelkConnect::send_queued() {
    if (_queued.empty()) {
        return;
    }
    // Sent or not, the queue is spent: a failed write leaves nothing that
    // could be sent later by mistake. The buffers keep their room for the
    // next batch.
    const auto spent = [this] {
        _outgoing.clear();
        _queued.clear();
    };
    if (!is_connect()) {
        spent();
        throw VelkConnectDisconnectedError("link is closed");
    }
    try {
        _serial->write(_outgoing);
    } catch (const SerialPortError& error) {
        spent();
        port_failed(error);
    }
    if (_trace) {
        for (const auto& [command, start] : _queued) {
            const ByteView frame = ByteView(_outgoing).subspan(start);
            const std::size_t size = frame_size_field(frame);
            _trace(
                true, command,
                frame.subspan(FRAME_SIZE_FIELD_BYTES + FRAME_COMMAND_BYTES, size - FRAME_MIN_SIZE));
        }
    }
    spent();
}

bool VelkConnect::input_waiting() const {
    return is_connect() && _serial->buffered_input() > 0;
}

// May give fewer bytes than asked for without throwing; read_field() is where a short result
// becomes an error.
Bytes VelkConnect::read(std::size_t size) {
    try {
        return _serial->read(size);
    } catch (const SerialPortError& error) {
        port_failed(error);
    }
}

Bytes VelkConnect::readline() {
    try {
        return _serial->readline();
    } catch (const SerialPortError& error) {
        port_failed(error);
    }
}

std::size_t VelkConnect::discard_input(std::chrono::milliseconds quiet) {
    try {
        return _serial->discard_input(quiet);
    } catch (const SerialPortError& error) {
        port_failed(error);
    }
}

// Silence before a reply is told apart from a reply that broke off, because receive_wait() polls
// again only after the former. With size 4, getting 0 bytes in the first field is a timeout, while
// 0 bytes in a later field or 3 bytes in either is a truncated reply. A size of 0 is met by an
// empty read and returns normally.
Bytes VelkConnect::read_field(std::size_t size, std::string_view field, bool first_field) {
    Bytes data = read(size);
    if (data.size() == size) {
        return data;
    }
    if (first_field && data.empty()) {
        throw VelkConnectResponseTimoutError("no reply within the read timeout");
    }
    // A frame that stopped arriving: whatever of it still trickles in must not
    // be read as the start of the next reply.
    const std::size_t dropped = discard_input(timing::BROKEN_REPLY_GRACE);
    throw VelkConnectTruncatedReply(
        fmt::format("reply cut short in its {} field: {} of {} bytes{}", field, data.size(), size,
                    dropped ? fmt::format(" ({} bytes discarded)", dropped) : std::string()));
}

void VelkConnect::discard_stale_input(int command) {
    if (const std::size_t stale = discard_input(std::chrono::milliseconds(0)); stale > 0) {
        logger()->debug("Discarded {} stale bytes before command {}", stale, command);
    }
}

std::optional<std::string> VelkConnect::settle(ByteView marker, std::size_t due) noexcept {
    try {
        send(COMMAND_ECHO, marker);
        while (due-- > 0) {
            const auto [command, payload] = receive();
            if (command == COMMAND_ECHO &&
                std::equal(payload.begin(), payload.end(), marker.begin(), marker.end())) {
                return std::nullopt;
            }
        }
        return std::string("the device kept sending other replies");
    } catch (const VelkConnectError& error) {
        return std::string(error.what());
    }
}

std::pair<int, Bytes> VelkConnect::receive() {
    if (!is_connect()) {
        throw VelkConnectDisconnectedError("link is closed");
    }
    const Bytes size_field = read_field(FRAME_SIZE_FIELD_BYTES, "size", true);
    const std::size_t size = frame_size_field(size_field);
    // This check must come before the payload is read: the subtraction of FRAME_MIN_SIZE below is
    // unsigned and would wrap to a huge length for a smaller size. A size equal to the minimum
    // means an empty payload.
    if (size < FRAME_MIN_SIZE) {
        const std::size_t dropped = discard_input(timing::BROKEN_REPLY_GRACE);
        throw VelkConnectTruncatedReply(
            fmt::format("reply size field {} below the minimum {} ({} bytes discarded)", size,
                        FRAME_MIN_SIZE, dropped));
    }
    // Field by field, so that a reply cut short says where it stopped; the
    // frame codec then decodes the whole.
    const Bytes command_field = read_field(FRAME_COMMAND_BYTES, "command", false);
    const Bytes payload = read_field(size - FRAME_MIN_SIZE, "payload", false);
    const Bytes checksum_field = read_field(FRAME_CHECKSUM_BYTES, "checksum", false);
    Frame frame = decode_frame(concat({size_field, command_field, payload, checksum_field}));
    if (!frame.checksum_ok()) {
        logger()->warn("Reply checksum mismatch. Received: {:08x}, computed: {:08x}",
                       frame.checksum, frame.computed_checksum);
        // With a bad checksum the size field may be wrong too, so bytes of this frame can still be
        // waiting. Left there, they would be read as the start of the next reply.
        discard_input(timing::BROKEN_REPLY_GRACE);
        throw VelkConnectChecksumError(frame.checksum, frame.computed_checksum);
    }
    // Only frames with a matching checksum are traced, and before the payload is moved out below.
    if (_trace) {
        _trace(false, frame.command, frame.payload);
    }
    return {frame.command, std::move(frame.payload)};
}

// Repeats receive() only while nothing arrives; a broken reply or a lost port passes straight to
// the caller. The limit is checked after a failed read, so the wait can overrun it. With a limit
// of 500 ms and reads that give up after 200 ms, leaving the pauses aside, it throws at 600 ms.
std::pair<int, Bytes> VelkConnect::receive_wait(std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        try {
            return receive();
        } catch (const VelkConnectResponseTimoutError&) {
            if (std::chrono::steady_clock::now() - start > timeout) {
                throw;
            }
            std::this_thread::sleep_for(timing::RECEIVE_WAIT_POLL);
        }
    }
}

std::optional<Bytes> VelkConnect::exchange(int command, ByteView data, ExchangeOptions options) {
    if (!is_connect()) {
        throw VelkConnectDisconnectedError("link is closed");
    }
    discard_stale_input(command);

    // A negative count would make no attempt at all and leave no error to pass on.
    const int attempts = std::max(options.retry, 0) + 1;
    std::exception_ptr last_error;
    std::optional<std::pair<int, Bytes>> reply;
    // Lives outside the loop because its value at the break tells the code below whether the
    // request was repeated.
    int attempt = 1;
    for (; attempt <= attempts; ++attempt) {
        if (attempt > 1) {
            logger()->warn("Exchange error, repeat. Attempt number: {}", attempt);
        }
        try {
            send(command, data);
            reply = receive();
            break;
        } catch (const VelkConnectError&) {
            // Only the latest failure is kept, for the rethrow once the attempts run out. A
            // refusal by the device comes back from receive() as an ordinary reply, so it ends the
            // loop and is not repeated.
            last_error = std::current_exception();
        }
    }
    if (!reply) {
        std::rethrow_exception(last_error);
    }
    // After a repeat, a slow device may answer the earlier request as well. That second reply
    // could otherwise be taken for the answer to the next command.
    if (attempt > 1) {
        if (const std::size_t late = discard_input(timing::LATE_REPLY_GRACE); late > 0) {
            logger()->debug("Discarded {} bytes of late replies to command {}", late, command);
        }
    }

    auto& [reply_command, payload] = *reply;
    if (reply_command == command) {
        return std::move(payload);
    }
    // throw_unexpected_reply() does not return, so what follows runs for silent calls only.
    if (!options.is_silent) {
        throw_unexpected_reply(command, reply_command, payload);
    }
    if (reply_command == COMMAND_ERROR) {
        error_reply_code(payload);  // logged; an unreadable code is a broken reply all the same
        return std::nullopt;
    }
    return std::move(payload);
}

void VelkConnect::throw_unexpected_reply(int expected, int command, ByteView payload) {
    if (command == COMMAND_ERROR) {
        // An unreadable code makes error_reply_code() throw a protocol error first, so the caller
        // then sees a link failure, not a refusal.
        throw VelkConnectGotErrorCode(error_reply_code(payload), expected);
    }
    logger()->warn("Mismatch commands. Expected: {}, received: {}", expected, command);
    throw VelkConnectCommandsMismatch(expected, command);
}

std::string VelkConnect::_get_device_name() {
    // The default options mean a single attempt per port, and an exception for anything but a name
    // reply.
    const auto payload = exchange(COMMAND_GET_NAME);
    return latin1_to_utf8(payload.value_or(Bytes{}));
}

}  // namespace velk
