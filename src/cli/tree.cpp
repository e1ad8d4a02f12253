/*
 * Declares the whole command tree as constexpr tables. Each command's arguments are an ArgSpec
 * array, each list of subcommands is a CommandSpec array, and a parent points into a child table
 * through a span or pointer and count. As a result the tree lives in static storage and is never
 * assembled at run time. The parser reaches it through build_command_tree and find_subcommand, and
 * the help renderer through value_name and long_name, which derive every shown name from an
 * argument id. A built-in help command sits outside all tables and is found by name only as a
 * fallback.
 */
#include "cli/tree.h"

#include <iterator>

namespace vyk {
namespace {

using VT = ValueType;

// Row builders, so each argument reads as one short line below.
constexpr ArgSpec required(std::string_view id, VT type = VT::text, std::string_view help = {}) {
    // Required positional; the type defaults to text, and the members after help keep their
    // default initializers.
    return ArgSpec{id, ArgKind::positional, type, true, help};
}
// Optional text positional with no default, so it is simply absent from Matches when not typed.
constexpr ArgSpec optional(std::string_view id, std::string_view help = {}) {
    return ArgSpec{id, ArgKind::positional, VT::text, false, help};
}
// Optional text positional: finish fills in the default when it is absent, and render_help shows
// the default as [default: ...].
constexpr ArgSpec defaulted(std::string_view id, std::string_view default_value) {
    return ArgSpec{id, ArgKind::positional, VT::text, false, {}, default_value};
}
// Trailing list: once its first word is taken, every remaining word at that level goes into one
// vector of strings.
constexpr ArgSpec trailing(std::string_view id) {
    return ArgSpec{id, ArgKind::trailing, VT::list};
}
// Flags are never required, and finish stores false when one is absent. conflicts names another
// argument id, and take_option checks it in both directions.
constexpr ArgSpec flag(std::string_view id, std::string_view help = {}, std::string_view conflicts = {}) {
    return ArgSpec{id, ArgKind::flag, VT::boolean, false, help, {}, 0, conflicts};
}
// The only builder that sets a default together with a short name. short_name 0 means the option
// has a long form only.
constexpr ArgSpec option(std::string_view id, VT type = VT::text, std::string_view help = {},
                         std::string_view default_value = {}, char short_name = 0) {
    return ArgSpec{id, ArgKind::option, type, false, help, default_value, short_name};
}

// N is deduced from the array reference, so the span always covers the whole table. The array must
// have static storage, as every table here does.
template <std::size_t N>
constexpr CommandSpec command(std::string_view name, std::string_view about, const ArgSpec (&args)[N],
                              bool hidden = false, std::string_view alias = {}) {
    return CommandSpec{name, about, hidden, alias, std::span<const ArgSpec>(args, N)};
}
// Command without arguments; its argument span stays empty.
constexpr CommandSpec command(std::string_view name, std::string_view about, bool hidden = false) {
    return CommandSpec{name, about, hidden};
}

// ---- live ----------------------------------------------------------------------------------

constexpr ArgSpec kLiveStart[] = {required("id"), option("period", VT::u64)};
constexpr ArgSpec kLiveStop[] = {optional("id"), flag("all")};
// offline names "all" as its conflict, so --all and --offline together fail in either order.
constexpr ArgSpec kLiveList[] = {
    flag("all", "Include offline live agents alongside online ones"),
    flag("offline", "Show only offline live agents (mutually exclusive with --all)", "all"),
    flag("here", "Filter live agents by current-cwd repo-name overlap (project_history)"),
};
constexpr ArgSpec kLiveCommune[] = {optional("self_id")};
constexpr ArgSpec kLivePulseWait[] = {required("seconds", VT::u64)};
// Every word after self_id joins the summary list, including words that begin with "-".
constexpr ArgSpec kLiveContextSave[] = {required("self_id"), trailing("summary")};
constexpr ArgSpec kLivePsycheDownload[] = {optional("self_id")};
constexpr ArgSpec kLiveClearPsyche[] = {optional("self_id")};
constexpr ArgSpec kLiveSuppressDrift[] = {required("self_id"), required("project")};
constexpr ArgSpec kLiveRevive[] = {required("id"), option("period", VT::u64)};
constexpr ArgSpec kLiveBootSpine[] = {required("id")};
// message has the short name 'm', so -m text, -mtext, -m=text and --message text all set it.
constexpr ArgSpec kLiveSignoff[] = {
    required("id"),
    optional("has_psyche"),
    option("message", VT::text, "Optional final commune message bundled with signoff", {}, 'm'),
};
constexpr ArgSpec kLiveAmendSignoff[] = {required("self_id"), trailing("message")};
constexpr ArgSpec kLiveFork[] = {
    required("src", VT::text, "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
    required("new_id", VT::text, "New agent ID \u2014 must not already have an vykery perch"),
    option("period", VT::u64),
};
// The only argument is an option, so the usage line shows [OPTIONS] and no positionals.
constexpr ArgSpec kLivePickSpec[] = {
    option("resolve", VT::text,
           "Resolve a user-typed agent name against project + vykery state. When set, output kind is "
           "\"resolve\" instead of auto/pick/prompt-new"),
};

// This order is both the order of the Commands section in help and the order in which
// find_subcommand searches.
constexpr CommandSpec kLive[] = {
    command("start", "Start a live agent", kLiveStart),
    command("stop", "Stop a live agent or all live agents", kLiveStop),
    command("list",
            "List live agents. Default: shows only online agents. Use --all to include offline, --offline "
            "for offline-only, --here to filter by current repo",
            kLiveList),
    command("commune", "Send a communal update (reads message body from stdin)", kLiveCommune),
    command("pulse-wait", "Wait for a pulse", kLivePulseWait),
    command("list-psyches", "List psyche processes"),
    command("context-save", "Save context for a live agent", kLiveContextSave),
    command("psyche-download", "Download psyche state", kLivePsycheDownload),
    command("clear-psyche", "Clear psyche state", kLiveClearPsyche),
    command("suppress-drift",
            "Write a per-(self_id, project) drift suppression marker so future psyche-download invocations "
            "skip the same-project drift directive (D-09 \"Don't ask again\" option)",
            kLiveSuppressDrift),
    command("revive", "Revive a live agent", kLiveRevive),
    command("boot-spine", "Start the Spine supervisor", kLiveBootSpine),
    command("signoff", "Graceful signoff with INIT_SIGNOFF", kLiveSignoff),
    command("amend-signoff", "Amend Psyche context after signoff with additional notes", kLiveAmendSignoff),
    command("fork",
            "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
            "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated "
            "against id_validate regex",
            kLiveFork),
    command("pick-spec",
            "Build an AskUserQuestion-ready JSON spec for /qel:live no-arg picker. Without --resolve, emits "
            "an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, "
            "emits a `resolve` spec describing cross-repo collision state for that name",
            kLivePickSpec),
};

// ---- top level -----------------------------------------------------------------------------

constexpr ArgSpec kSetup[] = {required("id"), defaulted("mode", "listen")};
// With --timeout absent, finish stores the u64 500 from the default. None of these options has a
// short name, so each is typed in long form, such as --session-id.
constexpr ArgSpec kPoll[] = {
    required("id"),
    defaulted("mode", "listen"),
    flag("setup"),
    flag("live"),
    flag("psyche"),
    option("timeout", VT::u64, "TCP accept timeout in milliseconds (default: 500)", "500"),
    option("session_id", VT::text, "Use this session ID instead of generating one (accepts Claude Code UUID)"),
    option("pulse_interval", VT::u64,
           "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"),
    flag("once",
         "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default behavior "
         "is stream mode (long-running, one <EVENT> line per delivery)"),
};
// reply_to is typed as --reply-to through long_name's underscore-to-dash step, while its value
// placeholder stays REPLY_TO.
constexpr ArgSpec kSend[] = {
    required("target"),
    optional("from"),
    option("reply_to", VT::text, "Reply to a sender (formerly standalone reply command)"),
    flag("deferred", "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"),
};
constexpr ArgSpec kRing[] = {required("target"), optional("from")};
constexpr ArgSpec kList[] = {
    flag("all", "Include offline perches alongside online ones"),
    flag("offline", "Show only offline perches (mutually exclusive with --all)", "all"),
    flag("here", "Filter perches by current-cwd repo-name overlap (project_history)"),
};
constexpr ArgSpec kStop[] = {optional("id"), flag("all")};
constexpr ArgSpec kCleanupSession[] = {optional("session_id")};
constexpr ArgSpec kReboot[] = {optional("id")};
constexpr ArgSpec kSignoff[] = {required("id"), optional("has_psyche")};
constexpr ArgSpec kStash[] = {required("id"), optional("has_psyche")};
constexpr ArgSpec kReply[] = {required("sender"), optional("my_id")};
// Two required positionals come before the trailing message, so new-alarm a b c d stores message
// as ["c", "d"]. message_file is converted to a filesystem path with no UTF-8 check.
constexpr ArgSpec kNewAlarm[] = {
    required("self_id"),
    required("time_spec"),
    option("message_file", VT::path,
           "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin "
           "when set. Positional message args still win over both (MSYS-safe transports, D-14)"),
    trailing("message"),
};
constexpr ArgSpec kVersionRemind[] = {
    required("old", VT::text,
             "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` value "
             "from the <qel-version-changelog> block Claude received \u2014 the subcommand has no way to infer "
             "it otherwise"),
};
constexpr ArgSpec kListWorking[] = {optional("self_id")};
// gen is u32, so a word above 4294967295 fails with "number too large to fit in target type";
// period accepts the full u64 range.
constexpr ArgSpec kPsycheWrapper[] = {
    required("self_id"), required("period", VT::u64), required("gen", VT::u32), required("session_name"),
};
constexpr ArgSpec kSpineWrapper[] = {required("spine_id"), required("touch_id")};
constexpr ArgSpec kTouchWrapper[] = {required("spine_id"), required("touch_id")};
constexpr ArgSpec kDoctor[] = {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")};
// The flags listed first do not affect positional order: only the positionals are filled, in the
// order session_uuid, self_id, psyche_id.
constexpr ArgSpec kEchoCommune[] = {
    flag("force",
         "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
         "`VYK_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant unconditionally. "
         "Defaults to false so the existing Stop-hook and cadence callers stay backward compatible"),
    flag("forward_to_self",
         "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` "
         "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false so "
         "cadence + Stop-hook fires stay Psyche-only"),
    required("session_uuid"),
    required("self_id"),
    required("psyche_id"),
};

// A named constant, so that the hidden argument reads clearly in the rows below.
constexpr bool kHidden = true;

// Commands are resolved by name or alias; hidden ones still match but are omitted from the help
// listing.
constexpr CommandSpec kTop[] = {
    command("setup", "Register a perch (listener inbox)", kSetup),
    command("poll", "Poll for incoming messages", kPoll),
    command("send", "Send a message to a target perch (fire-and-forget)", kSend, false, "deliver"),
    command("ring", "Send a message and wait for reply (alias: ask)", kRing, false, "ask"),
    command("list",
            "List active perches. Default: shows only online perches. Use --all to include offline, "
            "--offline for offline-only, --here to filter by current repo (matched via "
            "info.json.project_history overlap)",
            kList),
    command("whoami", "Identify which active perch belongs to this session"),
    command("stop", "Stop a perch or all perches", kStop),
    command("cleanup-session", "Clean up a session", kCleanupSession),
    command("vqd-setup", "Set up VQD workflow"),
    command("reboot", "Reboot an agent", kReboot),
    command("signoff", "Deprecated: use `live signoff` instead", kSignoff, kHidden),
    command("stash", "Deprecated: use signoff instead", kStash, kHidden),
    command("reply", "Deprecated: use `send --reply-to` instead", kReply, kHidden),
    command("session-resume", "Resume a session"),
    command("plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)"),
    CommandSpec{"live", "Live agent subcommands", false, {}, {}, kLive, std::size(kLive), true, true},
    command("new-alarm",
            "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated "
            "under $VYK because the Self listener owns firing. See Phase 18.7)",
            kNewAlarm),
    command("version-remind",
            "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to "
            "infinite-loop risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand "
            "retained for any in-flight invocations from older block payloads; do NOT advertise. Future "
            "cleanup: full removal in a later milestone",
            kVersionRemind, kHidden),
    command("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)", kHidden),
    command("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)", kHidden),
    command("list-working", "List active working perches", kListWorking),
    command("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)", kPsycheWrapper, kHidden),
    command("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)", kSpineWrapper, kHidden),
    command("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)", kTouchWrapper,
            kHidden),
    command("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)", kHidden),
    command("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)", kHidden),
    command("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", kHidden),
    command("doctor", "Run diagnostic checks on vyk/qel health", kDoctor),
    command("_echo-commune",
            "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)", kEchoCommune,
            kHidden),
};

// The tree's root. Its name seeds every path, and it is the only spec in these tables given a
// version, which enables -V and --version at that level alone.
constexpr CommandSpec kRoot{"vyk",  "Radudev vyk messaging for Claude Code", false, {}, {}, kTop,
                            std::size(kTop), false, true, VYK_VERSION};

// Used only when rendering help's own help; help_for_following_words walks the words itself rather
// than matching them against this spec.
constexpr ArgSpec kHelpArgs[] = {
    ArgSpec{"command", ArgKind::trailing, VT::list, false, "Print help for the subcommand(s)"},
};
// Kept outside every table, so subcommands() never yields it. It is reached only through
// find_subcommand's fallback or help_command.
constexpr CommandSpec kHelp = command("help", "Print this message or the help of the given subcommand(s)", kHelpArgs);

}  // namespace

// Builds a span from the table pointer and count stored in the spec; commands that take only
// arguments have none.
std::span<const CommandSpec> CommandSpec::subcommands() const { return {subcommand_table, subcommand_count}; }

// Returns a reference to static storage, valid for the whole run of the program.
const CommandSpec& build_command_tree() { return kRoot; }

const CommandSpec& help_command() { return kHelp; }

// Real subcommands and their aliases are searched first, so a declared command named help would
// win over the built-in one. Empty aliases are skipped, so an empty word cannot match a command
// that has no alias.
const CommandSpec* find_subcommand(const CommandSpec& parent, std::string_view name) {
    if (!parent.has_subcommands()) return nullptr;
    for (const CommandSpec& sub : parent.subcommands())
        if (sub.name == name || (!sub.alias.empty() && sub.alias == name)) return &sub;
    // The built-in help is offered under every command that has subcommands, and never under a
    // leaf.
    if (name == kHelp.name) return &kHelp;
    return nullptr;
}

// Upper-cases ASCII letters only and keeps underscores, so self_id shows as SELF_ID.
std::string value_name(const ArgSpec& arg) {
    std::string out(arg.id);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Underscores become dashes only after the "--" prefix, so message_file becomes --message-file;
// all other characters are kept.
std::string long_name(const ArgSpec& arg) {
    std::string out = "--";
    out += arg.id;
    for (std::size_t i = 2; i < out.size(); ++i)
        if (out[i] == '_') out[i] = '-';
    return out;
}

}  // namespace vyk
