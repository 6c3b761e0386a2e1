// A command line the parser refuses, told in the programs' own words: what
// is wrong, with which option or argument of which command, and where to
// look next. Shared by velk, velk_sim and velk_app, so that every usage
// error reads alike whichever program refused it.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace velk::command_line {

// The message for `error`, raised while `root` parsed: one line without the
// "PROGRAM: error: " prefix, lower case, ending with the help to read, e.g.
// "read-flash needs ADDR, the flash address to read from (see velk
// read-flash --help)". The option or word at fault is found in the parser's
// state where it holds it; CLI11's own text is the last resort.
std::string usage_words(const CLI::App& root, const CLI::ParseError& error);

// Tells every command line `app` refuses as "PROGRAM: error: " and
// usage_words(), PROGRAM being the app's name: one handler for velk,
// velk_app and velk_sim.
void tell_refusals_in_usage_words(CLI::App& app);

// The help's formatter: an argument is shown by its name alone ("FILE"),
// which already says what goes there, without the parser's type and
// "REQUIRED" after it (the usage line shows which are optional); an option
// by its value's name and default, without the checks' notation after it
// ("INT in [0 - 10]", "Excludes: --link"), which its help says in words.
// Set it before the subcommands are added: they copy it.
std::shared_ptr<CLI::Formatter> help_formatter();

// Checks in the same words: one of `names` ("wants one of a, b, got 'c'"),
// described as CLI11's list of choices for the manual page and the
// completion; a whole number from `low` to `high`.
CLI::Validator one_of(std::vector<std::string> names);
CLI::Validator in_range(long long low, long long high);

// The deepest subcommand the command line chose, as words after the
// program's name ("param get"), or "" for none.
std::string chosen_command(const CLI::App& root);

}  // namespace velk::command_line
