/*
 * Tests WrapperState one behaviour at a time against a temporary home. The covered paths are
 * construction defaults, choice of the pulse period, the passive context built from the pulse
 * file, removal of stale INIT_SIGNOFFs at a cold start, delivery of REPLY and NOTIFY markers, and
 * respooling or setting aside a message the host did not take. Further paths are take-over from
 * the saved wrapper state and the boot row that seals sessions.log into a git commit. Results are
 * read back from the spool, wrapper.log and the files the wrapper writes.
 */
#include "wrapper/wrapper.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "live/psyche_status.h"
#include "messaging/pulse.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/git_helpers.h"
#include "support/support.h"
#include "sys/time.h"
#include "tracked/sessions_log.h"
#include "wrapper/passive_context.h"
#include "perch/wrapper_state.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Wrapper : public test::HomeTest {
protected:
    Wrapper() { fs::create_directories(perch_dir("quarn-psyche")); }
    // A wrapper for Self "quarn" at gen 1 with the given period in seconds (1200 by default).
    static WrapperState state(uint64_t period = 1200) { return WrapperState("quarn", period, 1, "quarn-psyche-1-00-00"); }
    std::string log_text() const { return test::read_file(perch_dir("quarn-psyche") / "wrapper.log"); }
    std::vector<SpoolRow> pending(const std::string& id) const { return peek_all(id, vykery_dir()).value(); }
    void spool(const std::string& id, const std::string& from, const std::string& body) {
        ASSERT_TRUE(spool_message(id, from, body, vykery_dir()));
    }
};

TEST_F(Wrapper, ConstructionNamesThePsycheAndItsLog) {
    const WrapperState w = state();
    EXPECT_EQ(w.psyche_id, "quarn-psyche");
    EXPECT_EQ(w.log_path, perch_dir("quarn-psyche") / "wrapper.log");
    EXPECT_EQ(w.cli_binary, "claude");
    EXPECT_EQ(w.session_uuid, "");
    EXPECT_EQ(w.iteration, 0u);
    EXPECT_FALSE(w.next_pulse_override);
    EXPECT_FALSE(w.hydrated_from_handoff);
    // A new wrapper defers handoffs and has no session, iteration, override or take-over yet.
    EXPECT_TRUE(w.defer_handoffs);
}

// The override applies to one pick only and is then cleared. An override of 5000 is above the 1200
// period, so the period is used, and the override is still cleared.
TEST_F(Wrapper, PulseOverrideIsOneShotAndNeverLongerThanThePeriod) {
    WrapperState w = state(1200);
    EXPECT_EQ(w.select_pulse_period(), 1200u);
    w.next_pulse_override = 120;
    EXPECT_EQ(w.select_pulse_period(), 120u);
    EXPECT_FALSE(w.next_pulse_override);
    EXPECT_EQ(w.select_pulse_period(), 1200u);
    EXPECT_EQ(w.select_pulse_period(), 1200u);
    // Its purpose is an earlier wake-up: a longer one would hold the inbox back.
    w.next_pulse_override = 5000;
    EXPECT_EQ(w.select_pulse_period(), 1200u);
    EXPECT_FALSE(w.next_pulse_override);
}

// ---- Passive context ----------------------------------------------------------------------------

class PassiveContext : public Wrapper {
protected:
    void pulses(const std::string& json) { test::write_file(pulse_file_for("quarn"), json); }
    // The exact text expected for a non-empty context: a header, one line per entry, the pulse
    // file path, then the closing tag.
    std::string block(const std::string& lines) {
        return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines + "File path: " +
               test::as_text(pulse_file_for("quarn")).string() + "\n[/PASSIVE_CONTEXT]\n";
    }
    std::string entry(int64_t epoch, const std::string& quoted) {
        // Each entry line is two spaces, "epoch", the epoch, a colon and the quoted message.
        return "  epoch " + std::to_string(epoch) + ": " + quoted + "\n";
    }
};

