// The adapters and the link through the real QSerialPort, on pseudo-terminals
// whose far end the test plays. Every test runs against both adapters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QThread>

#include <fmt/format.h>

#include "connect/connect.h"
#include "connect/frame.h"
#include "connect/interfaces/adapters.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"

using namespace velk;
using namespace std::chrono_literals;
using velk::testing::LogCapture;
using velk::testing::PtyPeer;
using Level = spdlog::level::level_enum;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an owned Bytes, so an expectation compares content and length with what the adapter or the
// link returned.
Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Copies the half-open range from `from` up to but not including `to`: slice(reply, 2, 6) gives
// the four bytes at 2 to 5. Nothing is checked, so callers must keep from <= to <= data.size().
Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(to));
}

// Takes the port object out of the same fixed_ports list that link() uses, so tests of the bare
// adapter and of the link open a path in the same form. at(0) throws if the list comes back empty.
PortObject port_at(const std::string& path) {
    return fixed_ports({path})().at(0).port_obj;
}

// A device that gives its name and echoes; other requests go to `extra`,
// which returns false for those it does not know (they stay unanswered).
PtyPeer::Handler device(std::string name,
                        std::function<bool(PtyPeer&, const Frame&)> extra = nullptr) {
    // The handler outlives this call, so the closure owns both the name and `extra` instead of
    // referring to the parameters.
    return [name = std::move(name), extra = std::move(extra)](PtyPeer& peer, const Frame& f) {
        // `extra` goes first, so a test can also take over the name or echo request. The null test
        // is needed because calling an empty std::function throws.
        if (extra && extra(peer, f)) {
            return;
        }
        if (f.command == VelkConnect::COMMAND_GET_NAME) {
            peer.reply(f.command, as_bytes(name));
        } else if (f.command == VelkConnect::COMMAND_ECHO) {
            peer.reply(f.command, f.payload);
        }
    };
}

// Qt's complaints (a port used from the wrong thread, a notifier without a
// QThread) are faults of the code under test, so every test fails on one.
class QtComplaints {
public:
    // Installing a handler returns the one it replaces; it is kept so that the destructor can put
    // it back. Qt takes a plain function pointer, which is why record() and the list it fills are
    // static.
    QtComplaints() { previous_ = qInstallMessageHandler(&QtComplaints::record); }
    ~QtComplaints() { qInstallMessageHandler(previous_); }
    // Empties the list while handing it out, under the lock, so a complaint from one test is not
    // counted again in the next.
    static std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(complaints_, {});
    }

private:
    // Qt calls the handler on whichever thread logs the message, hence the mutex. Warnings and
    // anything graver are kept; debug and info messages are dropped. Nothing is passed on to the
    // previous handler, so a complaint shows up only through TearDown().
    static void record(QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type != QtDebugMsg && type != QtInfoMsg) {
            std::lock_guard lock(mutex_);
            complaints_.push_back(message.toStdString());
        }
    }
    QtMessageHandler previous_;
    static inline std::mutex mutex_;
    static inline std::vector<std::string> complaints_;
};

class SerialPty : public ::testing::TestWithParam<AdapterKind> {
protected:
    // Runs after the locals of the test body are destroyed, so complaints raised while an adapter
    // or link is torn down count too. front() is evaluated only when the expectation fails, that
    // is, when the list has an entry.
    void TearDown() override {
        const auto complaints = QtComplaints::take();
        EXPECT_TRUE(complaints.empty()) << complaints.front();
    }

    // The lister matters only to a search for devices; tests that connect to a given path leave it
    // empty.
    std::unique_ptr<SerialAdapter> adapter(PortLister lister = {}) {
        return make_serial_adapter(GetParam(), std::move(lister));
    }
    // The search sees just these paths and none of the host's real ports.
    std::unique_ptr<VelkConnect> link(std::vector<std::string> paths) {
        return std::make_unique<VelkConnect>(GetParam(), fixed_ports(std::move(paths)));
    }

    // A member of the fixture, so the handler is in place before the test body runs and stays
    // until after TearDown().
    QtComplaints qt_complaints;
    LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Adapters, SerialPty,
                         ::testing::Values(AdapterKind::PlainSerial, AdapterKind::QtSerial));

