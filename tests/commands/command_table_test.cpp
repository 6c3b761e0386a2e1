// The command table against itself, and against the emulated firmware over a
// real pseudo-terminal: every row a firmware answers comes back in the shape
// the row declares, through the generic request path; every row it does not
// answer is refused before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connect/command_table.h"
#include "connect/protocol.h"
#include "device_test_support.h"

namespace velk::testing {
namespace {

using protocol::COMMAND_TABLE;

bool is_number(protocol::Field field) {
    return field == protocol::Field::U16 || field == protocol::Field::U32;
}

std::size_t placeholders(std::string_view text) {
    std::size_t count = 0;
    for (auto at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) {
        ++count;
    }
    return count;
}

TEST(CommandTable, RowsAreInCodeOrderEachNamedOnce) {
    std::set<std::string_view> titles;
    std::set<std::string_view> methods;
    std::set<std::string_view> subcommands;
    int previous = -1;
    for (const protocol::Command& row : COMMAND_TABLE) {
        SCOPED_TRACE(row.code);
        EXPECT_GT(row.code, previous);
        previous = row.code;
        EXPECT_NE(row.code, protocol::COMMAND_ERROR);
        EXPECT_TRUE(!row.title.empty() && titles.insert(row.title).second);
        EXPECT_TRUE(!row.method.empty() && methods.insert(row.method).second);
        EXPECT_EQ(protocol::command_title(row.code), row.title);
        EXPECT_EQ(protocol::find_command(row.code), &row);
        EXPECT_EQ(protocol::find_method(row.method), &row);
        // Arguments are the first ones with a name, each name once.
        std::set<std::string_view> names;
        for (std::size_t i = 0; i < row.arguments.size(); ++i) {
            const bool named = !row.arguments[i].name.empty();
            EXPECT_EQ(named, i < row.argument_count());
            EXPECT_TRUE(!named || names.insert(row.arguments[i].name).second);
        }
        // Only the erase waits, and it is sent once.
        EXPECT_TRUE(!row.slow || row.retry == 0);
        if (!row.cli.empty()) {
            EXPECT_TRUE(subcommands.insert(row.cli).second);
        }
    }
    EXPECT_EQ(protocol::command_title(protocol::COMMAND_ERROR), "error reply");
    EXPECT_EQ(protocol::command_title(9999), "");
}

// A row made into a Python method or a `velk` subcommand has what they read:
// number arguments only, a docstring, the subcommand's names, help and line.
TEST(CommandTable, RowsForMethodsAndSubcommandsHaveWhatTheyNeed) {
    for (const protocol::Command& row : COMMAND_TABLE) {
        SCOPED_TRACE(row.code);
        const std::size_t count = row.argument_count();
        if (!row.python_doc.empty()) {
            EXPECT_LE(count, 2U);
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_TRUE(is_number(row.arguments[i].field)) << row.arguments[i].name;
            }
        }
        if (row.cli.empty()) {
            EXPECT_TRUE(row.cli_help.empty() && row.cli_done.empty());
            continue;
        }
        EXPECT_FALSE(row.cli_help.empty());
        EXPECT_FALSE(row.cli_done.empty());
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_TRUE(is_number(row.arguments[i].field)) << row.arguments[i].name;
            EXPECT_FALSE(row.arguments[i].cli_name.empty());
            EXPECT_FALSE(row.arguments[i].cli_help.empty());
        }
        const bool has_value =
            row.reply != protocol::Reply::Empty && row.reply != protocol::Reply::None;
        EXPECT_LE(placeholders(row.cli_done), count + (has_value ? 1 : 0));
    }
}

// Arguments the emulated firmware accepts for each row, from its fields; a
// few rows need particular values to be accepted.
std::vector<ArgumentValue> sample_arguments(const protocol::Command& row) {
    static const std::map<int, std::vector<ArgumentValue>> particular{
        // A sound of 16 bytes in slot 1, so that the part after it fits.
        {protocol::COMMAND_WRITE_SOUND_INFO, {1LL, 7LL, 16LL}},
        {protocol::COMMAND_ECHO, {Bytes{'p', 'i', 'n', 'g'}}},
    };
    if (const auto found = particular.find(row.code); found != particular.end()) {
        return found->second;
    }
    std::vector<ArgumentValue> arguments;
    for (std::size_t i = 0; i < row.argument_count(); ++i) {
        switch (row.arguments[i].field) {
            case protocol::Field::U16:
                arguments.emplace_back(1LL);
                break;
            case protocol::Field::U32:
                arguments.emplace_back(0LL);
                break;
            case protocol::Field::Value:
                arguments.emplace_back(2LL);
                break;
            case protocol::Field::Bytes:
                arguments.emplace_back(sample_image(protocol::WRITE_BLOCK_SIZE));
                break;
        }
    }
    return arguments;
}