// No file, or only past entries, gives "". Past entries are dropped and future ones kept in file
// order: 200 comes before 100, unsorted. A non-JSON file, a lone object instead of an array, and
// an empty array all give "".
TEST_F(PassiveContext, OnlyFutureEntriesInFileOrder) {
    const WrapperState w = state();
    EXPECT_EQ(w.compose_passive_context(), "");  // no pulse file
    const int64_t now = now_epoch_secs();
    const auto at = [&](int64_t d) { return std::to_string(now + d); };
    pulses("[{\"epoch\":" + at(-10) + ",\"message\":\"a\"},{\"epoch\":" + at(-3600) + ",\"message\":\"b\"}]");
    EXPECT_EQ(w.compose_passive_context(), "");
    pulses("[{\"epoch\":" + at(-3600) + ",\"message\":\"gone\"},{\"epoch\":" + at(3600) + ",\"message\":\"soon\"}]");
    EXPECT_EQ(w.compose_passive_context(), block(entry(now + 3600, "\"soon\"")));
    pulses("[{\"epoch\":" + at(200) + ",\"message\":\"b\"},{\"epoch\":" + at(100) + ",\"message\":\"a\"}]");
    EXPECT_EQ(w.compose_passive_context(), block(entry(now + 200, "\"b\"") + entry(now + 100, "\"a\"")));
    for (const char* bad : {"not json", "{\"epoch\":1,\"message\":\"x\"}", "[]"}) {
        pulses(bad);
        EXPECT_EQ(w.compose_passive_context(), "") << bad;
    }
}

TEST_F(PassiveContext, DueNowAndMalformedEntriesAreLeftOut) {
    const int64_t now = now_epoch_secs();
    const std::string later = std::to_string(now + 500);
    pulses("[{\"epoch\":" + std::to_string(now) + ",\"message\":\"due\"},{\"epoch\":" + later +
           ".5,\"message\":\"fraction\"},{\"epoch\":" + later + "},\"text\",{\"epoch\":" + later +
           ",\"message\":\"kept\"}]");
    // With an explicit now, an entry due exactly now is left out, as are a fractional epoch, an
    // entry with no message and a bare string. Only "kept" remains.
    EXPECT_EQ(compose_passive_context_at("quarn", now), block(entry(now + 500, "\"kept\"")));
}

