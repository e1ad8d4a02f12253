// Every perch id on a command line is checked first: a refusal prints "INVALID_ID:<id>", exits 1
// and leaves the home untouched (no registry, spool, pulse file or perch directory). The id is
// written as a name is (`printable`): what it holds can neither move the terminal nor forge a line.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

// One refusal: `args` is the vyk command line and `bad` is the id exactly as the INVALID_ID line
// must show it, which can differ from the argument (a raw line feed in "x\ny" is expected back as
// the two characters backslash and n).
struct BadIdCase {
    std::vector<std::string> args;
    std::string bad;
};

// gtest prints a failing parameter through this, so the command line shows as its arguments, each
// followed by a space.
void PrintTo(const BadIdCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << ' ';
}

class InvalidId : public test::HomeTest, public ::testing::WithParamInterface<BadIdCase> {};

// Stdin carries a body so that send, ask and reply would have input to read; the id check must
// come first, so stdout stays empty and the exit is 1 whichever command it is.
TEST_P(InvalidId, RefusedBeforeAnythingIsCreated) {
    RunOptions options;
    options.stdin_bytes = "body\n";
    auto r = test::run_vyk(GetParam().args, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->std_out, "");
    EXPECT_EQ(r->std_err, "INVALID_ID:" + GetParam().bad + "\n");
    // home() is never made by the fixture, so its absence proves no registry, spool, pulse file or
    // perch directory was created.
    EXPECT_FALSE(std::filesystem::exists(home())) << "the home was created";
}

// One character over the 64 that the rule [A-Za-z0-9_-]{1,64} allows.
const std::string k65(65, 'x');

// The bad id sits first, second, behind --reply-to, or among valid ids and later flags, so the
// check covers every id position and does not stop at the first valid one.
INSTANTIATE_TEST_SUITE_P(
    Commands, InvalidId,
    ::testing::Values(BadIdCase{{"send", "../x"}, "../x"}, BadIdCase{{"send", "ok", "a/b"}, "a/b"},
                      BadIdCase{{"send", "ok", "--reply-to", "a b"}, "a b"},
                      BadIdCase{{"send", "ok", "fine", "--reply-to", "..", "--deferred"}, ".."},
                      BadIdCase{{"deliver", k65}, k65}, BadIdCase{{"ring", "a;b"}, "a;b"},
                      BadIdCase{{"ring", "ok", "$(x)"}, "$(x)"}, BadIdCase{{"ask", "ok", "a.b"}, "a.b"},
                      BadIdCase{{"reply", "a\\b"}, "a\\b"}, BadIdCase{{"reply", "ok", "x\ny"}, "x\\ny"},
                      BadIdCase{{"stop", "../x"}, "../x"}, BadIdCase{{"stop", "a b", "--all"}, "a b"},
                      BadIdCase{{"list-working", "a/b"}, "a/b"}, BadIdCase{{"list-working", k65}, k65}));

// What an id may hold that a terminal would obey, and how the line shows it.
struct IdKindCase {
    // `name` names the case through CaseName; `id` is the raw bytes passed, and `shown` is their
    // escaped form.
    const char* name;
    std::string id, shown;
};
void PrintTo(const IdKindCase& c, std::ostream* os) { *os << c.name; }

class InvalidIdShown : public test::HomeTest, public ::testing::WithParamInterface<IdKindCase> {};

TEST_P(InvalidIdShown, WrittenOutInEveryCommandThatRefusesIt) {
    const IdKindCase& c = GetParam();
    // new-alarm gets a valid "5m", so only the id can be the cause of the refusal.
    const std::vector<std::vector<std::string>> commands{
        {"setup", c.id}, {"send", c.id},         {"ring", c.id},          {"stop", c.id},
        {"new-alarm", c.id, "5m"}, {"live", "start", c.id}, {"live", "stop", c.id}};
    for (const auto& args : commands) {
        RunOptions options;
        options.stdin_bytes = "body\n";
        auto r = test::run_vyk(args, options);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, 1) << args[0];
        EXPECT_EQ(r->std_err, "INVALID_ID:" + c.shown + "\n") << args[0] << " " << args[1];
    }
    // A fork names two ids, each refused with its own line and the rule it breaks.
    const std::string why = " (invalid agent_id '" + c.shown + "': must match [A-Za-z0-9_-]{1,64})\n";
    // Run without stdin; whether the bad id is the source or the new id picks the INVALID_SRC or
    // INVALID_NEW_ID prefix, and both lines end with the same rule text.
    for (const auto& [args, line] : {std::pair{std::vector<std::string>{"live", "fork", c.id, "fresh"}, "INVALID_SRC:"},
                                     std::pair{std::vector<std::string>{"live", "fork", "quarn", c.id}, "INVALID_NEW_ID:"}}) {
        auto r = test::run_vyk(args, {});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, 1) << line;
        EXPECT_EQ(r->std_err, line + c.shown + why);
    }
    EXPECT_FALSE(std::filesystem::exists(home())) << "the home was created";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InvalidIdShown,
    ::testing::Values(IdKindCase{"escape", "q\x1b" "c", "q\\x1bc"},
                      IdKindCase{"osc_window_title", "q\x1b]0;owned\x07", "q\\x1b]0;owned\\x07"},
                      IdKindCase{"csi_clear_screen", "q\x1b[2J", "q\\x1b[2J"},
                      IdKindCase{"carriage_return", "q\r[Pass] home: all good", "q\\r[Pass] home: all good"},
                      IdKindCase{"line_feed", "q\n[Pass] home: all good", "q\\n[Pass] home: all good"},
                      IdKindCase{"backspace", "quarn\b\b", "quarn\\x08\\x08"},
                      IdKindCase{"c1_csi", "q\xC2\x9B" "2J", "q\\u009b2J"},
                      IdKindCase{"right_to_left_override", "q\xE2\x80\xAE" "nrauq", "q\\u202enrauq"},
                      IdKindCase{"first_strong_isolate", "q\xE2\x81\xA8" "x", "q\\u2068x"},
                      IdKindCase{"line_separator", "q\xE2\x80\xA8" "x", "q\\u2028x"},
                      IdKindCase{"right_to_left_mark", "q\xE2\x80\x8F" "x", "q\\u200fx"},
                      IdKindCase{"arabic_letter_mark", "q\xD8\x9C" "x", "q\\u061cx"},
                      IdKindCase{"plain_text_as_it_is", "a b/c;$(x)", "a b/c;$(x)"}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
