// The real link (QSerialPort adapters, VelkConnect, the command sets) against
// the emulated device: the search through the published port, restarts, and
// what the link reports for each fault switch.
#include <gtest/gtest.h>

#include <sstream>

#include <QByteArray>
#include <QCryptographicHash>

#include "connect/devices.h"
#include "connect/output.h"
#include "sim/device_model.h"
#include "tests/sim/sim_fixture.h"
#include "tests/support/log_capture.h"

namespace velk::sim::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Adds one VelkConnect to the emulated device of SimTest. con_ owns it, and it searches only the
// fixture's single link path. The references handed out by link() and connected() stay valid until
// the next link() call replaces con_.
class LinkTest : public SimTest {
protected:
    // con_ is null when a test never asked for a link. An open one is disconnected before the base
    // class tears down the device side.
    void TearDown() override {
        if (con_) {
            con_->disconnect();
        }
        SimTest::TearDown();
    }

    // Only builds the link. The caller still has to search, after the device has been started. The
    // new object is complete before the assignment destroys the previous one, so an earlier link
    // should already be disconnected, as the role loop below does.
    VelkConnect& link(AdapterKind adapter = AdapterKind::PlainSerial) {
        con_ = std::make_unique<VelkConnect>(adapter, fixed_ports({link_path()}));
        return *con_;
    }

