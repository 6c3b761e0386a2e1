// Ctrl+C while the tool works with a device: the handler only counts, and the
// work looks at the count between steps, so an upload is stopped through
// its worker instead of the process dying mid-block.
#pragma once

#include <signal.h>

namespace velk::cli {

// Installs the counting handler for SIGINT for its lifetime (the count
// starts at 0); the previous handler comes back afterwards.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // How many times Ctrl+C was pressed since the guard was installed.
    static int count();

private:
    struct sigaction previous_ {};
};

}  // namespace velk::cli
