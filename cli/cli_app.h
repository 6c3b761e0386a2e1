// The `velk` command line: options, subcommands, and the one place where
// failures become exit codes.
#pragma once

namespace velk::cli {

// Parses the arguments, runs the subcommand, returns the exit code. Needs a
// QCoreApplication (the serial port and the worker's signals do).
int run_cli(int argc, char** argv);

}  // namespace velk::cli