// --- the adapter on its own ------------------------------------------------

TEST_P(SerialPty, NeverOpenedAdapterClosesAndClearsHarmlesslyButCannotRead) {
    // close() is called both before and after clear(), so neither a first nor a repeated close may
    // depend on an open port. The calls that must move data or report on it throw instead.
    auto serial = adapter();
    EXPECT_NO_THROW(serial->close());
    EXPECT_NO_THROW(serial->clear());
    EXPECT_NO_THROW(serial->close());
    EXPECT_THROW(serial->read(1), SerialPortError);
    EXPECT_THROW(serial->write(as_bytes("x")), SerialPortError);
    EXPECT_THROW(serial->discard_input(0ms), SerialPortError);
}

TEST_P(SerialPty, ConnectLogsThePortAndAPseudoTerminalWithoutModemLinesStillOpens) {
    PtyPeer peer;
    auto serial = adapter();

    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 200ms));

    const auto info = log.texts(Level::info);
    ASSERT_EQ(info.size(), 1U);
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
    // rest of the message free.
    EXPECT_EQ(info[0].rfind("Connecting to port: " + peer.slave_path(), 0), 0U) << info[0];
    // DTR cannot be set on a pty; that is logged, not an open failure, and
    // leaves no error behind to spoil the first read.
    EXPECT_EQ(log.with_first_line(Level::debug, "Connecting error").size(), 0U);
    EXPECT_TRUE(peer.write(as_bytes("ok")));
    EXPECT_EQ(serial->read(2), text_bytes("ok"));
}

TEST_P(SerialPty, ReadWaitsForTheTimeoutAndReturnsWhatArrived) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 300ms));
    ASSERT_TRUE(peer.write(Bytes{0xA1, 0xA2}));

    // The clock starts after the write, so it measures the read alone. Two of the four bytes are
    // there, so the read has to use up its 300 ms.
    const auto start = Clock::now();
    EXPECT_EQ(serial->read(4), (Bytes{0xA1, 0xA2}));
    // Returning early would mean the read gave up on the first chunk.
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST_P(SerialPty, ReadCollectsChunksUntilTheRequestedSize) {
    PtyPeer peer;
    auto serial = adapter();
    // The timeout is far above the roughly 200 ms the sender needs, so a short result means the
    // read stopped at a chunk, not that time ran out.
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 5s));
    std::thread sender([&peer] {
        peer.write(Bytes{1, 2});
        std::this_thread::sleep_for(100ms);
        peer.write(Bytes{3});
        std::this_thread::sleep_for(100ms);
        peer.write(Bytes{4, 5});
    });

    // The chunks bring the total to 2, 3 and then 5 bytes, so this read ends inside the last one.
    // The fifth byte must be kept for the next read.
    EXPECT_EQ(serial->read(4), (Bytes{1, 2, 3, 4}));
    sender.join();
    EXPECT_EQ(serial->read(1), (Bytes{5}));
}

TEST_P(SerialPty, ReadOfNothingReturnsAtOnceAndLeavesTheInput) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 10s));
    ASSERT_TRUE(peer.write(Bytes{9}));
    // Without this wait the byte might not have arrived yet, and read(0) would leave the input
    // alone merely because there was none.
    ASSERT_TRUE(peer.wait_pending_input(1));

    EXPECT_TRUE(serial->read(0).empty());
    EXPECT_EQ(serial->read(1), (Bytes{9}));
}

TEST_P(SerialPty, SetTimeoutChangesTheReadTimeout) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 30s));
    serial->set_timeout(100ms);
    std::atomic<bool> read_done{false};
    // Polls for at most 300 times 10 ms, about 3 s. If the read still used the old 30 s, the byte
    // would reach it after those 3 s and the check for an empty result would fail then, not after
    // half a minute.
    std::thread late([&] {
        // Sent long after the short timeout, unless the read is still waiting.
        for (int i = 0; i < 300 && !read_done; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        peer.write(Bytes{7});
    });

    EXPECT_TRUE(serial->read(1).empty());
    // Set before the join, so the thread leaves its loop at once instead of sleeping out the 3 s.
    read_done = true;
    late.join();
}

