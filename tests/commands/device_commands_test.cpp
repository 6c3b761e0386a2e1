// The command sets against the emulated device over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <thread>

#include "device_test_support.h"

using namespace velk;
using namespace velk::testing;
using sim::Role;

namespace {

// Runs the command sets against an emulated device, so that framing, timeouts, repeats and the
// device's own state are tested together. Each test but the last calls open(), which starts the
// device in a role, connects and builds the command set. Most then use as<T>() to get that set
// under its concrete type. The tests that erase flash call confirm() first. A reset or a jump to
// the application closes the link, and reopen() then replaces the command set, so references taken
// from as() before it must not be used afterwards.
class DeviceCommands : public EmulatedDeviceTest {};

TEST_F(DeviceCommands, GeneralCommandsReadWhatTheDeviceHolds) {
    open(Role::Tank);
    auto& tank = as<VelkTankCommands>();
    const sim::DeviceState state = device->state();
    EXPECT_TRUE(tank.ping());
    EXPECT_EQ(tank.get_name(), "Velk Tank");
    EXPECT_EQ(tank.get_uid(), state.uid);
    EXPECT_EQ(tank.get_software_version(), state.app_soft_version);
    EXPECT_EQ(tank.get_hardware_version(), state.hard_version);
}

TEST_F(DeviceCommands, FirmwareErasedWrittenAndChecked) {
    open(Role::Bootloader);
    auto& boot = as<VelkBootloaderCommands>();
    boot.confirm();

    const Bytes image = sample_image(5000);  // not whole blocks: the packer pads it
    const Bytes packed = pack_firmware(image);
    const auto firmware =
        std::make_shared<const FirmwareFile>(load_firmware_file(dir.write("fw.velkf", packed)));
    // What reaches the flash starts 20 bytes into the packed file; the comparison with the
    // device's flash below relies on this offset.
    const Bytes padded(packed.begin() + 20, packed.end());

    EXPECT_EQ(boot.flash_erase(), 0U);
    OutputCapture out;
    FlashWriter writer = boot.flash_write_async(firmware);
    std::vector<int> handed;
    // next() hands out one percent at a time and returns an empty optional once the image is
    // written. A percent of 0 would not end the loop, as the condition tests for a value being
    // present.
    while (auto percent = writer.next()) {
        handed.push_back(*percent);
    }
    ASSERT_FALSE(handed.empty());
    EXPECT_TRUE(std::is_sorted(handed.begin(), handed.end()));
    // The percent is measured against the whole packed file, of which 20 bytes are not written, so
    // the writer stops short of 100: 5,000 of 5,020 bytes, for instance, would give 99.
    EXPECT_EQ(handed.back(), progress_percent(padded.size(), packed.size()));
    EXPECT_LT(handed.back(), 100);

    LogCapture log;
    EXPECT_TRUE(boot.flash_check(*firmware));
    // The digest is taken over the image without its padding, and the one logged for the flash has
    // to match it, so the padding must stay out of the check.
    const std::string digest = to_hex(md5_digest(image));
    EXPECT_EQ(log.count("File MD5: " + digest), 1);
    EXPECT_EQ(log.count("Flash MD5: " + digest), 1);

    const Bytes flash = device->state().flash;
    // Has to stop the test on failure, because std::equal would otherwise read past the end of a
    // shorter flash.
    ASSERT_GE(flash.size(), padded.size());
    EXPECT_TRUE(std::equal(padded.begin(), padded.end(), flash.begin()));

    // A firmware whose digest does not match what the device holds (a file
    // like it is refused before the check: see the firmware file tests).
    FirmwareFile other = *firmware;
    // Flipping the bits of one byte makes the digest differ whatever its value. The change is made
    // on a copy, so the shared firmware stays as loaded.
    other.md5[0] ^= 0xFF;
    EXPECT_FALSE(boot.flash_check(other));
}

TEST_F(DeviceCommands, EraseRemovesAnEarlierImage) {
    open(Role::Bootloader);
    auto& boot = as<VelkBootloaderCommands>();
    boot.confirm();
    const auto firmware = std::make_shared<const FirmwareFile>(
        load_firmware_file(dir.write("fw.velkf", pack_firmware(sample_image(64)))));
    boot.flash_erase();
    OutputCapture out;
    // The body is empty because calling next() does the writing and the percents are of no
    // interest here.
    for (FlashWriter writer = boot.flash_write_async(firmware); writer.next();) {
    }
    // Without a successful check first, the failing one after the second erase would prove
    // nothing.
    ASSERT_TRUE(boot.flash_check(*firmware));
    boot.flash_erase();
    EXPECT_FALSE(boot.flash_check(*firmware));
}

TEST_F(DeviceCommands, BlockWriteRepeatedAfterASilentAttempt) {
    sim::Faults faults;
    // The fault is set before open(), which hands it to the device at start. The first write
    // request then gets no answer and the second is served.
    faults.silent_first[VelkBootloaderCommands::COMMAND_WRITE] = 1;
    open(Role::Bootloader, faults);
    auto& boot = as<VelkBootloaderCommands>();
    boot.confirm();
    const Bytes image = sample_image(256);
    const auto firmware = std::make_shared<const FirmwareFile>(
        load_firmware_file(dir.write("fw.velkf", pack_firmware(image))));
    boot.flash_erase();
    // Created after the erase, so that only repeats of block writes are counted. The flash check
    // afterwards shows that the repeated block left the image intact.
    LogCapture log;
    OutputCapture out;
    for (FlashWriter writer = boot.flash_write_async(firmware); writer.next();) {
    }
    EXPECT_EQ(log.count("Exchange error, repeat. Attempt number: 2"), 1);
    EXPECT_TRUE(boot.flash_check(*firmware));
}

TEST_F(DeviceCommands, EraseLongerThanTheReadTimeoutSucceeds) {
    sim::Faults faults;
    faults.erase_duration = 3s;  // several read timeouts of the link
    open(Role::Bootloader, faults);
    auto& boot = as<VelkBootloaderCommands>();
    boot.confirm();
    EXPECT_EQ(boot.flash_erase(), 0U);
    EXPECT_TRUE(boot.ping()) << "the link is usable after a long erase";
}

TEST_F(DeviceCommands, SoundUploadedAndReadBack) {
    open(Role::Tank);
    auto& tank = as<VelkTankCommands>();
    const Bytes content = sample_image(1000);
    const std::string path = dir.write("sound.raw", content);
    OutputCapture out;
    tank.write_sound_file(3, path, 77);
    EXPECT_TRUE(out.text().starts_with("3 77 1000\n"));
    EXPECT_TRUE(out.text().ends_with("3: 100%\n"));

    const std::optional<SoundInfo> info = tank.get_sound_info(3);
    ASSERT_TRUE(info.has_value());
    // Slot and id are separate: the record is requested by slot 3 and reports the id 77 given at
    // upload.
    EXPECT_EQ(info->get_id(), 77);
    EXPECT_EQ(info->size, 1000U);
    EXPECT_EQ(device->state().sounds[3], content);
    EXPECT_EQ(tank.get_sound_info(4), std::nullopt) << "an empty slot has no record";
}

TEST_F(DeviceCommands, ParametersSurviveAResetOnceSaved) {
    open(Role::Tank);
    {
        // The inner scope ends this reference before reopen() destroys the command set it points
        // to.
        auto& tank = as<VelkTankCommands>();
        tank.set_param(3, 1234);
        tank.set_param(4, 2.5);
        tank.set_param(5, true);
        EXPECT_EQ(tank.get_param(3), ParamValue(1234));
        EXPECT_EQ(tank.get_param(4), ParamValue(2.5F));
        // A bool is sent as an integer, so true reads back as 1, while the double 2.5 above comes
        // back as a float.
        EXPECT_EQ(tank.get_param(5), ParamValue(1));
        tank.save_params();
        tank.set_param(6, 42);  // not saved: gone after the reset
        tank.system_reset();
        EXPECT_FALSE(link->is_connect());
    }
    // The device restarts into its bootloader, and from there into the application.
    reopen(Role::Bootloader);
    as<VelkBootloaderCommands>().go_to_app();
    EXPECT_FALSE(link->is_connect());
    reopen(Role::Tank);
    auto& tank = as<VelkTankCommands>();
    EXPECT_EQ(tank.get_param(3), ParamValue(1234));
    EXPECT_EQ(tank.get_param(4), ParamValue(2.5F));
    EXPECT_EQ(tank.get_param(5), ParamValue(1));
    // Parameter 6 was set after save_params(), so the restart brings back 0 instead of 42.
    EXPECT_EQ(tank.get_param(6), ParamValue(0));
}

// A second link finds the device on its own and is served by the command set
// its name asks for.
TEST_F(DeviceCommands, NewLinkFindsTheDeviceAndGetsItsCommandSet) {
    open(Role::Unit);
    link->disconnect();  // the port is free for the new link
    // The fixed port list limits the search to the emulated device, so other serial ports of the
    // machine are not probed.
    VelkConnect other(AdapterKind::PlainSerial, fixed_ports({device->link_path()}));
    ASSERT_TRUE(other.find_and_connect());
    std::unique_ptr<VelkGeneralCommands> made = build_commands(other);
    ASSERT_NE(made, nullptr);
    // build_commands returns the general base type, so the cast is what shows that the name led to
    // the unit's set.
    EXPECT_NE(dynamic_cast<VelkUnitCommands*>(made.get()), nullptr);
    EXPECT_TRUE(made->connect.is_connect());
    EXPECT_TRUE(made->ping());
    other.disconnect();
}

// The package front for scripts: a link of its own, searched, and the
// command set the device's name asks for, which keeps the link open as long
// as it lives and lets go of the port with it.
TEST_F(DeviceCommands, MakeCommandsFindsTheDeviceAndOwnsItsLink) {
    open(Role::Unit);
    link->disconnect();  // the port is free for the new link
    std::unique_ptr<VelkGeneralCommands> made =
        make_commands("plain_serial", fixed_ports({device->link_path()}));
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<VelkUnitCommands*>(made.get()), nullptr);
    EXPECT_TRUE(made->connect.is_connect());
    EXPECT_TRUE(made->ping());
    made.reset();
    VelkConnect after(AdapterKind::PlainSerial, fixed_ports({device->link_path()}));
    EXPECT_TRUE(after.find_and_connect()) << "the port was not let go with the command set";
    after.disconnect();
}

