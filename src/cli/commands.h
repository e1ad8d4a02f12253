/*
 * Declares the value types a command line decodes into. Each subcommand is a plain aggregate with
 * defaulted equality, and two variants gather the subcommands by level. The type of each member
 * decides how it decodes: a plain member must be present in the matches, an optional one may be
 * absent, a word list defaults to empty, and the single LiveCommand member descends one level. Cli
 * wraps the top-level variant in an optional. The functions declared last decode matches into
 * these types and print them.
 */
#pragma once
// The command value of one invocation: `Cli`, its `Commands` variant and, under `live`, the
// `LiveCommand` variant; and the decoding of parsed matches into them.
//
// Each variant struct carries its subcommand `name`, its `type_name` and a `fields()` list of
// (argument id, member) pairs in declaration order; the decoder and the diagnostic text form read
// that list, so a field is declared once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "cli/parser.h"
#include "sys/result.h"

namespace vyk {

// One entry of a fields() list. name is both the id looked up in the matches and the label printed
// before the value; member is the member it fills.
template <class S, class T>
struct Field {
    std::string_view name;
    T S::*member;
};
template <class S, class T>
constexpr Field<S, T> field(std::string_view name, T S::*member) {
    return {name, member};
}

using Text = std::string;
using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
using Words = std::vector<std::string>;

// ---- the subcommands of `live` ---------------------------------------------------------------
namespace live_cmd {

// id is a plain string, so a start with no id fails with missing_required; period is optional and
// prints as None when absent.
struct Start {
    static constexpr std::string_view name = "start", type_name = "Start";
    Text id;
    OptU64 period;
    static constexpr auto fields() { return std::tuple{field("id", &Start::id), field("period", &Start::period)}; }
    bool operator==(const Start&) const = default;
};
// id may be absent, but all is a plain bool and takes the required path in fill, so no value under
// all is an error.
struct Stop {
    static constexpr std::string_view name = "stop", type_name = "Stop";
    OptText id;
    bool all = false;
    static constexpr auto fields() { return std::tuple{field("id", &Stop::id), field("all", &Stop::all)}; }
    bool operator==(const Stop&) const = default;
};
// Has the same name, type_name and members as cmd::List but is a distinct type, so the two
// variants never share an alternative.
struct List {
    static constexpr std::string_view name = "list", type_name = "List";
    bool all = false;
    bool offline = false;
    bool here = false;
    static constexpr auto fields() {
        return std::tuple{field("all", &List::all), field("offline", &List::offline), field("here", &List::here)};
    }
    bool operator==(const List&) const = default;
};
// Its one field is optional, so once the name matches, decoding cannot fail.
struct Commune {
    static constexpr std::string_view name = "commune", type_name = "Commune";
    OptText self_id;
    static constexpr auto fields() { return std::tuple{field("self_id", &Commune::self_id)}; }
    bool operator==(const Commune&) const = default;
};
// seconds is a plain integer; the default 0 holds only until decoding, which fails if the matches
// give no seconds.
struct PulseWait {
    static constexpr std::string_view name = "pulse-wait", type_name = "PulseWait";
    std::uint64_t seconds = 0;
    static constexpr auto fields() { return std::tuple{field("seconds", &PulseWait::seconds)}; }
    bool operator==(const PulseWait&) const = default;
};
// An empty fields tuple makes decode_fields a no-op, and the text form is just ListPsyches.
struct ListPsyches {
    static constexpr std::string_view name = "list-psyches", type_name = "ListPsyches";
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const ListPsyches&) const = default;
};
// self_id is required and checked first; summary is a word list that decodes to empty when absent
// and prints as [].
struct ContextSave {
    static constexpr std::string_view name = "context-save", type_name = "ContextSave";
    Text self_id;
    Words summary;
    static constexpr auto fields() {
        return std::tuple{field("self_id", &ContextSave::self_id), field("summary", &ContextSave::summary)};
    }
    bool operator==(const ContextSave&) const = default;
};
struct PsycheDownload {
    static constexpr std::string_view name = "psyche-download", type_name = "PsycheDownload";
    OptText self_id;
    static constexpr auto fields() { return std::tuple{field("self_id", &PsycheDownload::self_id)}; }
    bool operator==(const PsycheDownload&) const = default;
};
// Shaped like PsycheDownload: one optional self_id, so decoding it never fails.
struct ClearPsyche {
    static constexpr std::string_view name = "clear-psyche", type_name = "ClearPsyche";
    OptText self_id;
    static constexpr auto fields() { return std::tuple{field("self_id", &ClearPsyche::self_id)}; }
    bool operator==(const ClearPsyche&) const = default;
};
// Both fields are required; a missing self_id ends decoding before project is read.
struct SuppressDrift {
    static constexpr std::string_view name = "suppress-drift", type_name = "SuppressDrift";
    Text self_id;
    Text project;
    static constexpr auto fields() {
        return std::tuple{field("self_id", &SuppressDrift::self_id), field("project", &SuppressDrift::project)};
    }
    bool operator==(const SuppressDrift&) const = default;
};
// Has the same members and field list as Start under a different name, so it prints as Revive {
// id: ..., period: ... }.
struct Revive {
    static constexpr std::string_view name = "revive", type_name = "Revive";
    Text id;
    OptU64 period;
    static constexpr auto fields() { return std::tuple{field("id", &Revive::id), field("period", &Revive::period)}; }
    bool operator==(const Revive&) const = default;
};
// The one required id is the only way this subcommand can fail after its name matches.
struct BootSpine {
    static constexpr std::string_view name = "boot-spine", type_name = "BootSpine";
    Text id;
    static constexpr auto fields() { return std::tuple{field("id", &BootSpine::id)}; }
    bool operator==(const BootSpine&) const = default;
};
// Adds an optional message to the fields of the top-level Signoff. Only id is required.
struct Signoff {
    static constexpr std::string_view name = "signoff", type_name = "Signoff";
    Text id;
    OptText has_psyche;
    OptText message;
    static constexpr auto fields() {
        return std::tuple{field("id", &Signoff::id), field("has_psyche", &Signoff::has_psyche),
                          field("message", &Signoff::message)};
    }
    bool operator==(const Signoff&) const = default;
};
// message is a word list, unlike the single optional text in live Signoff; it decodes to empty
// when absent.
struct AmendSignoff {
    static constexpr std::string_view name = "amend-signoff", type_name = "AmendSignoff";
    Text self_id;
    Words message;
    static constexpr auto fields() {
        return std::tuple{field("self_id", &AmendSignoff::self_id), field("message", &AmendSignoff::message)};
    }
    bool operator==(const AmendSignoff&) const = default;
};
// The order src, new_id, period is the decoding order, so a fork missing both ids reports only
// src.
struct Fork {
    static constexpr std::string_view name = "fork", type_name = "Fork";
    Text src;
    Text new_id;
    OptU64 period;
    static constexpr auto fields() {
        return std::tuple{field("src", &Fork::src), field("new_id", &Fork::new_id), field("period", &Fork::period)};
    }
    bool operator==(const Fork&) const = default;
};
// Its only field is optional, so decoding never fails once the name matches.
struct PickSpec {
    static constexpr std::string_view name = "pick-spec", type_name = "PickSpec";
    OptText resolve;
    static constexpr auto fields() { return std::tuple{field("resolve", &PickSpec::resolve)}; }
    bool operator==(const PickSpec&) const = default;
};

}  // namespace live_cmd