TEST_P(SerialPty, ReadlineStopsAfterLineFeedOrAtTheTimeout) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 200ms));
    ASSERT_TRUE(peer.write(as_bytes("first\nsecond")));

    // The line feed is part of the returned line. The second call finds none and returns what it
    // has at the timeout; the third has nothing to return and gives an empty result, not an error.
    EXPECT_EQ(serial->readline(), text_bytes("first\n"));
    EXPECT_EQ(serial->readline(), text_bytes("second"));
    EXPECT_TRUE(serial->readline().empty());
}

TEST_P(SerialPty, ClearDiscardsWaitingInput) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 100ms));
    ASSERT_TRUE(peer.write(as_bytes("stale")));
    ASSERT_TRUE(peer.wait_pending_input(5));
    // One byte taken: the rest now waits in the port's own buffer.
    EXPECT_EQ(serial->read(1), text_bytes("s"));
    // These bytes arrive after the read, so they wait in the system's queue. clear() therefore has
    // to empty that queue as well as the port's buffer.
    ASSERT_TRUE(peer.write(as_bytes("more")));
    ASSERT_TRUE(peer.wait_pending_input(4));

    serial->clear();

    // The pending count covers the system's queue; the read below covers anything the port itself
    // still held.
    EXPECT_EQ(peer.pending_input(), 0);
    EXPECT_TRUE(serial->read(1).empty());
    ASSERT_TRUE(peer.write(as_bytes("new")));
    EXPECT_EQ(serial->read(3), text_bytes("new"));
}

TEST_P(SerialPty, DiscardInputDropsWhatWaitsAndThenWhatKeepsComing) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 100ms));
    ASSERT_TRUE(peer.write(as_bytes("abc")));
    ASSERT_TRUE(peer.wait_pending_input(3));
    // With no time to wait, only the three bytes already there are dropped, and the return value
    // is their count.
    EXPECT_EQ(serial->discard_input(0ms), 3U);

    std::thread trickle([&peer] {
        peer.write(as_bytes("de"));
        std::this_thread::sleep_for(30ms);
        peer.write(as_bytes("fg"));
    });
    // The count spans both writes, 2 + 2 = 4, although 30 ms of silence lies between them.
    // Stopping at the first gap would return 2 and leave "fg" in front of the "h" read below.
    EXPECT_EQ(serial->discard_input(1s), 4U);
    trickle.join();
    ASSERT_TRUE(peer.write(as_bytes("h")));
    EXPECT_EQ(serial->read(1), text_bytes("h"));
}

TEST_P(SerialPty, WritesReachTheDevice) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 100ms));
    Bytes big(64 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The factor is odd, so the low byte runs through all 256 values before it repeats (index
        // 37 gives 259, stored as 3). A lost or swapped stretch then shows in the comparison.
        big[i] = static_cast<std::uint8_t>(i * 7);
    }
    // More than the pty buffers at once: the write must wait for the reader.
    Bytes received;
    // The reader has to run alongside the write, which cannot finish until someone drains the pty.
    // `received` is looked at only after the join.
    std::thread reader([&] { received = peer.read(big.size(), 10s); });
    serial->write(big);
    reader.join();
    EXPECT_EQ(received, big);
}