struct QuoteCase {
    const char* name;
    // The message as JSON text in the pulse file; the parser decodes the escapes before quoting.
    const char* json_message;  // as written in the pulse file
    const char* quoted;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
class PassiveQuoting : public PassiveContext, public ::testing::WithParamInterface<QuoteCase> {};

TEST_P(PassiveQuoting, MessagesAreDebugQuoted) {
    const int64_t epoch = now_epoch_secs() + 3600;
    pulses("[{\"epoch\":" + std::to_string(epoch) + ",\"message\":\"" + GetParam().json_message + "\"}]");
    EXPECT_EQ(state().compose_passive_context(), block(entry(epoch, GetParam().quoted)));
}

INSTANTIATE_TEST_SUITE_P(Cases, PassiveQuoting,
                         ::testing::Values(QuoteCase{"quote", "say \\\"hi\\\"", "\"say \\\"hi\\\"\""},
                                           QuoteCase{"backslash", "a\\\\b", "\"a\\\\b\""},
                                           QuoteCase{"tab_cr_lf", "a\\tb\\rc\\nd", "\"a\\tb\\rc\\nd\""},
                                           QuoteCase{"nul", "a\\u0000b", "\"a\\0b\""},
                                           QuoteCase{"combining_acute", "e\\u0301", "\"e\\u{301}\""},
                                           QuoteCase{"zero_width_space", "a\\u200bb", "\"a\\u{200b}b\""},
                                           QuoteCase{"e_acute_kept", "caf\\u00e9", "\"caf\xc3\xa9\""},
                                           QuoteCase{"bell", "\\u0007", "\"\\u{7}\""}),
                         test::CaseName{});

// ---- Stale signoffs -----------------------------------------------------------------------------

constexpr const char* kSignoff = R"(<EVENT type="init_signoff" timestamp="t" machine="m" project="p">Signoff initiated by Self</EVENT>)";
// Mentions init_signoff only in its text and is an echo_commune event, so the drain must not match
// signoffs by substring.
constexpr const char* kEcho = R"(<EVENT type="echo_commune" from="quarn-psyche">mentions init_signoff</EVENT>)";

// Of six rows older than the wrapper, the three signoffs are removed, the INIT_SIGNOFF written in
// capitals among them. The echo events and alice's message stay in their original order, and the
// count of 3 is logged.
TEST_F(Wrapper, ColdStartDrainDiscardsOnlyEarlierSignoffsAndKeepsTheOrder) {
    spool("quarn-psyche", "", kEcho);
    spool("quarn-psyche", "", kSignoff);
    spool("quarn-psyche", "alice", "a message");
    spool("quarn-psyche", "", kSignoff);
    spool("quarn-psyche", "", "<EVENT type=\"echo_commune\" from=\"x\">second</EVENT>");
    spool("quarn-psyche", "", R"(<EVENT type="INIT_SIGNOFF" timestamp="t">x</EVENT>)");
    WrapperState w = state();
    w.constructed_epoch = now_epoch_secs() + 1;  // every row above is older than the wrapper
    w.drain_stale_init_signoffs();
    const auto rows = pending("quarn-psyche");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].body, kEcho);
    EXPECT_EQ(rows[1].body, "a message");
    EXPECT_EQ(rows[2].body, "<EVENT type=\"echo_commune\" from=\"x\">second</EVENT>");
    EXPECT_NE(log_text().find("discarded 3 stale INIT_SIGNOFF(s) from spool for quarn-psyche\n"), std::string::npos);
}

// An empty spool logs nothing and does not even create wrapper.log. Later, a stale signoff is
// removed while a message with an empty body from bob is kept.
TEST_F(Wrapper, DrainOfAnEmptySpoolLogsNothing) {
    WrapperState w = state();
    w.drain_stale_init_signoffs();
    EXPECT_TRUE(pending("quarn-psyche").empty());
    EXPECT_FALSE(fs::exists(w.log_path));
    spool("quarn-psyche", "", kEcho);
    spool("quarn-psyche", "", kSignoff);
    spool("quarn-psyche", "bob", "");
    w.constructed_epoch = now_epoch_secs() + 1;
    w.drain_stale_init_signoffs();
    const auto rows = pending("quarn-psyche");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].body, kEcho);
    EXPECT_EQ(rows[1].body, "");
}

// A signoff sent while the wrapper starts, or waiting for a session we continue, is live.
TEST_F(Wrapper, DrainKeepsSignoffsNewerThanTheWrapperAndEveryOneAfterATakeOver) {
    spool("quarn-psyche", "", kSignoff);
    WrapperState w = state();
    // A wrapper built 5 s ago treats a signoff sent just now as newer and keeps it. After a
    // take-over, an older signoff is kept too. Neither pass writes the log.
    w.constructed_epoch = now_epoch_secs() - 5;
    w.drain_stale_init_signoffs();
    EXPECT_EQ(pending("quarn-psyche").size(), 1u);
    w.constructed_epoch = now_epoch_secs() + 1;
    w.hydrated_from_handoff = true;
    w.drain_stale_init_signoffs();
    EXPECT_EQ(pending("quarn-psyche").size(), 1u);
    EXPECT_FALSE(fs::exists(w.log_path));
}

// ---- Markers ------------------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    const char* message;
    // The id that must receive the reply.
    const char* target;
    // Whether the log must say the sender is not a reply target, which sends the reply to Self
    // instead.
    bool refused;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
