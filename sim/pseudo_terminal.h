// The device's end of a pseudo-terminal: the master it serves on, plus its
// own descriptor on the slave so that the master never sees EIO while the
// host closes and reopens the port.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace velk::sim {

class PseudoTerminal {
public:
    // Opens a master (non-blocking), unlocks the slave and sets it raw.
    // Throws std::system_error.
    static PseudoTerminal open();

    PseudoTerminal() = default;
    PseudoTerminal(PseudoTerminal&& other) noexcept;
    PseudoTerminal& operator=(PseudoTerminal&& other) noexcept;
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal();

    int master() const { return master_; }
    bool is_open() const { return master_ >= 0; }
    const std::string& path() const { return path_; }
    // Bytes the device wrote that no reader of the slave has taken yet.
    std::size_t unread() const;

    // Closes the master: every open descriptor of the slave is hung up
    // (reads give end-of-file, writes EIO), like an unplugged USB device.
    // The own slave descriptor stays, so the pty number is not handed out
    // again until release().
    void hang_up();
    // Closes everything.
    void release();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Points `link` at `target`, replacing whatever link was there in one step
// (a temporary symlink renamed over it), so a reader never sees it missing.
// Throws std::system_error.
void publish_link(const std::string& link, const std::string& target);
// Removes `link` if it is a symlink; anything else is left alone.
void remove_link(const std::string& link);

// A link path taken by one emulator program for as long as it runs, also
// while its device is away restarting: a second one refuses it instead of
// taking it over (and deleting it when it ends). Held as an abstract
// socket named after the path, which the kernel frees when the process
// ends, however it ends; nothing is left in the file system.
class LinkClaim {
public:
    // Throws LinkInUse when another process holds the claim.
    explicit LinkClaim(const std::string& link);
    ~LinkClaim();
    LinkClaim(const LinkClaim&) = delete;
    LinkClaim& operator=(const LinkClaim&) = delete;

private:
    int socket_ = -1;
};

class LinkInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velk::sim
