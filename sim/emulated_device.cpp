/*
 * Runs the emulated device on a thread of its own, which reads frames from the port, lets the
 * fault switches decide what happens to each request, has handle_request carry it out and sends
 * the reply. A restart or an unplug takes the port and its link away, and a return brings them
 * back, perhaps in another role. What other threads may read is guarded by mutex_, and changed_
 * wakes those waiting for the device to come or go; the reply queue and its times belong to the
 * device thread alone. Other threads reach that thread through atomic flags and an eventfd,
 * because it spends its waits in poll. The public class only forwards to Impl.
 */
#include "sim/emulated_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "connect/frame.h"
#include "sim/device_model.h"
#include "sim/device_port.h"
#include "sim/link_pool.h"
#include "sim/link_swap.h"
#include "sim/pseudo_terminal.h"
#include "sim/usb_gadget.h"

namespace velk::sim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A real device drops a frame whose rest does not come; the host allows a
// second between fields, so anything stuck longer is a lost frame.
constexpr milliseconds PARTIAL_FRAME_TIMEOUT{1000};
// The most one read takes; a longer burst is left for the next round of the loop.
constexpr std::size_t READ_CHUNK = 4096;

}  // namespace

std::string role_name(Role role) {
    switch (role) {
        case Role::Bootloader:
            return "Velk Bootloader";
        case Role::Tank:
            return "Velk Tank";
        case Role::Unit:
            return "Velk Unit";
    }
    // Reached only by a value outside the enumerators. With no default above, the compiler can
    // warn when a new role has no name.
    return {};
}

// Matches exactly and in lower case; any other text gives no value, and reporting it is left to
// the caller.
std::optional<Role> parse_role(std::string_view text) {
    if (text == "bootloader") {
        return Role::Bootloader;
    }
    if (text == "tank") {
        return Role::Tank;
    }
    if (text == "unit") {
        return Role::Unit;
    }
    return std::nullopt;
}

// With Queue a request waits for those before it; with Drop one that arrives before the last reply
// has left is lost, see busy_drops_now.
std::optional<BusyMode> parse_busy_mode(std::string_view text) {
    if (text == "queue") {
        return BusyMode::Queue;
    }
    if (text == "drop") {
        return BusyMode::Drop;
    }
    return std::nullopt;
}

