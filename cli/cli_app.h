// The `velk` command line: options, subcommands, and the one place where
// failures become exit codes.
#pragma once

#include <functional>

namespace CLI {
class App;
}  // namespace CLI

namespace velk::cli {

// Parses the arguments, runs the subcommand, returns the exit code. Needs a
// QCoreApplication (the serial port and the worker's signals do).
int run_cli(int argc, char** argv);

// Builds the command line exactly as run_cli parses it and hands it to
// `visit`. The manual page and the shell completion are generated from it, so
// they cannot offer an option the program lacks, nor miss one it has.
void visit_command_line(const std::function<void(const CLI::App&)>& visit);

}  // namespace velk::cli
