// How a refused block is worded for the CLI and the window: the guess that
// the image outgrew the flash only where the refused address makes it
// plausible, and the window's box giving the code once, in the described
// text that begins it.
#include <gtest/gtest.h>

#include <QString>

#include <cstddef>
#include <string>
#include <vector>

#include "connect/protocol.h"
#include "service/wording.h"

using namespace velk;

namespace {

constexpr std::string_view GUESS = "is the image larger than this device's flash?";

Failure refused_block(std::uint64_t code) {
    return Failure{FailureKind::DeviceRefused, "refused", code, protocol::COMMAND_WRITE};
}

struct RefusalCase {
    const char* what;
    std::size_t address;
    bool guessed;
};

TEST(RefusalWords, TheFlashGuessOnlyWhereTheAddressMakesItPlausible) {
    constexpr std::size_t image = 0x30000;
    const std::vector<RefusalCase> cases = {
        {"the first block: nothing was taken", 0x0, false},
        {"inside a flash page", 0x8b40, false},
        {"one block past a page start", 0x20010, false},
        {"at a 1 KiB page boundary", 0x1fc00, true},
        {"at 128 KiB, a flash's end", 0x20000, true},
    };
    for (const RefusalCase& c : cases) {
        const std::string cli = describe_upload_failure(UploadStage::Write, c.address, image,
                                                        refused_block(3), Reader::Cli);
        EXPECT_EQ(cli.find(GUESS) != std::string::npos, c.guessed) << c.what << ": " << cli;
        EXPECT_NE(cli.find("the device refused the block"), std::string::npos) << cli;

        const QString box = worker_words::upload_failed(
            refused_block(3), worker_words::UploadAt{UploadStage::Write, c.address, image});
        EXPECT_TRUE(box.startsWith(QStringLiteral("Received error from device, code: 3\n\n")))
            << c.what << ": " << box.toStdString();
        EXPECT_EQ(box.contains(QString::fromUtf8(GUESS.data(), GUESS.size())), c.guessed)
            << c.what << ": " << box.toStdString();
        // The refusal is told once: its code appears in the first line only.
        EXPECT_EQ(box.count(QStringLiteral("code")), 1) << box.toStdString();
        EXPECT_TRUE(box.endsWith(QStringLiteral("upload again."))) << box.toStdString();
    }
}

}  // namespace