class MarkerDelivery : public Wrapper, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MarkerDelivery, ReplyGoesToTheSenderOrElseToSelf) {
    WrapperState w = state();
    // The marker body " r " is trimmed to "r", so 1 char is logged. Nothing may land in the
    // psyche's own spool.
    w.deliver_markers("[REPLY] r [/REPLY]", GetParam().message);
    const auto rows = pending(GetParam().target);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "r");
    EXPECT_EQ(rows[0].from_id, "quarn-psyche");
    const std::string log = log_text();
    EXPECT_NE(log.find(std::string("[MARKER] REPLY to ") + GetParam().target + ": 1 chars\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("is not a reply target") != std::string::npos, GetParam().refused) << log;
    EXPECT_TRUE(pending("quarn-psyche").empty());
}

// Real senders and other psyches get the reply. A pulse trigger or an empty sender sends it to
// Self without a refusal. The psyche's own id and an id shaped like a path are refused and go to
// Self.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerDelivery,
    ::testing::Values(ReplyCase{"sender", R"(<EVENT type="msg" from="alice">ping</EVENT>)", "alice", false},
                      ReplyCase{"pulse", "PULSE_TRIGGER (2026-01-01T00:00:00Z)\n", "quarn", false},
                      ReplyCase{"anonymous", R"(<EVENT type="msg" from="">hi</EVENT>)", "quarn", false},
                      ReplyCase{"other_psyche", R"(<EVENT type="msg" from="bob-psyche">hi</EVENT>)", "bob-psyche", false},
                      // Echo briefs carry the psyche's own id: a reply would come straight back.
                      ReplyCase{"own_psyche", R"(<EVENT type="echo_commune" from="quarn-psyche">b</EVENT>)", "quarn",
                                true},
                      ReplyCase{"invalid_id", R"(<EVENT type="msg" from="../../etc">hi</EVENT>)", "quarn", true}),
    test::CaseName{});

