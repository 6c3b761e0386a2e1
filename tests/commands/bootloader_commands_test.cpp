// The bootloader's flash commands over the scripted port: erase, the stepwise
// image writer with its progress, and the digest check.
#include <gtest/gtest.h>

#include <filesystem>

#include "command_test_support.h"
#include "connect/bootloader.h"

using namespace velk;
using namespace velk::testing;

namespace {

using B = VelkBootloaderCommands;

// The scripted link plays the device: it records each request and answers as the test tells it to.
// device comes before commands because the commands are built on its link. Tests that need a
// different script for each round of a loop build their own link instead of this one.
class Bootloader : public ::testing::Test {
protected:
    ScriptedLink device{"Velk Bootloader"};
    VelkBootloaderCommands commands{device.link()};
    TempDir dir;

    // A well-formed firmware file whose image is `image_size` counting bytes.
    std::string firmware_file(std::size_t image_size, const std::string& name = "fw.velkf") {
        return dir.write(name, pack_firmware(counting_bytes(image_size, 0x40)));
    }

    // That file loaded and checked, as the writer and the check take it.
    std::shared_ptr<const FirmwareFile> firmware(std::size_t image_size) {
        return loaded(firmware_file(image_size));
    }

    // A file that fails the loader's checks throws FirmwareFileError here, so a writer or a check
    // built from this result has a firmware that passed them.
    static std::shared_ptr<const FirmwareFile> loaded(const std::string& path) {
        return std::make_shared<const FirmwareFile>(load_firmware_file(path));
    }

    // A firmware held in memory as the caller built it, checked or not.
    static std::shared_ptr<const FirmwareFile> in_memory(Bytes image, std::uint32_t size_field,
                                                         Bytes digest) {
        // Goes round the loader on purpose, so that a size field or an image length it would
        // refuse can still reach the writer and the check.
        auto firmware = std::make_shared<FirmwareFile>();
        firmware->path = "in-memory.velkf";
        // Has to come before the move on the next line, after which image.size() no longer gives
        // the length.
        firmware->file_size = FIRMWARE_HEADER_SIZE + image.size();
        firmware->image = std::move(image);
        firmware->firmware_size = size_field;
        firmware->md5 = std::move(digest);
        return firmware;
    }
};

TEST_F(Bootloader, ConfirmIsAnExchangeOf200) {
    commands.confirm();
    ASSERT_EQ(device.requests().size(), 1U);
    EXPECT_EQ(device.requests()[0].command, 200);
    EXPECT_TRUE(device.requests()[0].payload.empty());
    EXPECT_TRUE(device.link().is_connect());
}

// The confirmation and the digest request can be asked twice without harm:
// a reply lost on the way is asked for again instead of failing the upload.
TEST_F(Bootloader, ConfirmationAndDigestAreAskedAgainAfterALostReply) {
    for (const int command : {B::COMMAND_CONFIRM_BOOTLOADER, B::COMMAND_CALC_MD5}) {
        ScriptedLink fresh("Velk Bootloader");
        // The first two requests get no answer and the third does, which makes the three requests
        // counted below. Only the digest request needs a payload in its reply, the 16 bytes of an
        // MD5 digest.
        fresh.silent_first(command, 2, command == B::COMMAND_CALC_MD5 ? Bytes(16, 0x5A) : Bytes{});
        VelkBootloaderCommands bootloader(fresh.link());
        if (command == B::COMMAND_CONFIRM_BOOTLOADER) {
            bootloader.confirm();
        } else {
            EXPECT_EQ(bootloader.calc_md5(64), Bytes(16, 0x5A));
        }
        EXPECT_EQ(fresh.requests_of(command).size(), 3U) << command;
    }
}

TEST_F(Bootloader, WriterStartsOnlyWhenAskedForProgress) {
    LogCapture log;
    // Creating the writer neither sends nor logs anything; the first next() does both. The size
    // logged is that of the file: a 32-byte image and a 20-byte header make 52.
    FlashWriter writer = commands.flash_write_async(firmware(32));
    EXPECT_TRUE(device.requests().empty());
    EXPECT_EQ(log.count("Firmware file size: 52"), 0);
    ASSERT_TRUE(writer.next().has_value());
    EXPECT_EQ(log.count("Firmware file size: 52"), 1);
}

// The file is read once, when it is loaded: what was checked is what is
// written, whatever happens to the file on disk afterwards.
TEST_F(Bootloader, FileChangedOnDiskAfterTheCheckDoesNotChangeWhatIsWritten) {
    FlashWriter writer = commands.flash_write_async(loaded(firmware_file(32)));
    // Overwrites the same path, since fw.velkf is the default name in firmware_file. The writer
    // must still send the counting bytes loaded before, not 0xEE.
    dir.write("fw.velkf", pack_firmware(Bytes(32, 0xEE)));
    while (writer.next()) {
    }
    const Bytes image = counting_bytes(32, 0x40);
    const auto writes = device.requests_of(211);
    ASSERT_EQ(writes.size(), 2U);
    // A write payload is a four-byte offset, lowest byte first, followed by 16 image bytes. The
    // second block's offset of 16 is therefore sent as 10 00 00 00.
    EXPECT_EQ(writes[0].payload, concat({hex("00 00 00 00"), ByteView(image).first(16)}));
    EXPECT_EQ(writes[1].payload, concat({hex("10 00 00 00"), ByteView(image).subspan(16)}));
}

TEST_F(Bootloader, TwoBlockImageWritesAtZeroAndSixteen) {
    LogCapture log;
    OutputCapture out;
    const Bytes image = counting_bytes(32, 0x40);
    FlashWriter writer = commands.flash_write_async(firmware(32));

    // The percentage is bytes written over the file size, rounded down: 16 of 52 is 30.8 and gives
    // 30, 32 of 52 is 61.5 and gives 61.
    EXPECT_EQ(writer.next(), 30);
    ASSERT_EQ(device.requests().size(), 1U);
    EXPECT_EQ(writer.next(), 61);
    EXPECT_EQ(writer.next(), std::nullopt);
    // A finished writer can be asked again and keeps returning nothing, while one that failed
    // throws std::logic_error.
    EXPECT_EQ(writer.next(), std::nullopt);
    EXPECT_EQ(writer.bytes_written(), 32U);

    const auto& requests = device.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].command, 211);
    EXPECT_EQ(requests[0].payload, concat({hex("00 00 00 00"), ByteView(image).first(16)}));
    EXPECT_EQ(requests[1].command, 211);
    EXPECT_EQ(requests[1].payload, concat({hex("10 00 00 00"), ByteView(image).subspan(16)}));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Firmware file size: 52"));
    EXPECT_EQ(out.text(), "30%\n61%\n") << "the default progress lines";
}

