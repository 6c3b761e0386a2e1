/*
 * Keeps two links pointed at two ptys through one flag: a slot uses the link of its own index, or
 * 1 - slot while swapped_ is set. Both appeared() and gone() change the state, then rewrite both
 * links under the same lock, so the device that did not restart is renamed too.
 */
#include "sim/link_swap.h"

#include "sim/pseudo_terminal.h"

namespace velk::sim {

LinkSwap::LinkSwap(std::string first_link, std::string second_link)
    : links_{std::move(first_link), std::move(second_link)} {}

void LinkSwap::appeared(int slot, const std::string& pty, bool restart) {
    const std::lock_guard lock(mutex_);
    ptys_.at(static_cast<std::size_t>(slot)) = pty;
    if (restart) {
        swapped_ = !swapped_;
    }
    publish();
}

void LinkSwap::gone(int slot) {
    const std::lock_guard lock(mutex_);
    ptys_.at(static_cast<std::size_t>(slot)).clear();
    publish();
}

std::string LinkSwap::link_of(int slot) const {
    const std::lock_guard lock(mutex_);
    return links_.at(static_cast<std::size_t>(swapped_ ? 1 - slot : slot));
}

void LinkSwap::publish() {
    for (std::size_t slot = 0; slot < 2; ++slot) {
        const std::string& link = links_[swapped_ ? 1 - slot : slot];
        if (ptys_[slot].empty()) {
            remove_link(link);
        } else {
            publish_link(link, ptys_[slot]);
        }
    }
}

}  // namespace velk::sim
