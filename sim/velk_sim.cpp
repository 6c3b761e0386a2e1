// velk_sim: an emulated Velk device for scripts and manual testing. Prints the
// pseudo-terminal it is on each time it (re)appears and runs until SIGINT or
// SIGTERM, then removes its link.
#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "sim/emulated_device.h"
#include "sim/sim_command_line.h"

int main(int argc, char** argv) {
    velk::sim::SimCommandLine command_line;
    try {
        command_line.app().parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return command_line.app().exit(error);
    }
    velk::sim::SimOptions options = command_line.options();
    options.on_appear = [](const std::string& port) { std::cout << port << std::endl; };

    // Blocked before the device thread starts, so it inherits the mask and
    // the signals are taken here by sigwait only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    velk::sim::EmulatedDevice device(options);
    try {
        device.start();
    } catch (const std::exception& error) {
        std::cerr << "velk_sim: " << error.what() << '\n';
        return 1;
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    device.stop();
    return 0;
}