    // Searches the way the worker does, until a device answers or the
    // deadline passes.
    bool find(VelkConnect& con) {
        // After a restart the path is missing for a while, so a single failed search means
        // nothing. The deadline is checked between attempts only, so one slow attempt can run past
        // it.
        const auto deadline = Clock::now() + REPLY_DEADLINE;
        while (Clock::now() < deadline) {
            if (con.find_and_connect()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The device up in `role` and a link connected to it; faults are set
    // afterwards so that the name request of the search does not count.
    VelkConnect& connected(Role role, const Faults& faults = {},
                           AdapterKind adapter = AdapterKind::PlainSerial) {
        start_device(role);
        VelkConnect& con = link(adapter);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        // If the search fails, the failure is recorded and the caller goes on with a link that is
        // not connected.
        EXPECT_TRUE(find(con));
        device_->set_faults(faults);
        return con;
    }

    std::unique_ptr<VelkConnect> con_;
};

class LinkAdapters : public LinkTest, public ::testing::WithParamInterface<AdapterKind> {};

TEST_P(LinkAdapters, FindsEachRoleAndExchanges) {
    for (const Role role : {Role::Bootloader, Role::Tank, Role::Unit}) {
        SCOPED_TRACE(role_name(role));
        start_device(role);
        VelkConnect& con = link(GetParam());
        // One attempt has to be enough here: start_device() has returned and no restart is under
        // way, so there is nothing to wait for.
        ASSERT_TRUE(con.find_and_connect());
        EXPECT_TRUE(con.is_connect());
        EXPECT_EQ(con.device_name(), role_name(role));
        EXPECT_EQ(con.exchange(0, bytes_of("ping")), bytes_of("ping"));
        EXPECT_EQ(con.exchange(1), bytes_of(role_name(role)));
        // The host lets go first, then the device stops, so the next round can publish another
        // role under the same path with a fresh link.
        con.disconnect();
        device_->stop();
    }
}

TEST_P(LinkAdapters, FindsTheDeviceAgainAfterEachRestart) {
    start_device(Role::Tank);
    VelkConnect& con = link(GetParam());
    ASSERT_TRUE(find(con));

    // The command set closes the link by itself: is_connect() is false straight afterwards, with
    // no disconnect() in between. The following find() then reuses the same VelkConnect object.
    build_commands(con)->system_reset();
    EXPECT_FALSE(con.is_connect());
    ASSERT_TRUE(find(con));
    EXPECT_EQ(con.device_name(), "Velk Bootloader");
    auto bootloader = build_commands(con);
    // build_commands() picks the set from the connected device, so the cast yields null if the
    // restart did not lead to the bootloader. ASSERT_NE keeps the calls below from using that null
    // pointer.
    auto* commands = dynamic_cast<VelkBootloaderCommands*>(bootloader.get());
    ASSERT_NE(commands, nullptr);
    commands->confirm();
    EXPECT_TRUE(device_->state().bootloader_confirmed);

    commands->go_to_app();
    EXPECT_FALSE(con.is_connect());
    ASSERT_TRUE(find(con));
    EXPECT_EQ(con.device_name(), "Velk Tank");
    EXPECT_TRUE(build_commands(con)->ping());
    // First start as the tank, return as the bootloader after the reset, return as the tank after
    // go_to_app().
    EXPECT_EQ(device_->appearances(), 3);
}

INSTANTIATE_TEST_SUITE_P(Adapters, LinkAdapters,
                         ::testing::Values(AdapterKind::PlainSerial, AdapterKind::QtSerial));

TEST_F(LinkTest, NothingToFindWhileTheDeviceIsGone) {
    SimOptions options = quick_options(Role::Unit);
    // An hour keeps the device away for the rest of the test, so the failed search cannot be upset
    // by an early return.
    options.reenumerate_delay = std::chrono::hours(1);
    start_device(options);
    VelkConnect& con = link();
    ASSERT_TRUE(find(con));
    build_commands(con)->system_reset();
    // The host's link is closed before the device side is known to be gone. Searching without this
    // wait could still meet the old port.
    ASSERT_TRUE(device_->wait_gone(REPLY_DEADLINE));
    EXPECT_FALSE(con.find_and_connect());
    // A closed link is told apart from a silent device: this is the disconnected error, not a
    // timeout.
    EXPECT_THROW(con.exchange(0), VelkConnectDisconnectedError);
}

TEST_F(LinkTest, SilenceIsATimeoutAndARepeatGetsTheReply) {
    Faults faults;
    // The first request with command 2 gets no answer, the second does. The search asks for the
    // name, so it would not use this up.
    faults.silent_first[2] = 1;
    VelkConnect& con = connected(Role::Tank, faults);
    EXPECT_THROW(con.exchange(2), VelkConnectResponseTimoutError);
    EXPECT_TRUE(con.is_connect());
    EXPECT_EQ(con.exchange(2), device_->state().uid);

    // Setting the same faults again rearms the count, so the next request with command 2 is silent
    // once more.
    device_->set_faults(faults);
    velk::testing::LogCapture log;
    // One retry makes two attempts: the first times out, the warning announces attempt 2, and that
    // one returns the uid. The caller sees no exception, and the log holds exactly one warning.
    EXPECT_EQ(con.exchange(2, {}, {.retry = 1}), device_->state().uid);
    EXPECT_EQ(log.texts(spdlog::level::warn),
              std::vector<std::string>{"Exchange error, repeat. Attempt number: 2"});
}

TEST_F(LinkTest, LatencyBeyondTheReadTimeoutIsATimeout) {
    Faults faults;
    // The reply comes after the link has given up. Slowness alone must not close the connection,
    // which is why is_connect() is checked after the timeout.
    faults.latency[3] = 2s;
    VelkConnect& con = connected(Role::Unit, faults);
    EXPECT_THROW(con.exchange(3), VelkConnectResponseTimoutError);
    EXPECT_TRUE(con.is_connect());
}

TEST_F(LinkTest, CorruptedChecksumIsAChecksumError) {
    Faults faults;
    faults.corrupt_checksum_reply = 1;
    VelkConnect& con = connected(Role::Tank, faults);
    EXPECT_THROW(con.exchange(0, bytes_of("ping")), VelkConnectChecksumError);
    EXPECT_TRUE(con.is_connect());
    // Only the first reply is damaged. The different text makes sure this is the new echo and not
    // a leftover of the "ping" reply.
    EXPECT_EQ(con.exchange(0, bytes_of("pong")), bytes_of("pong"));
}

TEST_F(LinkTest, WrongCommandIsAMismatchOrAcceptedWhenSilent) {
    Faults faults;
    // Replies to command 3 carry command 4. Unlike the counted faults this one stays on, so the
    // silent exchange further down meets it too.
    faults.wrong_command[3] = 4;
    VelkConnect& con = connected(Role::Tank, faults);
    // A try block instead of EXPECT_THROW, because both command numbers stored in the exception
    // are checked.
    try {
        con.exchange(3);
        ADD_FAILURE() << "no mismatch reported";
    } catch (const VelkConnectCommandsMismatch& error) {
        EXPECT_EQ(error.send_command, 3);
        EXPECT_EQ(error.receive_command, 4);
    }
    // With is_silent the mismatch is let through and the payload is returned as it came: version
    // 1, 2 and then 3 as two bytes, low byte first.
    EXPECT_EQ(con.exchange(3, {}, {.is_silent = true}), (Bytes{1, 2, 3, 0}));
}

TEST_F(LinkTest, ErrorReplyIsAnErrorCodeOutsideTheLinkErrors) {
    Faults faults;
    faults.error_reply[2] = 7;
    VelkConnect& con = connected(Role::Unit, faults);
    // Handlers are tried in order, so a VelkConnectGotErrorCode derived from VelkConnectError
    // would land in the first one and fail. The order of the two handlers is what proves the types
    // are separate.
    try {
        con.exchange(2);
        ADD_FAILURE() << "no error code reported";
    } catch (const VelkConnectError&) {
        ADD_FAILURE() << "an error reply must not be a link error";
    } catch (const VelkConnectGotErrorCode& error) {
        EXPECT_EQ(error.error_code, 7U);
    }
    // The same error reply, with is_silent, becomes an empty result instead of an exception.
    EXPECT_EQ(con.exchange(2, {}, {.is_silent = true}), std::nullopt);
    EXPECT_TRUE(con.is_connect());
}

TEST_F(LinkTest, TruncatedReplyIsReportedAndTheLinkRecovers) {
    Faults faults;
    faults.truncate_reply = 1;
    VelkConnect& con = connected(Role::Tank, faults);
    EXPECT_THROW(con.exchange(1), VelkConnectTruncatedReply);
    EXPECT_TRUE(con.is_connect());
    // The echo matches only if the remains of the cut reply are gone. Joined to the next reply
    // they would shift its size and command fields.
    EXPECT_EQ(con.exchange(0, bytes_of("ping")), bytes_of("ping"));
}

TEST_F(LinkTest, UnplugDuringBlockWritesIsAPortFailure) {
    Faults faults;
    // Two block writes are stored and the third meets the unplugged port. The flash checks below
    // rely on this count.
    faults.unplug_after_writes = 2;
    VelkConnect& con = connected(Role::Bootloader, faults);
    VelkBootloaderCommands bootloader(con);
    bootloader.flash_write_part(0, Bytes(16, 0x01));
    bootloader.flash_write_part(16, Bytes(16, 0x02));
    // With every repeat the block write gets: the first attempt meets the
    // hang-up, the rest a closed link.
    EXPECT_THROW(bootloader.flash_write_part(32, Bytes(16, 0x03)), VelkConnectError);
    EXPECT_FALSE(con.is_connect());
    ASSERT_TRUE(device_->wait_gone(REPLY_DEADLINE));
    // An unplugged device does not come back by itself, unlike one that restarts, so the search
    // finds nothing until start_device() below.
    EXPECT_FALSE(con.find_and_connect());
    const Bytes flash = device_->state().flash;
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 32), concat({Bytes(16, 0x01), Bytes(16, 0x02)}));
    // Byte 32 is the first one of the third block. It still has the erased value, so the failed
    // write left nothing behind.
    EXPECT_EQ(flash[32], 0xFF);

    // Plugged in again under the same name, it is found by the same link,
    // which still holds the dead port.
    device_->stop();
    start_device(Role::Bootloader);
    ASSERT_TRUE(find(con));
    EXPECT_EQ(con.device_name(), "Velk Bootloader");
}

TEST_F(LinkTest, EraseLongerThanTheReadTimeoutIsAwaited) {
    Faults faults;
    faults.erase_duration = 1500ms;
    VelkConnect& con = connected(Role::Bootloader, faults);
    DeviceState state = device_->state();
    // A programmed byte makes the erase visible, since fresh flash already reads 0xFF. The bad
    // block count is what flash_erase() should return. Both are set in a local copy that reaches
    // the device only through set_state().
    state.flash[0] = 0x00;
    state.bad_blocks = 2;
    device_->set_state(state);
    VelkBootloaderCommands bootloader(con);
    EXPECT_EQ(bootloader.flash_erase(), 2U);
    EXPECT_EQ(device_->state().flash[0], 0xFF);
}

TEST_F(LinkTest, NoValidApplicationBringsTheBootloaderBack) {
    Faults faults;
    faults.no_valid_application = true;
    VelkConnect& con = connected(Role::Bootloader, faults);
    VelkBootloaderCommands(con).go_to_app();
    // The device starts and returns in the same role, so the role alone would not show that a
    // restart took place. The wait is for an appearance after the first.
    ASSERT_TRUE(device_->wait_for_return(Role::Bootloader, 1, REPLY_DEADLINE));
    ASSERT_TRUE(find(con));
    EXPECT_EQ(con.device_name(), "Velk Bootloader");
}

// The command sets and the emulated firmware keep their command tables
// apart; here they must agree on every byte.
TEST_F(LinkTest, ApplicationCommandSetAgreesWithTheFirmware) {
    VelkConnect& con = connected(Role::Unit);
    auto built = build_commands(con);
    auto* unit = dynamic_cast<VelkUnitCommands*>(built.get());
    ASSERT_NE(unit, nullptr);
    const DeviceState state = device_->state();
    EXPECT_TRUE(unit->ping());
    EXPECT_EQ(unit->get_name(), "Velk Unit");
    EXPECT_EQ(unit->get_uid(), state.uid);
    EXPECT_EQ(unit->get_software_version(), state.app_soft_version);
    EXPECT_EQ(unit->get_hardware_version(), state.hard_version);
    EXPECT_EQ(unit->get_free_mem(), state.free_mem);
    EXPECT_EQ(unit->get_voltage_battery(), state.voltage_battery);
    EXPECT_EQ(unit->get_voltage_5v(), state.voltage_5v);
    EXPECT_EQ(unit->get_player_performance(), state.player_performance);

    unit->set_param(5, 1234);
    unit->set_param(6, 2.0);
    EXPECT_EQ(unit->get_param(5), ParamValue(1234));
    EXPECT_EQ(unit->get_param(6), ParamValue(2.0F));
    // Saving copies the current values, and resetting clears only the current ones: parameter 5
    // reads 0 afterwards while the saved copy still holds 1234.
    unit->save_params();
    unit->reset_params();
    EXPECT_EQ(unit->get_param(5), ParamValue(0));
    EXPECT_EQ(device_->state().saved_params.at(5), int16_to_bytes(1234));

    const auto sound_path = dir_.path() / "sound.raw";
    Bytes sound(70);
    for (std::size_t i = 0; i < sound.size(); ++i) {
        // The values fall from 200 to 131 without a repeat, so a chunk stored at the wrong offset
        // or twice would change the comparison.
        sound[i] = static_cast<std::uint8_t>(200 - i);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before write_sound_file() opens it.
    std::ofstream(sound_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sound.data()),
               static_cast<std::streamsize>(sound.size()));
    std::vector<int> percents;
    unit->write_sound_file(3, sound_path.string(), 0x0107, 0, 0, 0,
                           [&](int percent) { percents.push_back(percent); });
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(device_->state().sounds.at(3), sound);
    const auto info = unit->get_sound_info(3);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get_id(), 0x0107);
    EXPECT_EQ(info->size, 70U);
    // Slots lie one after the other at a fixed distance, so the position follows from the slot
    // number and not from the sizes of other sounds.
    EXPECT_EQ(info->pos, 3U * SOUND_SLOT_CAPACITY);
    EXPECT_EQ(unit->get_sound_info(4), std::nullopt);  // empty slot

