// velk_sim: an emulated Velk device for scripts and manual testing. Prints a
// line each time a device comes ("port PATH link LINK") or goes ("gone ...")
// and runs until SIGINT, SIGTERM or SIGHUP (its terminal closed), then
// removes its links (or its gadgets).
// SIGUSR1 pulls the cable of every device, SIGUSR2 plugs it back in.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/emulated_device.h"
#include "sim/pseudo_terminal.h"
#include "sim/sim_command_line.h"
#include "sim/usb_gadget.h"

namespace {

// The exit codes velk_sim --help lists.
constexpr int EXIT_STOPPED = 0;
constexpr int EXIT_NOT_STARTED = 1;
constexpr int EXIT_USAGE = 2;

void print_presence(const velk::sim::PresenceChange& change, const std::string& udc) {
    // Devices come and go on threads of their own: one line at a time, each
    // out at once for the script that waits for it.
    static std::mutex output;
    const std::lock_guard lock(output);
    std::cout << velk::sim::presence_line(change, udc) << std::endl;
}

// Every device up, each with its link claimed first, or an exception and
// nothing of this program's left published.
std::vector<std::unique_ptr<velk::sim::EmulatedDevice>> start_devices(
    velk::sim::SimCommandLine& command_line,
    std::vector<std::unique_ptr<velk::sim::LinkClaim>>& claims) {
    std::vector<velk::sim::SimOptions> all = command_line.devices();
    if (command_line.usb_gadget()) {
        velk::sim::place_on_controllers(all, command_line.controllers().empty()
                                                 ? velk::sim::usb_device_controllers()
                                                 : command_line.controllers());
    }
    // A link in use is refused before any device of this program appears.
    for (const auto& options : all) {
        if (!options.usb_gadget && !options.link_path.empty()) {
            claims.push_back(std::make_unique<velk::sim::LinkClaim>(options.link_path));
        }
    }
    std::vector<std::unique_ptr<velk::sim::EmulatedDevice>> devices;
    try {
        for (auto& options : all) {
            options.on_presence = [udc = options.usb_gadget ? options.usb_gadget->udc : ""](
                                      const velk::sim::PresenceChange& change) {
                print_presence(change, udc);
            };
            devices.push_back(std::make_unique<velk::sim::EmulatedDevice>(std::move(options)));
            devices.back()->start();
        }
    } catch (...) {
        for (auto& device : devices) {
            device->stop();
        }
        throw;
    }
    return devices;
}

}  // namespace

int main(int argc, char** argv) {
    velk::sim::SimCommandLine command_line;
    try {
        command_line.app().parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and the version end well; any other command line is a usage
        // error, as for velk.
        return command_line.app().exit(error) == 0 ? EXIT_STOPPED : EXIT_USAGE;
    }

    // A script that stops reading (a closed pipe) must not kill the devices
    // with their links still published: the lines are only lost.
    ::signal(SIGPIPE, SIG_IGN);
    // Blocked before the device threads start, so they inherit the mask and
    // the signals are taken here by sigwait only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A closed terminal ends it as Ctrl+C does, its links removed, not
    // left pointing at a pseudo-terminal that is gone.
    sigaddset(&stop_signals, SIGHUP);
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::vector<std::unique_ptr<velk::sim::LinkClaim>> claims;
    std::vector<std::unique_ptr<velk::sim::EmulatedDevice>> devices;
    try {
        devices = start_devices(command_line, claims);
    } catch (const std::exception& error) {
        std::cerr << "velk_sim: error: " << error.what() << '\n';
        return EXIT_NOT_STARTED;
    }
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) == 0 &&
           (signal_number == SIGUSR1 || signal_number == SIGUSR2)) {
        for (auto& device : devices) {
            if (signal_number == SIGUSR1) {
                device->pull_cable();
            } else {
                device->plug_in();
            }
        }
    }
    for (auto& device : devices) {
        device->stop();
    }
    return EXIT_STOPPED;
}
