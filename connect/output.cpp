/*
 * Computes whole percentages for progress reports; a done above total gives more than 100.
 */
#include "connect/output.h"

namespace velk {

int progress_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) {
        return 0;
    }
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100);
}

}  // namespace velk
