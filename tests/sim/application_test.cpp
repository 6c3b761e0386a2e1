// The application firmware's own commands: measurements, parameters, sound
// slots and factory operations.
#include <gtest/gtest.h>

#include "sim/device_model.h"
#include "tests/sim/sim_fixture.h"

namespace velk::sim::testing {
namespace {

// Drives an emulated device in the Tank role by raw command number and checks both the reply bytes
// and the state the device holds afterwards. SetUp starts the device and opens the host port
// before each test, and ok and refused then send one request at a time through it. The device
// keeps its state between requests, so the order within a test matters: a parameter saved or a
// sound slot announced early decides what later requests return.
class ApplicationTest : public SimTest {
protected:
    void SetUp() override {
        start_device(Role::Tank);
        host_ = open_host();
    }

    // The reply payload of a request that must succeed.
    Bytes ok(int command, ByteView payload = {}) {
        // EXPECT is used because gtest's ASSERT macros only work in functions returning void. The
        // early return keeps a missing reply from being dereferenced. The empty result could
        // satisfy a caller that expects an empty payload, but the failure is already recorded.
        const auto reply = host_->exchange(command, payload);
        EXPECT_TRUE(reply) << "command " << command;
        if (!reply) {
            return {};
        }
        EXPECT_TRUE(reply->checksum_ok());
        EXPECT_EQ(reply->command, command) << "payload " << to_hex(reply->payload);
        return reply->payload;
    }

    // The error number of a request that must be refused.
    std::uint64_t refused(int command, ByteView payload = {}) {
        const auto reply = host_->exchange(command, payload);
        EXPECT_TRUE(reply) << "command " << command;
        if (!reply) {
            return 0;
        }
        EXPECT_EQ(reply->command, FRAME_ERROR_COMMAND) << "command " << command;
        return bytes_to_uint(reply->payload);
    }