// A file the device would refuse, or that would leave it without an
// application, is refused when loaded, before a writer or a check can exist:
// nothing is sent.
TEST_F(Bootloader, BadFileIsRefusedBeforeSendingAnything) {
    const Bytes good = pack_firmware(counting_bytes(32));
    // Each variant spoils one part of a good file. The first four bytes are the size field and the
    // digest starts at byte 4, so flipping that byte is enough to break the match. A size of 33
    // reaches one byte past the 32-byte image.
    Bytes zero_size = good;
    zero_size[0] = zero_size[1] = zero_size[2] = zero_size[3] = 0;
    Bytes wrong_digest = good;
    wrong_digest[4] ^= 0xFF;
    Bytes size_beyond = good;
    size_beyond[0] = 33;
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"header cut", counting_bytes(7)},
        {"header only", Bytes(good.begin(), good.begin() + 20)},
        {"misaligned", concat({good, counting_bytes(8)})},
        {"size field 0", zero_size},
        {"digest of another image", wrong_digest},
        {"size field beyond the image", size_beyond},
    };
    for (const auto& [name, content] : cases) {
        const std::string file = dir.write("bad.velkf", content);
        EXPECT_THROW(loaded(file), FirmwareFileError) << name;
    }
    EXPECT_TRUE(device.requests().empty());
}

TEST_F(Bootloader, MisalignedImageInMemoryIsRefusedBeforeAnyBlock) {
    LogCapture log;
    // The size field and the digest both agree with the image, so its length is the only thing
    // wrong: 40 bytes are two blocks and a half. The two whole blocks must not be sent either, as
    // the unit would be left with part of an image.
    FlashWriter writer = commands.flash_write_async(
        in_memory(counting_bytes(40), 40, md5_digest(counting_bytes(40))));
    EXPECT_THROW(writer.next(), VelkBootloaderFirmwareNotAligned);
    EXPECT_TRUE(device.requests().empty());
    EXPECT_TRUE(log.contains(spdlog::level::err, "File not aligned to 16 bytes!"));
    EXPECT_THROW(writer.next(), std::logic_error) << "a failed writer does not go on";
}

