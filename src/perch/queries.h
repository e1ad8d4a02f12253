#pragma once
// Questions asked of the perch directory: which perches exist, which are online, which one belongs
// to the current host session, and the soft stop of one perch's markers.
//
// None of these reports an error: a failure to read, parse or run something is the negative
// answer. The id-based ones go through `perch_dir` and never create a perch directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "perch/record.h"

namespace vyk {

// "ready" exists, "info.json" parses, and the pid is a text (any text, "BUSY" included: no
// process check) or a live process.
bool is_perch_online(std::string_view id);
// Every directory of the vykery directory whose "info.json" parses, in listing order.
std::vector<std::pair<std::string, InfoJson>> enumerate_perches();
// True when the id is a non-empty prefix, "-w" and digits only, that "-w" being the last one.
bool is_worker_perch(std::string_view id);

struct KnownPerch {
    std::string id;
    InfoJson info;
    bool online = false;
};
// Every perch with a readable record whose directory name is a valid id, sorted by id, each
// judged online or offline. Directories with other names are no perches of ours and are passed by.
std::vector<KnownPerch> known_perches();

// The id of this session's perch: one whose `session_id` equals VYK_SESSION_ID (when set and
// non-empty), else one whose `parent_pid` is this process's host ancestor (`get_parent_pid`).
// Several matches: an online perch before an offline one (a resumed session keeps its session
// id, so an old, stopped perch may share it), a non-working perch before a sub-agent's working
// perch (sub-agents share the session and the host process), then the smallest id.
std::optional<std::string> find_session_perch();
// The failure line when there is none.
inline constexpr const char* kNoSessionPerch = "NO_PERCH: no perch for this session";

// Whether Self counts as alive: no "ready" marker, gone; else its record's `parent_pid`, else its
// numeric `pid`, decides by liveness; without either (no record, "BUSY", no pid) alive.
bool self_is_alive(std::string_view self_id);

// The soft stop: removes "ready", "poison", ".idle-ready", ".has-messages" and the "*.msg" files of
// "inbox" in `perch`; the record, the spool and everything else stay.
void clear_perch_markers(const std::filesystem::path& perch);
void clear_perch_markers(const std::filesystem::path& perch, std::string_view unused_id);

}  // namespace vyk