// NOTIFY goes to Self and REPLY to the sender, and the unknown ODD marker is only logged. The log
// lines follow the order of the markers in the text.
TEST_F(Wrapper, NotifyGoesToSelfAndMarkersKeepTheirOrder) {
    WrapperState w = state();
    w.deliver_markers("[NOTIFY]one[/NOTIFY][ODD]x[/ODD][REPLY]two[/REPLY][NOTIFY]three[/NOTIFY]",
                      R"(<EVENT type="msg" from="alice">ping</EVENT>)");
    const auto self = pending("quarn");
    ASSERT_EQ(self.size(), 2u);
    EXPECT_EQ(self[0].body, "one");
    EXPECT_EQ(self[1].body, "three");
    EXPECT_EQ(pending("alice").size(), 1u);
    const std::string log = log_text();
    const size_t a = log.find("[MARKER] NOTIFY to quarn: 3 chars"), b = log.find("[MARKER] unknown marker type: ODD"),
                 c = log.find("[MARKER] REPLY to alice: 3 chars"), d = log.find("[MARKER] NOTIFY to quarn: 5 chars");
    // Only d is checked for npos. A missing a, b or c would equal npos and fail the EXPECT_LT
    // chain below.
    ASSERT_NE(d, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
}

// ---- Messages the host did not take ---------------------------------------------------------------

TEST_F(Wrapper, AMessageNotTakenIsSpooledBackThenSetAsideAtItsThirdTry) {
    volatile std::sig_atomic_t stop = 1;  // raised: no retry wait in this test
    WrapperState w = state();
    w.stop = &stop;
    // The entity is kept as written; the respooled body must match byte for byte.
    const std::string line = R"(<EVENT type="msg" from="alice">ping &amp; more</EVENT>)";
    // The first two calls respool the line under its sender alice, without the trailing newline.
    // Marking each row delivered empties the spool before the next try.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        w.retry_or_set_aside(line + "\n", 1);
        const auto rows = pending("quarn-psyche");
        ASSERT_EQ(rows.size(), 1u) << attempt;
        EXPECT_EQ(rows[0].from_id, "alice");
        EXPECT_EQ(rows[0].body, line);  // printed by the poll as it is: the very same line
        ASSERT_TRUE(mark_delivered("quarn-psyche", {rows[0].id}, vykery_dir()));
    }
    EXPECT_FALSE(fs::exists(perch_dir("quarn-psyche") / "undelivered.jsonl"));
    // The third call for the same line sets it aside: nothing is respooled, and undelivered.jsonl
    // gets one JSON line with a UTC time stamp, the message and the exit code 7.
    w.retry_or_set_aside(line + "\n", 7);
    EXPECT_TRUE(pending("quarn-psyche").empty());
    const std::string text = test::read_file(perch_dir("quarn-psyche") / "undelivered.jsonl");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto row = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(row.size(), 3u);
    EXPECT_TRUE(row["ts"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(row["message"], line);
    EXPECT_EQ(row["exit_code"], 7);
    EXPECT_NE(log_text().find("not taken (try 3/3, code=7); kept in undelivered.jsonl"), std::string::npos);
    EXPECT_TRUE(w.failed_resumes.empty());
}

// True when any line, after trimming, begins with PULSE_TRIGGER in capitals. The word inside an
// EVENT line does not begin the line, and an empty text is false.
TEST(PulseTrigger, AnyTrimmedLineBeginningWithTheWordCaseSensitive) {
    EXPECT_TRUE(is_pulse_trigger("PULSE_TRIGGER (2026-01-01T00:00:00Z)\n"));
    EXPECT_TRUE(is_pulse_trigger("first line\n  PULSE_TRIGGER (x)"));
    EXPECT_FALSE(is_pulse_trigger("pulse_trigger (x)"));
    EXPECT_FALSE(is_pulse_trigger(R"(<EVENT type="msg" from="a">PULSE_TRIGGER</EVENT>)"));
    EXPECT_FALSE(is_pulse_trigger(""));
}

// ---- Take-over at construction ------------------------------------------------------------------

class TakeOver : public Wrapper {
protected:
    // Each TakeOver test starts with the handoff mark and a session id in the environment; create
    // removes both.
    test::ScopedEnv handoff_{"QEL_WRAPPER_HANDOFF", "1"};
    test::ScopedEnv session_{"VYK_SESSION_ID", "self-session"};
    fs::path file() const { return wrapper_state_path("quarn-psyche"); }
};

// A file with session, gen 7 and a fresh launch 90000 s ago is taken over. last_fresh_launch is
// set back by the same amount on the steady clock, and the file stays with its epoch, within 2 s.
TEST_F(TakeOver, AValidFileIsTakenOverAndStaysPublished) {
    const int64_t epoch = now_epoch_secs() - 90000;
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {"e0616fa0-1234-5678-9abc-deadbeefcafe", 7, epoch}));
    const WrapperState w = WrapperState::create("quarn", 3, 1, "quarn-psyche-1-00-00");
    EXPECT_TRUE(w.hydrated_from_handoff);
    EXPECT_EQ(w.session_uuid, "e0616fa0-1234-5678-9abc-deadbeefcafe");
    EXPECT_EQ(w.gen, 7u);
    const auto age = std::chrono::steady_clock::now() - w.last_fresh_launch;
    EXPECT_GE(age, 89999s);
    EXPECT_LE(age, 90001s);
    // The file never went away: a signoff at this moment still finds the session.
    const auto read = read_wrapper_state("quarn-psyche");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->session_uuid, "e0616fa0-1234-5678-9abc-deadbeefcafe");
    EXPECT_NEAR(static_cast<double>(read->last_fresh_launch_epoch), static_cast<double>(epoch), 2.0);
    EXPECT_EQ(std::getenv("QEL_WRAPPER_HANDOFF"), nullptr);
    EXPECT_EQ(std::getenv("VYK_SESSION_ID"), nullptr);
}

