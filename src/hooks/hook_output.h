#pragma once
// What the message hooks and the SessionStart handler share: the `vyk_messages` block with its
// escaping and priorities, the self perches of this machine, the lookups of the current host
// session's perch, the rewrite of a perch's session id, and the session cache's removal.
//
// A self perch is one whose state is not Psyche, Spine or Touch, whose "ready" marker exists and
// whose record's `vyk_id` is its directory name, a valid id: a record copied or planted under
// another name never stands for a perch.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch/record.h"

namespace vyk {

struct HookInput;

// The byte cap of a `vyk_messages` block; a longer one is cut and gets the truncation line.
inline constexpr size_t VYK_MESSAGES_CAP = 9500;

// One pending message as the block lists it.
struct MessagePair {
    std::string from;
    std::string body;
};

// "&" -> "&amp;" first, then "<" -> "&lt;" and ">" -> "&gt;"; quotes stay (XML text). A sender in
// an element's attribute also gets its double quote escaped ("&quot;").
std::string escape_xml(std::string_view text);
// True when `body` holds "[WORKING_PERCH_NOTICE]" or "<qel-version-changelog>" (case-sensitive).
bool is_informational(std::string_view body);
// The block: one element per message in the given order, then one banner (the HIGHEST PRIORITY one
// when any message is not informational); cut to `VYK_MESSAGES_CAP` bytes at a character boundary
// with the truncation line when longer.
std::string format_vyk_messages(const std::vector<MessagePair>& messages);

// How a block being filled takes the next pending message.
enum class BlockFit {
    whole,   // shown as it is
    notice,  // too long for any block: a notice that it waits for `poll` stands in its place
    full,    // no room for it (or its notice) now: nothing is added, it waits for a later block
};

// A block filled message by message in delivery order, never past `room` bytes (banner included),
// so that no message in it is ever cut. A message that no block could hold whole is named by a
// notice instead (its sender, its size, the poll that shows it), so it is never lost from sight.
class VykMessagesFill {
public:
    // `perch_id` is the perch whose spool the messages come from, named in the notices.
    explicit VykMessagesFill(std::string perch_id, size_t room = VYK_MESSAGES_CAP);
    BlockFit add(const MessagePair& message);
    bool empty() const { return pairs_.empty(); }
    // `format_vyk_messages` of what was added, notices included.
    std::string text() const { return format_vyk_messages(pairs_); }

private:
    bool fits(size_t element_bytes, bool high) const;

    std::string perch_id_;
    size_t room_;
    std::vector<MessagePair> pairs_;
    size_t size_;  // the block's bytes without its banner
    bool high_ = false;
};
// The body of the notice that stands for a message of `bytes` bytes in the spool of `perch_id`.
std::string waiting_message_notice(size_t bytes, std::string_view perch_id);

struct SelfPerch {
    std::string id;
    InfoJson info;
};
// The self perches in directory order; nothing when the vykery directory cannot be read.
std::optional<std::vector<SelfPerch>> list_self_perches();

// "<vykery>/.session-cache"; the vykery directory is created when missing.
std::filesystem::path session_cache_path();
// Deletes the session cache; every failure is ignored. Nothing writes the cache any more: a stale
// entry would name the wrong perch.
void clear_session_cache();

// This process's host (`get_parent_pid`), looked up once: a hook asks for it several times, and
// the walk over /proc costs more than the rest of most hooks.
std::optional<uint32_t> host_pid();

// The self perch whose `parent_pid` is this process's host (`host_pid`); among several, a
// non-working one first (sub-agents share the host process), then the smallest id.
std::optional<std::string> find_perch_by_parent_pid();
// The self perch recorded with `session_id` (non-empty), ranked as above; reads only.
std::optional<std::string> lookup_perch_by_session(std::string_view session_id);
// The perch of the session whose hook input is `input`, found without rewriting any record: the
// perch of its `session_id` (`lookup_perch_by_session`), else `find_perch_by_parent_pid`.
std::optional<std::string> lookup_session_perch_of_input(const HookInput& input);
// `lookup_perch_by_session`, else `find_perch_by_parent_pid`, whose perch then gets `session_id`
// recorded through `patch_session_id`.
std::optional<std::string> find_perch_by_session(std::string_view session_id);
// Sets `session_id` in the record of perch `id`, keeping every other key and its place, under the
// record's lock and by whole-file replacement. A missing or unreadable record stays as it is.
void patch_session_id(std::string_view id, std::string_view session_id);

}  // namespace vyk
