#include "connect/interfaces/common.h"

#include <filesystem>

namespace velk {

PortLister fixed_ports(std::vector<std::string> paths, int vid, int pid) {
    return [paths = std::move(paths), vid, pid] {
        std::vector<PortInfo> ports;
        for (std::string path : paths) {
            // A bare name is a device in /dev, as the port itself takes it;
            // looking it up in the working directory would list one file
            // and open another.
            if (path.find('/') == std::string::npos) {
                path = "/dev/" + path;
            }
            // exists() follows symlinks: a link whose target is gone (a device
            // that re-enumerates under a stable name) is not a port right now.
            std::error_code error;
            if (!std::filesystem::exists(path, error)) {
                continue;
            }
            PortObject object;
            object.path = path;
            object.description = "fixed port";
            object.vid = vid;
            object.pid = pid;
            ports.push_back(PortInfo{std::move(object), vid, pid});
        }
        return ports;
    };
}

std::string describe_open_problem(const PortOpenProblem& problem) {
    switch (problem.failure) {
        case OpenFailure::PermissionDenied:
            return problem.message +
                   " (this user may not open it: install the udev rule that comes with the tool, "
                   "70-velk.rules, which the Debian package installs, or join the dialout group: "
                   "sudo usermod -aG dialout $USER, then log in again)";
        case OpenFailure::Busy:
            return problem.message +
                   " (another program holds it: another velk or velk_app, a terminal program, "
                   "ModemManager; close it and try again)";
        case OpenFailure::NotASerialPort:
            return problem.message + " (name the device's serial port, e.g. /dev/ttyACM0; " +
                   "`velk list` shows them)";
        case OpenFailure::Missing:
        case OpenFailure::Other:
            break;
    }
    return problem.message;
}

}  // namespace velk