TEST_F(Bootloader, PercentagesAreHandedOverOnlyWhenTheyChange) {
    // 300 blocks of a 4,820-byte file: about 0.33% per block.
    OutputCapture out;
    // 4800 bytes are 300 blocks, and next() writes as many as it takes to reach a new whole
    // percentage. Three blocks are 48 of 4820 bytes, just under 1%, so the first value comes with
    // the fourth block.
    FlashWriter writer = commands.flash_write_async(firmware(4800));
    std::vector<int> handed;
    std::vector<std::size_t> blocks_at_handover;
    while (auto percent = writer.next()) {
        handed.push_back(*percent);
        blocks_at_handover.push_back(device.requests().size());
    }
    EXPECT_EQ(device.requests().size(), 300U);
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(handed.front(), 1);
    // The last block brings it to 4800 of 4820 bytes, 99.6%, which rounds down to 99.
    EXPECT_EQ(handed.back(), 99) << "the header counts in the total: never 100";
    for (std::size_t i = 1; i < handed.size(); ++i) {
        EXPECT_EQ(handed[i], handed[i - 1] + 1);
        // One percent is 48.2 bytes, a little over three blocks, so two handovers are always more
        // than one block apart.
        EXPECT_GT(blocks_at_handover[i], blocks_at_handover[i - 1] + 1);
    }
    std::string expected;
    for (const int percent : handed) {
        expected += std::to_string(percent) + "%\n";
    }
    EXPECT_EQ(out.text(), expected);
}

TEST_F(Bootloader, StoppedWriterWritesNothingMore) {
    OutputCapture out;
    {
        // The inner scope destroys the writer after one block, and the requests are counted
        // afterwards, so a destructor that went on writing would be noticed. 16 of 180 bytes give
        // the 8% printed.
        FlashWriter writer = commands.flash_write_async(firmware(160));
        ASSERT_TRUE(writer.next().has_value());
    }
    EXPECT_EQ(device.requests().size(), 1U);
    EXPECT_EQ(out.text(), "8%\n");
}

// A device that answers an echo with other bytes than it was sent cannot
// vouch for the blocks before a checkpoint: the windowed write goes on one
// block at a time from the start, and every block is written, rather than
// failing an upload the device would take.
TEST_F(Bootloader, CheckpointAnsweredWithOtherBytesFallsBackToOneInFlight) {
    device.reply(VelkConnect::COMMAND_ECHO, Bytes{0x70, 0x69, 0x6E, 0x67});  // "ping"
    LogCapture log;
    // 64 blocks with up to eight in flight. Eight blocks of 16 bytes put the first checkpoint
    // before offset 128, which is where the log message places the failure.
    FlashWriter writer = commands.flash_write_async(
        firmware(64 * 16), [](int) {}, 8);
    while (writer.next()) {
    }
    EXPECT_TRUE(writer.fell_back());
    EXPECT_EQ(writer.window(), 1);
    // Blocks written in both passes count once: the total is the image's 1024 bytes.
    EXPECT_EQ(writer.bytes_written(), 64U * 16);
    EXPECT_EQ(log.count("Block writes: the replies went out of step before the block at 128; "
                        "writing again from 0 with one block in flight"),
              1);
    // The windowed part, then all 64 blocks again, the last of them last.
    const auto writes = device.requests_of(B::COMMAND_WRITE);
    // At least the eight blocks before the checkpoint and then all 64 again. Counting 64 back from
    // the end finds the start of the second pass, at offset 0, and the last write is at 63 * 16 =
    // 1008.
    ASSERT_GE(writes.size(), 64U + 8);
    EXPECT_EQ(bytes_to_uint(ByteView(writes[writes.size() - 64].payload).first(4)), 0U);
    EXPECT_EQ(bytes_to_uint(ByteView(writes.back().payload).first(4)), 63U * 16);
}