TEST_P(SerialPty, WriteIntoAFullOutputBufferWaitsForRoom) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 100ms));
    // Fill the direction towards the device through the peer's own slave
    // descriptor until the system takes nothing more: the port's next write
    // then finds no room at all, not merely too little.
    const int fd = peer.slave_fd();
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode makes a full buffer answer with EAGAIN; a blocking write would hang here,
    // since nobody is reading yet. The old flags are put back after the loop.
    ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
    const Bytes chunk(4096, 0x55);
    std::size_t filled = 0;
    // One refusal is not proof of a full buffer, as the kernel may still move data on and make
    // room. The loop ends after three refusals in a row, and a successful write starts the count
    // again.
    for (int refusals = 0; refusals < 3;) {
        const ssize_t put = ::write(fd, chunk.data(), chunk.size());
        if (put > 0) {
            // A write may take only part of the chunk, so the number accepted is added, not the
            // chunk size; the check at the end depends on the exact total.
            filled += static_cast<std::size_t>(put);
            refusals = 0;
        } else {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            ++refusals;
            std::this_thread::sleep_for(20ms);  // let the kernel move what it can
        }
    }
    ::fcntl(fd, F_SETFL, flags);

    const Bytes frame = build_frame(VelkConnect::COMMAND_ECHO, as_bytes("after the jam"));
    Bytes received;
    std::thread reader([&] {
        std::this_thread::sleep_for(200ms);  // the device starts reading late
        received = peer.read(filled + frame.size(), 10s);
    });
    EXPECT_NO_THROW(serial->write(frame));
    reader.join();
    // Must be an ASSERT: with fewer bytes than expected, the slice below would reach past the end
    // of `received`.
    ASSERT_EQ(received.size(), filled + frame.size());
    EXPECT_EQ(slice(received, filled, received.size()), frame);
}

TEST_P(SerialPty, FailedConnectKeepsTheOldPort) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 200ms));

    PortObject missing;
    missing.path = peer.slave_path() + "-missing";
    // A port that cannot be opened is reported by a false result and a debug line, not by an
    // exception.
    EXPECT_FALSE(serial->connect(missing, 200ms));

    const auto errors = log.with_first_line(Level::debug, "Connecting error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find(missing.path), std::string::npos) << errors[0];
    ASSERT_TRUE(peer.write(as_bytes("still here")));
    EXPECT_EQ(serial->read(10), text_bytes("still here"));
    ASSERT_TRUE(peer.write(as_bytes("x")));
    ASSERT_TRUE(peer.wait_pending_input(1));
    serial->clear();  // acts on the old port
    EXPECT_EQ(peer.pending_input(), 0);
}

TEST_P(SerialPty, SuccessfulConnectReleasesTheOldPort) {
    PtyPeer first;
    PtyPeer second;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(first.slave_path()), 200ms));
    ASSERT_TRUE(serial->connect(port_at(second.slave_path()), 200ms));

    ASSERT_TRUE(second.write(as_bytes("2")));
    EXPECT_EQ(serial->read(1), text_bytes("2"));
    // The first port is free again: another adapter can take it.
    auto other = adapter();
    EXPECT_TRUE(other->connect(port_at(first.slave_path()), 200ms));
    other->close();
}

TEST_P(SerialPty, ConnectingTheHeldPathAgainReopensIt) {
    // A device that vanished and came back under the same name, while the
    // link still holds the dead port: the new open must not trip over it.
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 200ms));
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 200ms));

    ASSERT_TRUE(peer.write(as_bytes("again")));
    EXPECT_EQ(serial->read(5), text_bytes("again"));
}

TEST_P(SerialPty, HangUpIsAPortFailureNotATimeout) {
    PtyPeer peer;
    auto serial = adapter();
    ASSERT_TRUE(serial->connect(port_at(peer.slave_path()), 10s));
    peer.close_master();

    // Even a call that waits for nothing must notice the hang-up, not report zero bytes dropped.
    EXPECT_THROW(serial->discard_input(0ms), SerialPortError);
    try {
        serial->read(1);
        FAIL() << "no error";
    } catch (const SerialPortError& error) {
        // Not whatever stale errno the empty read left behind.
        EXPECT_NE(std::string(error.what()).find("end of file"), std::string::npos) << error.what();
    }
    EXPECT_THROW(serial->write(as_bytes("x")), SerialPortError);
    // Closing must still work on a port whose device is gone, as this is how its owner gets rid of
    // it.
    EXPECT_NO_THROW(serial->close());
}

