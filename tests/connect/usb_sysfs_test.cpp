// A port's USB details as sysfs gives them, on a tree laid out as the
// kernel lays out a CDC ACM device on a hub port and a built-in UART. The
// location is the hub port path, never the bus address that a restart
// changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "connect/interfaces/usb_sysfs.h"
#include "support/temp_dir.h"

using namespace velk;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << '\n';
}

// root/sys: devices/.../usb1/1-1/1-1.4 (the unit, interface 1-1.4:1.0 with
// its tty) and devices/platform/serial8250 (no USB); root/dev: the nodes.
class UsbSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path usb = sys() / "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4";
        write(usb / "idVendor", "0483");
        write(usb / "idProduct", "5740");
        write(usb / "serial", "32004700135133353838383");
        write(usb / "product", "Velk Bootloader");
        write(usb / "manufacturer", "Velk");
        write(usb / "busnum", "1");
        write(usb / "devnum", "7");
        // The hub above has IDs of its own: the search must stop below it.
        write(usb.parent_path() / "idVendor", "05e3");
        write(usb.parent_path() / "idProduct", "0608");
        fs::create_directories(usb / "1-1.4:1.0/tty/ttyACM0");
        fs::create_directories(sys() / "devices/platform/serial8250/tty/ttyS0");
        fs::create_directories(sys() / "class/tty/ttyACM0");
        fs::create_directories(sys() / "class/tty/ttyS0");
        fs::create_directory_symlink(usb / "1-1.4:1.0", sys() / "class/tty/ttyACM0/device");
        fs::create_directory_symlink(sys() / "devices/platform/serial8250",
                                     sys() / "class/tty/ttyS0/device");
        write(dev() / "ttyACM0", "");
        write(dev() / "ttyS0", "");
        fs::create_directories(dev() / "serial/by-id");
        fs::create_symlink(dev() / "ttyACM0", dev() / "serial/by-id/usb-Velk_Velk_Bootloader");
    }
    fs::path sys() const { return dir_.path() / "sys"; }
    fs::path dev() const { return dir_.path() / "dev"; }

    velk::testing::TempDir dir_;
};

TEST_F(UsbSysfs, AUnitOnAHubPortIsAtItsPortPath) {
    for (const fs::path& node :
         {dev() / "ttyACM0", dev() / "serial/by-id/usb-Velk_Velk_Bootloader"}) {
        SCOPED_TRACE(node.string());
        const auto details = usb_details(node.string(), sys().string());
        ASSERT_TRUE(details.has_value());
        EXPECT_EQ(details->vid, 0x0483);
        EXPECT_EQ(details->pid, 0x5740);
        EXPECT_EQ(details->serial_number, "32004700135133353838383");
        EXPECT_EQ(details->product, "Velk Bootloader");
        EXPECT_EQ(details->port_path, "1-1.4");
        EXPECT_EQ(details->address, "001/007");
    }
}

TEST_F(UsbSysfs, APortThatIsNoUsbDeviceHasNoDetails) {
    EXPECT_FALSE(usb_details((dev() / "ttyS0").string(), sys().string()).has_value());
    EXPECT_FALSE(usb_details((dev() / "ttyACM9").string(), sys().string()).has_value());
}

}  // namespace