    // The reply repeats the version as four 16-bit values, low byte first: 9 becomes 9, 0.
    EXPECT_EQ(unit->write_hardware_version(9, 8, 7, 6), (Bytes{9, 0, 8, 0, 7, 0, 6, 0}));
    EXPECT_EQ(unit->get_hardware_version(), (HardwareVersion{9, 8, 7, 6}));
    EXPECT_EQ(unit->read_flash(0, 16), Bytes(16, 0xFF));
    unit->start_tests();
    EXPECT_EQ(device_->state().tests_started, 1);

    unit->jump_to_stm_bootloader();
    EXPECT_FALSE(con.is_connect());
    ASSERT_TRUE(find(con));
    EXPECT_EQ(con.device_name(), "Velk Bootloader");
}

TEST_F(LinkTest, FirmwareUploadThroughTheBootloaderCommandSet) {
    VelkConnect& con = connected(Role::Bootloader);
    VelkBootloaderCommands bootloader(con);
    Bytes image(40 * 16);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // i * 31 alone repeats every 256 bytes. Mixing in the block number i >> 4 breaks that:
        // byte 0 is 0 but byte 256 is 16, so swapped blocks are noticed.
        image[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 4));
    }
    const QByteArray md5 = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char*>(image.data()), static_cast<int>(image.size())),
        QCryptographicHash::Md5);
    const Bytes digest(md5.begin(), md5.end());

    const auto file = dir_.path() / "firmware.velkf";
    {
        // The inner scope closes the stream, so the file is complete when it is loaded. The header
        // is the image size in 4 bytes followed by the 16-byte MD5 digest, 20 bytes in all.
        std::ofstream out(file, std::ios::binary);
        const Bytes header = concat({int32_to_bytes(static_cast<long long>(image.size())), digest});
        out.write(reinterpret_cast<const char*>(header.data()),
                  static_cast<std::streamsize>(header.size()));
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
    }
    EXPECT_EQ(bootloader.flash_erase(), 0U);
    std::vector<int> told;
    const auto firmware = std::make_shared<const FirmwareFile>(load_firmware_file(file.string()));
    auto writer =
        bootloader.flash_write_async(firmware, [&](int percent) { told.push_back(percent); });
    int last = 0;
    std::vector<int> handed;
    // Each next() hands over a percentage until the upload is finished, then an empty result ends
    // the loop. Values must rise strictly, starting above 0.
    while (const auto percent = writer.next()) {
        EXPECT_GT(*percent, last);
        last = *percent;
        handed.push_back(*percent);
    }
    EXPECT_EQ(told, handed) << "the callback hears every percentage the writer hands over";
    // 640 * 100 / 660 is 96.97, cut to 96. The header counts in the total but not in the bytes
    // written, so 100 is not reached.
    EXPECT_EQ(last, 96);  // 640 of 660 bytes, header included
    EXPECT_TRUE(bootloader.flash_check(*firmware));
    const Bytes flash = device_->state().flash;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

}  // namespace
}  // namespace velk::sim::testing
