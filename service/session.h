// One device for one command: chooses the port, opens the link (waiting up to
// --timeout for the device to appear) and builds the command set for the
// name the device gives. Also follows the device through a restart.
#pragma once

#include <memory>
#include <string>

#include "connect/common.h"
#include "connect/devices.h"
#include "connect/identity.h"
#include "service/device_select.h"

namespace velk {

// A request that only the application answers, made of a device in its
// bootloader: refused rather than the device sent on silently. How to start
// the application is the front end's to add (its command, its method).
class NeedsApplication : public VelkFailure {
public:
    explicit NeedsApplication(const std::string& what);
};

// The application's command set of `commands`, or NeedsApplication naming `what`.
VelkCommonCommands& require_application(VelkGeneralCommands& commands, const std::string& what);

struct LinkOptions {
    DeviceChoice choice;
    FrameTrace trace;  // --trace: every frame; empty: none
};

class Session {
public:
    explicit Session(LinkOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Finds the device and opens the link. Throws VelkFailure: NoDevice when no
    // port is listed within the timeout, DeviceFailure when one is but the
    // device never answers, Usage when several devices are attached.
    VelkGeneralCommands& open();

    VelkGeneralCommands& commands();
    // The application's command set; a device in its bootloader is refused
    // (NeedsApplication) rather than sent on silently.
    VelkCommonCommands& application(const std::string& what);
    bool in_bootloader() const;
    std::string device_name() const;
    const PortObject& port() const { return chosen_.port; }
    // The unit's UID: read at the latest before the session restarts the
    // unit (restart(), the hand-offs, identify()), and from then on the unit
    // is known by it, whatever picked it. No value before, or where none
    // could be read (the unit is then followed by its port).
    const std::optional<Bytes>& uid() const { return chosen_.uid; }

    // The open device as a unit of a fleet: its port, name, UID and
    // versions, read from it now (the UID binds an upload to it).
    ProbedDevice identify();

    // A system reset (command 5) of the open unit, its UID read first so
    // that await() finds this unit again wherever it comes back.
    void restart();

    enum class Expect { Bootloader, Application };
    // After a restart: waits up to the timeout for the device to answer in the
    // expected role. A bootloader that answers when the application is
    // expected is sent on (command 201), as the window does with its switch
    // clear; one that is expected is confirmed (200) so that it stays.
    VelkGeneralCommands& await(Expect expect);
    // The hand-off between the firmwares, written once. enter_bootloader():
    // a bootloader is confirmed so that it stays; an application is reset
    // and awaited as the bootloader. go_to_app(): a bootloader is sent on
    // and the application awaited; an application is left as it is.
    VelkGeneralCommands& enter_bootloader();
    VelkGeneralCommands& go_to_app();

    // Hands the (closed) link over, e.g. to the worker.
    std::unique_ptr<VelkConnect> release_link();

    // Where the link looks for the unit and what it found there, shared with
    // the link's lister and identity check (which travel with the link).
    struct Search;

private:
    // One attempt to find and open the chosen device.
    bool try_connect();
    // Reads the open unit's UID unless it is known, and follows it.
    void know_unit();
    // Once its UID is known, the unit is its UID: the link looks on every
    // port it may come back on and keeps only the unit with that UID.
    void follow_uid();
    // What the searches of this wait saw, for a unit that did not come back.
    std::string what_was_seen() const;

    LinkOptions options_;
    ChosenPort chosen_;
    std::shared_ptr<Search> search_;
    std::unique_ptr<VelkConnect> link_;
    std::unique_ptr<VelkGeneralCommands> cmd_;
};

}  // namespace velk
