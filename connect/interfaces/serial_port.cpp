#include "connect/interfaces/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include <QSerialPort>

#ifdef Q_OS_UNIX
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "connect/logging.h"
#include "connect/timing.h"

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

// QSerialPort takes a bare name ("ttyACM0") as relative to /dev; anything
// with a slash is a path, made absolute so a relative one means what it says.
QString system_location(const std::string& path) {
    if (path.find('/') == std::string::npos) {
        return QString::fromStdString(path);
    }
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    return QString::fromStdString(error ? path : absolute.string());
}

bool same_device(const std::string& a, const std::string& b) {
    if (a == b) {
        return true;
    }
    std::error_code error;
    const auto canonical_a = std::filesystem::weakly_canonical(a, error);
    if (error) {
        return false;
    }
    const auto canonical_b = std::filesystem::weakly_canonical(b, error);
    return !error && canonical_a == canonical_b;
}

int wait_ms(Clock::duration remaining) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

}  // namespace

SerialPort::SerialPort() : timeout_(timing::READ_TIMEOUT) {}

SerialPort::~SerialPort() {
    close();
}

void SerialPort::open(const std::string& path, std::chrono::milliseconds timeout) {
    close();
    failed_ = false;
    path_ = path;
    timeout_ = timeout;
    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(system_location(path));
    port_->setBaudRate(SERIAL_BAUD_RATE);
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
#ifdef Q_OS_UNIX
    // What the path is decides the reason before Qt's open gives a vaguer one.
    const std::string location = port_->portName().startsWith(QLatin1Char('/'))
                                     ? port_->portName().toStdString()
                                     : "/dev/" + port_->portName().toStdString();
    struct stat info {};
    if (::stat(location.c_str(), &info) != 0) {
        const int error = errno;
        port_.reset();
        throw SerialPortOpenError(error == ENOENT ? OpenFailure::Missing : OpenFailure::Other,
                                  fmt::format("{}: {}", path, std::strerror(error)));
    }
    if (S_ISDIR(info.st_mode)) {
        port_.reset();
        throw SerialPortOpenError(OpenFailure::NotASerialPort,
                                  fmt::format("{}: is a directory, not a serial port", path));
    }
    if (!S_ISCHR(info.st_mode)) {
        port_.reset();
        throw SerialPortOpenError(OpenFailure::NotASerialPort,
                                  fmt::format("{}: is a file, not a serial port", path));
    }
#endif
    if (!port_->open(QIODevice::ReadWrite)) {
        const std::string reason = port_->errorString().toStdString();
        const auto error = port_->error();
        port_.reset();
        OpenFailure why = OpenFailure::Other;
        if (error == QSerialPort::DeviceNotFoundError) {
            why = OpenFailure::Missing;
        } else if (error == QSerialPort::PermissionError) {
#ifdef Q_OS_UNIX
            // Qt says "permission" for a port that another program holds
            // exclusively, too; whether we may open it at all tells them apart.
            why = ::access(location.c_str(), R_OK | W_OK) == 0 ? OpenFailure::Busy
                                                               : OpenFailure::PermissionDenied;
#else
            why = OpenFailure::PermissionDenied;
#endif
        } else if (error == QSerialPort::UnsupportedOperationError) {
            why = OpenFailure::NotASerialPort;
        }
        if (why == OpenFailure::Busy) {
            // Qt's own words ("Permission error") would mislead: the port is
            // taken, and who holds it is what the person needs to know.
#ifdef Q_OS_UNIX
            const std::string holder = busy_reason(location);
#else
            const std::string holder = busy_reason(path);
#endif
            throw SerialPortOpenError(why, fmt::format("{}: port busy: {}", path, holder));
        }
        const char* what = why == OpenFailure::NotASerialPort ? "not a serial port: " : "";
        throw SerialPortOpenError(why, fmt::format("{}: {}{}", path, what, reason));
    }
#ifdef Q_OS_UNIX
    const int descriptor = port_->handle();
    if (::isatty(descriptor) == 0) {
        port_->close();
        port_.reset();
        throw SerialPortOpenError(OpenFailure::NotASerialPort,
                                  fmt::format("{}: not a serial port", path));
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        port_->close();
        port_.reset();
        if (error != EWOULDBLOCK) {
            throw SerialPortOpenError(OpenFailure::Other,
                                      fmt::format("{}: {}", path, std::strerror(error)));
        }
        throw SerialPortOpenError(OpenFailure::Busy,
                                  fmt::format("{}: port busy: {}", path, busy_reason(location)));
    }
    // Non-root openers are refused by the kernel as well.
    ::ioctl(descriptor, TIOCEXCL);
    // Neither stops a program that opened the port before us without a lock
    // (a terminal program, a script), nor one that opened it as root: what
    // it reads and writes would mix with ours. Any other holder of the node
    // is competition, except whoever serves its far end.
    if (const std::vector<PortHolder> others = competing_holders(location); !others.empty()) {
        port_->close();
        port_.reset();
        throw SerialPortOpenError(OpenFailure::Busy,
                                  fmt::format("{}: port busy: {}", path, describe_holders(others)));
    }
#endif
    // Windows' CDC driver does not raise DTR by itself and some firmware
    // waits for it. A pseudo-terminal has no modem lines, so there this
    // fails and the port is still perfectly usable.
    if (!port_->setDataTerminalReady(true)) {
        logger()->debug("Cannot assert DTR on {}: {}", path, port_->errorString().toStdString());
        port_->clearError();
    }
}