TEST_F(Bootloader, BlockWriteRepeatedAfterATimeout) {
    LogCapture log;
    device.silent_first(B::COMMAND_WRITE, 1);
    FlashWriter writer = commands.flash_write_async(firmware(16));
    // 16 of 36 bytes are 44.4%. The lost reply does not show in the progress: the repeat happens
    // inside the same next() call.
    EXPECT_EQ(writer.next(), 44);
    EXPECT_EQ(writer.next(), std::nullopt);
    const auto writes = device.requests_of(211);
    ASSERT_EQ(writes.size(), 2U);
    EXPECT_EQ(writes[0].payload, writes[1].payload) << "a repeat is the same block unchanged";
    EXPECT_EQ(log.texts(spdlog::level::warn),
              std::vector<std::string>{"Exchange error, repeat. Attempt number: 2"});
}

TEST_F(Bootloader, BlockWriteGivesUpAfterSixAttempts) {
    LogCapture log;
    // Far more silent replies than there are attempts, so the writer has to give up by itself.
    device.silent_first(B::COMMAND_WRITE, 1000);
    FlashWriter writer = commands.flash_write_async(firmware(32));
    EXPECT_THROW(writer.next(), VelkConnectResponseTimoutError);
    EXPECT_EQ(device.requests_of(211).size(), static_cast<std::size_t>(UPLOAD_ATTEMPTS + 1));
    std::vector<std::string> repeats;
    // The first send is attempt 1 and is not logged, so six sends leave five warnings, numbered 2
    // to 6.
    for (int attempt = 2; attempt <= 6; ++attempt) {
        repeats.push_back(fmt::format("Exchange error, repeat. Attempt number: {}", attempt));
    }
    EXPECT_EQ(log.texts(spdlog::level::warn), repeats);
    EXPECT_THROW(writer.next(), std::logic_error);
}

TEST_F(Bootloader, BlockWriteErrorReplyOrMismatchIsNotRepeated) {
    // In both cases a reply did arrive: error code 5, or an answer to command 210 when 211 was
    // sent. Only silence is repeated, so one request is expected for each.
    for (const Bytes& reply : {error_frame(hex("05 00")), reply_frame(210)}) {
        ScriptedLink fresh("Velk Bootloader");
        fresh.on(B::COMMAND_WRITE,
                 [reply](const Request&, int) { return std::vector<Bytes>{reply}; });
        VelkBootloaderCommands bootloader(fresh.link());
        FlashWriter writer = bootloader.flash_write_async(firmware(32));
        try {
            writer.next();
            // Without this a writer that throws nothing would pass, since the checks are in the
            // catch blocks.
            FAIL() << "no error";
        } catch (const VelkConnectGotErrorCode& error) {
            EXPECT_EQ(error.error_code, 5U);
        } catch (const VelkConnectCommandsMismatch& error) {
            EXPECT_EQ(error.send_command, 211);
            EXPECT_EQ(error.receive_command, 210);
        }
        EXPECT_EQ(fresh.requests().size(), 1U);
    }
}

TEST_F(Bootloader, EraseIsNotAnsweredByALeftoverFrame) {
    ScriptedLink fresh("Velk Bootloader");
    // The real answer is 0 and the stale one is 7, so the returned count shows which of the two
    // frames was read.
    fresh.on(B::COMMAND_ERASE,
             [](const Request&, int) { return std::vector<Bytes>{reply_frame(210, hex("00"))}; });
    // A late echo reply still waiting in the input when the erase goes out.
    fresh.port().queue(reply_frame(0, hex("07")));
    VelkBootloaderCommands bootloader(fresh.link());
    EXPECT_EQ(bootloader.flash_erase(), 0U) << "the leftover 07 was taken as the erase reply";
    // The stale frame must be gone as well, or it would be waiting to answer the next request.
    EXPECT_TRUE(fresh.port().input.empty());
}

TEST_F(Bootloader, EraseReadsTheReplyAsABadBlockCount) {
    struct Case {
        const char* name;
        Bytes reply;
        std::uint64_t count;
    };
    // The count is read lowest byte first from however many bytes arrive: 02 00 is 2, and an empty
    // payload is 0.
    const std::vector<Case> cases = {
        {"no bad blocks", reply_frame(210, hex("00 00 00 00")), 0},
        {"two bad blocks", reply_frame(210, hex("02 00")), 2},
        {"empty payload", reply_frame(210), 0},
    };
    for (const auto& c : cases) {
        ScriptedLink fresh("Velk Bootloader");
        LogCapture log;
        fresh.on(B::COMMAND_ERASE,
                 [reply = c.reply](const Request&, int) { return std::vector<Bytes>{reply}; });
        VelkBootloaderCommands bootloader(fresh.link());
        EXPECT_EQ(bootloader.flash_erase(), c.count) << c.name;
        ASSERT_EQ(fresh.requests().size(), 1U);
        EXPECT_EQ(fresh.requests()[0].command, 210);
        EXPECT_TRUE(fresh.requests()[0].payload.empty());
        // The streamed message is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(log.records().empty()) << c.name << ": " << log.records().front().text;
    }
}

