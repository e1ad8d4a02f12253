/*
 * Drives parse_arguments through table-driven gtest suites, each case's words getting the program
 * name prepended by argv_of. One set of lines must decode to an exact Commands value, and another
 * must be refused with a given error kind, exact message and usage line. A third set consists of
 * help or version requests, whose first line of text is checked. Help and version also arrive as
 * errors but report true from is_display_request, while usage errors report false. A final test
 * checks the bounds of parse_decimal directly.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "support/case_name.h"

namespace vyk {
namespace {

// Prepends the program name so each table lists only the words that follow it.
std::vector<std::string> argv_of(std::vector<std::string> words) {
    words.insert(words.begin(), "vyk");
    return words;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    // Each word is wrapped in brackets and the words are joined by single spaces, so empty or
    // spaced words stay visible: {"send", "", ""} becomes "[send] [] []".
    for (const auto& w : words) out.append(out.empty() ? "" : " ").append("[").append(w).append("]");
    return out;
}

// ---- command lines that parse ----

struct Accepted {
    std::vector<std::string> words;
    // The whole decoded value to compare against, including every defaulted field.
    Commands expected;
};
// gtest calls PrintTo to name a parameter in its output; print_case_text receives the bracketed
// words.
void PrintTo(const Accepted& c, std::ostream* os) { test::print_case_text(joined(c.words), os); }

class AcceptedLine : public ::testing::TestWithParam<Accepted> {};

// Each accepted line must parse, carry a command and equal the expected value field for field.
TEST_P(AcceptedLine, DecodesToItsValue) {
    auto cli = parse_arguments(argv_of(GetParam().words));
    // If the parse fails unexpectedly, the rendered error is printed to show why the line was
    // refused.
    ASSERT_TRUE(cli) << render_parse_error(cli.error());
    // The command is checked before it is dereferenced for the comparison.
    ASSERT_TRUE(cli->command);
    // describe prints both values in readable form, one under the other, so a mismatched field is
    // easy to spot.
    EXPECT_EQ(*cli->command, GetParam().expected)
        << "got      " << describe(*cli->command) << "\nexpected " << describe(GetParam().expected);
}

using namespace cmd;
namespace lc = live_cmd;
// The largest unsigned 64-bit value. It is both the highest --timeout accepted below and a bound
// passed to parse_decimal.
constexpr std::uint64_t kMax64 = 18446744073709551615ull;

// For Poll, the mixed-order case shows the field order: id, mode, setup, live, psyche, timeout,
// session id, pulse interval, once. Options may sit anywhere among positionals, and "=" and spaced
// values are equivalent. "007" reads as 7, "--reply-to=" gives a present empty string, and "--"
// makes "-odd-id" a positional. In new-alarm, a "--" before the time spec is dropped, but once the
// message list starts, "--", -h and unknown options are kept as words. The --message-file path is
// accepted even with bytes that are not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, AcceptedLine,
    ::testing::Values(
        // defaults and flags
        Accepted{{"setup", "quarn"}, Setup{"quarn", "listen"}},
        Accepted{{"setup", "quarn", "capsule"}, Setup{"quarn", "capsule"}},
        Accepted{{"poll", "quarn"}, Poll{"quarn", "listen", false, false, false, 500, {}, {}, false}},
        Accepted{{"poll", "quarn-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"},
                 Poll{"quarn-psyche", "listen", false, false, true, 500, {}, 1200, true}},
        Accepted{{"poll", "--timeout=250", "q", "--session-id", "abc-123", "--setup", "--live"},
                 Poll{"q", "listen", true, true, false, 250, "abc-123", {}, false}},
        Accepted{{"poll", "q", "--timeout", "0"}, Poll{"q", "listen", false, false, false, 0, {}, {}, false}},
        Accepted{{"poll", "q", "--timeout", "18446744073709551615"},
                 Poll{"q", "listen", false, false, false, kMax64, {}, {}, false}},
        Accepted{{"poll", "q", "--timeout", "007"}, Poll{"q", "listen", false, false, false, 7, {}, {}, false}},
        // aliases decode as their subcommand
        Accepted{{"deliver", "quarn"}, Send{"quarn", {}, {}, false}},
        Accepted{{"ask", "quarn"}, Ring{"quarn", {}}},
        Accepted{{"send", "quarn", "me", "--reply-to", "you", "--deferred"}, Send{"quarn", "me", "you", true}},
        Accepted{{"send", "--reply-to=", "quarn"}, Send{"quarn", {}, "", false}},
        Accepted{{"send", "--", "-odd-id"}, Send{"-odd-id", {}, {}, false}},
        Accepted{{"send", "", ""}, Send{"", "", {}, false}},
        Accepted{{"list"}, List{false, false, false}},
        Accepted{{"list", "--offline"}, List{false, true, false}},
        Accepted{{"list", "--all", "--here"}, List{true, false, true}},
        Accepted{{"whoami"}, Whoami{}},
        Accepted{{"stop"}, Stop{{}, false}},
        Accepted{{"stop", "--all", "quarn"}, Stop{"quarn", true}},
        Accepted{{"cleanup-session", "s-1"}, CleanupSession{"s-1"}},
        Accepted{{"vqd-setup"}, VqdSetup{}},
        Accepted{{"reboot"}, Reboot{}},
        Accepted{{"signoff", "quarn", "yes"}, Signoff{"quarn", "yes"}},
        Accepted{{"stash", "quarn"}, Stash{"quarn", {}}},
        Accepted{{"reply", "alice", "bob"}, Reply{"alice", "bob"}},
        Accepted{{"session-resume"}, SessionResume{}},
        Accepted{{"plugin-session-start"}, PluginSessionStart{}},
        // the trailing list of new-alarm swallows every later word
        Accepted{{"new-alarm", "test-id", "+1h", "reminder", "body"},
                 NewAlarm{"test-id", "+1h", {}, {"reminder", "body"}}},
        Accepted{{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
                 NewAlarm{"test-id", "+30m", "/tmp/x.txt", {}}},
        Accepted{{"new-alarm", "test-id", "+1h", "reminder", "--message-file", "/tmp/x.txt"},
                 NewAlarm{"test-id", "+1h", {}, {"reminder", "--message-file", "/tmp/x.txt"}}},
        Accepted{{"new-alarm", "t", "+1h", "a", "--", "-h", "--help", "--bogus"},
                 NewAlarm{"t", "+1h", {}, {"a", "--", "-h", "--help", "--bogus"}}},
        Accepted{{"new-alarm", "t", "--", "+1h", "-x", "y"}, NewAlarm{"t", "+1h", {}, {"-x", "y"}}},
        Accepted{{"new-alarm", "t", "+1h", "--message-file=/tmp/\xff\xfe", "m"},
                 NewAlarm{"t", "+1h", std::filesystem::path("/tmp/\xff\xfe"), {"m"}}},
        Accepted{{"version-remind", "1.10.9"}, VersionRemind{"1.10.9"}},
        Accepted{{"hook-subagent-start"}, HookSubagentStart{}},
        Accepted{{"hook-subagent-stop"}, HookSubagentStop{}},
        Accepted{{"list-working", "quarn"}, ListWorking{"quarn"}},
        Accepted{{"_psyche-wrapper", "quarn", "1200", "4294967295", "s1"},
                 PsycheWrapper{"quarn", 1200, 4294967295u, "s1"}},
        Accepted{{"_spine-wrapper", "sp", "to"}, SpineWrapper{"sp", "to"}},
        Accepted{{"_touch-wrapper", "sp", "to"}, TouchWrapper{"sp", "to"}},
        Accepted{{"hook-check"}, HookCheck{}},
        Accepted{{"hook-idle"}, HookIdle{}},
        Accepted{{"hook-prompt"}, HookPrompt{}},
        Accepted{{"doctor", "--fix"}, Doctor{true}},
        Accepted{{"_echo-commune", "uuid", "self", "psyche"}, EchoCommune{false, false, "uuid", "self", "psyche"}},
        Accepted{{"_echo-commune", "--force", "--forward-to-self", "uuid", "self", "psyche"},
                 EchoCommune{true, true, "uuid", "self", "psyche"}},
        Accepted{{"_echo-commune", "uuid", "--forward-to-self", "self", "psyche"},
                 EchoCommune{false, true, "uuid", "self", "psyche"}},
        Accepted{{"send", "caf\xc3\xa9"}, Send{"caf\xc3\xa9", {}, {}, false}}));

// Live subcommands decode into Live holding a live_cmd value. Once the trailing lists of
// context-save and amend-signoff start, they keep option-like words such as "--period" and "-m" as
// text; a "--" placed before the list is dropped. The signoff message accepts -m, --message or the
// attached form "-mdone", while a bare second positional fills HAS_PSYCHE instead. --period works
// before or after fork's positionals and with "=" on start.
INSTANTIATE_TEST_SUITE_P(
    Live, AcceptedLine,
    ::testing::Values(
        Accepted{{"live", "start", "quarn"}, Live{lc::Start{"quarn", {}}}},
        Accepted{{"live", "start", "--period=60", "quarn"}, Live{lc::Start{"quarn", 60}}},
        Accepted{{"live", "stop", "--all"}, Live{lc::Stop{{}, true}}},
        Accepted{{"live", "list", "--here"}, Live{lc::List{false, false, true}}},
        Accepted{{"live", "commune"}, Live{lc::Commune{}}},
        Accepted{{"live", "pulse-wait", "0"}, Live{lc::PulseWait{0}}},
        Accepted{{"live", "list-psyches"}, Live{lc::ListPsyches{}}},
        Accepted{{"live", "context-save", "quarn"}, Live{lc::ContextSave{"quarn", {}}}},
        Accepted{{"live", "context-save", "quarn", "reminder", "body", "--period", "5"},
                 Live{lc::ContextSave{"quarn", {"reminder", "body", "--period", "5"}}}},
        Accepted{{"live", "context-save", "quarn", "--", "--all"}, Live{lc::ContextSave{"quarn", {"--all"}}}},
        Accepted{{"live", "psyche-download", "quarn"}, Live{lc::PsycheDownload{"quarn"}}},
        Accepted{{"live", "clear-psyche"}, Live{lc::ClearPsyche{}}},
        Accepted{{"live", "suppress-drift", "quarn", "proj"}, Live{lc::SuppressDrift{"quarn", "proj"}}},
        Accepted{{"live", "revive", "quarn", "--period", "30"}, Live{lc::Revive{"quarn", 30}}},
        Accepted{{"live", "boot-spine", "spine"}, Live{lc::BootSpine{"spine"}}},
        Accepted{{"live", "signoff", "quarn", "-m", "done"}, Live{lc::Signoff{"quarn", {}, "done"}}},
        Accepted{{"live", "signoff", "quarn", "--message", "done"}, Live{lc::Signoff{"quarn", {}, "done"}}},
        Accepted{{"live", "signoff", "quarn", "-mdone"}, Live{lc::Signoff{"quarn", {}, "done"}}},
        Accepted{{"live", "signoff", "quarn", "yes"}, Live{lc::Signoff{"quarn", "yes", {}}}},
        Accepted{{"live", "amend-signoff", "quarn"}, Live{lc::AmendSignoff{"quarn", {}}}},
        Accepted{{"live", "amend-signoff", "quarn", "more", "-m", "x"},
                 Live{lc::AmendSignoff{"quarn", {"more", "-m", "x"}}}},
        Accepted{{"live", "fork", "quarn", "quarn-2"}, Live{lc::Fork{"quarn", "quarn-2", {}}}},
        Accepted{{"live", "fork", "quarn", "quarn-2", "--period", "120"}, Live{lc::Fork{"quarn", "quarn-2", 120}}},
        Accepted{{"live", "fork", "--period", "120", "quarn", "quarn-2"}, Live{lc::Fork{"quarn", "quarn-2", 120}}},
        Accepted{{"live", "pick-spec"}, Live{lc::PickSpec{}}},
        Accepted{{"live", "pick-spec", "--resolve", "quarn"}, Live{lc::PickSpec{"quarn"}}}));

// ---- command lines that are refused ----

struct Refused {
    std::vector<std::string> words;
    ParseErrorKind kind;
    std::string message;  // exact
    // The expected usage line, naming the subcommand the parser had reached when it failed, for
    // example "Usage: vyk live <COMMAND>" for an unknown live subcommand.
    std::string usage;
};
void PrintTo(const Refused& c, std::ostream* os) { test::print_case_text(joined(c.words), os); }

class RefusedLine : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedLine, IsAUsageError) {
    auto cli = parse_arguments(argv_of(GetParam().words));
    // If the line parses unexpectedly, describe shows what it decoded into.
    ASSERT_FALSE(cli) << describe(*cli);
    EXPECT_EQ(cli.error().kind, GetParam().kind);
    EXPECT_EQ(cli.error().message, GetParam().message);
    EXPECT_EQ(cli.error().usage, GetParam().usage);
    // Usage errors must not count as display requests; that call is what separates them from help
    // and version, which also come back as errors.
    EXPECT_FALSE(is_display_request(cli.error()));
}

using K = ParseErrorKind;
// Only the usage line itself is stored; render_parse_error adds the surrounding text.
const std::string kPollUsage = "Usage: vyk poll [OPTIONS] <ID> [MODE]";
const std::string kWrapperUsage = "Usage: vyk _psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME>";

// Builds the --timeout invalid-value message: the raw word in quotes, the option with its value
// name, then the reason. For example, bad_timeout("+5", "invalid digit found in string").
std::string bad_timeout(const std::string& word, const std::string& why) {
    return "invalid value '" + word + "' for '--timeout <TIMEOUT>': " + why;
}

// Only plain ASCII decimal digits are accepted. A plus sign, leading or trailing space, hex
// prefix, exponent or non-ASCII bytes each give "invalid digit found in string". Empty text,
// whether spaced or after "=", has its own reason, and one past the 64-bit maximum or anything
// longer is too large. _psyche-wrapper's GEN stops at 4294967295. Positional errors name the value
// as "<GEN>" or "<PERIOD>". A dash-led word after --timeout is not taken as its value, so the
// option reports a missing value.
INSTANTIATE_TEST_SUITE_P(
    Numbers, RefusedLine,
    ::testing::Values(
        Refused{{"poll", "q", "--timeout", "+5"}, K::invalid_value, bad_timeout("+5", "invalid digit found in string"), kPollUsage},
        Refused{{"poll", "q", "--timeout", " 5"}, K::invalid_value, bad_timeout(" 5", "invalid digit found in string"), kPollUsage},
        Refused{{"poll", "q", "--timeout", "5 "}, K::invalid_value, bad_timeout("5 ", "invalid digit found in string"), kPollUsage},
        Refused{{"poll", "q", "--timeout", "0x5"}, K::invalid_value, bad_timeout("0x5", "invalid digit found in string"), kPollUsage},
        Refused{{"poll", "q", "--timeout", "5e1"}, K::invalid_value, bad_timeout("5e1", "invalid digit found in string"), kPollUsage},
        Refused{{"poll", "q", "--timeout", "\xd9\xa5"}, K::invalid_value, bad_timeout("\xd9\xa5", "invalid digit found in string"), kPollUsage},
        Refused{{"poll", "q", "--timeout", ""}, K::invalid_value, bad_timeout("", "cannot parse integer from empty string"), kPollUsage},
        Refused{{"poll", "q", "--timeout="}, K::invalid_value, bad_timeout("", "cannot parse integer from empty string"), kPollUsage},
        Refused{{"poll", "q", "--timeout", "18446744073709551616"}, K::invalid_value,
                bad_timeout("18446744073709551616", "number too large to fit in target type"), kPollUsage},
        Refused{{"poll", "q", "--timeout", "99999999999999999999999"}, K::invalid_value,
                bad_timeout("99999999999999999999999", "number too large to fit in target type"), kPollUsage},
        Refused{{"_psyche-wrapper", "quarn", "1200", "4294967296", "s1"}, K::invalid_value,
                "invalid value '4294967296' for '<GEN>': number too large to fit in target type", kWrapperUsage},
        Refused{{"_psyche-wrapper", "quarn", "1200", "four", "s1"}, K::invalid_value,
                "invalid value 'four' for '<GEN>': invalid digit found in string", kWrapperUsage},
        Refused{{"_psyche-wrapper", "quarn", "soon", "4", "s1"}, K::invalid_value,
                "invalid value 'soon' for '<PERIOD>': invalid digit found in string", kWrapperUsage},
        Refused{{"live", "pulse-wait", "soon"}, K::invalid_value,
                "invalid value 'soon' for '<SECONDS>': invalid digit found in string",
                "Usage: vyk live pulse-wait <SECONDS>"},
        // "-5" is an option, never a negative number or a value
        Refused{{"live", "pulse-wait", "-5"}, K::unknown_argument, "unexpected argument '-5' found",
                "Usage: vyk live pulse-wait <SECONDS>"},
        Refused{{"poll", "q", "--timeout", "-5"}, K::missing_value,
                "a value is required for '--timeout <TIMEOUT>' but none was supplied", kPollUsage}));

// Subcommand names and long options are case-sensitive, and a long option must be spelled in full
// ("--time" is refused). --version and -V are known only at the root, and a bare "-" is refused.
// Flags take no "=" value. A conflict names the later option against the earlier one, so swapping
// their order flips the message. Mixing "=" with spaced forms, or -m with --message, still counts
// as a repeat. Under live, deliver and timed-pulse are unknown. Words after "help send" are looked
// up as subcommands.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RefusedLine,
    ::testing::Values(
        Refused{{"bogus"}, K::invalid_subcommand, "unrecognized subcommand 'bogus'", "Usage: vyk [COMMAND]"},
        Refused{{"Send", "q"}, K::invalid_subcommand, "unrecognized subcommand 'Send'", "Usage: vyk [COMMAND]"},
        Refused{{"--bogus"}, K::unknown_argument, "unexpected argument '--bogus' found", "Usage: vyk [COMMAND]"},
        Refused{{"--", "send"}, K::unknown_argument, "unexpected argument 'send' found", "Usage: vyk [COMMAND]"},
        Refused{{"poll"}, K::missing_required, "the following required arguments were not provided:\n  <ID>", kPollUsage},
        Refused{{"version-remind"}, K::missing_required,
                "the following required arguments were not provided:\n  <OLD>", "Usage: vyk version-remind <OLD>"},
        Refused{{"_echo-commune", "uuid", "self"}, K::missing_required,
                "the following required arguments were not provided:\n  <PSYCHE_ID>",
                "Usage: vyk _echo-commune [OPTIONS] <SESSION_UUID> <SELF_ID> <PSYCHE_ID>"},
        Refused{{"live", "fork"}, K::missing_required,
                "the following required arguments were not provided:\n  <SRC>\n  <NEW_ID>",
                "Usage: vyk live fork [OPTIONS] <SRC> <NEW_ID>"},
        Refused{{"whoami", "extra"}, K::unknown_argument, "unexpected argument 'extra' found", "Usage: vyk whoami"},
        Refused{{"send", "a", "b", "c"}, K::unknown_argument, "unexpected argument 'c' found",
                "Usage: vyk send [OPTIONS] <TARGET> [FROM]"},
        Refused{{"send", "a", "--", "b", "c"}, K::unknown_argument, "unexpected argument 'c' found",
                "Usage: vyk send [OPTIONS] <TARGET> [FROM]"},
        Refused{{"poll", "quarn", "--version"}, K::unknown_argument, "unexpected argument '--version' found", kPollUsage},
        Refused{{"poll", "quarn", "-V"}, K::unknown_argument, "unexpected argument '-V' found", kPollUsage},
        Refused{{"poll", "quarn", "--time", "5"}, K::unknown_argument, "unexpected argument '--time' found", kPollUsage},
        Refused{{"poll", "quarn", "--Once"}, K::unknown_argument, "unexpected argument '--Once' found", kPollUsage},
        Refused{{"poll", "quarn", "-"}, K::unknown_argument, "unexpected argument '-' found", kPollUsage},
        // left to right: an unknown option before -h is reported, not the help
        Refused{{"send", "q", "--bogus", "-h"}, K::unknown_argument, "unexpected argument '--bogus' found",
                "Usage: vyk send [OPTIONS] <TARGET> [FROM]"},
        Refused{{"send", "q", "--reply-to"}, K::missing_value,
                "a value is required for '--reply-to <REPLY_TO>' but none was supplied",
                "Usage: vyk send [OPTIONS] <TARGET> [FROM]"},
        Refused{{"send", "q", "--deferred=yes"}, K::unexpected_value,
                "unexpected value 'yes' for '--deferred' found; no more were expected",
                "Usage: vyk send [OPTIONS] <TARGET> [FROM]"},
        Refused{{"list", "--all", "--offline"}, K::conflict, "the argument '--offline' cannot be used with '--all'",
                "Usage: vyk list [OPTIONS]"},
        Refused{{"list", "--offline", "--all"}, K::conflict, "the argument '--all' cannot be used with '--offline'",
                "Usage: vyk list [OPTIONS]"},
        Refused{{"live", "list", "--all", "--here", "--offline"}, K::conflict,
                "the argument '--offline' cannot be used with '--all'", "Usage: vyk live list [OPTIONS]"},
        Refused{{"list", "--all", "--all"}, K::repeated_argument, "the argument '--all' cannot be used multiple times",
                "Usage: vyk list [OPTIONS]"},
        Refused{{"poll", "q", "--timeout", "5", "--timeout=5"}, K::repeated_argument,
                "the argument '--timeout <TIMEOUT>' cannot be used multiple times", kPollUsage},
        Refused{{"live", "signoff", "q", "-m", "a", "--message", "b"}, K::repeated_argument,
                "the argument '--message <MESSAGE>' cannot be used multiple times",
                "Usage: vyk live signoff [OPTIONS] <ID> [HAS_PSYCHE]"},
        Refused{{"live", "timed-pulse", "test-id", "+1h", "body"}, K::invalid_subcommand,
                "unrecognized subcommand 'timed-pulse'", "Usage: vyk live <COMMAND>"},
        Refused{{"live", "start"}, K::missing_required, "the following required arguments were not provided:\n  <ID>",
                "Usage: vyk live start [OPTIONS] <ID>"},
        Refused{{"live", "--"}, K::missing_subcommand, "'vyk live' requires a subcommand but one was not provided",
                "Usage: vyk live <COMMAND>"},
        Refused{{"live", "deliver"}, K::invalid_subcommand, "unrecognized subcommand 'deliver'",
                "Usage: vyk live <COMMAND>"},
        Refused{{"help", "nosuch"}, K::invalid_subcommand, "unrecognized subcommand 'nosuch'",
                "Usage: vyk help [COMMAND]..."},
        Refused{{"help", "send", "extra"}, K::invalid_subcommand, "unrecognized subcommand 'extra'",
                "Usage: vyk help [COMMAND]..."}));

// Any argument holding bytes that are not valid UTF-8 is refused. That covers a positional, an
// option value, an element of a trailing list and the root subcommand word. The usage line belongs
// to the subcommand reached, or to the root.
INSTANTIATE_TEST_SUITE_P(
    Utf8, RefusedLine,
    ::testing::Values(
        Refused{{"send", "caf\xe9"}, K::invalid_utf8, "invalid UTF-8 was detected in one or more arguments",
                "Usage: vyk send [OPTIONS] <TARGET> [FROM]"},
        Refused{{"send", "q", "--reply-to", "\xc0\xaf"}, K::invalid_utf8,
                "invalid UTF-8 was detected in one or more arguments", "Usage: vyk send [OPTIONS] <TARGET> [FROM]"},
        Refused{{"new-alarm", "t", "+1h", "ok", "\xff"}, K::invalid_utf8,
                "invalid UTF-8 was detected in one or more arguments",
                "Usage: vyk new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]..."},
        Refused{{"\xed\xa0\x80"}, K::invalid_utf8, "invalid UTF-8 was detected in one or more arguments",
                "Usage: vyk [COMMAND]"}));

// ---- help and version requests ----

struct Display {
    std::vector<std::string> words;
    ParseErrorKind kind;
    // Only the text before the first newline is compared, so the rest of each screen can change
    // without touching this table.
    std::string first_line;
};
void PrintTo(const Display& c, std::ostream* os) { test::print_case_text(joined(c.words), os); }

class DisplayRequest : public ::testing::TestWithParam<Display> {};

TEST_P(DisplayRequest, CarriesItsText) {
    auto cli = parse_arguments(argv_of(GetParam().words));
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().kind, GetParam().kind);
    EXPECT_TRUE(is_display_request(cli.error()));
    // The message is cut at its first '\n'; a single-line message yields npos, so the whole
    // message is compared.
    EXPECT_EQ(cli.error().message.substr(0, cli.error().message.find('\n')), GetParam().first_line);
}

// Bare "vyk", "help" and "-h" all give the root screen, and "live" alone or "live help" gives the
// live screen, although "live --" is a usage error. help accepts a path such as "live start" and
// resolves aliases, so "help ask" shows Ring's text. The version flags give a version-kind error
// that carries the version line.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayRequest,
    ::testing::Values(Display{{}, K::help, "Radudev vyk messaging for Claude Code"},
                      Display{{"help"}, K::help, "Radudev vyk messaging for Claude Code"},
                      Display{{"-h"}, K::help, "Radudev vyk messaging for Claude Code"},
                      Display{{"--version"}, K::version, "vyk 1.10.15"},
                      Display{{"-V"}, K::version, "vyk 1.10.15"},
                      Display{{"live"}, K::help, "Live agent subcommands"},
                      Display{{"live", "help"}, K::help, "Live agent subcommands"},
                      Display{{"live", "help", "fork"}, K::help,
                              "Fork an existing live agent's psyche state to a new ID and start it. Copies "
                              "{src}.md and {src}-memformat.xml from psyche_dir, then runs `live start "
                              "<new_id>`. Both ids are validated against id_validate regex"},
                      Display{{"help", "live", "start"}, K::help, "Start a live agent"},
                      Display{{"help", "ask"}, K::help, "Send a message and wait for reply (alias: ask)"},
                      Display{{"help", "help"}, K::help, "Print this message or the help of the given subcommand(s)"},
                      // a hidden subcommand still answers its own --help, before its missing positionals
                      Display{{"_psyche-wrapper", "--help"}, K::help, "Hidden: Psyche wrapper loop (spawned by live start)"},
                      Display{{"poll", "-h"}, K::help, "Poll for incoming messages"}));

// For each path, "-h", "--help" and "help" placed before the path must produce identical text. The
// paths cover a root subcommand, the live group, a live subcommand, a hidden subcommand and the
// deliver alias.
TEST(Parser, HelpFlagsAndHelpSubcommandPrintTheSameText) {
    for (const std::vector<std::string>& path : {std::vector<std::string>{"send"}, {"live"}, {"live", "signoff"},
                                                 {"_echo-commune"}, {"deliver"}}) {
        // Appends the trailing words to a copy of the prefix, parses the result and returns the
        // message. If the line parsed, the expectation fails and an empty string is returned.
        auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
            before.insert(before.end(), after.begin(), after.end());
            auto r = parse_arguments(argv_of(before));
            EXPECT_FALSE(r);
            return r ? std::string() : r.error().message;
        };
        // The "-h" text is the reference that the "--help" and "help" forms are compared against.
        const std::string by_short = with(path, {"-h"});
        EXPECT_EQ(with(path, {"--help"}), by_short) << joined(path);
        EXPECT_EQ(with({"help"}, path), by_short) << joined(path);
    }
}

// parse_decimal takes the text and an inclusive upper bound. It yields no value above the bound or
// for signed text such as "-0", while the bound itself, 4294967295 here, is accepted.
TEST(Parser, DecimalNumbers) {
    EXPECT_EQ(*parse_decimal("0", 10), 0u);
    EXPECT_EQ(*parse_decimal("4294967295", 4294967295u), 4294967295u);
    EXPECT_FALSE(parse_decimal("4294967296", 4294967295u));
    EXPECT_EQ(*parse_decimal("18446744073709551615", kMax64), kMax64);
    // "18446744073709551620" exceeds the 64-bit range itself, so this case covers overflow at the
    // widest bound.
    EXPECT_FALSE(parse_decimal("18446744073709551620", kMax64));
    EXPECT_FALSE(parse_decimal("-0", kMax64));
}

}  // namespace
}  // namespace vyk