using LiveCommand =
    std::variant<live_cmd::Start, live_cmd::Stop, live_cmd::List, live_cmd::Commune, live_cmd::PulseWait,
                 live_cmd::ListPsyches, live_cmd::ContextSave, live_cmd::PsycheDownload, live_cmd::ClearPsyche,
                 live_cmd::SuppressDrift, live_cmd::Revive, live_cmd::BootSpine, live_cmd::Signoff,
                 live_cmd::AmendSignoff, live_cmd::Fork, live_cmd::PickSpec>;

// ---- the top-level subcommands ---------------------------------------------------------------
namespace cmd {

// A subcommand without arguments.
#define VYK_EMPTY_COMMAND(Type, cli_name)                                \
    struct Type {                                                        \
        static constexpr std::string_view name = cli_name, type_name = #Type; \
        static constexpr auto fields() { return std::tuple<>{}; }        \
        bool operator==(const Type&) const = default;                    \
    }

// Both id and mode are required, and id is checked first.
struct Setup {
    static constexpr std::string_view name = "setup", type_name = "Setup";
    Text id;
    Text mode;
    static constexpr auto fields() { return std::tuple{field("id", &Setup::id), field("mode", &Setup::mode)}; }
    bool operator==(const Setup&) const = default;
};
// Of its nine fields, id, mode, timeout and the four bools take the required path in fill; only
// session_id and pulse_interval may be absent.
struct Poll {
    static constexpr std::string_view name = "poll", type_name = "Poll";
    Text id;
    Text mode;
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 0;  // milliseconds
    OptText session_id;
    OptU64 pulse_interval;      // seconds
    bool once = false;
    static constexpr auto fields() {
        return std::tuple{field("id", &Poll::id),         field("mode", &Poll::mode),
                          field("setup", &Poll::setup),   field("live", &Poll::live),
                          field("psyche", &Poll::psyche), field("timeout", &Poll::timeout),
                          field("session_id", &Poll::session_id), field("pulse_interval", &Poll::pulse_interval),
                          field("once", &Poll::once)};
    }
    bool operator==(const Poll&) const = default;
};
// target and the bool deferred take the required path; from and reply_to may be absent.
struct Send {
    static constexpr std::string_view name = "send", type_name = "Send";
    Text target;
    OptText from;
    OptText reply_to;
    bool deferred = false;
    static constexpr auto fields() {
        return std::tuple{field("target", &Send::target), field("from", &Send::from),
                          field("reply_to", &Send::reply_to), field("deferred", &Send::deferred)};
    }
    bool operator==(const Send&) const = default;
};
// Shaped like Send without reply_to and deferred: target is required, from is optional.
struct Ring {
    static constexpr std::string_view name = "ring", type_name = "Ring";
    Text target;
    OptText from;
    static constexpr auto fields() { return std::tuple{field("target", &Ring::target), field("from", &Ring::from)}; }
    bool operator==(const Ring&) const = default;
};
// All three flags are plain bools, so each must have a value in the matches for decoding to
// succeed.
struct List {
    static constexpr std::string_view name = "list", type_name = "List";
    bool all = false;
    bool offline = false;
    bool here = false;
    static constexpr auto fields() {
        return std::tuple{field("all", &List::all), field("offline", &List::offline), field("here", &List::here)};
    }
    bool operator==(const List&) const = default;
};
// Expands to a struct whose type_name is the stringized identifier, so it prints just Whoami.
VYK_EMPTY_COMMAND(Whoami, "whoami");
struct Stop {
    static constexpr std::string_view name = "stop", type_name = "Stop";
    OptText id;
    bool all = false;
    static constexpr auto fields() { return std::tuple{field("id", &Stop::id), field("all", &Stop::all)}; }
    bool operator==(const Stop&) const = default;
};
// Its only field is optional, so decoding cannot fail after the name matches.
struct CleanupSession {
    static constexpr std::string_view name = "cleanup-session", type_name = "CleanupSession";
    OptText session_id;
    static constexpr auto fields() { return std::tuple{field("session_id", &CleanupSession::session_id)}; }
    bool operator==(const CleanupSession&) const = default;
};
VYK_EMPTY_COMMAND(VqdSetup, "vqd-setup");
struct Reboot {
    static constexpr std::string_view name = "reboot", type_name = "Reboot";
    OptText id;
    static constexpr auto fields() { return std::tuple{field("id", &Reboot::id)}; }
    bool operator==(const Reboot&) const = default;
};
// Shares the name signoff with live_cmd::Signoff; each variant searches only its own alternatives,
// so the two never clash.
struct Signoff {
    static constexpr std::string_view name = "signoff", type_name = "Signoff";
    Text id;
    OptText has_psyche;
    static constexpr auto fields() {
        return std::tuple{field("id", &Signoff::id), field("has_psyche", &Signoff::has_psyche)};
    }
    bool operator==(const Signoff&) const = default;
};
// Has the same members and field order as the top-level Signoff under its own name.
struct Stash {
    static constexpr std::string_view name = "stash", type_name = "Stash";
    Text id;
    OptText has_psyche;
    static constexpr auto fields() { return std::tuple{field("id", &Stash::id), field("has_psyche", &Stash::has_psyche)}; }
    bool operator==(const Stash&) const = default;
};
// sender is required; my_id may be absent.
struct Reply {
    static constexpr std::string_view name = "reply", type_name = "Reply";
    Text sender;
    OptText my_id;
    static constexpr auto fields() { return std::tuple{field("sender", &Reply::sender), field("my_id", &Reply::my_id)}; }
    bool operator==(const Reply&) const = default;
};
VYK_EMPTY_COMMAND(SessionResume, "session-resume");
VYK_EMPTY_COMMAND(PluginSessionStart, "plugin-session-start");
// Its one field is the nested variant. Decoding it runs decode_live_command on the same matches,
// so a live with an unrecognized nested subcommand fails with invalid_subcommand.
struct Live {
    static constexpr std::string_view name = "live", type_name = "Live";
    LiveCommand command;
    static constexpr auto fields() { return std::tuple{field("command", &Live::command)}; }
    bool operator==(const Live&) const = default;
};
// message_file prints through the path overload of show, quoted like a string; message decodes to
// empty when absent. self_id and time_spec are required, in that order.
struct NewAlarm {
    static constexpr std::string_view name = "new-alarm", type_name = "NewAlarm";
    Text self_id;
    Text time_spec;
    std::optional<std::filesystem::path> message_file;  // as the operating system gave it
    Words message;
    static constexpr auto fields() {
        return std::tuple{field("self_id", &NewAlarm::self_id), field("time_spec", &NewAlarm::time_spec),
                          field("message_file", &NewAlarm::message_file), field("message", &NewAlarm::message)};
    }
    bool operator==(const NewAlarm&) const = default;
};
// old is required; it is the only field.
struct VersionRemind {
    static constexpr std::string_view name = "version-remind", type_name = "VersionRemind";
    Text old;
    static constexpr auto fields() { return std::tuple{field("old", &VersionRemind::old)}; }
    bool operator==(const VersionRemind&) const = default;
};
VYK_EMPTY_COMMAND(HookSubagentStart, "hook-subagent-start");
VYK_EMPTY_COMMAND(HookSubagentStop, "hook-subagent-stop");
// Its only field is optional, so decoding never fails once the name matches.
struct ListWorking {
    static constexpr std::string_view name = "list-working", type_name = "ListWorking";
    OptText self_id;
    static constexpr auto fields() { return std::tuple{field("self_id", &ListWorking::self_id)}; }
    bool operator==(const ListWorking&) const = default;
};
// All four fields are required. gen is 32-bit and prints through the uint32 overload of show.
struct PsycheWrapper {
    static constexpr std::string_view name = "_psyche-wrapper", type_name = "PsycheWrapper";
    Text self_id;
    std::uint64_t period = 0;  // pulse period in seconds
    std::uint32_t gen = 0;     // generation counter
    Text session_name;         // the host session name
    static constexpr auto fields() {
        return std::tuple{field("self_id", &PsycheWrapper::self_id), field("period", &PsycheWrapper::period),
                          field("gen", &PsycheWrapper::gen), field("session_name", &PsycheWrapper::session_name)};
    }
    bool operator==(const PsycheWrapper&) const = default;
};
// Its members match TouchWrapper's; only name and type_name differ. Both ids are required.
struct SpineWrapper {
    static constexpr std::string_view name = "_spine-wrapper", type_name = "SpineWrapper";
    Text spine_id;
    Text touch_id;
    static constexpr auto fields() {
        return std::tuple{field("spine_id", &SpineWrapper::spine_id), field("touch_id", &SpineWrapper::touch_id)};
    }
    bool operator==(const SpineWrapper&) const = default;
};
// Both ids are required, and spine_id is checked first.
struct TouchWrapper {
    static constexpr std::string_view name = "_touch-wrapper", type_name = "TouchWrapper";
    Text spine_id;
    Text touch_id;
    static constexpr auto fields() {
        return std::tuple{field("spine_id", &TouchWrapper::spine_id), field("touch_id", &TouchWrapper::touch_id)};
    }
    bool operator==(const TouchWrapper&) const = default;
};
VYK_EMPTY_COMMAND(HookCheck, "hook-check");
VYK_EMPTY_COMMAND(HookIdle, "hook-idle");
VYK_EMPTY_COMMAND(HookPrompt, "hook-prompt");
// fix is a plain bool, so it takes the required path in fill.
struct Doctor {
    static constexpr std::string_view name = "doctor", type_name = "Doctor";
    bool fix = false;
    static constexpr auto fields() { return std::tuple{field("fix", &Doctor::fix)}; }
    bool operator==(const Doctor&) const = default;
};
// Two flags come first, then three required strings; decoding stops at the first one missing, in
// this order.
struct EchoCommune {
    static constexpr std::string_view name = "_echo-commune", type_name = "EchoCommune";
    bool force = false;
    bool forward_to_self = false;
    Text session_uuid;
    Text self_id;
    Text psyche_id;
    static constexpr auto fields() {
        return std::tuple{field("force", &EchoCommune::force), field("forward_to_self", &EchoCommune::forward_to_self),
                          field("session_uuid", &EchoCommune::session_uuid), field("self_id", &EchoCommune::self_id),
                          field("psyche_id", &EchoCommune::psyche_id)};
    }
    bool operator==(const EchoCommune&) const = default;
};

#undef VYK_EMPTY_COMMAND

}  // namespace cmd