// A reply that answers another request says nothing about the erase: a
// protocol error, so that no block goes into flash that may not be erased.
TEST_F(Bootloader, EraseAnsweredWithAnotherCommandCodeIsAProtocolError) {
    device.on(B::COMMAND_ERASE,
              [](const Request&, int) { return std::vector<Bytes>{reply_frame(4, hex("01"))}; });
    try {
        commands.flash_erase();
        // The payload 01 would otherwise pass for one bad block and the upload would go on.
        FAIL() << "a reply to command 4 was read as a bad-block count";
    } catch (const VelkConnectCommandsMismatch& error) {
        EXPECT_EQ(error.send_command, 210);
        EXPECT_EQ(error.receive_command, 4);
    }
}

// A refused erase ends the upload: the blocks must not go into flash that
// was never erased.
TEST_F(Bootloader, RefusedEraseIsAnErrorNamingTheCommand) {
    LogCapture log;
    device.on(B::COMMAND_ERASE,
              [](const Request&, int) { return std::vector<Bytes>{error_frame(hex("03 00"))}; });
    try {
        commands.flash_erase();
        FAIL() << "a refusal was read as a bad-block count";
    } catch (const VelkConnectGotErrorCode& error) {
        // The payload 03 00 is the code, lowest byte first. The exception also carries the
        // command, so the caller can tell which request was refused.
        EXPECT_EQ(error.error_code, 3U);
        EXPECT_EQ(error.command, 210);
    }
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Received error: 3"));
}

TEST_F(Bootloader, CheckSendsTheSizeFieldAndComparesDigests) {
    LogCapture log;
    const Bytes digest = hex("00112233445566778899aabbccddeeff");
    device.reply(B::COMMAND_CALC_MD5, digest);
    // The size field differs from the 16-byte image on purpose: the request must carry the field,
    // 0x1000, sent as 00 10 00 00, and not the length of the image.
    EXPECT_TRUE(commands.flash_check(*in_memory(counting_bytes(16), 0x1000, digest)));
    ASSERT_EQ(device.requests().size(), 1U);
    EXPECT_EQ(device.requests()[0].command, 212);
    EXPECT_EQ(device.requests()[0].payload, hex("00 10 00 00"));

    const auto lines = log.texts(spdlog::level::info);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "File MD5: 00112233445566778899aabbccddeeff");
    EXPECT_EQ(lines[1], "Flash MD5: 00112233445566778899aabbccddeeff");
    // Counts records of all levels, so a matching digest logs these two lines and nothing else.
    EXPECT_EQ(log.records().size(), 2U);
}

TEST_F(Bootloader, CheckReportsADifferentDigest) {
    LogCapture log;
    Bytes other(16, 0xAB);
    // Only the last byte differs, so a comparison that stopped early would wrongly report a match.
    other[15] = 0xAC;
    device.reply(B::COMMAND_CALC_MD5, other);
    EXPECT_FALSE(commands.flash_check(*in_memory(counting_bytes(16), 16, Bytes(16, 0xAB))));
    const auto lines = log.texts(spdlog::level::info);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "File MD5: abababababababababababababababab");
    EXPECT_EQ(lines[1], "Flash MD5: abababababababababababababababac");
}

TEST_F(Bootloader, CheckOfAMissingFileFailsBeforeTheRequest) {
    EXPECT_THROW(loaded((dir.path() / "missing.velkf").string()), FirmwareFileError);
    EXPECT_TRUE(device.requests().empty());
}

TEST_F(Bootloader, CheckPassesAnErrorReplyOn) {
    device.on(B::COMMAND_CALC_MD5,
              [](const Request&, int) { return std::vector<Bytes>{error_frame(hex("0B"))}; });
    // A refusal has to come out as an exception. Returned as false, it would look like a digest
    // that was computed and did not match.
    EXPECT_THROW(commands.flash_check(*firmware(16)), VelkConnectGotErrorCode);
}

}  // namespace
