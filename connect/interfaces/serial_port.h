// The one QSerialPort-based port both adapters open, read and write through,
// and the adapter base that holds it. The adapters differ only in how they
// list ports and how they describe the port they open.
//
// A QSerialPort belongs to the thread that created it, and the link runs on
// the worker's thread, which has no event loop. So the QSerialPort is created
// when a port is opened (on the opening thread), driven only through the
// blocking waitFor* calls, and deleted again when the port is closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <QtCore/qglobal.h>

#include "connect/interfaces/common.h"

QT_BEGIN_NAMESPACE
class QSerialPort;
QT_END_NAMESPACE

namespace velk {

inline constexpr int SERIAL_BAUD_RATE = 115200;

class SerialPort {
public:
    SerialPort();
    // Closes the port if it is still open. Close it on the thread that opened
    // it; a QSerialPort deleted from another thread makes Qt complain.
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `path` at 115200 8N1, no flow control, asserts DTR, and holds
    // the port exclusively (flock on the descriptor, which binds root too,
    // and TIOCEXCL): a second program gets "busy" instead of sharing the
    // device mid-upload. Throws SerialPortOpenError with the reason when the
    // port cannot be opened; the object is then closed again.
    void open(const std::string& path, std::chrono::milliseconds timeout);
    bool is_open() const;
    const std::string& path() const { return path_; }
    // Whether a read or write on it has met a port failure.
    bool failed() const { return failed_; }

    // Harmless on a port that is not open.
    void close();
    // Discards the input, then the output; harmless on a port that is not open.
    void clear();

    // Blocks until `size` bytes have arrived or the read timeout has passed
    // since the call, and returns what arrived (possibly nothing).
    Bytes read(std::size_t size);
    // Up to and including the next 0x0A, or what arrived within the timeout.
    Bytes readline();
    void write(ByteView data);
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    std::size_t discard_input(std::chrono::milliseconds quiet);
    std::size_t buffered_input() const;

private:
    QSerialPort& open_port();
    // Moves up to `size` - out.size() buffered bytes into `out`.
    void take(QSerialPort& port, Bytes& out, std::size_t size);
    // Waits for more input until `deadline`. False when the wait timed out;
    // throws SerialPortError for anything else that ends the wait without data.
    bool wait_for_input(QSerialPort& port, std::chrono::steady_clock::time_point deadline);
    bool wait_ready(QSerialPort& port, int ms);
    [[noreturn]] void fail(QSerialPort& port, std::string_view during, bool end_of_file = false);

    std::unique_ptr<QSerialPort> port_;
    std::string path_;
    std::chrono::milliseconds timeout_;
    bool failed_ = false;
};

// Everything of an adapter but the port list and the open message.
class SerialPortAdapter : public SerialAdapter {
public:
    explicit SerialPortAdapter(PortLister lister);
    ~SerialPortAdapter() override;

    std::vector<PortInfo> get_devices() final;
    // Opens a new port; the held one is released once the new one is open,
    // and stays held when the open fails. A held port that has failed, or is
    // on the same device, is closed first: it would lock the device against
    // the new open.
    bool connect(const PortObject& port, std::chrono::milliseconds timeout) final;
    void close() final;
    void clear() final;
    Bytes read(std::size_t size) final;
    void write(ByteView data) final;
    Bytes readline() final;
    void set_timeout(std::chrono::milliseconds timeout) final;
    std::size_t discard_input(std::chrono::milliseconds quiet) final;
    std::size_t buffered_input() const final;
    std::optional<PortOpenProblem> last_open_problem() const final { return open_problem_; }
    void clear_open_problem() final { open_problem_.reset(); }

protected:
    // The platform's port list, used when no lister was given.
    virtual std::vector<PortInfo> platform_ports() = 0;
    // What "Connecting to port: {}" names.
    virtual std::string describe(const PortObject& port) const = 0;

private:
    SerialPort& held();

    PortLister lister_;
    // The port opened last; replaced only by a successful connect().
    std::unique_ptr<SerialPort> port_;
    std::optional<PortOpenProblem> open_problem_;
};

}  // namespace velk
