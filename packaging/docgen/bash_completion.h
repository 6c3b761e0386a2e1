// A bash completion script written from a program's command line.
#pragma once

#include <string>

#include "packaging/docgen/command_model.h"

namespace velk::docgen {

// The script for `complete -F`: subcommands at every depth, each command's
// options and its parents' (CLI11 passes an option a subcommand does not know
// on to its parent), option values (choices, file names, the file of
// NAME=FILE, the device nodes of serial ports) and positional arguments that
// are file names, on the words as the shell has them whatever COMP_WORDBREAKS
// cuts them into. Needs nothing from the bash-completion package, so it works
// when sourced on its own.
std::string bash_completion(const CommandDoc& root);

}  // namespace velk::docgen
