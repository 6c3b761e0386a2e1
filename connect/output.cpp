#include "connect/output.h"

#include <atomic>
#include <iostream>

namespace velk {

namespace {

std::atomic<std::ostream*> current_stream{nullptr};

}  // namespace

std::ostream& velk_out() {
    std::ostream* stream = current_stream.load();
    return stream ? *stream : std::cout;
}

void set_velk_out(std::ostream* stream) {
    current_stream.store(stream);
}

int progress_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) {
        return 0;
    }
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100);
}

}  // namespace velk
