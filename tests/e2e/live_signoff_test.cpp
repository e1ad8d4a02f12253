// Communes, signoffs and pulse waits of live agents through the real binary: psyche perches made
// by hand (a spool to read back) or run by a real wrapper over the fake host program.

#include <signal.h>

#include <gtest/gtest.h>

#include "messaging/deliver.h"
#include "perch/record.h"
#include "perch/registry.h"
#include "perch/wrapper_state.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "support/proc_helpers.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::write_file;

constexpr const char* kLiveSignoffUuid = "e0616fa0-1234-4678-9abc-deadbeefcafe";
// The provenance attributes of a run in the test project.
const std::string kAttrs = R"( machine="testhost" project="proj" branch="trunk" head_sha="[0-9a-f]+" head_subject="first commit")";
// Matches a date, a time and a zone abbreviation of PT, PST or PDT; the `[SD]?` makes the middle
// letter optional.
const std::string kTimestamp = R"(timestamp="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]?T")";

// Fixture shared by every test below. Its helpers build the perches of Self ("quarn") and of its
// psyche ("quarn-psyche") in the states that the commands under test read.
class LiveSignoff : public test::LiveE2E {
protected:
    // Written by a successful commune or signoff and left alone on failure, so the tests read its
    // presence as "the command took effect" and its content as a positive epoch.
    fs::path cursor() const { return perch_dir("quarn") / ".last-commune-epoch"; }
    // The project's list of live agent IDs. Like the cursor, it appears only after a commune
    // succeeds.
    fs::path ids_file() const { return proj() / ".claude" / "LIVE_AGENT_IDS.json"; }
    // A psyche perch with a record only: pid 0, no "ready".
    void psyche_record() const { test::make_perch({.id = "quarn-psyche", .online = false, .state = PerchState::Psyche, .pid = 0}); }
    // A ready psyche whose wrapper runs but serves nothing: what it is sent waits in its spool.
    void ready_psyche() {
        // busy with the default pid makes the record count as alive, unlike psyche_record's pid 0.
        test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .busy = true});
        wrapper_stand_in("quarn");
    }
    // session_id "sess-q" is the value the tests put in VYK_SESSION_ID, so commands given no ID
    // resolve to this perch.
    void self_perch() const {
        test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = "sess-q", .busy = true});
    }
};

// One row of the commune table. The aggregate initializers below fill the fields in declaration
// order, so reordering fields silently reshuffles every case.
struct CommuneCase {
    std::string name;
    std::vector<std::string> args;
    std::string body;
    bool psyche = true;   // the psyche has its record
    bool session = false; // VYK_SESSION_ID names Self's perch
    // exit_code 0 also means the cursor, the ID list and one spooled row must exist; any other
    // code means none of them may.
    int exit_code = 0;
    std::string out, err;
};
// GoogleTest calls this to print a failing parameter, so a failure shows the case name instead of
// a byte dump of the struct.
void PrintTo(const CommuneCase& c, std::ostream* os) { *os << c.name; }

class CommuneTable : public LiveSignoff, public ::testing::WithParamInterface<CommuneCase> {};

// Checks all-or-nothing behaviour: on success a commune leaves the cursor, the ID list and exactly
// one spooled row, and on failure it leaves none of them.
TEST_P(CommuneTable, OutcomeAndWhatItLeaves) {
    const CommuneCase& c = GetParam();
    self_perch();
    if (c.psyche) psyche_record();
    // VYK_SESSION_ID is set only for cases that omit the ID and must find Self's perch through the
    // session.
    const auto r = vyk(c.args, c.body, c.session ? EnvList{{"VYK_SESSION_ID", "sess-q"}} : EnvList{});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.std_out, c.out);
    EXPECT_EQ(r.std_err, c.err);
    EXPECT_EQ(fs::exists(cursor()), c.exit_code == 0);
    EXPECT_EQ(fs::exists(ids_file()), c.exit_code == 0);
    if (c.psyche) {
        // The spool is inspected only when the psyche perch was made.
        EXPECT_EQ(spooled("quarn-psyche").size(), c.exit_code == 0 ? 1u : 0u);
    }
}

