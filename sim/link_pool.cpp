/*
 * Hands out a fixed list of link names. links_ and ptys_ run in parallel by index under one mutex:
 * take() fills the first empty entry and release() empties it, so with entries 0 and 2 free, 0
 * goes first.
 */
#include "sim/link_pool.h"

#include <algorithm>
#include <stdexcept>

#include "sim/pseudo_terminal.h"

namespace velk::sim {

LinkPool::LinkPool(std::vector<std::string> links)
    : links_(std::move(links)), ptys_(links_.size()) {
    for (const auto& link : links_) {
        remove_link(link);
    }
}

std::string LinkPool::take(const std::string& pty) {
    const std::lock_guard lock(mutex_);
    const auto free = std::find_if(ptys_.begin(), ptys_.end(),
                                   [](const std::string& held) { return held.empty(); });
    if (free == ptys_.end()) {
        throw std::runtime_error("every link name is taken");
    }
    const std::string& link = links_[static_cast<std::size_t>(free - ptys_.begin())];
    // Published before the entry is marked taken: if this throws, the name is still free.
    publish_link(link, pty);
    *free = pty;
    return link;
}

void LinkPool::release(const std::string& link) {
    const std::lock_guard lock(mutex_);
    const auto it = std::find(links_.begin(), links_.end(), link);
    if (it == links_.end()) {
        return;
    }
    remove_link(link);
    ptys_[static_cast<std::size_t>(it - links_.begin())].clear();
}

std::size_t LinkPool::free_count() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        ptys_.begin(), ptys_.end(), [](const std::string& held) { return held.empty(); }));
}

}  // namespace velk::sim
