// velk_sim: an emulated Velk device for scripts and manual testing. Prints the
// pseudo-terminal (or the gadget's tty) it is on each time it (re)appears and
// runs until SIGINT or SIGTERM, then removes its link (or its gadget).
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

int main(int argc, char** argv) {
    velk::sim::SimCommandLine command_line;
    try {
        command_line.app().parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and the version end well; any other command line is a usage
        // error, exit code 2, as for velk.
        return command_line.app().exit(error) == 0 ? 0 : 2;
    }
    std::vector<velk::sim::SimOptions> all = command_line.devices();
    const bool several = command_line.counted();
    if (command_line.usb_gadget()) {
        try {
            velk::sim::place_on_controllers(all, command_line.controllers().empty()
                                                     ? velk::sim::usb_device_controllers()
                                                     : command_line.controllers());
        } catch (const std::exception& error) {
            std::cerr << "velk_sim: " << error.what() << '\n';
            return 1;
        }
    }
    for (auto& options : all) {
        // With several devices each line names its link (or its UDC), so a
        // script can tell which one (re)appeared where.
        const std::string name = options.usb_gadget ? options.usb_gadget->udc : options.link_path;
        options.on_appear = [several, link = name](const std::string& port) {
            // Devices come and go on threads of their own: one line at a time.
            static std::mutex output;
            const std::lock_guard lock(output);
            std::cout << (several ? link + ' ' + port : port) << std::endl;
        };
    }

    // Blocked before the device threads start, so they inherit the mask and
    // the signals are taken here by sigwait only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::vector<std::unique_ptr<velk::sim::LinkClaim>> claims;
    std::vector<std::unique_ptr<velk::sim::EmulatedDevice>> devices;
    try {
        // Every link first, before any device appears: a link in use is
        // refused with nothing of this program's published.
        for (const auto& options : all) {
            if (!options.usb_gadget && !options.link_path.empty()) {
                claims.push_back(std::make_unique<velk::sim::LinkClaim>(options.link_path));
            }
        }
        for (auto& options : all) {
            devices.push_back(std::make_unique<velk::sim::EmulatedDevice>(std::move(options)));
            devices.back()->start();
        }
    } catch (const std::exception& error) {
        std::cerr << "velk_sim: " << error.what() << '\n';
        for (auto& device : devices) {
            device->stop();
        }
        return 1;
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
    return 0;
}