// A 71-character ID (64 q's plus "-psyche"), which the commune rejects as INVALID_ID instead of
// looking it up.
const std::string kLong = std::string(64, 'q') + "-psyche";
// Case names come from test::CaseName. "blank" shows that a body of only whitespace counts as
// empty, and "own_perch" and "no_own_perch" differ only in the session variable.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommuneTable,
    ::testing::Values(
        CommuneCase{"spooled", {"live", "commune", "quarn"}, "hello\n", true, false, 0, "Communed to quarn-psyche (spooled)\n", ""},
        CommuneCase{"own_perch", {"live", "commune"}, "hello", true, true, 0, "Communed to quarn-psyche (spooled)\n", ""},
        CommuneCase{"blank", {"live", "commune", "quarn"}, " \n\t\n", true, false, 1, "", "empty commune body\n"},
        CommuneCase{"no_psyche", {"live", "commune", "quarn"}, "hello", false, false, 1, "",
                    "NO_PERCH:quarn-psyche has no perch (start a live session first)\n"},
        CommuneCase{"invalid_id", {"live", "commune", "a/b"}, "hello", true, false, 1, "", "INVALID_ID:a/b\n"},
        CommuneCase{"psyche_form", {"live", "commune", kLong}, "hello", true, false, 1, "", "INVALID_ID:" + kLong + "\n"},
        CommuneCase{"no_own_perch", {"live", "commune"}, "hello", true, false, 1, "",
                    "NO_PERCH: no live agent for this session\n"}),
    test::CaseName{});

// Traces the body "  a<b&c\nd\n": the leading spaces and final line feed are dropped, < and & are
// escaped, and the inner line feed becomes <br>.
TEST_F(LiveSignoff, CommuneSpoolsTheEscapedEnvelopeAndMovesTheCursorAndTheList) {
    self_perch();
    psyche_record();
    EXPECT_EQ(vyk({"live", "commune", "quarn"}, "  a<b&c\nd\n").std_out, "Communed to quarn-psyche (spooled)\n");
    const auto rows = spooled("quarn-psyche");
    ASSERT_EQ(rows.size(), 1u);
    // The commune row carries an empty sender.
    EXPECT_EQ(rows[0].from_id, "");
    EXPECT_TRUE(std::regex_match(rows[0].body, std::regex("<EVENT type=\"commune\" " + kTimestamp + kAttrs +
                                                          ">a&lt;b&amp;c<br>d</EVENT>")))
        << rows[0].body;
    EXPECT_GT(std::stoll(read_file(cursor())), 0);
    const json ids = json::parse(read_file(ids_file()));
    // The ID list is version 2 and holds one entry for quarn. Its last_active ends in Z, and
    // last_used stays empty.
    EXPECT_EQ(ids["version"], 2);
    ASSERT_EQ(ids["ids"].size(), 1u);
    EXPECT_EQ(ids["ids"][0]["id"], "quarn");
    EXPECT_TRUE(ids["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(ids["last_used"], "");
}

// A psyche poll in listen mode takes the commune straight away: the output says "(live)", the
// envelope arrives as one line on the poll's stdout and nothing is spooled.
TEST_F(LiveSignoff, AListeningPsycheGetsTheCommuneAtOnce) {
    self_perch();
    test::make_perch({.id = "quarn-psyche", .online = false, .state = PerchState::Psyche});
    test::Child poll(test::vyk_argv({"poll", "quarn-psyche", "listen", "--psyche", "--timeout", "50"}));
    // Waits until the poll has registered its address in the vykery directory before continuing.
    ASSERT_TRUE(test::wait_for([&] { return lookup_address("quarn-psyche", vykery_dir()).has_value(); })) << poll.err();
    // ready is written by hand only after the address exists, so the commune cannot find a ready
    // psyche that has no listener yet.
    write_file(psyche("quarn") / "ready", "");
    EXPECT_EQ(vyk({"live", "commune", "quarn"}, "over tcp").std_out, "Communed to quarn-psyche (live)\n");
    const auto line = poll.read_line();
    ASSERT_TRUE(line) << poll.err();
    EXPECT_TRUE(std::regex_match(*line, std::regex("<EVENT type=\"commune\" " + kTimestamp + kAttrs + ">over tcp</EVENT>")))
        << *line;
    EXPECT_TRUE(spooled("quarn-psyche").empty());
}

// Reachable (ready, a record that counts as alive) but no listener: the commune waits in the
// spool, and says so.
TEST_F(LiveSignoff, ACommuneToAPsycheWhosePollEndedSaysItWasSpooled) {
    self_perch();
    // The record counts as alive, but no poll or wrapper runs, so delivery falls back to the
    // spool.
    test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .busy = true});
    const auto r = vyk({"live", "commune", "quarn"}, "between polls");
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_out, "Communed to quarn-psyche (spooled)\n");
    const auto rows = spooled("quarn-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].body.find(">between polls</EVENT>"), std::string::npos) << rows[0].body;
}