bool SerialPort::is_open() const {
    return port_ && port_->isOpen();
}

void SerialPort::close() {
    if (!port_) {
        return;
    }
    if (port_->isOpen()) {
        port_->close();
    }
    port_.reset();
}

void SerialPort::clear() {
    if (!is_open()) {
        return;
    }
    // Best effort: a dead port has nothing worth keeping, and its failure
    // shows on the next read or write.
    port_->clear(QSerialPort::Input);
    port_->clear(QSerialPort::Output);
    port_->clearError();
}

QSerialPort& SerialPort::open_port() {
    if (!is_open()) {
        throw SerialPortError(path_.empty() ? std::string("no port is open")
                                            : fmt::format("{}: port is not open", path_));
    }
    return *port_;
}

void SerialPort::fail(QSerialPort& port, std::string_view during, bool end_of_file) {
    const std::string reason =
        end_of_file ? std::string("end of file (device gone)") : port.errorString().toStdString();
    port.clearError();
    failed_ = true;
    throw SerialPortError(fmt::format("{}: {} failed: {}", path_, during, reason));
}

bool SerialPort::wait_ready(QSerialPort& port, int ms) {
    errno = 0;
    if (port.waitForReadyRead(ms)) {
        return true;
    }
    const int system_error = errno;
    const auto error = port.error();
    if (error == QSerialPort::TimeoutError) {
        port.clearError();
        return false;
    }
    // End of file is what Linux gives for an unplugged device or a closed
    // pseudo-terminal: a read of nothing, which Qt reports as a read error
    // with whatever errno held, or a wait that ends early with no error at
    // all. Either way the port is dead; calling it a timeout would have the
    // caller poll it forever.
    fail(port, "read",
         error == QSerialPort::NoError || (error == QSerialPort::ReadError && system_error == 0));
}

void SerialPort::take(QSerialPort& port, Bytes& out, std::size_t size) {
    const auto available = static_cast<std::size_t>(std::max<qint64>(port.bytesAvailable(), 0));
    const std::size_t count = std::min(size - out.size(), available);
    if (count == 0) {
        return;
    }
    const std::size_t old = out.size();
    out.resize(old + count);
    const qint64 got =
        port.read(reinterpret_cast<char*>(out.data() + old), static_cast<qint64>(count));
    if (got < 0) {
        out.resize(old);
        fail(port, "read");
    }
    out.resize(old + static_cast<std::size_t>(got));
}

bool SerialPort::wait_for_input(QSerialPort& port, Clock::time_point deadline) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
        return false;
    }
    return wait_ready(port, wait_ms(remaining));
}

Bytes SerialPort::read(std::size_t size) {
    QSerialPort& port = open_port();
    Bytes out;
    take(port, out, size);
    if (out.size() == size) {
        return out;
    }
    out.reserve(size);
    // waitForReadyRead returns on the first chunk, so keep waiting until the
    // whole request is in or the timeout, counted from the call, has passed.
    const auto deadline = Clock::now() + timeout_;
    while (out.size() < size && wait_for_input(port, deadline)) {
        take(port, out, size);
    }
    return out;
}

Bytes SerialPort::readline() {
    QSerialPort& port = open_port();
    const auto deadline = Clock::now() + timeout_;
    while (!port.canReadLine() && wait_for_input(port, deadline)) {
    }
    const QByteArray line = port.canReadLine() ? port.readLine() : port.readAll();
    return Bytes(line.begin(), line.end());
}

void SerialPort::write(ByteView data) {
    QSerialPort& port = open_port();
    if (data.empty()) {
        return;
    }
    const auto size = static_cast<qint64>(data.size());
    // Without an event loop write() only queues. flush() hands the queue to
    // the system at once, without first polling for room; whatever it could
    // not take goes out through waitForBytesWritten below.
    if (port.write(reinterpret_cast<const char*>(data.data()), size) != size) {
        fail(port, "write");
    }
    errno = 0;
    if (!port.flush()) {
        // No room at all: Qt reports the system's "try again" as a write
        // error, yet keeps the bytes queued. They wait for room below, as a
        // partly taken write does; anything else is a dead port.
        const int system_error = errno;
        if (system_error != EAGAIN && system_error != EWOULDBLOCK) {
            fail(port, "write");
        }
        port.clearError();
    }
    if (port.bytesToWrite() == 0) {
        return;
    }
    const auto deadline = Clock::now() + timing::WRITE_TIMEOUT;
    while (port.bytesToWrite() > 0) {
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) {
            port.clear(QSerialPort::Output);
            failed_ = true;
            throw SerialPortError(fmt::format("{}: write failed: {} bytes still unsent after {} ms",
                                              path_, port.bytesToWrite(),
                                              timing::WRITE_TIMEOUT.count()));
        }
        if (port.waitForBytesWritten(wait_ms(remaining))) {
            continue;
        }
        if (port.error() == QSerialPort::TimeoutError) {
            port.clearError();
            continue;
        }
        fail(port, "write");
    }
}

