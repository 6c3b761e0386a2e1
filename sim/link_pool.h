// A few port names shared by many emulated devices, handed out as a kernel
// hands out ttyACM numbers: a device that appears takes the first free name,
// and the name it leaves on a restart or an unplug is free at once for the
// next one. A unit that resets can so come back under another name while a
// unit plugged in meanwhile takes its old one, the case a host that tells
// units by port name gets wrong.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace velk::sim {

class LinkPool {
public:
    explicit LinkPool(std::vector<std::string> links);

    // Points the first free name at `pty` and returns it. Throws
    // std::runtime_error when every name is taken.
    std::string take(const std::string& pty);
    // The name is free again; its link is removed.
    void release(const std::string& link);
    // How many names are free now.
    std::size_t free_count() const;
    const std::vector<std::string>& links() const { return links_; }

private:
    const std::vector<std::string> links_;
    mutable std::mutex mutex_;
    std::vector<std::string> ptys_;  // per name: the pty behind it, empty while free
};

}  // namespace velk::sim