// When delivery fails outright, the commune exits 1 and leaves neither the cursor nor the ID list
// behind.
TEST_F(LiveSignoff, ACommuneNeitherSentNorSpooledFailsAndMovesNothing) {
    self_perch();
    psyche_record();
    fs::create_directories(psyche("quarn") / "spool.db");  // no database can be opened there
    const auto r = vyk({"live", "commune", "quarn"}, "lost?");
    EXPECT_EQ(r.exit_code, 1);
    // Only the prefix is fixed; the rest of the message depends on the failed database open.
    EXPECT_TRUE(r.std_err.starts_with("commune not delivered to quarn-psyche: ")) << r.std_err;
    EXPECT_EQ(r.std_out, "");
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(ids_file()));
}

// One signoff does four things: it spools an init_signoff envelope whose -m text follows "FINAL
// COMMUNE:", writes a sessions row carrying the psyche wrapper's UUID, moves the cursor and kills
// Self's running poll.
TEST_F(LiveSignoff, SignoffSendsTheEnvelopeWritesTheRowAndStopsSelfsPoll) {
    ready_psyche();
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kLiveSignoffUuid, 1, 1}));
    test::make_perch({.id = "quarn", .online = false, .state = PerchState::Live});
    test::Child self_poll(test::vyk_argv({"poll", "quarn", "--timeout", "50"}));
    // Waits until the perch info records this poll's pid; only then is ready written, so the
    // signoff finds a poll it can stop.
    ASSERT_TRUE(test::wait_for([&] { return get_pid_from_info(perch_dir("quarn")) == static_cast<uint32_t>(self_poll.pid()); }));
    write_file(perch_dir("quarn") / "ready", "");

    const auto r = vyk({"live", "signoff", "quarn", "-m", "done"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_out, "Signed off quarn\n");
    EXPECT_EQ(r.std_err, "");
    const auto sent = spooled("quarn-psyche");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::regex_match(sent[0].body, std::regex("<EVENT type=\"init_signoff\" " + kTimestamp + kAttrs +
                                                          ">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>done</EVENT>")))
        << sent[0].body;
    const auto log = rows("quarn");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].trigger, "signoff");
    EXPECT_EQ(log[0].session_uuid, kLiveSignoffUuid);
    EXPECT_GT(std::stoll(read_file(cursor())), 0);
    // 128 plus the signal number shows that the poll was killed by SIGKILL and did not end through
    // its timeout.
    EXPECT_EQ(self_poll.wait(), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(perch_dir("quarn") / "ready"));
    // The info file survives the signoff, while ready is removed.
    EXPECT_TRUE(fs::exists(info_file("quarn")));
}