TEST_P(SerialPty, OpenedAndClosedOnAWorkerThreadWithoutQtComplaints) {
    PtyPeer peer;
    peer.serve(device("Velk Tank"));
    auto con = link({peer.slave_path()});

    std::optional<Bytes> echoed;
    // A QThread and not a std::thread, because Qt's notifiers complain on a thread that Qt did not
    // start. The link is opened, used and disconnected inside the one lambda, so the port never
    // changes threads.
    QThread* worker = QThread::create([&] {
        if (con->find_and_connect()) {
            echoed = con->exchange(VelkConnect::COMMAND_ECHO, as_bytes("ping"));
        }
        con->disconnect();
    });
    worker->start();
    // The thread must have ended before it is deleted, and before `echoed` is read here.
    ASSERT_TRUE(worker->wait(10000));
    delete worker;

    // An empty optional equals no Bytes value, so this also fails if the search for the device
    // failed on the worker.
    EXPECT_EQ(echoed, text_bytes("ping"));
    EXPECT_FALSE(con->is_connect());
}

// --- the link over the real port -------------------------------------------

TEST_P(SerialPty, LinkFindsTheDeviceAndExchanges) {
    PtyPeer peer;
    peer.serve(device("Velk Tank"));
    auto con = link({peer.slave_path()});

    ASSERT_TRUE(con->find_and_connect());
    EXPECT_EQ(con->device_name(), "Velk Tank");
    EXPECT_EQ(con->exchange(VelkConnect::COMMAND_ECHO, as_bytes("ping")), text_bytes("ping"));
    EXPECT_TRUE(
        log.contains(Level::info, "Connected, device_name(Velk Tank), vid(1155), pid(22336)"));
    con->disconnect();
    EXPECT_FALSE(con->is_connect());
}

