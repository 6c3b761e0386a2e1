/*
 * Plays the device end of a USB serial connection by writing a gadget into the kernel's configfs
 * tree. The port's constructor builds the tree and learns its tty's name; attach() then sets the
 * product string, opens the tty and writes the controller's name to UDC, while detach() undoes the
 * last two and keeps the tree for the next attach. Two flags and the descriptor record how far
 * this has got, so teardown works from any state. Controllers have to be assigned to the options
 * before a port is made, because the gadget's folder is named after its controller.
 */
#include "sim/usb_gadget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace velk::sim {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A configfs attribute takes its value in one write(); a stream could split it.
void write_attribute(const std::string& path, const std::string& value) {
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr) {
        throw_errno(errno, "open " + path);
    }
    const bool written = std::fwrite(value.data(), 1, value.size(), file) == value.size();
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        throw_errno(written ? errno : write_error, fmt::format("write '{}' to {}", value, path));
    }
}

// Returns the first line only; getline drops the newline that ends an attribute, so the value can
// be appended to a path as it is.
std::string read_attribute(const std::string& path) {
    std::ifstream in(path);
    std::string value;
    if (!in || !std::getline(in, value)) {
        throw_errno(errno != 0 ? errno : EIO, "read " + path);
    }
    return value;
}

void make_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) {
        throw_errno(errno, "mkdir " + path);
    }
}

class UsbGadgetPort : public DevicePort {
public:
    UsbGadgetPort(const UsbGadgetOptions& options, ByteView uid)
        : udc_(options.udc), root_(options.configfs + "/velk-" + options.udc) {
        make_folder(root_);
        // Set only after this object's own mkdir succeeded. If a folder of that name already
        // exists, make_folder throws first and that other gadget is left untouched.
        made_ = true;
        try {
            build(uid);
        } catch (...) {
            // The destructor does not run for a constructor that throws, so a half-built tree is
            // removed here. Left behind, its folder would make the next start on this controller
            // fail at mkdir.
            take_apart();
            throw;
        }
    }
    ~UsbGadgetPort() override { take_apart(); }
    UsbGadgetPort(const UsbGadgetPort&) = delete;
    UsbGadgetPort& operator=(const UsbGadgetPort&) = delete;

    void attach(Role role) override {
        detach();
        write_attribute(root_ + "/strings/0x409/product", role_name(role));
        // Open before binding: the gadget starts taking the host's data
        // only for a tty someone has open, so nothing sent right after the
        // enumeration is lost.
        fd_ = open_raw_tty(tty_);
        try {
            write_attribute(root_ + "/UDC", udc_);
        } catch (...) {
            // A refused bind leaves the port detached: fd() is -1 again and path() is empty.
            close_tty();
            throw;
        }
        bound_ = true;
    }

    void detach() override {
        close_tty();
        if (bound_) {
            // Cleared before the write, so an unbind that fails is not tried again by the next
            // detach() or by the destructor.
            bound_ = false;
            // The host sees the disconnect; a failure here leaves nothing
            // the device could do better than going on detached.
            try {
                write_attribute(root_ + "/UDC", "\n");
            } catch (const std::system_error&) {
            }
        }
    }
    void release() override { detach(); }
    int fd() const override { return fd_; }
    std::string path() const override { return fd_ >= 0 ? tty_ : std::string(); }

private:
    void build(ByteView uid) {
        write_attribute(root_ + "/idVendor", fmt::format("0x{:04x}", USB_VENDOR_ID));
        write_attribute(root_ + "/idProduct", fmt::format("0x{:04x}", USB_PRODUCT_ID));
        write_attribute(root_ + "/bcdUSB", "0x0200");
        make_folder(root_ + "/strings/0x409");
        write_attribute(root_ + "/strings/0x409/manufacturer", "Velk");
        write_attribute(root_ + "/strings/0x409/serialnumber", to_hex(uid));
        write_attribute(root_ + "/strings/0x409/product", role_name(Role::Bootloader));
        make_folder(root_ + "/configs/c.1");
        make_folder(root_ + "/configs/c.1/strings/0x409");
        write_attribute(root_ + "/configs/c.1/strings/0x409/configuration", "CDC ACM");
        make_folder(root_ + "/functions/acm.gs0");
        if (::symlink((root_ + "/functions/acm.gs0").c_str(),
                      (root_ + "/configs/c.1/acm.gs0").c_str()) != 0) {
            throw_errno(errno, "link the ACM function into " + root_ + "/configs/c.1");
        }
        // The kernel numbers the port when the function's folder is made, so this is read after
        // that mkdir; port_num 0 gives /dev/ttyGS0.
        tty_ = "/dev/ttyGS" + read_attribute(root_ + "/functions/acm.gs0/port_num");
    }

    void close_tty() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // configfs wants the parts removed in the reverse order of their making;
    // whatever was never made is simply not there.
    void take_apart() {
        if (!made_) {
            return;
        }
        detach();
        ::unlink((root_ + "/configs/c.1/acm.gs0").c_str());
        // The empty last entry is the gadget's own folder, which can go only once the parts inside
        // it are gone.
        for (const char* part : {"/configs/c.1/strings/0x409", "/configs/c.1", "/functions/acm.gs0",
                                 "/strings/0x409", ""}) {
            ::rmdir((root_ + part).c_str());
        }
        made_ = false;
    }

    const std::string udc_;
    const std::string root_;
    std::string tty_;
    bool made_ = false;
    bool bound_ = false;
    int fd_ = -1;
};

}  // namespace

std::vector<std::string> usb_device_controllers(const std::string& folder) {
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    // A folder that cannot be opened gives an iterator already at its end, so the loop adds
    // nothing and the error is seen here. A readable but empty folder returns an empty list.
    if (error) {
        throw std::runtime_error(
            fmt::format("no USB device controller: cannot list {}: {}; modprobe dummy_hcd makes "
                        "one on this machine, a board with a UDC has its own",
                        folder, error.message()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

void place_on_controllers(std::vector<SimOptions>& devices,
                          const std::vector<std::string>& controllers) {
    std::size_t next = 0;
    for (auto& device : devices) {
        if (!device.usb_gadget) {
            continue;
        }
        if (next == controllers.size()) {
            throw std::runtime_error(fmt::format(
                "{} USB device controllers (UDCs) in {} for more devices; each device needs "
                "one (dummy_hcd num=N makes N)",
                controllers.size(), UDC_CLASS));
        }
        // Only gadget devices use up a controller. With controllers A and B and the devices
        // gadget, pseudo-terminal, gadget, the first gets A and the third gets B.
        device.usb_gadget->udc = controllers[next++];
    }
}

std::unique_ptr<DevicePort> make_usb_gadget_port(const UsbGadgetOptions& options, ByteView uid) {
    return std::make_unique<UsbGadgetPort>(options, uid);
}

}  // namespace velk::sim
