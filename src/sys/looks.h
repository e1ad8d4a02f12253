#pragma once
// Looks a long-lived process takes on clocks of their own, whatever it waits for: each look is due
// a while after its last, and every wait of the process (a pass's wait for work, a write blocked
// on a reader that stopped reading) ends by the next look due, so no long wait puts a look off.

#include <chrono>
#include <functional>
#include <vector>

#include "sys/fd.h"

namespace vyk {

class Looks {
public:
    using Look = std::function<void()>;
    // Adds `look`, due at once and then every `every`.
    void add(std::chrono::milliseconds every, Look look);
    // When the next look is due; `Deadline::max()` with none.
    Deadline next() const;
    // Takes every look that is due, and with them those due within an eighth of their period.
    void take_due();

private:
    struct Entry {
        std::chrono::milliseconds every;
        Deadline due;
        Look look;
    };
    std::vector<Entry> entries_;
};

// What a write serves while it waits for room: what `inner` serves (nothing when it is null), and
// the looks on their clocks. A look runs with the stop signals blocked, so it is short.
class LookingWhileBlocked final : public WhileBlocked {
public:
    LookingWhileBlocked(WhileBlocked* inner, Looks& looks) : inner_(inner), looks_(looks) {}
    void watch(std::vector<pollfd>& fds, Deadline& wake, size_t written) override;
    bool serve(std::span<const pollfd> ready, size_t written) override;
    void before_wait() override;

private:
    WhileBlocked* inner_;
    Looks& looks_;
};

}  // namespace vyk
