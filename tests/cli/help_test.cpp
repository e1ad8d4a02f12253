/*
 * Checks the help text that parse_arguments returns as a help-kind error: the subcommand lists at
 * the root and under live, the exact rendered text of several screens, and how a usage error is
 * rendered. help_of prepends the program name and pulls the message out of the error. listed reads
 * the names back out of a rendered "Commands:" section, so most tests compare either whole strings
 * or ordered name lists. Hidden subcommands are checked to be absent from the listing while still
 * parsing.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace vyk {
namespace {

// Builds a command line from the program name plus the given words and returns the help text. A
// successful parse fails the test and yields an empty string, so later comparisons fail instead of
// reading an error that is not there.
std::string help_of(std::vector<std::string> words) {
    words.insert(words.begin(), "vyk");
    auto r = parse_arguments(words);
    EXPECT_FALSE(r);
    if (r) return {};
    // Help comes back as an error whose kind is help, so the text is read from error().message
    // rather than from a parsed command.
    EXPECT_EQ(r.error().kind, ParseErrorKind::help);
    return r.error().message;
}

// The names in the "Commands:" section, in order.
std::vector<std::string> listed(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream in(help);
    std::string line;
    // inside is true only between the "Commands:" heading and the next blank line, so lines from
    // the Options section are never collected.
    bool inside = false;
    // Each entry is indented by two spaces and its name ends at the first space after that. For
    // example, "  setup                 Register..." gives find(' ', 2) = 7 and substr(2, 5) =
    // "setup".
    while (std::getline(in, line)) {
        if (line == "Commands:") inside = true;
        else if (line.empty()) inside = false;
        else if (inside) names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

TEST(Help, RootListsTheVisibleSubcommandsInOrder) {
    // The expected order is not alphabetical, so the listing has to keep a fixed order, with help
    // as the last entry.
    const std::vector<std::string> expected = {
        "setup",     "poll",           "send",         "ring",           "list",
        "whoami",    "stop",           "cleanup-session", "vqd-setup",   "reboot",
        "session-resume", "plugin-session-start", "live", "new-alarm",   "list-working",
        "doctor",    "help"};
    EXPECT_EQ(listed(help_of({})), expected);
    // Each hidden name is searched for as an indented entry, with two spaces before it and one
    // after. A hidden word that appears inside another entry's description therefore does not
    // cause a failure.
    for (const char* hidden : {"deliver", "ask", "signoff", "stash", "reply", "version-remind", "hook-check",
                               "hook-idle", "hook-prompt", "_psyche-wrapper", "_echo-commune"})
        EXPECT_EQ(help_of({}).find(std::string("  ") + hidden + " "), std::string::npos) << hidden;
    // hidden, yet parsed
    auto idle = parse_arguments({"vyk", "hook-idle"});
    // ASSERT stops the test before the dereference below if the hidden subcommand fails to parse.
    ASSERT_TRUE(idle);
    EXPECT_TRUE(std::holds_alternative<cmd::HookIdle>(*idle->command));
}

TEST(Help, LiveListsItsSixteenInOrder) {
    // The live listing holds sixteen subcommands followed by the help entry, seventeen names in
    // all.
    const std::vector<std::string> expected = {
        "start",           "stop",           "list",        "commune",        "pulse-wait",  "list-psyches",
        "context-save",    "psyche-download", "clear-psyche", "suppress-drift", "revive",     "boot-spine",
        "signoff",         "amend-signoff",  "fork",        "pick-spec",      "help"};
    EXPECT_EQ(listed(help_of({"live"})), expected);
}

// Descriptions start at column 24, two spaces past the longest name: plugin-session-start takes 2
// + 20 + 2 columns, and setup gets 17 spaces of padding (2 + 5 + 17 = 24). Long descriptions stay
// on one line with no wrapping.
TEST(Help, RootText) {
    EXPECT_EQ(help_of({"-h"}),
              "Radudev vyk messaging for Claude Code\n"
              "\n"
              "Usage: vyk [COMMAND]\n"
              "\n"
              "Commands:\n"
              "  setup                 Register a perch (listener inbox)\n"
              "  poll                  Poll for incoming messages\n"
              "  send                  Send a message to a target perch (fire-and-forget)\n"
              "  ring                  Send a message and wait for reply (alias: ask)\n"
              "  list                  List active perches. Default: shows only online perches. Use --all to "
              "include offline, --offline for offline-only, --here to filter by current repo (matched via "
              "info.json.project_history overlap)\n"
              "  whoami                Identify which active perch belongs to this session\n"
              "  stop                  Stop a perch or all perches\n"
              "  cleanup-session       Clean up a session\n"
              "  vqd-setup             Set up VQD workflow\n"
              "  reboot                Reboot an agent\n"
              "  session-resume        Resume a session\n"
              "  plugin-session-start  Plugin SessionStart hook handler (env var injection + session-resume)\n"
              "  live                  Live agent subcommands\n"
              "  new-alarm             Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse "
              "subcommand; relocated under $VYK because the Self listener owns firing. See Phase 18.7)\n"
              "  list-working          List active working perches\n"
              "  doctor                Run diagnostic checks on vyk/qel health\n"
              "  help                  Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "  -h, --help     Print help\n"
              "  -V, --version  Print version\n");
}

// A default is shown as "[default: ...]" after any description, so --timeout states 500 twice.
// Options without a short form are indented six spaces to line up with "-h, --help". The option
// column sits two spaces past the longest option text, "--pulse-interval <PULSE_INTERVAL>".
TEST(Help, PollTextShowsDefaults) {
    EXPECT_EQ(help_of({"poll", "--help"}),
              "Poll for incoming messages\n"
              "\n"
              "Usage: vyk poll [OPTIONS] <ID> [MODE]\n"
              "\n"
              "Arguments:\n"
              "  <ID>\n"
              "  [MODE]  [default: listen]\n"
              "\n"
              "Options:\n"
              "      --setup\n"
              "      --live\n"
              "      --psyche\n"
              "      --timeout <TIMEOUT>                TCP accept timeout in milliseconds (default: 500) "
              "[default: 500]\n"
              "      --session-id <SESSION_ID>          Use this session ID instead of generating one (accepts "
              "Claude Code UUID)\n"
              "      --pulse-interval <PULSE_INTERVAL>  Pulse interval in seconds. Emit PULSE_TRIGGER and exit "
              "after this many seconds with no message\n"
              "      --once                             Exit after delivering one event (legacy one-shot mode for "
              "Bash fallback callers). Default behavior is stream mode (long-running, one <EVENT> line per "
              "delivery)\n"
              "  -h, --help                             Print help\n");
}

// Non-ASCII punctuation and backticks must pass into the help unchanged. This holds for a visible
// live subcommand and, in the later checks, for hidden ones.
TEST(Help, TextsKeepTheirDashesArrowsAndBackticks) {
    EXPECT_EQ(help_of({"live", "fork", "-h"}),
              "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
              "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
              "id_validate regex\n"
              "\n"
              "Usage: vyk live fork [OPTIONS] <SRC> <NEW_ID>\n"
              "\n"
              "Arguments:\n"
              "  <SRC>     Source agent ID \u2014 must have an existing context file in psyches/tracked/\n"
              "  <NEW_ID>  New agent ID \u2014 must not already have an vykery perch\n"
              "\n"
              "Options:\n"
              "      --period <PERIOD>\n"
              "  -h, --help             Print help\n");
    // Only a fragment of this hidden command's help is checked, so the rest of its text can change
    // without breaking the test.
    EXPECT_NE(help_of({"version-remind", "-h"})
                  .find("(sentinel rollback \u2192 next Stop fires immediately \u2192 loop)"),
              std::string::npos);
    EXPECT_NE(help_of({"_echo-commune", "-h"}).find("`<EVENT type=\"echo_commune\" ...>`"), std::string::npos);
}

// A short option renders as "-m, --message <MESSAGE>". A command with no arguments gets a usage
// line without [OPTIONS] and no Arguments section.
TEST(Help, ShortOptionAndArgumentlessCommand) {
    EXPECT_EQ(help_of({"live", "signoff", "-h"}),
              "Graceful signoff with INIT_SIGNOFF\n"
              "\n"
              "Usage: vyk live signoff [OPTIONS] <ID> [HAS_PSYCHE]\n"
              "\n"
              "Arguments:\n"
              "  <ID>\n"
              "  [HAS_PSYCHE]\n"
              "\n"
              "Options:\n"
              "  -m, --message <MESSAGE>  Optional final commune message bundled with signoff\n"
              "  -h, --help               Print help\n");
    EXPECT_EQ(help_of({"whoami", "-h"}),
              "Identify which active perch belongs to this session\n\nUsage: vyk whoami\n\nOptions:\n"
              "  -h, --help  Print help\n");
}

// render_parse_error joins "error: " and the message, a blank line, the usage line, another blank
// line and a fixed hint to try '--help'.
TEST(Help, UsageErrorRendering) {
    auto r = parse_arguments({"vyk", "whoami", "extra"});
    ASSERT_FALSE(r);
    EXPECT_EQ(render_parse_error(r.error()),
              "error: unexpected argument 'extra' found\n\nUsage: vyk whoami\n\nFor more information, try '--help'.\n");
}

}  // namespace
}  // namespace vyk