// A pid in Self's record that belongs to an unrelated sleeping process is not killed. The signoff
// still clears ready, and "no" keeps the psyche out of it.
TEST_F(LiveSignoff, ARecordedPidOfAnotherProgramSurvivesTheSignoff) {
    test::SleepChild stranger;
    ASSERT_GT(stranger.pid(), 0);
    test::make_perch({.id = "quarn", .state = PerchState::Live, .pid = static_cast<uint32_t>(stranger.pid())});
    const auto r = vyk({"live", "signoff", "quarn", "no"});
    EXPECT_EQ(r.std_out, "Signed off quarn\n");
    EXPECT_TRUE(test::pid_running(stranger.pid()));
    EXPECT_FALSE(fs::exists(perch_dir("quarn") / "ready"));
}

// Without wrapper state the signoff warns and skips the sessions row but still spools the
// envelope.
TEST_F(LiveSignoff, WarningsForAMissingSessionAndAFinalCommuneWithNoReadyPsyche) {
    self_perch();
    ready_psyche();
    auto r = vyk({"live", "signoff", "quarn"});
    EXPECT_EQ(r.std_err,
              "WARNING: wrapper-state.json missing or empty session_uuid for signoff of quarn; sessions.log row skipped\n");
    EXPECT_EQ(spooled("quarn-psyche").size(), 1u);
    EXPECT_TRUE(rows("quarn").empty());

    // With the psyche no longer ready and the cursor removed, the second signoff warns that its
    // final commune went undelivered. The spool keeps its single row and the cursor is not written
    // again.
    fs::remove(psyche("quarn") / "ready");
    fs::remove(cursor());
    r = vyk({"live", "signoff", "quarn", "-m", "last words"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_out, "Signed off quarn\n");
    EXPECT_EQ(r.std_err, "WARNING: final commune not delivered (quarn-psyche not ready); use `live amend-signoff`\n");
    EXPECT_EQ(spooled("quarn-psyche").size(), 1u);
    EXPECT_FALSE(fs::exists(cursor()));
}

// word is the optional HAS_PSYCHE argument. sends tells whether the psyche gets the envelope and
// sessions.log gets a row.
struct HasPsycheCase {
    std::string name;
    std::optional<std::string> word;
    bool sends;
};
void PrintTo(const HasPsycheCase& c, std::ostream* os) { *os << c.name; }

class HasPsycheWords : public LiveSignoff, public ::testing::WithParamInterface<HasPsycheCase> {};

// The accepted words ignore case ("TRUE", "No"). Whatever the word, Self's ready is removed.
TEST_P(HasPsycheWords, DecideWhetherThePsycheIsAsked) {
    self_perch();
    ready_psyche();
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kLiveSignoffUuid, 1, 1}));
    std::vector<std::string> args{"live", "signoff", "quarn"};
    if (GetParam().word) args.push_back(*GetParam().word);
    const auto r = vyk(args);
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_out, "Signed off quarn\n");
    EXPECT_EQ(spooled("quarn-psyche").size(), GetParam().sends ? 1u : 0u);
    EXPECT_EQ(rows("quarn").size(), GetParam().sends ? 1u : 0u);
    EXPECT_FALSE(fs::exists(perch_dir("quarn") / "ready"));
}

// An absent word behaves like yes.
INSTANTIATE_TEST_SUITE_P(Words, HasPsycheWords,
                         ::testing::Values(HasPsycheCase{"absent", std::nullopt, true}, HasPsycheCase{"yes", "yes", true},
                                           HasPsycheCase{"TRUE", "TRUE", true}, HasPsycheCase{"one", "1", true},
                                           HasPsycheCase{"No", "No", false}, HasPsycheCase{"false", "false", false},
                                           HasPsycheCase{"zero", "0", false}),
                         test::CaseName{});

