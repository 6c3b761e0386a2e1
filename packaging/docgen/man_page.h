// Manual pages in man(7) markup: a hand-written page with markers that are
// replaced by text generated from the program's command line.
#pragma once

#include <map>
#include <string>

#include "packaging/docgen/command_model.h"

namespace velk::docgen {

// Escapes text for roff: backslashes, double quotes, a leading control
// character, and hyphens that start an option or stand alone (minus signs,
// not hyphens, so that an option copied from the page works).
std::string roff_escape(const std::string& text);

// The blocks generated from `command` for the markers a page may hold, each
// on a line of its own: @SYNOPSIS@, @DESCRIPTION@, @OPTIONS@, @COMMANDS@
// (every subcommand at every depth), @EXIT_STATUS@ (the footer's
// "Exit codes:" table), @OUTPUT@ (its "Standard output:" table).
std::map<std::string, std::string> command_blocks(const CommandDoc& command);

// Replaces the markers in `page`: a line holding only @NAME@ by
// blocks[NAME], and @NAME@ within a line by inline_values[NAME]. A marker
// with no value, or a value left unused, throws ModelError: the page and the
// generator disagree about what it shows.
std::string fill_page(const std::string& page, const std::map<std::string, std::string>& blocks,
                      const std::map<std::string, std::string>& inline_values);

}  // namespace velk::docgen
