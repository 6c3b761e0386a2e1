// The narrow port interface the link talks through, and the port record the
// adapters hand out. Everything below this interface is swappable: the real
// QSerialPort path, a scripted fake in tests, a tracer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect/protocol.h"
#include "connect/utils.h"

namespace velk {

// What an adapter knows about one port; handed back unchanged to connect().
struct PortObject {
    std::string path;  // device path, e.g. /dev/ttyACM0 or a pseudo-terminal
    std::string description;
    std::string manufacturer;
    std::string serial_number;
    // The physical USB port path ("1-1.4") where the platform knows it: the
    // same after a re-enumeration, unlike the device address.
    std::string location;
    // The bus and device number ("001/002"), new at every enumeration.
    std::string usb_address;
    std::optional<int> vid;
    std::optional<int> pid;
};

struct PortInfo {
    PortObject port_obj;
    std::optional<int> vid;
    std::optional<int> pid;
};

// The platform's input/output error on an open port (unplug, EOF, hang-up).
class SerialPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why a port could not be opened. Only a missing port may still appear by
// waiting; the others need the person at the bench.
enum class OpenFailure { Missing, PermissionDenied, Busy, NotASerialPort, Other };

class SerialPortOpenError : public SerialPortError {
public:
    SerialPortOpenError(OpenFailure why, const std::string& message)
        : SerialPortError(message), failure(why) {}
    OpenFailure failure;
};

struct PortOpenProblem {
    OpenFailure failure = OpenFailure::Other;
    std::string message;  // names the port and the platform's reason
    bool waiting_helps() const {
        return failure == OpenFailure::Missing || failure == OpenFailure::Other;
    }
};

// A process that has a port open.
struct PortHolder {
    int pid = 0;
    std::string name;  // as the system names the program ("velk", "minicom")
};
// The processes that have `path`'s device open, where the system tells
// (Linux: /proc, for the processes this user may look into); none elsewhere.
std::vector<PortHolder> port_holders(const std::string& path);
// The holders that compete for the port: every other process that has the
// device node open, except the one serving it (the program on the master
// side of a pseudo-terminal, such as velk_sim, which holds its own end).
std::vector<PortHolder> competing_holders(const std::string& path);
// The processes holding a whole-file lock (flock) on `path`'s device node:
// whoever took the lock a program met, whether or not it also serves the
// port.
std::vector<PortHolder> lock_holders(const std::string& path);
// Who holds a busy port: "held by velk (pid 1234)" (whoever holds its lock,
// or else every competing holder), "already open in this process", or,
// where the system does not tell, "another program holds it".
std::string busy_reason(const std::string& path);
// "held by minicom (pid 1234)" for these holders.
std::string describe_holders(const std::vector<PortHolder>& holders);

// The problem in words, with what the person at the bench can do about it.
std::string describe_open_problem(const PortOpenProblem& problem);

// Who sits behind a port's path right now, told without opening the port.
// A port's name is only where a device is now: a unit that restarts frees
// it, and another may take it before anyone looked. Every enumeration makes
// a new device node (a new inode with its own change time; a new
// pseudo-terminal, too), and a symlink re-pointed at another node is a new
// link (the emulator's links, udev's by-id names); so two looks that give
// the same occupant saw the same device, and a changed one means the device
// behind the name must be asked again.
struct PortOccupant {
    // The node itself, the symlinks followed.
    std::uint64_t device = 0;  // the file system it is on
    std::uint64_t inode = 0;
    std::uint64_t node_number = 0;  // the device number (major, minor)
    std::int64_t changed_ns = 0;    // its change time
    // The path itself when it is a symlink (zero and empty otherwise).
    std::uint64_t link_inode = 0;
    std::int64_t link_changed_ns = 0;
    std::string link_target;

    bool operator==(const PortOccupant&) const = default;
};

// The occupant of `path`; no value when nothing is there now. Reads the
// file system only (lstat, readlink, stat): never opens the port, so asking
// it of a port that another program or a worker holds disturbs nobody.
std::optional<PortOccupant> port_occupant(const std::string& path);

// Replaces an adapter's platform port list; see fixed_ports().
using PortLister = std::function<std::vector<PortInfo>()>;

class SerialAdapter {
public:
    virtual ~SerialAdapter() = default;

    virtual std::vector<PortInfo> get_devices() = 0;
    // Opens the port; false (logged at debug) when it cannot be opened. On
    // failure the previously held port stays held.
    virtual bool connect(const PortObject& port, std::chrono::milliseconds timeout) = 0;
    virtual void close() = 0;
    virtual void clear() = 0;
    // Blocks until `size` bytes or the read timeout; returns what arrived.
    // Throws SerialPortError on a port failure.
    virtual Bytes read(std::size_t size) = 0;
    virtual void write(ByteView data) = 0;
    virtual Bytes readline() = 0;
    virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
    // Discards what is already waiting in the input, then keeps discarding
    // until nothing has arrived for `quiet` (zero: only what is waiting now).
    // Returns the number of bytes discarded. Throws SerialPortError.
    virtual std::size_t discard_input(std::chrono::milliseconds quiet) = 0;
    // Input already taken from the system and not yet read: reading that
    // much does not wait. Zero where the adapter cannot tell.
    virtual std::size_t buffered_input() const { return 0; }
    // Why the last connect() failed to open its port; no value after a
    // successful one.
    virtual std::optional<PortOpenProblem> last_open_problem() const { return std::nullopt; }
    // A new search begins: a problem of an earlier one no longer holds (its
    // port may be gone).
    virtual void clear_open_problem() {}
};

// What a given port path names, as an absolute path: the one rule for
// --port, velk_app's --port, Python's port= and fixed_ports(). A bare name
// ("ttyACM0") is a device in /dev; a bare name that exists in the working
// directory (an emulator's link, say) means that file instead.
std::string port_path(const std::string& given);

// A lister that reports the given paths (those that exist right now) as
// ports with the given USB IDs, so that tests and `--port` can point the
// real adapters at a pseudo-terminal or a fixed device. Each path is taken
// as port_path() takes it.
PortLister fixed_ports(std::vector<std::string> paths, int vid = protocol::VELK_VID,
                       int pid = protocol::VELK_PID);

}  // namespace velk
