#pragma once
// The echo-commune cadence: the idle sentinel's age and the fire decision it gives, the argument
// list of every echo commune the wrapper starts itself, and the floor of the short-pulse override.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk {

// How old the sentinel must be before a cadence echo commune fires.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};

// Whole seconds, unsigned: a sentinel dated in the future is as old as this can say.
using SentinelAge = std::chrono::duration<uint64_t>;

struct FireDecision {
    enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
    Kind kind = Kind::SkipNoSentinel;
    std::chrono::seconds remaining{0};  // SkipSentinelFresh: until the sentinel reaches the window

    static FireDecision fire() { return {Kind::Fire, std::chrono::seconds(0)}; }
    static FireDecision no_sentinel() { return {Kind::SkipNoSentinel, std::chrono::seconds(0)}; }
    static FireDecision fresh(std::chrono::seconds remaining) { return {Kind::SkipSentinelFresh, remaining}; }
    bool operator==(const FireDecision&) const = default;
};
// "Fire", "SkipNoSentinel", "SkipSentinelFresh { remaining: 42s }".
std::string describe(const FireDecision& decision);

// The idle sentinel ".more-done" of the psyche `psyche_id`.
std::filesystem::path more_done_path(std::string_view psyche_id);

// How long ago `path` was created (birth time, else modification time); the largest age for a
// time in the future; nothing when its metadata cannot be read.
std::optional<SentinelAge> sentinel_age(const std::filesystem::path& path);
// No sentinel: SkipNoSentinel; no readable age, or an age of at least `window`: Fire; else
// SkipSentinelFresh with the time left.
FireDecision fire_decision(const std::filesystem::path& sentinel, std::chrono::seconds window);
bool should_fire(const std::filesystem::path& sentinel, std::chrono::seconds window);

// "_echo-commune", "--force" when forced, "--forward-to-self" when forwarding, then the session
// id, the Self id and the psyche id.
std::vector<std::string> build_inner_argv(std::string_view session_id, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self);

// The larger of `secs` and 60.
uint64_t clamp_short_pulse(uint64_t secs);

}  // namespace vyk