std::size_t SerialPort::discard_input(std::chrono::milliseconds quiet) {
    QSerialPort& port = open_port();
    std::size_t count = 0;
    const auto drop = [&port, &count] {
        const qint64 skipped = port.skip(port.bytesAvailable());
        count += static_cast<std::size_t>(std::max<qint64>(skipped, 0));
    };
    // A device that never stops talking must not hold the caller here: after
    // one read timeout the rest is left for the frame reader to reject.
    const auto limit = Clock::now() + std::max(timeout_, quiet);
    const auto drain = [&](std::chrono::milliseconds wait) {
        while (wait_ready(port, static_cast<int>(wait.count()))) {
            drop();
            if (wait.count() > 0 && Clock::now() >= limit) {
                return;
            }
        }
    };
    drop();
#ifdef Q_OS_UNIX
    // Every exchange starts here, and almost always nothing is waiting: one
    // FIONREAD says so without Qt's timeout bookkeeping. A port that fails
    // the ioctl (hung up) takes the path below, which reports the failure.
    if (quiet.count() == 0 && count == 0) {
        int waiting = 0;
        if (::ioctl(static_cast<int>(port.handle()), FIONREAD, &waiting) == 0 && waiting == 0) {
            return 0;
        }
    }
#endif
    // First what the system holds right now, then whatever keeps coming
    // until the input has been quiet for `quiet`.
    drain(std::chrono::milliseconds(0));
    if (quiet.count() > 0) {
        drain(quiet);
    }
    return count;
}

std::size_t SerialPort::buffered_input() const {
    return is_open() ? static_cast<std::size_t>(std::max<qint64>(port_->bytesAvailable(), 0)) : 0;
}

// ---------------------------------------------------------------------------

SerialPortAdapter::SerialPortAdapter(PortLister lister) : lister_(std::move(lister)) {}

SerialPortAdapter::~SerialPortAdapter() = default;

std::vector<PortInfo> SerialPortAdapter::get_devices() {
    return lister_ ? lister_() : platform_ports();
}

bool SerialPortAdapter::connect(const PortObject& port, std::chrono::milliseconds timeout) {
    logger()->info("Connecting to port: {}", describe(port));
    // The held port stays open until the new one has opened, except when it
    // has failed (a dead port still holds the device's lock file) or is the
    // same device (it vanished and came back under its name): the port's
    // lock and exclusive mode would refuse the new open.
    if (port_ && port_->is_open() && (port_->failed() || same_device(port_->path(), port.path))) {
        port_->close();
    }
    auto fresh = std::make_unique<SerialPort>();
    try {
        fresh->open(port.path, timeout);
    } catch (const SerialPortOpenError& error) {
        logger()->debug("Connecting error\n{}", error.what());
        open_problem_ = PortOpenProblem{error.failure, error.what()};
        return false;
    } catch (const SerialPortError& error) {
        logger()->debug("Connecting error\n{}", error.what());
        open_problem_ = PortOpenProblem{OpenFailure::Other, error.what()};
        return false;
    }
    open_problem_.reset();
    port_ = std::move(fresh);
    return true;
}

void SerialPortAdapter::close() {
    if (port_) {
        port_->close();
    }
}

void SerialPortAdapter::clear() {
    if (port_) {
        port_->clear();
    }
}

SerialPort& SerialPortAdapter::held() {
    if (!port_) {
        throw SerialPortError("no port has been opened");
    }
    return *port_;
}

Bytes SerialPortAdapter::read(std::size_t size) {
    return held().read(size);
}

void SerialPortAdapter::write(ByteView data) {
    held().write(data);
}

Bytes SerialPortAdapter::readline() {
    return held().readline();
}

void SerialPortAdapter::set_timeout(std::chrono::milliseconds timeout) {
    if (port_) {
        port_->set_timeout(timeout);
    }
}

std::size_t SerialPortAdapter::discard_input(std::chrono::milliseconds quiet) {
    return held().discard_input(quiet);
}

std::size_t SerialPortAdapter::buffered_input() const {
    return port_ ? port_->buffered_input() : 0;
}

}  // namespace velk
