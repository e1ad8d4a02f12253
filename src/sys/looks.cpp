#include "sys/looks.h"

#include <algorithm>

namespace vyk {

void Looks::add(std::chrono::milliseconds every, Look look) {
    entries_.push_back({every, std::chrono::steady_clock::now(), std::move(look)});  // due at once
}

Deadline Looks::next() const {
    Deadline next = Deadline::max();
    for (const Entry& e : entries_) next = std::min(next, e.due);
    return next;
}

void Looks::take_due() {
    const auto now = std::chrono::steady_clock::now();
    if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return now >= e.due; })) return;
    // A look nearly due (within an eighth of its period) is taken with the one that is: clocks of
    // different periods would otherwise each wake an idle process, where one wake serves both.
    for (Entry& e : entries_) {
        if (now + e.every / 8 < e.due) continue;
        e.due = now + e.every;
        e.look();
    }
}

void LookingWhileBlocked::watch(std::vector<pollfd>& fds, Deadline& wake, size_t written) {
    if (inner_) inner_->watch(fds, wake, written);
    wake = std::min(wake, looks_.next());
}

bool LookingWhileBlocked::serve(std::span<const pollfd> ready, size_t written) {
    if (inner_ && !inner_->serve(ready, written)) return false;
    looks_.take_due();
    return true;
}

void LookingWhileBlocked::before_wait() {
    if (inner_) inner_->before_wait();
}

}  // namespace vyk
