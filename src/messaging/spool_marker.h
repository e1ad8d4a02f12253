#pragma once
// The ".has-messages" marker of a perch: the cheap look that tells a hook whether its spool may
// hold rows, without opening it. Every insert writes it; a consumer takes it before its claim and
// settles it after, so a row is never hidden by a take.

#include <filesystem>
#include <string_view>
#include <vector>

namespace vyk {

// Writes an empty ".has-messages" in the home's perch directory of `id`; errors are ignored.
// Every insert writes it while it holds the write lock, before its commit, and again after it.
// Only a regular file is written, opened without blocking and never through a link: anything
// else standing at the name (a FIFO, a link, a directory) is left as it is, since any object
// there already means "look", and the consumer that takes it removes it.
void touch_has_messages(std::string_view id);
// What a consumer's take of the marker found; kept until its claim is settled.
struct MarkerTake {
    bool look = true;                         // the spool may hold rows: claim them
    std::filesystem::path own;                // the taken name this take made; empty when none
    std::vector<std::filesystem::path> seen;  // every taken name there after the take, `own` too
};
// Takes ".has-messages" for a claim, before the claim locks the spool: it is renamed to a taken
// name of this take's own (".has-messages.taken.<pid>.<random>") until the claim is settled.
// `look` is false only when neither the marker nor any taken name was there: every row
// committed since the last take has written the marker after that take, and a consumer killed
// before it settled left its taken name behind, so a consumer that finds none may skip the spool.
MarkerTake take_has_messages(std::string_view id);
// After the claim of a consumer that took the marker has ended (committed or not): writes
// ".has-messages" again when rows stay pending, then removes the taken names the take saw
// (never one that appeared after it: its taker's claim may have begun after ours). Every row a
// removed name stood for was committed before the claim began, so the claim saw it. When rows
// stay and no marker could be written, the taken names stay too.
void settle_has_messages(std::string_view id, const MarkerTake& take, bool rows_stay);

}  // namespace vyk
