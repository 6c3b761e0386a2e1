// The progress and trace lines that the block writers print go through one
// replaceable stream, so the command-line tool can keep standard output clean
// for machine-readable results.
#pragma once

#include <ostream>

namespace velk {

// Defaults to std::cout.
std::ostream& velk_out();
// nullptr restores std::cout. Not for use while another thread is writing.
void set_velk_out(std::ostream* stream);

}  // namespace velk