TEST_F(TakeOver, OnlyAMalformedFileIsRemoved) {
    // Text that is not JSON and an empty session_uuid both count as malformed. The file is
    // removed, nothing is hydrated, and gen comes from the argument (2).
    for (const char* bad : {"not json", R"({"session_uuid":"","gen":1,"last_fresh_launch_epoch":0})"}) {
        test::write_file(file(), bad);
        // Set again on each pass, since create clears the mark.
        test::ScopedEnv again("QEL_WRAPPER_HANDOFF", "1");
        const WrapperState w = WrapperState::create("quarn", 3, 2, "n");
        EXPECT_FALSE(w.hydrated_from_handoff) << bad;
        EXPECT_EQ(w.gen, 2u);
        EXPECT_FALSE(fs::exists(file())) << bad;
    }
    // A directory at the path cannot be read as the state file. It gives no take-over and stays in
    // place.
    fs::create_directories(file());  // unreadable (a directory): left alone
    test::ScopedEnv again("QEL_WRAPPER_HANDOFF", "1");
    EXPECT_FALSE(WrapperState::create("quarn", 3, 2, "n").hydrated_from_handoff);
    EXPECT_TRUE(fs::is_directory(file()));
}

// Without the handoff mark the wrapper starts cold. It has no session, takes gen 5 from the
// argument, and leaves the saved state file untouched.
TEST_F(TakeOver, WithoutTheHandoffMarkTheWrapperStartsColdAndLeavesTheFile) {
    test::ScopedEnv cold("QEL_WRAPPER_HANDOFF", std::nullopt);
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {"old-session", 4, 1}));
    const WrapperState w = WrapperState::create("quarn", 3, 5, "n");
    EXPECT_FALSE(w.hydrated_from_handoff);
    EXPECT_EQ(w.session_uuid, "");
    EXPECT_EQ(w.gen, 5u);
    EXPECT_EQ(read_wrapper_state("quarn-psyche")->session_uuid, "old-session");
}

// ---- Boot rows of a fresh session ---------------------------------------------------------------

TEST_F(Wrapper, BootSealsThePreviousRowsUnderTheStatusGeneration) {
    // The first boot, on an empty log, writes just its own boot row. The second boot commits the
    // previous rows as "sessions: quarn seal gen 3", taking the generation from the status record,
    // and leaves only row B in the log. Exactly one commit is added, and the committed log still
    // holds row A.
    const fs::path log = agent_worktree_path("quarn") / "sessions.log";
    write_psyche_status("quarn", {1, "quarn-psyche-1-00-00", "t"});
    WrapperState::emit_inwrapper_boot("quarn", "A");
    auto rows = parse_session_lines(test::read_file(log));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, "A");
    EXPECT_EQ(rows[0].trigger, "boot");
    const fs::path wt = agent_worktree_path("quarn");
    const std::string commits_before = test::git_in(wt, {"rev-list", "--count", "HEAD"});

    write_psyche_status("quarn", {3, "quarn-psyche-3-00-00", "t"});
    WrapperState::emit_inwrapper_boot("quarn", "B");
    rows = parse_session_lines(test::read_file(log));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, "B");
    EXPECT_EQ(test::git_in(wt, {"log", "-1", "--format=%s"}), "sessions: quarn seal gen 3");
    EXPECT_NE(test::git_in(wt, {"show", "HEAD:sessions.log"}).find("\"session_uuid\":\"A\""), std::string::npos);
    EXPECT_EQ(std::stoi(test::git_in(wt, {"rev-list", "--count", "HEAD"})), std::stoi(commits_before) + 1);

    // Without a status record the seal uses generation 1.
    fs::remove(psyche_status_path("quarn"));
    WrapperState::emit_inwrapper_boot("quarn", "C");
    EXPECT_EQ(test::git_in(wt, {"log", "-1", "--format=%s"}), "sessions: quarn seal gen 1");
}

}  // namespace
}  // namespace vyk