// One line in UTC: the time, the direction, the command, the payload in hex or "-", and a note in
// brackets. An event made by record_event has the command -1 and so ends like "req -1 - [cable
// pulled]".
std::string format_trace(const TraceRecord& record) {
    const auto since_epoch = record.time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // What is left of the last second, printed with three digits: 7 ms reads ".007".
    const auto millis = std::chrono::duration_cast<milliseconds>(since_epoch - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm utc{};
    // Fills the local tm; std::gmtime would share one static buffer between threads.
    gmtime_r(&whole, &utc);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    std::string line =
        fmt::format("{}.{:03}Z {} {} {}", stamp.data(), millis, record.to_device ? "req" : "rep",
                    record.command, record.payload.empty() ? "-" : to_hex(record.payload));
    if (!record.note.empty()) {
        line += " [" + record.note + "]";
    }
    return line;
}

class EmulatedDevice::Impl {
public:
    // The options stay const, so the device thread reads them without the lock. What can change
    // later is copied into faults_, role_ and state_.
    explicit Impl(SimOptions options) : options_(std::move(options)) {
        faults_ = options_.faults;
        role_ = options_.role;
        // The role that the bootloader hands over to. A device that starts as an application
        // returns as that same one; only one that starts as the bootloader needs
        // options.application.
        application_ = options_.role == Role::Bootloader ? options_.application : options_.role;
        state_.uid = options_.uid;
        if (options_.app_soft_version) {
            state_.app_soft_version = *options_.app_soft_version;
        }
        if (options_.bootloader_soft_version) {
            state_.bootloader_soft_version = *options_.bootloader_soft_version;
        }
        if (options_.hard_version) {
            state_.hard_version = *options_.hard_version;
        }
        state_.flashed_soft_version = options_.flashed_soft_version;
        // Comes after the options are copied, so that an empty UID among them is filled in too.
        complete_state(state_);
    }

    // The thread uses this object and must be joined before the members go; destroying a joinable
    // std::thread ends the program.
    ~Impl() { stop(); }

    // The first appearance happens on the caller's thread, before the device thread exists. So the
    // port and its link are there when start returns, and a failure to make them is thrown to the
    // caller.
    void start() {
        // The thread stays joinable until stop joins it, so a second start in between does
        // nothing.
        if (thread_.joinable()) {
            return;
        }
        if (options_.link_path.empty() && !options_.link_pool && !options_.usb_gadget) {
            throw std::invalid_argument("emulated device needs a link path");
        }
        struct stat info {};
        // lstat looks at the path itself, so a symlink left behind passes even when its target is
        // gone. An empty path makes lstat fail and passes as well.
        if (::lstat(options_.link_path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
            throw std::runtime_error(options_.link_path +
                                     " exists and is not a symlink, so it is left alone: name "
                                     "another path for the link");
        }
        if (options_.trace_file) {
            trace_out_.open(*options_.trace_file, std::ios::out | std::ios::trunc);
            if (!trace_out_) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot write trace " + *options_.trace_file);
            }
        }
        // The counter stays readable until it is read, so a wake written before the thread polls
        // is not lost. Non-blocking, so that drain_wake cannot hang on an empty counter.
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
        // An earlier stop left this true, which would end the new thread's loop at once.
        stopping_ = false;
        port_ = options_.usb_gadget ? make_usb_gadget_port(*options_.usb_gadget, state_.uid)
                                    : make_pseudo_terminal_port();
        appear(role_);
        thread_ = std::thread([this] { serve(); });
    }

    // The flag is set before the wake, so the woken thread sees it and leaves its loop. After the
    // join nothing else uses port_, replug_at_ or the descriptor, so they are cleared without the
    // lock. A second stop finds nothing left to do.
    void stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
            thread_.join();
        }
        bool had_port = false;
        {
            std::lock_guard lock(mutex_);
            // The link is taken back only if the device is still there; after an unplug, disappear
            // has already done it.
            had_port = present_;
        }
        port_.reset();
        if (had_port) {
            unpublish();
        }
        replug_at_.reset();
        if (wake_fd_ >= 0) {
            ::close(wake_fd_);
            wake_fd_ = -1;
        }
        {
            std::lock_guard lock(mutex_);
            present_ = false;
            port_path_.clear();
            if (trace_out_.is_open()) {
                trace_out_.close();
            }
        }
        // Wakes wait_gone, whose condition now holds, and lets the other waiters check theirs
        // again.
        changed_.notify_all();
    }

    const std::string& link_path() const { return options_.link_path; }
    // Empty while the device is away. The lock covers present_ and pool_link_ and is given up
    // before link_swap is asked, so mutex_ is not held during a call into another object.
    std::string link_now() const {
        {
            std::lock_guard lock(mutex_);
            if (!present_) {
                return {};
            }
            if (options_.link_pool) {
                return pool_link_;
            }
        }
        if (options_.link_swap) {
            return options_.link_swap->link_of(options_.link_swap_slot);
        }
        return options_.link_path;
    }

    std::string port_path() const {
        std::lock_guard lock(mutex_);
        return port_path_;
    }
    Role role() const {
        std::lock_guard lock(mutex_);
        return role_;
    }
    bool present() const {
        std::lock_guard lock(mutex_);
        return present_;
    }
    int appearances() const {
        std::lock_guard lock(mutex_);
        return appearances_;
    }

    // To wait for a restart, read appearances() before causing it and pass that value. With after
    // = 1, a device still there from its first appearance does not count, but its second does. The
    // condition is also checked at the start, so a return that is already over is not missed; a
    // timeout gives false.
    bool wait_for_return(Role role, int after, milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return present_ && role_ == role && appearances_ > after; });
    }
    // The condition is checked again on waking, so an absence that ends before the waiter runs
    // goes unnoticed; appearances() still shows it.
    bool wait_gone(milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !present_; });
    }

    // The counters start over with the new switches, so "first" and "n-th" count from this call.
    // The device's state and its trace stay.
    void set_faults(const Faults& faults) {
        std::lock_guard lock(mutex_);
        faults_ = faults;
        seen_.clear();
        replies_ = 0;
        block_writes_ = 0;
    }
    Faults faults() const {
        std::lock_guard lock(mutex_);
        return faults_;
    }
    // Only asks: the device thread does the work in follow_cable, so the port may still be there
    // when this returns.
    void pull_cable() { ask(pull_asked_); }
    void plug_in() { ask(plug_asked_); }
    // A copy, flash included, which the caller can read without the lock.
    DeviceState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Takes the same lock as handle_request, so the state is replaced between two requests and not
    // in the middle of one.
    void set_state(const DeviceState& state) {
        std::lock_guard lock(mutex_);
        state_ = state;
        complete_state(state_);
    }
    std::vector<TraceRecord> trace() const {
        std::lock_guard lock(mutex_);
        return trace_;
    }
    // Clears the records in memory only: the trace file keeps its lines, and the fault counters go
    // on.
    void clear_trace() {
        std::lock_guard lock(mutex_);
        trace_.clear();
        requests_.clear();
    }
    std::vector<int> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // What the switches say about one request, read under the lock.
    struct Plan {
        // Looked at before the other switches; the request that meets it is not carried out.
        bool unplug = false;
        bool silent = false;
        bool lost = false;  // a lost block write: silent, and told apart in the trace
        bool late = false;  // the first of its command, answered late
        milliseconds latency{0};
        milliseconds erase{0};
        // Sent instead of carrying out the request.
        std::optional<std::uint16_t> error;
        // The command number the reply bears in place of the request's own.
        std::optional<int> reply_code;
        bool truncate = false;
    };

    // The device thread's loop. Each round first follows the cable, then sleeps until a wake,
    // input or the nearest deadline. After the sleep a wake comes first, then replies that are
    // due, then a stuck frame, then new input.
    void serve() {
        FrameParser parser;
        auto last_input = Clock::now();
        std::array<std::uint8_t, READ_CHUNK> chunk{};
        while (!stopping_) {
            if (follow_cable()) {
                // Half a frame from the old port would otherwise be joined to the first bytes of
                // the new one.
                parser.reset();
            }
            std::array<pollfd, 2> fds{};
            fds[0] = {wake_fd_, POLLIN, 0};
            fds[1] = {port_->fd(), POLLIN, 0};
            // While the device is detached there is no port to watch, only the wake.
            const nfds_t count = port_->fd() >= 0 ? 2 : 1;
            // The earliest deadline of a stuck frame, the next reply and a replug. With none of
            // them set the thread sleeps until a wake or input.
            std::optional<Clock::time_point> wake_at;
            if (count == 2 && parser.buffered() > 0) {
                wake_at = last_input + PARTIAL_FRAME_TIMEOUT;
            }
            // The queue is sorted by time, so its front is the next reply due.
            if (!pending_.empty() && (!wake_at || pending_.front().at < *wake_at)) {
                wake_at = pending_.front().at;
            }
            if (count == 1 && replug_at_ && (!wake_at || *replug_at_ < *wake_at)) {
                wake_at = replug_at_;
            }
            const int ready = poll_until(fds.data(), count, wake_at);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                drain_wake();
                continue;  // stopped, or the cable moved: looked at above
            }
            // False when the port failed, or when a wake came while the host was not reading. On a
            // stop the loop ends and leaves the port to stop(); otherwise the device goes away.
            if (!send_due_replies()) {
                if (stopping_) {
                    break;
                }
                unplug();
                continue;
            }
            if (ready == 0) {
                // The time runs from the last bytes received, not from the frame's start, so a
                // slow frame is kept as long as no pause reaches the limit.
                if (parser.buffered() == 0 || Clock::now() - last_input < PARTIAL_FRAME_TIMEOUT) {
                    continue;  // woken for a reply, not for a stuck frame
                }
                record_event(
                    fmt::format("dropped {} bytes of an incomplete frame", parser.buffered()));
                parser.reset();
                continue;
            }
            if (count < 2 || fds[1].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(port_->fd(), chunk.data(), chunk.size());
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                // Cannot happen on a pseudo-terminal while the own slave
                // descriptor is open, nor on a gadget while it is bound; if it
                // does, the port is broken and the device is as good as gone.
                unplug();
                continue;
            }
            last_input = Clock::now();
            // The parser's count keeps growing, so the difference tells what this one read added.
            const std::size_t dropped_before = parser.discarded();
            parser.feed(ByteView(chunk.data(), static_cast<std::size_t>(got)));
            // One read can bring several frames; each is handled to its end before the next is
            // taken.
            while (auto frame = parser.next()) {
                if (!handle(*frame)) {
                    // Restarted or unplugged: whatever followed went to a
                    // port that no longer exists.
                    parser.reset();
                    break;
                }
            }
            if (parser.discarded() != dropped_before) {
                record_event(fmt::format("discarded {} bytes with a size field below 6",
                                         parser.discarded() - dropped_before));
            }
        }
    }

    // Returns false when the port went away (restart or unplug).
    bool handle(const Frame& frame) {
        TraceRecord request{std::chrono::system_clock::now(), true, frame.command, frame.payload,
                            frame.checksum_ok() ? "" : "bad checksum"};
        // Gets no answer and does not count as a request; only the trace shows it.
        if (!frame.checksum_ok()) {
            record(std::move(request));
            return true;
        }
        if (busy_drops_now()) {
            // Never reached the firmware: no count, no switch applies.
            request.note = "busy";
            record(std::move(request));
            return true;
        }
        // Counts the request as well, so it is called once for each accepted frame and after the
        // two checks above.
        const Plan plan = plan_for(frame.command);
        if (plan.lost) {
            request.note = "lost";
        } else if (plan.silent) {
            request.note = "silent";
        } else if (plan.late) {
            request.note = "late";
        }
        // Recorded before the request is carried out, so the trace shows it ahead of its reply,
        // and also when it takes the port down.
        record(std::move(request));
        if (plan.unplug) {
            {
                // Spent: a device put back after the unplug serves again.
                std::lock_guard lock(mutex_);
                faults_.unplug_after_writes.reset();
            }
            unplug();
            return false;
        }
        // Nothing is carried out either: a lost block leaves the flash as it was.
        if (plan.silent) {
            return true;
        }
        const Role role = current_role();
        const bool erase = role == Role::Bootloader && frame.command == protocol::COMMAND_ERASE;
        if (bus_on()) {
            // On the bus the device stays responsive: the handling time only
            // decides when the reply may leave.
            std::chrono::microseconds handling = plan.latency;
            if (erase) {
                handling += plan.erase;
            }
            if (role == Role::Bootloader && frame.command == protocol::COMMAND_WRITE) {
                handling += options_.bus.program;
            }
            schedule_handling(handling);
        } else if (!sleep_for(plan.latency)) {
            return false;
        }
        // Takes the place of handle_request, so the state does not change; the latency has been
        // applied already.
        if (plan.error) {
            return send_reply(FRAME_ERROR_COMMAND, int16_to_bytes(*plan.error), plan.truncate);
        }
        Outcome outcome;
        {
            // Slept before the lock is taken, so that other threads can still read the state
            // during a long erase.
            if (erase && !bus_on() && !sleep_for(plan.erase)) {
                return false;
            }
            std::lock_guard lock(mutex_);
            outcome = handle_request(state_, role, frame.command, frame.payload);
            // Only blocks that were stored count, so unplug_after_writes and corrupt_write go by
            // blocks in the flash and not by requests: a lost or refused block is left out.
            if (role == Role::Bootloader && frame.command == protocol::COMMAND_WRITE &&
                outcome.reply) {
                ++block_writes_;
                if (faults_.corrupt_write == block_writes_) {
                    const auto pos =
                        static_cast<std::size_t>(bytes_to_uint(ByteView(frame.payload).first(4)));
                    // Flips the block's first byte after it was stored. The reply still reports
                    // success, so the host learns of it only through the digest. The position was
                    // accepted by handle_request, so at() does not throw.
                    state_.flash.at(pos) ^= 0xFF;
                }
            }
        }
        bool port_ok = true;
        // With neither error nor reply nothing is sent, as for a restart command, and port_ok
        // stays true.
        if (outcome.error) {
            port_ok =
                send_reply(FRAME_ERROR_COMMAND, int16_to_bytes(*outcome.error), plan.truncate);
        } else if (outcome.reply) {
            port_ok =
                send_reply(plan.reply_code.value_or(frame.command), *outcome.reply, plan.truncate);
        }
        if (outcome.restart != Restart::None) {
            // Replies already on their way leave before the device restarts,
            // and the host collects them before the hang-up, which flushes
            // what it has not read.
            const bool replies_due = !pending_.empty();
            // With no reply queued there is nothing to collect and the wait is skipped. A failure
            // here is a stop, a pull or a broken port; on a stop the port is left for stop() to
            // close.
            if (!send_all_replies() || (replies_due && !let_host_collect())) {
                if (!stopping_) {
                    unplug();
                }
                return false;
            }
            reenumerate(outcome.restart);
            return false;
        }
        return port_ok;
    }

    bool bus_on() const { return options_.bus.on(); }

    // The host's next poll, one frame on; and where the port tells whether
    // the host has read (a pseudo-terminal), until it has, so that a host
    // slowed down by a loaded machine still gets what left before the
    // restart. A host that stopped reading is not waited for long.
    bool let_host_collect() {
        constexpr milliseconds longest_wait(500);
        // Rounded up to whole milliseconds, and at least one: a frame of 125 µs waits 1 ms, one of
        // 1500 µs waits 2 ms.
        if (!sleep_for(std::max<milliseconds>(
                milliseconds(1), std::chrono::ceil<milliseconds>(options_.bus.frame)))) {
            return false;
        }
        const auto give_up = Clock::now() + longest_wait;
        // An optional without a value is not equal to false, so a port that cannot tell ends this
        // wait at once.
        while (port_->host_has_read() == false && Clock::now() < give_up) {
            if (!sleep_for(milliseconds(1))) {
                return false;
            }
        }
        return true;
    }

    // A request that arrives while a dropping device still handles the
    // previous one (until that one's reply has left) is lost.
    bool busy_drops_now() const {
        // A silent request returns before schedule_handling and does not move reply_leaves_, so it
        // does not make the device busy.
        return bus_on() && options_.bus.busy == BusyMode::Drop && Clock::now() < reply_leaves_;
    }

    // The request just taken is handled after those before it (queued) and
    // takes `handling`; its reply leaves on the first frame boundary after.
    void schedule_handling(std::chrono::microseconds handling) {
        const auto now = Clock::now();
        // An idle device begins now, a busy one when the earlier requests are done, so a burst
        // takes the sum of its handling times.
        const auto start = std::max(now, handled_until_);
        handled_until_ = start + handling;
        auto leaves = handled_until_;
        if (const auto frame = options_.bus.frame; frame.count() > 0) {
            const auto since =
                std::chrono::duration_cast<std::chrono::microseconds>(leaves.time_since_epoch());
            // Rounds up to a whole frame. With frames of 1000 µs, a request done at 10300 gives
            // (10300 + 999) / 1000 = 11, so its reply leaves at 11000; one done at exactly 11000
            // also leaves then.
            const auto frames = (since.count() + frame.count() - 1) / frame.count();
            leaves = Clock::time_point(std::chrono::duration_cast<Clock::duration>(frame * frames));
        }
        // Not earlier than the reply before it, which keeps pending_ sorted for the loops that
        // look only at its front.
        reply_leaves_ = std::max(leaves, reply_leaves_);
    }

    // Waits for the descriptors, or until `wake_at` with microsecond
    // precision: a frame is 1 ms, a poll timeout's own unit.
    static int poll_until(pollfd* fds, nfds_t count, std::optional<Clock::time_point> wake_at) {
        if (!wake_at) {
            return ::ppoll(fds, count, nullptr, nullptr);
        }
        // A deadline already past becomes zero, since ppoll refuses a negative time.
        const auto left = std::max(Clock::duration::zero(), *wake_at - Clock::now());
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        // Whole seconds and the rest in nanoseconds: 1.5 s becomes 1 and 500000000.
        const timespec timeout{
            static_cast<time_t>(secs.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
        return ::ppoll(fds, count, &timeout, nullptr);
    }

    // Writes the replies whose frame has come; false when the port failed.
    bool send_due_replies() {
        // Taken once, so that a reply falling due during the writes is left for the next call.
        const auto now = Clock::now();
        while (!pending_.empty() && pending_.front().at <= now) {
            PendingReply reply = std::move(pending_.front());
            pending_.pop_front();
            // The record was made when the reply was queued; the new time makes the trace show
            // when it left.
            reply.record.time = std::chrono::system_clock::now();
            record(std::move(reply.record));
            if (!write_all(reply.frame)) {
                return false;
            }
        }
        return true;
    }

    // Each pending reply at its time, the last one included.
    bool send_all_replies() {
        // Used ahead of a restart. The thread sleeps from one reply to the next and reads no input
        // meanwhile.
        while (!pending_.empty()) {
            if (!sleep_until(pending_.front().at) || !send_due_replies()) {
                return false;
            }
        }
        return true;
    }

    // False when stop is asked for or the cable is pulled meanwhile.
    bool sleep_until(Clock::time_point when) {
        // The flags are read but not cleared, so a pull that ends the sleep is still there for
        // follow_cable to carry out. A plug-in only wakes the loop, which drains the wake and
        // sleeps on.
        while (!stopping_ && !pull_asked_) {
            if (Clock::now() >= when) {
                return true;
            }
            pollfd wake{wake_fd_, POLLIN, 0};
            if (poll_until(&wake, 1, when) > 0) {
                drain_wake();
            }
        }
        return false;
    }

    void ask(std::atomic<bool>& request) {
        // Set before the wake is written. The other way round, the thread could drain the wake,
        // find no request and go back to sleep.
        request = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    }

    void drain_wake() {
        // One read sets the counter back to zero, however many wakes it holds. Nothing depends on
        // the number, because the callers look at the flags.
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake_fd_, &count, sizeof count);
    }

    // Carries out a pull or plug-in asked for, and a replug that is due;
    // true when the port changed.
    bool follow_cable() {
        bool changed = false;
        // Read and cleared in one step, so a request made at the same moment is kept for the next
        // round.
        if (pull_asked_.exchange(false)) {
            record_event("cable pulled");
            unplug();
            changed = true;
        }
        const bool replug_due = replug_at_ && Clock::now() >= *replug_at_;
        // A plug-in asked for while the port is attached is used up without effect.
        if ((plug_asked_.exchange(false) || replug_due) && port_->fd() < 0) {
            replug_at_.reset();
            Role role = Role::Bootloader;
            {
                std::lock_guard lock(mutex_);
                restart_device(state_);
                // The power was gone, so the bootloader decides anew: the application starts only
                // if no upload was left unfinished and the switch does not rule it out.
                if (!state_.upload_unfinished && !faults_.no_valid_application) {
                    role = application_;
                }
            }
            record_event("plugged in");
            try {
                appear(role);
            } catch (const std::exception& error) {
                // The device stays unplugged and the thread goes on, so a later plug_in can try
                // again. The release drops a port that was attached before its link failed.
                record_event(std::string("could not come back: ") + error.what());
                port_->release();
            }
            changed = true;
        }
        return changed;
    }

    Plan plan_for(int command) {
        // One lock for the switches and the counters, so a set_faults from another thread falls
        // wholly before or after this request.
        std::lock_guard lock(mutex_);
        requests_.push_back(command);
        Plan plan;
        // With a value of 3, the next accepted request after the third stored block pulls the
        // plug, whatever its command.
        plan.unplug = faults_.unplug_after_writes && block_writes_ >= *faults_.unplug_after_writes;
        const int seen = ++seen_[command];
        if (const auto it = faults_.silent_first.find(command); it != faults_.silent_first.end()) {
            // With 2 the first two requests of this command get no answer and the third does.
            plan.silent = seen <= it->second;
        }
        // The number counts write requests since the switches were set, repeats included: with 3
        // in the list the third is lost, and its repeat goes through as the fourth.
        if (command == protocol::COMMAND_WRITE &&
            std::find(faults_.lost_writes.begin(), faults_.lost_writes.end(), seen) !=
                faults_.lost_writes.end()) {
            plan.lost = true;
            plan.silent = true;
        }
        if (const auto it = faults_.latency.find(command); it != faults_.latency.end()) {
            plan.latency = it->second;
        }
        if (const auto it = faults_.late_first.find(command);
            it != faults_.late_first.end() && seen == 1) {
            // Comes on top of the command's usual latency, so the first answer takes both.
            plan.latency += it->second;
            plan.late = true;
        }
        if (const auto it = faults_.error_reply.find(command); it != faults_.error_reply.end()) {
            plan.error = it->second;
        }
        if (const auto it = faults_.wrong_command.find(command);
            it != faults_.wrong_command.end()) {
            plan.reply_code = it->second;
        }
        plan.truncate = faults_.truncate_reply == command;
        plan.erase = faults_.erase_duration;
        return plan;
    }

    Role current_role() const {
        std::lock_guard lock(mutex_);
        return role_;
    }

    // On the bus the reply is only queued, for the time that schedule_handling set last, so that
    // must have run for this request. True then means queued, not written.
    bool send_reply(int code, const Bytes& payload, bool truncate) {
        Bytes frame = build_frame(code, payload);
        TraceRecord reply{std::chrono::system_clock::now(), false, code, payload, {}};
        {
            std::lock_guard lock(mutex_);
            // Error replies count too. Flipping every bit makes the checksum wrong whatever it
            // was.
            if (faults_.corrupt_checksum_reply == ++replies_) {
                for (std::size_t i = frame.size() - FRAME_CHECKSUM_BYTES; i < frame.size(); ++i) {
                    frame[i] ^= 0xFF;
                }
                reply.note = "corrupted checksum";
            }
        }
        if (truncate) {
            // Size and command fields and half the payload; the rest and the
            // checksum never come.
            frame.resize(FRAME_SIZE_FIELD_BYTES + FRAME_COMMAND_BYTES + payload.size() / 2);
            reply.note = reply.note.empty() ? "truncated" : reply.note + ", truncated";
        }
        if (bus_on()) {
            pending_.push_back({reply_leaves_, std::move(frame), std::move(reply)});
            return true;
        }
        record(std::move(reply));
        return write_all(frame);
    }

    bool write_all(ByteView data) {
        while (!data.empty()) {
            // A write may take only part of the data; the view moves on by what was taken until
            // nothing is left.
            const ssize_t put = ::write(port_->fd(), data.data(), data.size());
            if (put > 0) {
                data = data.subspan(static_cast<std::size_t>(put));
                continue;
            }
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0 && errno == EAGAIN) {
                // The host is not reading; wait for room or for stop.
                std::array<pollfd, 2> fds{};
                fds[0] = {wake_fd_, POLLIN, 0};
                fds[1] = {port_->fd(), POLLOUT, 0};
                if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                    return false;
                }
                // Lets a stop or a pull end the wait for a host that does not read. The wake is
                // not drained here, so the main loop finds it too.
                if ((fds[0].revents & POLLIN) != 0) {
                    return false;
                }
                continue;
            }
            return false;
        }
        return true;
    }

    // Sleeps unless stop is asked for; false when it was.
    bool sleep_for(milliseconds duration) { return sleep_until(Clock::now() + duration); }

    void unpublish() {
        if (options_.link_pool) {
            std::string link;
            {
                std::lock_guard lock(mutex_);
                // Taken out under the lock and given back after it. A second call finds an empty
                // name and releases nothing, so a name goes back to the pool only once.
                link = std::exchange(pool_link_, {});
            }
            if (!link.empty()) {
                options_.link_pool->release(link);
            }
        } else if (options_.link_swap) {
            options_.link_swap->gone(options_.link_swap_slot);
        } else {
            remove_link(options_.link_path);
        }
    }

    void disappear() {
        // Taken before the link goes: told after, so that whoever hears of
        // the leaving finds the link gone already.
        const PresenceChange left{false, port_path(), link_now()};
        port_->detach();
        unpublish();
        bool was_present = false;
        {
            std::lock_guard lock(mutex_);
            // Tells whether this call ended the presence. When a return fails, unplug comes here a
            // second time, and the leaving must not be reported twice.
            was_present = std::exchange(present_, false);
            port_path_.clear();
        }
        changed_.notify_all();
        if (was_present && options_.on_presence) {
            // Called without the lock, so the callback may ask the device about itself.
            options_.on_presence(left);
        }
    }

    // The port is attached first, then the link is made, and only then is the device marked
    // present, so whoever sees it present finds the link ready. If attaching or linking throws,
    // present_ stays false.
    void appear(Role role) {
        port_->attach(role);
        const std::string path = port_->path();
        if (options_.link_swap) {
            bool restart = false;
            {
                std::lock_guard lock(mutex_);
                // True from the second appearance on, after a replug as well as after a restart.
                restart = appearances_ > 0;
            }
            options_.link_swap->appeared(options_.link_swap_slot, path, restart);
        } else if (options_.link_pool) {
            std::string link = options_.link_pool->take(path);
            std::lock_guard lock(mutex_);
            pool_link_ = std::move(link);
        } else if (!options_.link_path.empty()) {
            // A USB gadget may have no link path; then no link is made.
            publish_link(options_.link_path, path);
        }
        {
            std::lock_guard lock(mutex_);
            role_ = role;
            present_ = true;
            port_path_ = path;
            // Changed under the same lock as role_ and present_, so a waiter sees all three of one
            // appearance together.
            ++appearances_;
        }
        changed_.notify_all();
        if (options_.on_presence) {
            options_.on_presence(PresenceChange{true, path, link_now()});
        }
    }

    void reenumerate(Restart restart) {
        Role next = Role::Bootloader;
        {
            std::lock_guard lock(mutex_);
            restart_device(state_);
            // Only a restart into the application leads back to it; the other kinds, and a device
            // without a valid application, come up as the bootloader.
            if (restart == Restart::Application && !faults_.no_valid_application) {
                next = application_;
            }
        }
        disappear();
        // On a stop or a pull the device stays away; the pull is still flagged, and follow_cable
        // carries it out.
        if (!sleep_for(options_.reenumerate_delay)) {
            return;
        }
        try {
            appear(next);
        } catch (const std::exception& error) {
            record_event(std::string("could not come back: ") + error.what());
            // Clears up after the failed return and, with replug_after set, arranges another try.
            unplug();
        }
    }

    // Gone, for good unless the cable is put back.
    void unplug() {
        // Replies not yet written are lost with the cable.
        pending_.clear();
        disappear();
        port_->release();
        std::lock_guard lock(mutex_);
        if (faults_.replug_after) {
            // Counted from the unplug; follow_cable brings the device back when the time has come.
            replug_at_ = Clock::now() + *faults_.replug_after;
        }
    }

    void record(TraceRecord record) {
        std::lock_guard lock(mutex_);
        if (trace_out_.is_open()) {
            // Flushed line by line, so the file can be followed while the device runs. Written
            // before the record is moved into trace_.
            trace_out_ << format_trace(record) << '\n' << std::flush;
        }
        trace_.push_back(std::move(record));
    }

    void record_event(std::string note) {
        record(TraceRecord{std::chrono::system_clock::now(), true, -1, {}, std::move(note)});
    }

    const SimOptions options_;
    Role application_ = Role::Tank;
    std::atomic<bool> stopping_{false};
    int wake_fd_ = -1;
    std::thread thread_;
    // Used by the device thread alone while it runs; start and stop touch it only before the
    // thread begins and after it is joined.
    std::unique_ptr<DevicePort> port_;
    // These two are set by any thread through ask and cleared by follow_cable on the device
    // thread.
    std::atomic<bool> pull_asked_{false};
    std::atomic<bool> plug_asked_{false};

    // Mutable, as is changed_, so that the const getters and waits can lock.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Guarded by mutex_.
    Role role_ = Role::Tank;
    bool present_ = false;
    std::string port_path_;
    std::string pool_link_;  // the name taken from the pool, while present
    // Only grows, across stop and start too, so a waiter can compare it with an earlier value.
    int appearances_ = 0;
    DeviceState state_;
    Faults faults_;
    // Accepted requests for each command number since the switches were last set.
    std::map<int, int> seen_;
    int replies_ = 0;
    int block_writes_ = 0;
    std::vector<TraceRecord> trace_;
    std::vector<int> requests_;
    std::ofstream trace_out_;

    // The bus model's, on the device thread only.
    struct PendingReply {
        Clock::time_point at;
        Bytes frame;
        TraceRecord record;
    };
    std::deque<PendingReply> pending_;            // in the order they leave
    Clock::time_point handled_until_{};           // when the last request taken is done
    Clock::time_point reply_leaves_{};            // when the last reply scheduled leaves
    std::optional<Clock::time_point> replug_at_;  // while unplugged, with replug_after
};