// An unrecognized word is rejected during argument parsing with exit 2, before anything is
// touched: ready stays and the spool stays empty.
TEST_F(LiveSignoff, AnUnknownHasPsycheWordIsAUsageErrorThatChangesNothing) {
    self_perch();
    ready_psyche();
    const auto r = vyk({"live", "signoff", "quarn", "maybe"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.std_err,
              "error: invalid value 'maybe' for '[HAS_PSYCHE]': expected yes, no, true, false, 1 or 0\n\n"
              "Usage: vyk live signoff [OPTIONS] <ID> [HAS_PSYCHE]\n\nFor more information, try '--help'.\n");
    EXPECT_TRUE(fs::exists(perch_dir("quarn") / "ready"));
    EXPECT_TRUE(spooled("quarn-psyche").empty());
    // An invalid ID is reported as INVALID_ID, not as a usage error.
    EXPECT_EQ(vyk({"live", "signoff", "a/b"}).std_err, "INVALID_ID:a/b\n");
}

// The poll prints a typed envelope raw only when it holds no line feed: a two-line final message
// reaches the wrapper as one line and ends it through its final session.
TEST_F(LiveSignoff, ATwoLineFinalMessageEndsARunningWrapper) {
    self_perch();
    // A real wrapper run over the fake host program; calls() below reads what the host recorded.
    const pid_t wrapper = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    const auto r = vyk({"live", "signoff", "quarn", "-m", "line one\nline two"});
    EXPECT_EQ(r.std_out, "Signed off quarn\n");
    ASSERT_TRUE(wrapper_ends(wrapper));
    // Exactly one resume call reaches the fake host, and its stdin carries both lines of the
    // message joined by <br>.
    const auto resumes = calls("resume");
    ASSERT_EQ(resumes.size(), 1u);
    const std::string input = resumes[0]["stdin"];
    EXPECT_NE(input.find("Signoff initiated by Self<br><br>FINAL COMMUNE:<br>line one<br>line two</EVENT>"),
              std::string::npos)
        << input;
    // The session UUID that the wrapper passed as the third argument of the fake host's init call.
    // The signoff row must carry this same UUID.
    const std::string uuid = calls("init").at(0)["argv"][2];
    bool signoff_row = false;
    for (const auto& row : rows("quarn")) signoff_row |= row.trigger == "signoff" && row.session_uuid == uuid;
    EXPECT_TRUE(signoff_row);
}

// The old "signoff" and "stash" commands print a deprecation notice and then sign off. Stash sends
// no message, so the envelope ends right after "Signoff initiated by Self".
TEST_F(LiveSignoff, TheDeprecatedFormsSaySoAndSignOffWithoutAMessage) {
    self_perch();
    auto r = vyk({"signoff", "quarn", "no"});
    EXPECT_EQ(r.std_err, "signoff is deprecated: use `live signoff`\n");
    EXPECT_EQ(r.std_out, "Signed off quarn\n");
    ready_psyche();
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kLiveSignoffUuid, 1, 1}));
    r = vyk({"stash", "quarn"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.std_err, "stash is deprecated: use `live signoff`\n");
    EXPECT_EQ(r.std_out, "Signed off quarn\n");
    const auto sent = spooled("quarn-psyche");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].body.ends_with(">Signoff initiated by Self</EVENT>")) << sent[0].body;
    // A bad word given to the old form prints that form's own usage line.
    r = vyk({"signoff", "quarn", "maybe"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.std_err.find("\nUsage: vyk signoff <ID> [HAS_PSYCHE]\n"), std::string::npos) << r.std_err;
}

// pulse-wait prints the first waiting message as a msg envelope. Once the spool is drained, the
// next call prints PULSE_TRIGGER with a UTC time, and without a session it fails with NO_PERCH.
TEST_F(LiveSignoff, PulseWaitReturnsTheFirstMessageOrThePulse) {
    self_perch();
    // Spools one message from "alice" to quarn so that the first pulse-wait returns it at once.
    ASSERT_TRUE(spool_message("quarn", "alice", "hi", vykery_dir()));
    const EnvList session{{"VYK_SESSION_ID", "sess-q"}};
    auto r = vyk({"live", "pulse-wait", "30"}, std::nullopt, session);
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_EQ(r.std_out, "<EVENT type=\"msg\" from=\"alice\">hi</EVENT>\n");
    r = vyk({"live", "pulse-wait", "1"}, std::nullopt, session);
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    EXPECT_TRUE(std::regex_match(r.std_out, std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)"))) << r.std_out;
    r = vyk({"live", "pulse-wait", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.std_err, "NO_PERCH: no live agent for this session\n");
}

}  // namespace
}  // namespace vyk
