#include "cli/interrupt.h"

#include <atomic>

namespace velk::cli {

namespace {

// Written by the handler, read between events: the only thing a handler may do.
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_interrupt(int /*signal*/) {
    interrupts.fetch_add(1);
}

}  // namespace

InterruptGuard::InterruptGuard() {
    interrupts.store(0);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
}

InterruptGuard::~InterruptGuard() {
    ::sigaction(SIGINT, &previous_, nullptr);
}

int InterruptGuard::count() {
    return interrupts.load();
}

}  // namespace velk::cli