TEST_P(SerialPty, ReplySplitAcrossSeveralWritesIsReassembled) {
    PtyPeer peer;
    peer.serve(device("Velk Tank", [](PtyPeer& p, const Frame& f) {
        // Returning false passes the name request on to device(); without an answer to it,
        // find_and_connect() could not succeed.
        if (f.command != 3) {
            return false;
        }
        // Four payload bytes make a frame of 12, which the ranges below cover without gap or
        // overlap. A payload of another length needs other ranges.
        const Bytes reply = build_frame(3, Bytes{1, 2, 0x39, 0x30});
        // Size split in two, then the command with half the payload, then the rest.
        for (const auto& [from, to] : {std::pair{0, 1}, {1, 2}, {2, 6}, {6, 9}, {9, 12}}) {
            p.write(slice(reply, from, to));
            // The pause keeps the pieces apart; written back to back, they could arrive as one
            // chunk and test nothing.
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }));
    auto con = link({peer.slave_path()});
    ASSERT_TRUE(con->find_and_connect());

    EXPECT_EQ(con->exchange(3), (Bytes{1, 2, 0x39, 0x30}));
}

TEST_P(SerialPty, SilenceIsATimeoutAndTheLinkStaysOpen) {
    PtyPeer peer;
    peer.serve(device("Velk Tank"));  // does not know command 9
    auto con = link({peer.slave_path()});
    ASSERT_TRUE(con->find_and_connect());

    EXPECT_THROW(con->exchange(9), VelkConnectResponseTimoutError);
    EXPECT_TRUE(con->is_connect());
    // The missed reply must leave nothing behind that would upset the next exchange.
    EXPECT_EQ(con->exchange(VelkConnect::COMMAND_ECHO, as_bytes("ping")), text_bytes("ping"));
}

TEST_P(SerialPty, DeviceGoneMidReplyClosesTheLink) {
    PtyPeer peer;
    peer.serve(device("Velk Tank", [](PtyPeer& p, const Frame& f) {
        if (f.command != 7) {
            return false;
        }
        // Five bytes are a true start of the frame but not the whole of it, so the link is waiting
        // for the rest when the port goes away.
        p.write(slice(build_frame(7, as_bytes("never whole")), 0, 5));
        std::this_thread::sleep_for(50ms);
        p.close_master();
        return true;
    }));
    auto con = link({peer.slave_path()});
    ASSERT_TRUE(con->find_and_connect());

    try {
        con->exchange(7);
        FAIL() << "no error";
    } catch (const VelkConnectError& error) {
        // A port failure: neither a timeout nor a reply cut short.
        EXPECT_EQ(typeid(error), typeid(VelkConnectPortLost)) << error.what();
    }
    // The link closed itself here, before any disconnect(), in contrast to a timeout, which leaves
    // it open. The calls below must then throw, and disconnect() must accept a link already
    // closed.
    EXPECT_FALSE(con->is_connect());
    EXPECT_THROW(con->exchange(0, as_bytes("ping")), VelkConnectDisconnectedError);
    EXPECT_THROW(con->read(1), VelkConnectError);
    con->disconnect();
}

// A tool that reads a device's text lines through the link: whole lines as
// they come; once the device is gone, a link failure with the link closed.
TEST_P(SerialPty, LinkReadsLinesAndTurnsAHangUpIntoALinkFailure) {
    PtyPeer peer;
    peer.serve(device("Velk Tank"));
    auto con = link({peer.slave_path()});
    ASSERT_TRUE(con->find_and_connect());
    ASSERT_TRUE(peer.write(as_bytes("boot ok\nready")));

    EXPECT_EQ(con->readline(), text_bytes("boot ok\n"));
    EXPECT_EQ(con->readline(), text_bytes("ready"));
    EXPECT_TRUE(con->is_connect());
    peer.stop();  // the serving thread no longer holds the master
    peer.close_master();
    EXPECT_THROW(con->readline(), VelkConnectError);
    EXPECT_FALSE(con->is_connect());
    EXPECT_THROW(con->exchange(0, as_bytes("ping")), VelkConnectDisconnectedError);
    con->disconnect();
}

TEST_P(SerialPty, SearchSkipsASilentPortAndConnectsTheNext) {
    PtyPeer silent;
    // With a null handler the peer answers nothing but still records the requests, which are
    // checked below.
    silent.serve(nullptr);
    PtyPeer unit;
    unit.serve(device("Velk Unit"));
    // The silent port comes first, so the search has to give it up before it can reach the unit.
    auto con = link({silent.slave_path(), unit.slave_path()});

    ASSERT_TRUE(con->find_and_connect());

    EXPECT_EQ(con->device_name(), "Velk Unit");
    // Exactly one request: the search asks for the name once and does not try a silent port again.
    ASSERT_EQ(silent.requests().size(), 1U);
    EXPECT_EQ(silent.requests()[0].command, VelkConnect::COMMAND_GET_NAME);
    EXPECT_EQ(
        log.with_first_line(Level::info, "Get device name error, vid(1155), pid(22336)").size(),
        1U);
    // The silent port was closed: it can be opened again.
    auto other = adapter();
    EXPECT_TRUE(other->connect(port_at(silent.slave_path()), 100ms));
    other->close();
}

TEST_P(SerialPty, ReceiveWaitOutlastsTheReadTimeout) {
    PtyPeer peer;
    peer.serve(device("Velk Tank", [](PtyPeer& p, const Frame& f) {
        if (f.command != 210) {
            return false;
        }
        std::this_thread::sleep_for(1500ms);
        p.reply(210, Bytes{0});
        return true;
    }));
    auto con = link({peer.slave_path()});
    ASSERT_TRUE(con->find_and_connect());

    // send() and receive_wait() are used separately because the wait brings its own limit. The
    // reply comes after 1.5 s, well within the 5 s given here.
    con->send(210);
    const auto [command, payload] = con->receive_wait(5s);
    EXPECT_EQ(command, 210);
    EXPECT_EQ(payload, (Bytes{0}));
}

// A plain TEST, since it asks both adapters itself and needs no pseudo-terminal. On a host without
// serial ports the loops have nothing to check and the test passes.
TEST(SerialPtyPlatform, PlatformListsAreConsistent) {
    // Whatever this host has: paths are named, and a port has both USB IDs
    // or neither (PlainSerial) / zeros (QtSerial).
    for (const auto& ports : {make_serial_adapter(AdapterKind::PlainSerial)->get_devices(),
                              make_serial_adapter(AdapterKind::QtSerial)->get_devices()}) {
        for (const auto& port : ports) {
            EXPECT_FALSE(port.port_obj.path.empty());
            EXPECT_EQ(port.vid.has_value(), port.pid.has_value()) << port.port_obj.path;
        }
    }
    for (const auto& port : make_serial_adapter(AdapterKind::QtSerial)->get_devices()) {
        EXPECT_TRUE(port.vid.has_value() && port.pid.has_value()) << port.port_obj.path;
    }
}

}  // namespace
