// `velk`'s subcommand list against the command table and against the command
// line it builds: every device subcommand sends commands of the table that
// the firmware it needs answers, every row with a `velk` name has its one
// subcommand, and the parsed command line holds exactly the list.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "cli/cli_app.h"
#include "cli/subcommand.h"
#include "connect/command_table.h"

namespace velk::cli {
namespace {

TEST(CliTable, DeviceSubcommandsSendCommandsTheirFirmwareAnswers) {
    for (const Subcommand& sub : subcommands()) {
        SCOPED_TRACE(sub.path);
        if (sub.is_group()) {
            EXPECT_TRUE(sub.commands.empty());
            continue;
        }
        if (sub.needs != DeviceNeed::None) {
            EXPECT_FALSE(sub.commands.empty());
        }
        for (const int code : sub.commands) {
            const protocol::Command* row = protocol::find_command(code);
            ASSERT_NE(row, nullptr) << code;
            if (sub.needs == DeviceNeed::Application) {
                EXPECT_TRUE(row->answered_in(protocol::AnsweredBy::Application)) << code;
            }
            if (sub.needs == DeviceNeed::Bootloader) {
                EXPECT_TRUE(row->answered_in(protocol::AnsweredBy::Bootloader)) << code;
            }
        }
    }
}

TEST(CliTable, EveryRowWithAVelkNameHasItsOneSubcommand) {
    const std::vector<Subcommand> list = subcommands();
    for (const protocol::Command& row : protocol::COMMAND_TABLE) {
        if (row.cli.empty()) {
            continue;
        }
        SCOPED_TRACE(std::string(row.cli));
        ASSERT_EQ(std::count_if(list.begin(), list.end(),
                                [&](const Subcommand& sub) { return sub.path == row.cli; }),
                  1);
        const Subcommand& sub = *std::find_if(
            list.begin(), list.end(), [&](const Subcommand& sub) { return sub.path == row.cli; });
        EXPECT_EQ(sub.row, &row);
        EXPECT_EQ(sub.help, row.cli_help);
        EXPECT_EQ(sub.commands, std::vector<int>{row.code});
        const DeviceNeed needs =
            row.answered_by == protocol::AnsweredBy::Application  ? DeviceNeed::Application
            : row.answered_by == protocol::AnsweredBy::Bootloader ? DeviceNeed::Bootloader
                                                                  : DeviceNeed::Any;
        EXPECT_EQ(sub.needs, needs);
    }
    // And no subcommand claims a row it was not made from.
    for (const Subcommand& sub : list) {
        if (sub.row != nullptr) {
            EXPECT_EQ(sub.row->cli, sub.path);
        }
    }
}

// The command line holds the list and nothing else: each path once, with
// its help, a group's members under it, and a row's arguments as its
// positionals.
TEST(CliTable, TheCommandLineIsTheList) {
    std::map<std::string, const CLI::App*> parsed;
    const std::function<void(const CLI::App&, const std::string&)> walk =
        [&](const CLI::App& app, const std::string& prefix) {
            for (const CLI::App* sub : app.get_subcommands({})) {
                const std::string path = prefix + sub->get_name();
                EXPECT_TRUE(parsed.emplace(path, sub).second) << path;
                walk(*sub, path + " ");
            }
        };
    visit_command_line([&](const CLI::App& app) {
        walk(app, "");
        std::set<std::string> listed;
        for (const Subcommand& sub : subcommands()) {
            SCOPED_TRACE(sub.path);
            listed.insert(sub.path);
            const auto found = parsed.find(sub.path);
            ASSERT_NE(found, parsed.end());
            EXPECT_EQ(found->second->get_description(), sub.help);
            if (sub.row == nullptr) {
                continue;
            }
            for (std::size_t i = 0; i < sub.row->argument_count(); ++i) {
                const std::string name(sub.row->arguments[i].cli_name);
                const CLI::Option* option = found->second->get_option_no_throw(name);
                ASSERT_NE(option, nullptr) << name;
                EXPECT_TRUE(option->get_required());
                // The table's words, then the range the command line adds.
                const std::string_view help = sub.row->arguments[i].cli_help;
                EXPECT_EQ(option->get_description().substr(0, help.size()), help);
            }
        }
        for (const auto& entry : parsed) {
            EXPECT_EQ(listed.count(entry.first), 1U) << entry.first;
        }
    });
    EXPECT_FALSE(parsed.empty());
}

}  // namespace
}  // namespace velk::cli
