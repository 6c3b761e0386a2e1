// `velk`'s subcommands as objects in one list: each with its name, its help,
// its own options, the device it needs and what it runs. The parser, `velk
// help`, the manual page and the shell completion are all made from the list;
// the device commands of the table that need nothing more than their row
// have their subcommand made from it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "connect/command_table.h"

namespace CLI {
class App;
}  // namespace CLI

namespace velk::cli {

struct Subcommand {
    // "flash", "param get": the words that choose it. A group ("param")
    // has subcommands under it and no run of its own.
    std::string path{};
    std::string help{};
    DeviceNeed needs = DeviceNeed::None;
    // The table's device commands it sends.
    std::vector<int> commands{};
    // Adds its options to its place on the command line, bound to its own
    // options struct, which `run` then reads.
    std::function<void(CLI::App&)> add_options{};
    std::function<ExitCode(Context&)> run{};
    // The table row it was made from, if any.
    const protocol::Command* row = nullptr;

    bool is_group() const { return !run; }
};

// A subcommand with an options struct of its own: `add(app, options)` binds
// it to the command line, `run(ctx, options)` reads it once parsed.
template <typename Options, typename Add, typename Run>
Subcommand with_options(Subcommand sub, Add add, Run run) {
    auto options = std::make_shared<Options>();
    sub.add_options = [options, add = std::move(add)](CLI::App& app) { add(app, *options); };
    sub.run = [options, run = std::move(run)](Context& ctx) { return run(ctx, *options); };
    return sub;
}

// The subcommand a table row with a `velk` name makes: one positional number
// per argument, the device its firmware gives, the row's line as its result.
Subcommand table_subcommand(const protocol::Command& row);

// `velk help [COMMAND...]`: the help of the command `topic` names under
// `root`, as its --help shows it.
ExitCode show_help(Context& ctx, const CLI::App& root, const std::vector<std::string>& topic);

// Every subcommand in the order `velk --help` lists them: a group before its
// members, and the table's rows that no hand-written entry places at the
// end of their group (`help` ends the top level).
std::vector<Subcommand> subcommands();

}  // namespace velk::cli