TEST_F(DeviceCommands, MakeCommandsWithoutADeviceGivesNothing) {
    EXPECT_EQ(make_commands("plain_serial", fixed_ports({(dir.path() / "absent").string()})),
              nullptr);
    EXPECT_THROW(make_commands("usb"), NotImplementedError);
}

// Every firmware answers the two block-mode commands, the bootloader too.
TEST_F(DeviceCommands, BlockModeBeginsAndEndsInEveryFirmware) {
    for (const Role role : {Role::Tank, Role::Bootloader}) {
        open(role);
        commands->block_mode_begin();
        EXPECT_TRUE(device->state().block_mode);
        commands->block_mode_end();
        EXPECT_FALSE(device->state().block_mode);
    }
}

// The path-taking writer and check read the file through the one reader:
// once, checked whole, before anything is sent.
TEST_F(DeviceCommands, WriterAndCheckByPathReadTheFileOnceAndRefuseABadOne) {
    open(Role::Bootloader);
    auto& boot = as<VelkBootloaderCommands>();
    boot.confirm();
    const Bytes image = sample_image(256);
    const std::string path = dir.write("fw.velkf", pack_firmware(image));
    boot.flash_erase();
    OutputCapture out;
    FlashWriter writer = boot.flash_write_async(path);
    // What was checked is what is written, whatever the file holds later.
    dir.write("fw.velkf", pack_firmware(Bytes(256, 0xEE)));
    while (writer.next()) {
    }
    EXPECT_TRUE(std::equal(image.begin(), image.end(), device->state().flash.begin()));
    dir.write("fw.velkf", pack_firmware(image));
    EXPECT_TRUE(boot.flash_check(path));

    const Bytes good = pack_firmware(image);
    Bytes wrong_digest = good;
    wrong_digest[4] ^= 0xFF;
    const Bytes header_only(good.begin(), good.begin() + 20);
    const Bytes not_whole_blocks(good.begin(), good.end() - 8);
    device->clear_trace();
    for (const auto& [name, content] : std::vector<std::pair<std::string, Bytes>>{
             {"wrong digest", wrong_digest},
             {"header only", header_only},
             {"not whole blocks", not_whole_blocks},
         }) {
        SCOPED_TRACE(name);
        const std::string bad = dir.write("bad.velkf", content);
        EXPECT_THROW(boot.flash_write_async(bad), FirmwareFileError);
        EXPECT_THROW(boot.flash_check(bad), FirmwareFileError);
    }
    EXPECT_THROW(boot.flash_check((dir.path() / "missing.velkf").string()), FirmwareFileError);
    EXPECT_TRUE(device->requests().empty()) << "a bad file reached the device";
}

// open() is not called, so the fixture's link and commands stay null, which TearDown allows for. A
// missing port is an ordinary false from find_and_connect(), not an exception.
TEST_F(DeviceCommands, LinkWithoutADeviceFindsNothing) {
    VelkConnect other(AdapterKind::PlainSerial, fixed_ports({(dir.path() / "absent").string()}));
    EXPECT_FALSE(other.find_and_connect());
    EXPECT_FALSE(other.is_connect());
}

}  // namespace