EmulatedDevice::EmulatedDevice(SimOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete, because unique_ptr needs its destructor; destroying Impl
// stops the thread.
EmulatedDevice::~EmulatedDevice() = default;

void EmulatedDevice::start() {
    impl_->start();
}
void EmulatedDevice::stop() {
    impl_->stop();
}
const std::string& EmulatedDevice::link_path() const {
    return impl_->link_path();
}
std::string EmulatedDevice::link_now() const {
    return impl_->link_now();
}
std::string EmulatedDevice::port_path() const {
    return impl_->port_path();
}
Role EmulatedDevice::role() const {
    return impl_->role();
}
bool EmulatedDevice::present() const {
    return impl_->present();
}
// Any appearance counts, so a device already there in this role gives true at once;
// wait_for_return tells a new appearance from an old one.
bool EmulatedDevice::wait_for(Role role, milliseconds timeout) const {
    return impl_->wait_for_return(role, 0, timeout);
}
int EmulatedDevice::appearances() const {
    return impl_->appearances();
}
bool EmulatedDevice::wait_for_return(Role role, int after, milliseconds timeout) const {
    return impl_->wait_for_return(role, after, timeout);
}
bool EmulatedDevice::wait_gone(milliseconds timeout) const {
    return impl_->wait_gone(timeout);
}
void EmulatedDevice::pull_cable() {
    impl_->pull_cable();
}
void EmulatedDevice::plug_in() {
    impl_->plug_in();
}
void EmulatedDevice::set_faults(const Faults& faults) {
    impl_->set_faults(faults);
}
Faults EmulatedDevice::faults() const {
    return impl_->faults();
}
DeviceState EmulatedDevice::state() const {
    return impl_->state();
}
void EmulatedDevice::set_state(const DeviceState& state) {
    impl_->set_state(state);
}
std::vector<TraceRecord> EmulatedDevice::trace() const {
    return impl_->trace();
}
void EmulatedDevice::clear_trace() {
    impl_->clear_trace();
}
// The accepted commands in the order they came, silent ones included, without frames that had a
// bad checksum or met a busy device.
std::vector<int> EmulatedDevice::requests() const {
    return impl_->requests();
}

}  // namespace velk::sim