    std::unique_ptr<HostPort> host_;
};

TEST_F(ApplicationTest, MeasurementsAreEncodedAsTheHostReadsThem) {
    DeviceState state = device_->state();
    // Four different bytes make a wrong byte order visible: 0x01020304 must arrive as 04 03 02 01.
    state.free_mem = 0x01020304;
    state.voltage_battery = 3.25F;
    state.voltage_5v = -0.5F;
    state.player_performance = 77;
    // The edits above touch only a local copy, and the device reports them once the copy is handed
    // back.
    device_->set_state(state);
    EXPECT_EQ(ok(12), (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(bytes_to_float(ok(13)), 3.25F);
    EXPECT_EQ(ok(14), (Bytes{0x00, 0x00, 0x00, 0xBF}));  // -0.5 little-endian
    EXPECT_EQ(bytes_to_uint(ok(20)), 77U);
}

TEST_F(ApplicationTest, ParameterKeepsTheTypeItWasSetWith) {
    // Factory values: an integer and a float.
    EXPECT_EQ(ok(110, int16_to_bytes(1)), (Bytes{100, 0}));
    // These bytes are 0x3FC00000, the float 1.5. A four-byte answer marks a float, where the
    // integer 100 above took two.
    EXPECT_EQ(ok(110, int16_to_bytes(2)), (Bytes{0x00, 0x00, 0xC0, 0x3F}));

    EXPECT_TRUE(ok(111, Bytes{3, 0, 1, 0}).empty());  // set_param(3, true)
    EXPECT_EQ(ok(110, int16_to_bytes(3)), (Bytes{1, 0}));
    // The same parameter goes from two bytes to four, so its type follows the latest write and is
    // not fixed by the first one.
    EXPECT_TRUE(ok(111, Bytes{3, 0, 0x00, 0x00, 0x00, 0x40}).empty());  // set_param(3, 2.0)
    EXPECT_EQ(ok(110, int16_to_bytes(3)), (Bytes{0x00, 0x00, 0x00, 0x40}));
    EXPECT_EQ(device_->state().params.at(3), (Bytes{0x00, 0x00, 0x00, 0x40}));
}

TEST_F(ApplicationTest, ParameterRequestsOutsideTheTableAreRefused) {
    EXPECT_EQ(refused(110, int16_to_bytes(PARAM_COUNT)), ERROR_OUT_OF_RANGE);
    EXPECT_EQ(refused(111, concat({int16_to_bytes(PARAM_COUNT), int16_to_bytes(1)})),
              ERROR_OUT_OF_RANGE);
    // A number alone carries no value; odd lengths are no value either.
    EXPECT_EQ(refused(111, int16_to_bytes(3)), ERROR_BAD_LENGTH);
    // After the two-byte number one byte is left, which is neither a two-byte integer nor a
    // four-byte float.
    EXPECT_EQ(refused(111, Bytes{3, 0, 1}), ERROR_BAD_LENGTH);
    EXPECT_EQ(refused(110, Bytes{}), ERROR_BAD_LENGTH);
    // Comparing the whole table shows that no refused write left a partial change behind.
    EXPECT_EQ(device_->state().params, factory_params());
}

TEST_F(ApplicationTest, ResetParamsRestoresDefaultsButNotTheSavedSet) {
    ok(111, concat({int16_to_bytes(7), int16_to_bytes(500)}));
    // Command 112 copies the current parameters to the saved set, and 113 resets only the current
    // ones. Parameter 7 is set before the save, so its saved value is 500; parameter 8 is set
    // after it, so its saved value stays 0.
    ok(112);
    ok(111, concat({int16_to_bytes(8), int16_to_bytes(600)}));
    ok(113);
    EXPECT_EQ(ok(110, int16_to_bytes(7)), (Bytes{0, 0}));
    EXPECT_EQ(ok(110, int16_to_bytes(8)), (Bytes{0, 0}));
    EXPECT_EQ(device_->state().saved_params.at(7), int16_to_bytes(500));
    // The saved set has an entry even for a parameter that was never set before the save.
    EXPECT_EQ(device_->state().saved_params.count(8), 1U);
    EXPECT_EQ(device_->state().saved_params.at(8), (Bytes{0, 0}));
}

TEST_F(ApplicationTest, SoundSlotTakesPartsAtTheirPositions) {
    // The slot's record (slot 2, id 0x0107, 70 bytes) must come first, as parts for an unannounced
    // slot are refused.
    ok(120, concat({int16_to_bytes(2), int16_to_bytes(0x0107), int32_to_bytes(70)}));
    Bytes sound(70);
    for (std::size_t i = 0; i < sound.size(); ++i) {
        // The largest value is 69 * 3 = 207, so no byte wraps or repeats and a part stored at the
        // wrong position would show.
        sound[i] = static_cast<std::uint8_t>(i * 3);
    }
    // Out of order, and one part sent twice.
    for (const std::uint32_t pos : {64U, 0U, 32U, 0U}) {
        // The last part is short: at position 64 only 70 - 64 = 6 bytes remain.
        const std::size_t length = std::min<std::size_t>(32, sound.size() - pos);
        ok(121,
           concat({int16_to_bytes(2), int32_to_bytes(pos), ByteView(sound).subspan(pos, length)}));
    }
    EXPECT_EQ(device_->state().sounds.at(2), sound);

    const Bytes info = ok(122, int16_to_bytes(2));
    ASSERT_EQ(info.size(), 14U);
    EXPECT_EQ(bytes_to_uint(ByteView(info).subspan(0, 2)), 0x0107U);  // id
    EXPECT_EQ(bytes_to_uint(ByteView(info).subspan(2, 4)), 70U);      // size
    // Slots lie back to back, so slot 2 starts two capacities in.
    EXPECT_EQ(bytes_to_uint(ByteView(info).subspan(6, 4)), 2U * SOUND_SLOT_CAPACITY);
    EXPECT_EQ(Bytes(info.begin() + 10, info.end()), (Bytes{0, 0, 0, 0}));

    // An empty slot has an empty record; reset empties every slot.
    EXPECT_TRUE(ok(122, int16_to_bytes(3)).empty());
    ok(123);
    EXPECT_TRUE(ok(122, int16_to_bytes(2)).empty());
    EXPECT_TRUE(device_->state().sounds.empty());
}

TEST_F(ApplicationTest, SoundRequestsOutsideTheSlotAreRefused) {
    // The slot holds 40 bytes. The nine-byte part at 32 below would end at 41, one byte too far.
    ok(120, concat({int16_to_bytes(1), int16_to_bytes(5), int32_to_bytes(40)}));
    // Past the announced size.
    EXPECT_EQ(refused(121, concat({int16_to_bytes(1), int32_to_bytes(32), Bytes(9, 0)})),
              ERROR_OUT_OF_RANGE);
    // A part before its slot's info.
    EXPECT_EQ(refused(121, concat({int16_to_bytes(4), int32_to_bytes(0), Bytes(4, 0)})),
              ERROR_NO_SUCH_ITEM);
    EXPECT_EQ(refused(122, int16_to_bytes(SOUND_SLOTS)), ERROR_OUT_OF_RANGE);
    EXPECT_EQ(
        refused(120, concat({int16_to_bytes(SOUND_SLOTS), int16_to_bytes(1), int32_to_bytes(1)})),
        ERROR_OUT_OF_RANGE);
    EXPECT_EQ(refused(120, concat({int16_to_bytes(0), int16_to_bytes(1),
                                   int32_to_bytes(SOUND_SLOT_CAPACITY + 1)})),
              ERROR_OUT_OF_RANGE);
    EXPECT_EQ(refused(120, Bytes{1, 0, 5, 0}), ERROR_BAD_LENGTH);
    // Announcing a sound fills its slot with 0xFF, and the refused part has not written even the
    // eight zeros that would have fitted.
    EXPECT_EQ(device_->state().sounds.at(1), Bytes(40, 0xFF));
}

TEST_F(ApplicationTest, HardwareVersionWriteIsReadBack) {
    // Four 16-bit numbers, low byte first: 07 00 is 7 and 34 12 is 0x1234.
    const Bytes version{0x07, 0x00, 0x02, 0x00, 0x01, 0x00, 0x34, 0x12};
    EXPECT_EQ(ok(150, version), version);
    EXPECT_EQ(ok(4), version);
    EXPECT_EQ(device_->state().hard_version, (std::array<int, 4>{7, 2, 1, 0x1234}));
    EXPECT_EQ(refused(150, Bytes(6, 0)), ERROR_BAD_LENGTH);
}

TEST_F(ApplicationTest, ReadFlashReturnsTheFlashBytes) {
    DeviceState state = device_->state();
    for (std::size_t i = 0; i < 512; ++i) {
        // Within any 256 consecutive addresses each value occurs once, so a read that starts at a
        // slightly wrong address cannot match.
        state.flash[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    }
    device_->set_state(state);
    // read_flash() with no arguments: address 0, 256 bytes.
    EXPECT_EQ(ok(151, Bytes{0, 0, 0, 0, 0x00, 0x01}),
              Bytes(state.flash.begin(), state.flash.begin() + 256));
    EXPECT_EQ(ok(151, concat({int32_to_bytes(300), int16_to_bytes(5)})),
              Bytes(state.flash.begin() + 300, state.flash.begin() + 305));
    // A length of zero is a valid request with an empty answer, not an error.
    EXPECT_TRUE(ok(151, concat({int32_to_bytes(10), int16_to_bytes(0)})).empty());
    // Two bytes from the last address end one past the flash, so the end of the range is checked
    // and not just its start.
    EXPECT_EQ(refused(151, concat({int32_to_bytes(DEFAULT_FLASH_SIZE - 1), int16_to_bytes(2)})),
              ERROR_OUT_OF_RANGE);
    EXPECT_EQ(refused(151, int32_to_bytes(0)), ERROR_BAD_LENGTH);
}

TEST_F(ApplicationTest, StartTestsAndBlockModeAnswerEmpty) {
    EXPECT_TRUE(ok(170).empty());
    EXPECT_EQ(device_->state().tests_started, 1);
    EXPECT_TRUE(ok(6).empty());
    EXPECT_TRUE(device_->state().block_mode);
    // The flag was seen set just above, so this shows that 7 clears what 6 switched on.
    EXPECT_TRUE(ok(7).empty());
    EXPECT_FALSE(device_->state().block_mode);
}

}  // namespace
}  // namespace velk::sim::testing
