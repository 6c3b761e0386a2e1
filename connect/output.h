// Progress of the library's long operations (block writes, sound uploads)
// goes to a callback. The default prints the library's traditional lines on
// standard output; the command-line tool and the worker pass their own.
#pragma once

#include <cstdint>
#include <functional>

namespace velk {

// Called with each new whole percentage.
using ProgressCallback = std::function<void(int percent)>;

// Whole percent of a transfer: done / total, times 100, in double precision
// and in that order, truncated (928 of 1,600 is 57, not 58). 0 for total 0.
int progress_percent(std::uint64_t done, std::uint64_t total);

}  // namespace velk
