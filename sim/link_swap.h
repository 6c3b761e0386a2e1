// Two emulated devices whose link names trade places each time either of
// them restarts: the host's "first port" is now the other unit, as when
// several boards re-enumerate at once and the system numbers their ports in a
// new order. A host that follows a port name instead of a UID flashes the
// wrong unit here.
#pragma once

#include <array>
#include <mutex>
#include <string>

namespace velk::sim {

class LinkSwap {
public:
    LinkSwap(std::string first_link, std::string second_link);

    // The device in `slot` (0 or 1) is up on `pty`; a restart (not its first
    // appearance) swaps the two names before they are published.
    void appeared(int slot, const std::string& pty, bool restart);
    // The device in `slot` is gone (restarting, unplugged or stopped).
    void gone(int slot);
    // The link the device in `slot` is reached by now.
    std::string link_of(int slot) const;

private:
    void publish();  // with mutex_ held

    mutable std::mutex mutex_;
    std::array<std::string, 2> links_;
    std::array<std::string, 2> ptys_;  // empty while the device is away
    bool swapped_ = false;
};

}  // namespace velk::sim