// In declaration order, which is also the order of the help listing.
using Commands =
    std::variant<cmd::Setup, cmd::Poll, cmd::Send, cmd::Ring, cmd::List, cmd::Whoami, cmd::Stop,
                 cmd::CleanupSession, cmd::VqdSetup, cmd::Reboot, cmd::Signoff, cmd::Stash, cmd::Reply,
                 cmd::SessionResume, cmd::PluginSessionStart, cmd::Live, cmd::NewAlarm, cmd::VersionRemind,
                 cmd::HookSubagentStart, cmd::HookSubagentStop, cmd::ListWorking, cmd::PsycheWrapper,
                 cmd::SpineWrapper, cmd::TouchWrapper, cmd::HookCheck, cmd::HookIdle, cmd::HookPrompt,
                 cmd::Doctor, cmd::EchoCommune>;

// Equality compares the optional command, which compares the active alternative and then its
// members through each struct's defaulted ==.
struct Cli {
    std::optional<Commands> command;  // absent when no known subcommand was matched
    bool operator==(const Cli&) const = default;
};

// The diagnostic text form: `Send { target: "quarn", from: None, ... }`.
std::string describe(const Cli& cli);
std::string describe(const Commands& command);
// show of a Live member calls this overload, which nests the live command's text inside Live {
// command: ... }.
std::string describe(const LiveCommand& command);

// The one entry through which a command line is parsed: program name first.
Result<Cli, ParseError> parse_arguments(const std::vector<std::string>& args);

// Decoding of the root level's matches; a subcommand that is not one of the 29 leaves `command`
// absent. Values are taken out of `matches`.
Result<Cli, ParseError> parse_command_line(Matches& matches);
// True when the root spec from build_command_tree lists the name among its subcommands.
bool is_known_subcommand(std::string_view name);
// Fails with missing_subcommand, invalid_subcommand, or the first missing field of the chosen
// struct.
Result<Commands, ParseError> decode_commands(Matches& matches);
// Called from the Live field's fill, so its errors surface as errors of the root decode.
Result<LiveCommand, ParseError> decode_live_command(Matches& matches);

}  // namespace vyk