// The value run() gave has the row's shape.
void expect_shape(protocol::Reply reply, const ReplyValue& value) {
    switch (reply) {
        case protocol::Reply::Empty:
        case protocol::Reply::None:
            EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
            break;
        case protocol::Reply::Bytes:
            EXPECT_TRUE(std::holds_alternative<Bytes>(value));
            break;
        case protocol::Reply::SoundInfo: {
            const auto* record = std::get_if<Bytes>(&value);
            ASSERT_NE(record, nullptr);
            EXPECT_TRUE(record->empty() || record->size() == 14) << record->size();
            break;
        }
        case protocol::Reply::Text:
            EXPECT_TRUE(std::holds_alternative<std::string>(value));
            break;
        case protocol::Reply::Uint:
            EXPECT_TRUE(std::holds_alternative<std::uint64_t>(value));
            break;
        case protocol::Reply::Float:
            EXPECT_TRUE(std::holds_alternative<float>(value));
            break;
        case protocol::Reply::Param:
            EXPECT_TRUE(std::holds_alternative<int>(value) || std::holds_alternative<float>(value));
            break;
        case protocol::Reply::SoftwareVersion:
            EXPECT_TRUE(std::holds_alternative<SoftwareVersion>(value));
            break;
        case protocol::Reply::HardwareVersion:
            EXPECT_TRUE(std::holds_alternative<HardwareVersion>(value));
            break;
    }
}

struct Firmware {
    sim::Role role;
    protocol::AnsweredBy answers;
};

class CommandTableDevice : public EmulatedDeviceTest,
                           public ::testing::WithParamInterface<Firmware> {};

// Every row but the restarts, in code order (a sound's info before its part).
TEST_P(CommandTableDevice, EachRowIsAnsweredInItsShapeOrRefusedUnsent) {
    ASSERT_NO_FATAL_FAILURE(open(GetParam().role));
    std::set<int> refused;
    for (const protocol::Command& row : COMMAND_TABLE) {
        if (row.reply == protocol::Reply::None) {
            continue;
        }
        SCOPED_TRACE(std::string(row.title));
        const std::vector<ArgumentValue> arguments = sample_arguments(row);
        if (!row.answered_in(GetParam().answers)) {
            EXPECT_THROW(commands->run(row, arguments), CommandNotAnswered);
            refused.insert(row.code);
            continue;
        }
        const ReplyValue value = commands->run(row, arguments);
        expect_shape(row.reply, value);
        if (row.reply == protocol::Reply::Empty) {
            // Nothing of use: the firmware sends an empty payload.
            const auto trace = device->trace();
            const auto reply = std::find_if(trace.rbegin(), trace.rend(), [&](const auto& record) {
                return !record.to_device && record.command == row.code;
            });
            ASSERT_NE(reply, trace.rend());
            EXPECT_TRUE(reply->payload.empty());
        }
    }
    // A refused row never reached the device.
    for (const int code : device->requests()) {
        EXPECT_EQ(refused.count(code), 0U) << code;
    }
    EXPECT_TRUE(link->is_connect());
}

// The rows with no reply: sent, the link closes, and the device restarts.
TEST_P(CommandTableDevice, RowsWithoutReplyCloseTheLinkAndRestartTheDevice) {
    for (const protocol::Command& row : COMMAND_TABLE) {
        if (row.reply != protocol::Reply::None || !row.answered_in(GetParam().answers)) {
            continue;
        }
        SCOPED_TRACE(std::string(row.title));
        ASSERT_NO_FATAL_FAILURE(open(GetParam().role));
        const int appeared = device->appearances();
        expect_shape(row.reply, commands->run(row, sample_arguments(row)));
        EXPECT_FALSE(link->is_connect());
        // The bootloader sends the device on to its application; every
        // other restart comes back in the bootloader.
        const sim::Role back = row.answered_by == protocol::AnsweredBy::Bootloader
                                   ? sim::Role::Tank
                                   : sim::Role::Bootloader;
        EXPECT_TRUE(device->wait_for_return(back, appeared, 10s));
        TearDown();
    }
}

// Arguments that do not match the row are refused before anything is sent.
TEST_F(EmulatedDeviceTest, ArgumentsThatDoNotMatchTheRowAreRefusedUnsent) {
    ASSERT_NO_FATAL_FAILURE(open(sim::Role::Tank));
    const protocol::Command& get_param = *protocol::find_command(protocol::COMMAND_GET_PARAM);
    const std::vector<std::vector<ArgumentValue>> wrong{
        {},
        {1LL, 2LL},
        {Bytes{1, 0}},
        {1.5},
    };
    for (const auto& arguments : wrong) {
        EXPECT_THROW(commands->run(get_param, arguments), CommandNotAnswered);
    }
    const std::vector<int> requests = device->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), protocol::COMMAND_GET_PARAM), 0);
    // A number beyond its field fails in the encoder, as the typed call does.
    const std::vector<ArgumentValue> too_large{70000LL};
    EXPECT_THROW(commands->run(get_param, too_large), std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(
    Firmwares, CommandTableDevice,
    ::testing::Values(Firmware{sim::Role::Bootloader, protocol::AnsweredBy::Bootloader},
                      Firmware{sim::Role::Tank, protocol::AnsweredBy::Application},
                      Firmware{sim::Role::Unit, protocol::AnsweredBy::Application}),
    [](const auto& info) { return std::string(sim::role_name(info.param.role)).substr(5); });

}  // namespace
}  // namespace velk::testing
