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

}  // namespace velk
