/*
 * Builds the text that the session-resume hook prints and the reorientation block used after a
 * clear or compact. `attached_perches` scans the subdirectories of the vykery directory, keeps the
 * ones that pass every filter, and sorts them. `inject_active_perch_context` then emits a
 * `vyk-active-perch` block for each one. A live perch also gets its downloaded psyche context,
 * plus an orphan warning when its recorded pid is not running. The templates are runtime fmt
 * strings where {0} is the perch id and {1} is the shared messages-arrive line.
 */
#include "hooks/resume.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "live/download.h"
#include "perch/agent_ids.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "perch/queries.h"
#include "perch/record.h"
#include "sys/proc.h"
#include "sys/text.h"

namespace vyk::resume {
namespace {

namespace fs = std::filesystem;

// Spliced into both active-perch forms and the listener reorientation as argument {1}, so the
// delivery wording stays the same everywhere.
constexpr std::string_view kMessagesArrive =
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vyk_messages> XML (PreToolUse hook). "
    "Bash + --once fallback also supported. Process and reply with $VYK reply.\n";

constexpr std::string_view kListenerForm =
    "<vyk-active-perch id=\"{0}\" live=\"false\">\n"
    "You have an active vyk listener running as \"{0}\".\n"
    "\n"
    "Key commands:\n"
    "{1}"
    "- Send messages: $VYK deliver <target> {0} or $VYK send <target> {0}\n"
    "- List active agents: $VYK list\n"
    "- Stop listening: /qel:force-stop {0}\n"
    "\n"
    "DO NOT run /qel:listen -- your listener is already active.\n"
    "</vyk-active-perch>\n";

constexpr std::string_view kLiveForm =
    "<vyk-active-perch id=\"{0}\" live=\"true\">\n"
    "You have an active live agent session running as \"{0}\".\n"
    "\n"
    "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: $LIVE commune {0} <message>\n"
    "{1}"
    "- Send messages: $VYK deliver <target> {0} or $VYK send <target> {0}\n"
    "- Schedule reminders: $VYK new-alarm {0} <time> -- <message>\n"
    "- Save context: $LIVE context-save {0} <summary>\n"
    "- Stop session: /qel:force-stop {0}\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /qel:live or /qel:listen -- your session is already active.\n"
    "</vyk-active-perch>\n";

constexpr std::string_view kOrphanWarning =
    "<vyk_orphan_warning id=\"{0}\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until "
    "you re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
    "\xC2\xAB qel event \xC2\xBB:\n"
    "$VYK poll {0} listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive {0}\n"
    "</vyk_orphan_warning>\n";

constexpr std::string_view kLiveReorientation =
    "<tessaform-reorientation id=\"{0}\" live=\"true\">\n"
    "Your context was cleared or compacted. You are still the live agent \"{0}\" (Self); your Psyche "
    "({0}-psyche) holds your memory.\n"
    "Reload it now: $LIVE psyche-download {0}\n"
    "DO NOT run /qel:live -- your session is already active.\n"
    "</tessaform-reorientation>\n";

constexpr std::string_view kListenerReorientation =
    "<tessaform-reorientation id=\"{0}\" live=\"false\">\n"
    "Your context was cleared or compacted. Your vyk listener \"{0}\" is still active.\n"
    "{1}"
    "DO NOT run /qel:listen -- your listener is already active.\n"
    "</tessaform-reorientation>\n";

// Psyche, Spine and Touch records are companions of a Self perch, so they never get a block of
// their own.
bool is_companion(PerchState s) { return s == PerchState::Psyche || s == PerchState::Spine || s == PerchState::Touch; }

struct Attached {
    std::string id;
    bool live = false;
};

// The attached perches, sorted by id. The host is looked up only once a record asks for it.
std::vector<Attached> attached_perches() {
    std::vector<Attached> out;
    std::error_code ec;
    fs::directory_iterator it(vykery_dir(), ec), end;
    if (ec) return out;
    // The outer optional means the host has not been looked up yet, and the inner one means the
    // lookup found no host. While the host is unknown, no record is dropped for its `parent_pid`.
    std::optional<std::optional<uint32_t>> host;
    // When an increment fails, the scan stops and keeps the perches collected so far, rather than
    // returning nothing.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        // Plain files in the vykery directory are skipped, and so is any entry whose type cannot
        // be read.
        if (!it->is_directory(dec)) continue;
        auto info = read_info_file(it->path() / "info.json");
        if (!info || is_companion(info->state)) continue;
        // The name reaches paths and the model's context: a planted directory must not.
        const std::string name = it->path().filename().native();
        if (!validate_id(name) || is_worker_perch(name)) continue;
        // Another host's perch is passed over before its process is checked: most perches are.
        if (info->parent_pid) {
            if (!host) host = host_pid();
            // A record is dropped only when both the host pid and the recorded parent pid are
            // known and they differ.
            if (*host && **host != *info->parent_pid) continue;
        }
        // Only a numeric pid can rule a perch out; a non-numeric value such as "BUSY" keeps the
        // perch attached.
        if (const auto pid = info->pid.as_number(); pid && !is_process_alive(*pid)) continue;
        out.push_back({name, info->state == PerchState::Live});
    }
    // Directory iteration order is unspecified, so sorting by id makes the output stable from run
    // to run.
    std::sort(out.begin(), out.end(), [](const Attached& a, const Attached& b) { return a.id < b.id; });
    return out;
}

}  // namespace

std::string print_active_perch_block(std::string_view id, bool live) {
    return fmt::format(fmt::runtime(live ? kLiveForm : kListenerForm), id, kMessagesArrive);
}

bool is_perch_pid_alive(std::string_view id) {
    // This check is stricter than the one in `attached_perches`: a non-numeric pid counts as not
    // alive here. A live perch whose record holds "BUSY" is therefore attached and still gets the
    // orphan warning.
    const auto pid = get_pid_from_info(perch_dir(id));
    return pid && is_process_alive(*pid);
}

std::string inject_active_perch_context() {
    std::string out;
    for (const Attached& p : attached_perches()) {
        // A hook skips the bump when the list's lock is not had in time: it fails no host.
        if (p.live) (void)agent_ids::bump(p.id, BumpKind::ReAttach);
        out += print_active_perch_block(p.id, p.live);
        if (!p.live) continue;
        // Only live perches carry psyche context. The trailing white space is trimmed, so the
        // closing tag directly follows the stored text.
        if (const auto context = download_payload_for_injection(p.id))
            out += fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", p.id, trim_white_space_end(*context));
        if (!is_perch_pid_alive(p.id)) out += fmt::format(fmt::runtime(kOrphanWarning), p.id);
    }
    return out;
}

std::string run() { return run_with_input(read_hook_input()); }

// The hook input is accepted for the handler signature but does not affect the output.
std::string run_with_input(const HookInput& /*input*/) { return inject_active_perch_context(); }

std::string inject_reorientation(std::string_view id, bool live) {
    // The live reorientation form has no {1}, so `kMessagesArrive` goes unused there; only the
    // listener form shows it.
    return fmt::format(fmt::runtime(live ? kLiveReorientation : kListenerReorientation), id, kMessagesArrive);
}

}  // namespace vyk::resume
