/*
 * Follows one device through one command, across its restarts. open() picks a port, builds a link
 * with a lister and an identity check, and polls try_connect() until a command set exists. Both
 * callbacks share one Search, so a UID learned later changes where that same link looks and which
 * unit it keeps. A restart first reads the UID while the unit still answers, then sends the
 * request, and await() polls until the unit is back in the wanted role. The command set is built
 * on the link, so it is dropped before the link is closed for good or handed over.
 */
#include "service/session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <thread>

#include "connect/errors.h"
#include "connect/failure.h"
#include "connect/identity.h"
#include "connect/logging.h"
#include "service/port_watch.h"
#include "service/timing.h"
#include "service/wording.h"

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(std::chrono::milliseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

// Held by shared_ptr from the session and from both link callbacks, so it outlives the session
// when release_link() hands the link on. The mutex guards what the callbacks write and
// what_was_seen() reads.
struct Session::Search {
    PortLister ports;
    std::optional<Bytes> uid;  // kept to this unit once known
    // What the searches saw, for the words when a unit does not come back:
    // the Velk ports of the last listing, and each port's last answer. The
    // lister travels with the link, and an upload run asks it what it sees
    // from a thread of its own.
    std::mutex mutex;
    std::vector<std::string> listed;
    std::vector<PortAnswer> answers;

    // Keeps one answer per path: a second answer from the same port replaces the first in place,
    // so the final message shows the latest state of each port and not every poll.
    void answered(PortAnswer answer) {
        const std::lock_guard lock(mutex);
        for (PortAnswer& known : answers) {
            if (known.path == answer.path) {
                known = std::move(answer);
                return;
            }
        }
        answers.push_back(std::move(answer));
    }
};

Session::Session(LinkOptions options) : options_(std::move(options)) {}

// The command set goes first because it refers to *link_. The link is null when open() never got
// as far as building it or release_link() gave it away.
Session::~Session() {
    cmd_.reset();
    if (link_) {
        link_->disconnect();
    }
}

// False means nothing was found yet and the caller may poll again. A device whose name has no
// command set throws instead, which ends the caller's loop at once, as waiting would not change
// the name.
bool Session::try_connect() {
    if (!link_->find_and_connect()) {
        return false;
    }
    try {
        // Replaces the command set of an earlier connection, so references handed out before a
        // restart are dead from here on.
        cmd_ = build_commands(*link_);
    } catch (const UnknownDeviceError& error) {
        link_->disconnect();
        throw VelkFailure(FailureKind::WrongDevice,
                          fmt::format("unsupported device \"{}\" on {}", error.name, port().path));
    }
    return true;
}

// The clock starts before select_port(), so time spent choosing counts: with a timeout of 10 s and
// 4 s of choosing, 6 s are left for the loop. The deadline is tested after an attempt, so at least
// one is made however long the choice took.
VelkGeneralCommands& Session::open() {
    const auto start = Clock::now();
    chosen_ = select_port(options_.choice);
    search_ = std::make_shared<Search>();
    search_->ports = chosen_.lister;
    link_ = std::make_unique<VelkConnect>(options_.choice.serial_class, [search = search_] {
        // Listing happens before the lock is taken, so a slow listing does not block a thread that
        // records or reads answers. The link gets the full list; only the Velk ports are
        // remembered for the message.
        std::vector<PortInfo> ports = search->ports();
        const std::lock_guard lock(search->mutex);
        search->listed.clear();
        for (const PortInfo& port : ports) {
            if (is_velk_port(port)) {
                search->listed.push_back(port.port_obj.path);
            }
        }
        return ports;
    });
    link_->set_identity_check([search = search_](VelkConnect& link) {
        // Without a known UID whatever unit the link found is accepted.
        if (!search->uid) {
            return true;
        }
        PortAnswer answer{link.port_path(), link.device_name(), std::nullopt};
        try {
            answer.uid = read_uid(link);
        } catch (...) {
            // A port that failed while its UID was read is still recorded, with no UID, so that
            // the message can name it; the link then handles the error itself.
            search->answered(answer);
            throw;
        }
        search->answered(answer);
        return answer.uid == search->uid;
    });
    // A unit chosen by its UID is searched for on all its possible ports from the first attempt,
    // not just on the one it was chosen on.
    if (chosen_.uid) {
        follow_uid();
    }
    if (options_.trace) {
        link_->set_trace(options_.trace);
    }
    const auto deadline = start + options_.choice.timeout;
    // Start of the current unbroken run of busy attempts; any attempt that ends otherwise clears
    // it, so separate short spells do not add up.
    std::optional<Clock::time_point> busy_since;
    while (!try_connect()) {
        // A port that is there but cannot be opened will not open by
        // waiting, unless it is busy for a moment only.
        if (const auto problem = link_->serial().last_open_problem();
            problem && !problem->waiting_helps()) {
            const auto now = Clock::now();
            if (problem->failure == OpenFailure::Busy && !busy_since) {
                busy_since = now;
            }
            // The order of the tests matters: busy_since is read only for a Busy failure, and the
            // step above has set it by then. Any other lasting problem throws on its first
            // appearance.
            if (problem->failure != OpenFailure::Busy || now - *busy_since >= timing::BUSY_GRACE ||
                now >= deadline) {
                throw VelkFailure(FailureKind::PortUnavailable, describe_open_problem(*problem));
            }
        } else {
            busy_since.reset();
        }
        if (Clock::now() >= deadline) {
            throw VelkFailure(FailureKind::NoReply,
                              fmt::format("the device on {} did not answer within {} s",
                                          port().path, seconds_of(options_.choice.timeout)));
        }
        std::this_thread::sleep_for(timing::SESSION_SEARCH_INTERVAL);
    }
    return *cmd_;
}

// Needs a connected link, so it must run before the restart request. When the read fails with one
// of the two errors caught here, the UID stays empty and the search keeps its first lister.
void Session::know_unit() {
    if (chosen_.uid || !link_ || !link_->is_connect()) {
        return;
    }
    const auto untold = [this](const std::exception& error) {
        logger()->warn("The device on {} tells no UID ({}): it is followed by its port",
                       link_->port_path(), error.what());
    };
    // Picked by its USB IDs, its serial number or its port, the unit is
    // known by its UID before it restarts: its port's name, its product
    // string and its bus address all change when it does.
    try {
        chosen_.uid = read_uid(*link_);
        follow_uid();
    } catch (const VelkConnectError& error) {
        untold(error);
    } catch (const VelkConnectGotErrorCode& error) {
        untold(error);
    }
}

// commands() comes first because it may have to open the link that know_unit() reads from. This
// does not wait for the unit to return; that is await()'s part.
void Session::restart() {
    VelkGeneralCommands& cmd = commands();
    know_unit();
    cmd.system_reset();
}

// Changes the Search the link's callbacks already hold, so the link need not be rebuilt. open()
// must have created it.
void Session::follow_uid() {
    search_->uid = chosen_.uid;
    search_->ports = unit_ports(options_.choice);
}

std::string Session::what_was_seen() const {
    const std::lock_guard lock(search_->mutex);
    return ports_seen(search_->listed, search_->answers, !options_.choice.ports.empty());
}

// Opens on first use, and again after release_link(), which then chooses a port afresh.
VelkGeneralCommands& Session::commands() {
    if (!cmd_) {
        return open();
    }
    return *cmd_;
}

// Does not open the link: a session without a command set answers false.
bool Session::in_bootloader() const {
    return cmd_ && cmd_->role() == FirmwareRole::Bootloader;
}

std::string Session::device_name() const {
    return cmd_ ? std::string(cmd_->device_name()) : std::string();
}

NeedsApplication::NeedsApplication(const std::string& what)
    : VelkFailure(FailureKind::WrongDevice,
                  fmt::format("{} needs the application firmware, but the device is in its "
                              "bootloader",
                              what)) {}

VelkCommonCommands& require_application(VelkGeneralCommands& commands, const std::string& what) {
    auto* app = commands.as_application();
    if (app == nullptr) {
        throw NeedsApplication(what);
    }
    return *app;
}

VelkCommonCommands& Session::application(const std::string& what) {
    return require_application(commands(), what);
}

ProbedDevice Session::identify() {
    ProbedDevice device;
    device.port.port_obj = port();
    device.port.vid = port().vid;
    device.port.pid = port().pid;
    device.state = ProbeState::Velk;
    device.name = std::string(commands().device_name());
    device.role = commands().role();
    read_identity(commands(), device);
    // A UID already known is left alone, so identifying the device cannot switch the session to
    // another unit.
    if (!chosen_.uid) {
        chosen_.uid = device.uid;
        follow_uid();
    }
    return device;
}

// Needs an earlier open(), whose link and Search it reuses. The settle time counts towards the
// timeout.
VelkGeneralCommands& Session::await(Expect expect) {
    const auto deadline = Clock::now() + options_.choice.timeout;
    // Reports no stop, so each wait ends on the port or on its limit.
    const auto sleep = [](std::chrono::milliseconds step) {
        std::this_thread::sleep_for(step);
        return false;
    };
    const auto watch_link = [this] {
        const std::string& open_path = link_->port_path();
        return PortWatch(open_path.empty() ? port().path : open_path);
    };
    // The restart was asked for just now: the old port is not asked again
    // until it has gone (or, where its node says nothing, for the settle).
    watch_link().await_restart(timing::RESTART_SETTLE, sleep);
    // Only what this wait sees says why the unit is not back.
    {
        const std::lock_guard lock(search_->mutex);
        search_->answers.clear();
    }
    // Stays empty until some attempt connects; at the end it separates a unit that never came back
    // from one that came back in the wrong role.
    std::string last_seen;
    while (true) {
        if (try_connect()) {
            last_seen = device_name();
            if (auto* boot = cmd_->as_bootloader()) {
                if (expect == Expect::Bootloader) {
                    boot->confirm();
                    return *cmd_;
                }
                logger()->info("Bootloader found, starting the application");
                // Read before go_to_app(): taken afterwards it might already hold the new
                // occupant, and the wait would then run to its full limit.
                const PortWatch watch = watch_link();
                boot->go_to_app();
                watch.await_restart(timing::AFTER_GO_TO_APP, sleep);
            } else if (expect == Expect::Application) {
                return *cmd_;
            } else {
                // Still the application: its old port may not have gone yet.
                cmd_.reset();
                link_->disconnect();
            }
        }
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(timing::SESSION_SEARCH_INTERVAL);
    }
    const std::string wanted = expect == Expect::Bootloader ? "its bootloader" : "its application";
    if (last_seen.empty()) {
        const std::string unit = chosen_.uid ? fmt::format(" with UID {}", uid_hex(*chosen_.uid))
                                             : fmt::format(" on {}", port().path);
        throw VelkFailure(FailureKind::LinkLost,
                          fmt::format("the device{} did not come back within {} s ({}); {}", unit,
                                      seconds_of(options_.choice.timeout), what_was_seen(),
                                      UNIT_NOT_BACK_ADVICE));
    }
    throw VelkFailure(FailureKind::WrongDevice,
                      fmt::format("the device did not come back in {} within {} s (last seen as "
                                  "\"{}\")",
                                  wanted, seconds_of(options_.choice.timeout), last_seen));
}

// The reference taken here dies when await() builds a new command set, so await()'s own result is
// returned.
VelkGeneralCommands& Session::enter_bootloader() {
    VelkGeneralCommands& cmd = commands();
    if (auto* boot = cmd.as_bootloader()) {
        boot->confirm();
        return cmd;
    }
    restart();
    return await(Expect::Bootloader);
}

VelkGeneralCommands& Session::go_to_app() {
    VelkGeneralCommands& cmd = commands();
    auto* boot = cmd.as_bootloader();
    if (boot == nullptr) {
        return cmd;
    }
    // The UID is read while the bootloader still answers; after go_to_app() the port may be gone.
    know_unit();
    boot->go_to_app();
    return await(Expect::Application);
}

// The link leaves with its callbacks, and they keep the Search alive. link_ is null afterwards, so
// the destructor leaves the link alone.
std::unique_ptr<VelkConnect> Session::release_link() {
    cmd_.reset();
    if (link_) {
        link_->disconnect();
    }
    return std::move(link_);
}

}  // namespace velk
