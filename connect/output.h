// The progress and trace lines that the block writers print go through one
// replaceable stream, so the command-line tool can keep standard output clean
// for machine-readable results.
#pragma once

#include <cstdint>
#include <ostream>

namespace velk {

// Defaults to std::cout.
std::ostream& velk_out();
// nullptr restores std::cout. Not for use while another thread is writing.
void set_velk_out(std::ostream* stream);

// Whole percent of a transfer: done / total, times 100, in double precision
// and in that order, truncated (928 of 1,600 is 57, not 58). 0 for total 0.
int progress_percent(std::uint64_t done, std::uint64_t total);

}  // namespace velk
