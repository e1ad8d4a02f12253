/*
 * Tests the supervisor side of a live session. Pure functions are checked on tables: taking the id
 * from a PSYCHE_DEAD marker, pairing spine and touch ids and argv, and the restart budget over a
 * 600-second window. The file tests run in a temporary home and cover the restart record: its JSON
 * form, pruning and what happens to a bad file. The status tests combine perch records,
 * FakeSupervisor children that supply live pids, and that record, then compare what spine_status
 * and running_spine_pid report.
 */
#include "live/boot_spine.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "live/psyche_status.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/fake_supervisor.h"
#include "support/perch_helpers.h"
#include "support/support.h"
#include "sys/proc.h"
#include "sys/cmdline.h"
#include "sys/spawn.h"

namespace vyk {
namespace {

// A message and the id its marker must yield, or nullopt when it yields none.
struct DeadCase {
    std::string message;
    std::optional<std::string> id;
};
void PrintTo(const DeadCase& c, std::ostream* os) { test::print_case_text(c.message, os); }

class DeadPsycheMarker : public ::testing::TestWithParam<DeadCase> {};

TEST_P(DeadPsycheMarker, TakesTheIdAfterTheFirstMarkerOnly) {
    // The result is copied into std::optional<std::string> before it is compared with the row.
    const auto id = extract_psyche_dead_id(GetParam().message);
    EXPECT_EQ(id ? std::optional<std::string>(*id) : std::nullopt, GetParam().id);
}

// The marker is case sensitive and must be followed by white space. The id is the rest of that
// line, trimmed, and must be a single token without quotes or non-ASCII letters. Only the first
// marker counts, so a bad first id is not saved by a later good one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeadPsycheMarker,
    ::testing::Values(DeadCase{"PSYCHE_DEAD: ", std::nullopt},
                      DeadCase{R"(<EVENT type="msg" from="x">hello world</EVENT>)", std::nullopt},
                      DeadCase{"PSYCHE_DEAD: quarn-psyche", "quarn-psyche"},
                      DeadCase{"PSYCHE_DEAD: foo\nother content", "foo"},
                      DeadCase{R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: quarn-psyche</EVENT>)", "quarn-psyche"},
                      DeadCase{"PSYCHE_DEAD:   a_b-1  \n", "a_b-1"},
                      DeadCase{"PSYCHE_DEAD: \xc2\xa0q\xc2\xa0", "q"},  // no-break spaces are white space
                      DeadCase{"PSYCHE_DEAD: two words", std::nullopt},
                      DeadCase{"PSYCHE_DEAD: qu\"arn", std::nullopt},
                      DeadCase{"PSYCHE_DEAD: \xc3\xa9t\xc3\xa9", std::nullopt},
                      DeadCase{"PSYCHE_DEAD: bad id PSYCHE_DEAD: good", std::nullopt},
                      DeadCase{"psyche_dead: quarn", std::nullopt},
                      DeadCase{"PSYCHE_DEAD:quarn", std::nullopt}));

// ---- Ids -------------------------------------------------------------------------------------

struct PairCase {
    std::string name, spine, touch;
    std::optional<std::string> self;
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }
class SupervisorPair : public ::testing::TestWithParam<PairCase> {};
// A self is returned only when spine ends in -spine and touch in -touch with the same prefix. That
// prefix must be non-empty, an id of at most 64 characters and free of a slash; swapped suffixes
// give nullopt.
TEST_P(SupervisorPair, NamesOneAndTheSameSelf) {
    EXPECT_EQ(supervisor_self_of(GetParam().spine, GetParam().touch), GetParam().self);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisorPair,
    ::testing::Values(PairCase{"one_self", "quarn-spine", "quarn-touch", "quarn"},
                      PairCase{"two_selves", "quarn-spine", "other-touch", std::nullopt},
                      PairCase{"spine_without_suffix", "quarn", "quarn-touch", std::nullopt},
                      PairCase{"self_not_an_id", "a/b-spine", "a/b-touch", std::nullopt},
                      PairCase{"swapped", "quarn-touch", "quarn-spine", std::nullopt},
                      PairCase{"empty_self", "-spine", "-touch", std::nullopt},
                      PairCase{"longest_self", std::string(64, 'x') + "-spine", std::string(64, 'x') + "-touch",
                               std::string(64, 'x')},
                      PairCase{"self_too_long", std::string(65, 'x') + "-spine", std::string(65, 'x') + "-touch",
                               std::nullopt}),
    test::CaseName{});

// Words 1 to 3 must be the wrapper sub-command and the self's -spine and -touch ids. Word 0 may be
// any path and more words are allowed, but fewer words, the other wrapper or another self fail.
TEST(SupervisorArgv, WordsOneToThree) {
    EXPECT_TRUE(argv_runs_spine_of({"/x/vyk", "_spine-wrapper", "q-spine", "q-touch"}, "q"));
    EXPECT_TRUE(argv_runs_touch_of({"vyk", "_touch-wrapper", "q-spine", "q-touch", "extra"}, "q"));
    EXPECT_FALSE(argv_runs_spine_of({"vyk", "_touch-wrapper", "q-spine", "q-touch"}, "q"));
    EXPECT_FALSE(argv_runs_spine_of({"vyk", "_spine-wrapper", "q-spine"}, "q"));
    EXPECT_FALSE(argv_runs_spine_of({"vyk", "_spine-wrapper", "r-spine", "r-touch"}, "q"));
}

// ---- The budget ------------------------------------------------------------------------------

struct PlanCase {
    const char* name;
    std::vector<int64_t> ago;  // restarts this many seconds before now
    RestartPlan plan;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
class PlanRestart : public ::testing::TestWithParam<PlanCase> {};
TEST_P(PlanRestart, CountsTheRestartsOfTheLast600Seconds) {
    // A fixed now keeps the window checks apart from the wall clock.
    constexpr int64_t now = 1'800'000'000;
    std::vector<int64_t> history;
    for (int64_t a : GetParam().ago) history.push_back(now - a);
    EXPECT_EQ(plan_restart(history, now), GetParam().plan);
}
// Zero, one and two recent restarts give {false,0,1}, {false,10,2} and {false,60,3}, and a third
// gives {true,0,0}. A restart exactly 600 s ago is already outside, so {600,20,5} acts like two.
// Times ahead of now are ignored, while one at exactly now counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRestart,
    ::testing::Values(PlanCase{"none", {}, {false, 0, 1}}, PlanCase{"one", {5}, {false, 10, 2}},
                      PlanCase{"two", {20, 5}, {false, 60, 3}}, PlanCase{"three", {100, 20, 5}, {true, 0, 0}},
                      PlanCase{"one_exactly_600s_ago", {600, 20, 5}, {false, 60, 3}},
                      PlanCase{"old_ones_only", {5000, 700, 601}, {false, 0, 1}},
                      // The clock was set back: times ahead of now are not recent.
                      PlanCase{"future_ones_only", {-1, -3600, -99999}, {false, 0, 1}},
                      PlanCase{"future_and_recent", {-3600, -60, 5}, {false, 10, 2}},
                      PlanCase{"one_just_now", {0}, {false, 10, 2}}),
    test::CaseName{});

// With one restart 1 s before now, the custom delays make the plan carry 1 where the built-in ones
// give 10.
TEST(PlanRestart, TakesTheGivenDelays) {
    EXPECT_EQ(plan_restart({99}, 100, RestartDelays{0, 1, 2}), (RestartPlan{false, 1, 2}));
}

// INT64_MIN and INT64_MAX sit at the edges of the range, where subtracting from now could
// overflow. Neither is counted, and pruning keeps only the entry at now.
TEST(PlanRestart, ExtremeTimesDoNotOverflow) {
    constexpr int64_t now = 1'800'000'000;
    EXPECT_EQ(count_recent({INT64_MIN, INT64_MAX, now}, now), 1u);
    EXPECT_EQ(prune_restart_record(RestartRecord{1, {INT64_MIN, INT64_MAX, now}, false, {}}, now).restarts,
              std::vector<int64_t>{now});
}

struct PruneCase {
    const char* name;
    std::vector<int64_t> ago;       // restarts (and failed tries alike) this many seconds before now
    std::vector<int64_t> kept_ago;  // what the record keeps
};
void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }
class PruneRestartRecord : public ::testing::TestWithParam<PruneCase> {};
// What is kept is what `count_recent` counts: a future time neither counts nor is kept.
TEST_P(PruneRestartRecord, KeepsTheWindowOnly) {
    constexpr int64_t now = 1'800'000'000;
    // at turns offsets into absolute times against the fixed now.
    const auto at = [&](const std::vector<int64_t>& ago) {
        std::vector<int64_t> t;
        for (int64_t a : ago) t.push_back(now - a);
        return t;
    };
    // The same times go into both the restarts and failed lists, so one row checks that both are
    // pruned. gen 4 and gave_up true must pass through unchanged.
    const RestartRecord pruned = prune_restart_record(RestartRecord{4, at(GetParam().ago), true, at(GetParam().ago)}, now);
    EXPECT_EQ(pruned, (RestartRecord{4, at(GetParam().kept_ago), true, at(GetParam().kept_ago)}));
}
// 600 s ago is dropped and 599 s kept, which matches count_recent's window.
INSTANTIATE_TEST_SUITE_P(Cases, PruneRestartRecord,
                         ::testing::Values(PruneCase{"empty", {}, {}}, PruneCase{"recent_kept", {599, 5, 0}, {599, 5, 0}},
                                           PruneCase{"old_dropped", {5000, 600, 30}, {30}},
                                           PruneCase{"future_dropped", {-3600, 10, -1}, {10}}),
                         test::CaseName{});

// ---- The record ------------------------------------------------------------------------------

class RestartRecordFile : public test::HomeTest {};

// A missing file reads as a default RestartRecord. The write is compact JSON keyed gen, restarts
// and gave_up, with no failed key when that list is empty.
TEST_F(RestartRecordFile, RoundTripsAndMissingIsEmpty) {
    EXPECT_EQ(read_restart_record("quarn"), RestartRecord{});
    const RestartRecord r{7, {1800000000, 1800000010}, true, {}};
    ASSERT_TRUE(write_restart_record("quarn", r));
    EXPECT_EQ(test::read_file(restarts_file("quarn")), R"({"gen":7,"restarts":[1800000000,1800000010],"gave_up":true})");
    EXPECT_EQ(read_restart_record("quarn"), r);
}

// A non-empty failed list is written after gave_up and read back into its own field. A non-integer
// in it makes peek_restart_record return an empty record.
TEST_F(RestartRecordFile, FailedTriesAreKeptApartFromRestarts) {
    const RestartRecord r{2, {1800000000}, false, {1800000005, 1800000006}};
    ASSERT_TRUE(write_restart_record("quarn", r));
    EXPECT_EQ(test::read_file(restarts_file("quarn")),
              R"({"gen":2,"restarts":[1800000000],"gave_up":false,"failed":[1800000005,1800000006]})");
    EXPECT_EQ(read_restart_record("quarn"), r);
    test::write_file(restarts_file("quarn"), R"({"gen":2,"restarts":[],"gave_up":false,"failed":["x"]})");
    EXPECT_EQ(peek_restart_record("quarn"), RestartRecord{});
}

// Each malformed form reads as an empty record and leaves no file at restarts_file. These forms
// are bad JSON, a wrong element type, a missing key, a negative gen and a non-object. Afterwards
// at least one restarts.json.corrupt- copy must sit in the quarn-spine perch directory.
TEST_F(RestartRecordFile, AMalformedFileIsSetAsideAndCountsAsEmpty) {
    for (const char* text : {"{", R"({"gen":1,"restarts":["x"],"gave_up":false})", R"({"gen":1,"restarts":[]})",
                             R"({"gen":-1,"restarts":[],"gave_up":false})", "[]"}) {
        test::write_file(restarts_file("quarn"), text);
        EXPECT_EQ(read_restart_record("quarn"), RestartRecord{}) << text;
        std::error_code ec;
        EXPECT_FALSE(fs::exists(restarts_file("quarn"), ec)) << text;
    }
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(perch_dir("quarn-spine")))
        if (e.path().filename().string().starts_with("restarts.json.corrupt-")) ++aside;
    EXPECT_GE(aside, 1u);
}

// ---- Status ----------------------------------------------------------------------------------

struct StatusCase {
    const char* name;
    bool perch, spine, touch;
    std::optional<RestartRecord> record;
    SpineStatus status;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
class SpineStatusOf : public test::HomeTest, public ::testing::WithParamInterface<StatusCase> {};

// The psyche status written first carries 3, and only the record whose gen is 3 yields gave_up;
// the gen 2 row still reads as watching.
TEST_P(SpineStatusOf, ReadsTheRunningSupervisorsAndTheRecord) {
    const StatusCase& c = GetParam();
    write_psyche_status("quarn", PsycheStatus{3, "quarn-psyche-3-00-00", "t"});
    std::optional<test::FakeSupervisor> spine, touch;
    if (c.spine) spine.emplace(tmp(), "_spine-wrapper");
    if (c.touch) touch.emplace(tmp(), "_touch-wrapper");
    // Without a running supervisor, the perch gets test::kDeadPid, so the record exists but no
    // process answers to it.
    if (c.perch) {
        test::make_perch({.id = "quarn-spine", .state = PerchState::Spine, .pid = spine ? spine->pid() : test::kDeadPid});
        test::make_perch({.id = "quarn-touch", .state = PerchState::Touch, .pid = touch ? touch->pid() : test::kDeadPid});
    }
    if (c.record) {
        ASSERT_TRUE(write_restart_record("quarn", *c.record));
    }
    EXPECT_EQ(spine_status_text(spine_status("quarn")), spine_status_text(c.status));
    // running_spine_pid must report the spine child's pid only when one was started.
    EXPECT_EQ(running_spine_pid("quarn"), spine ? std::optional<uint32_t>(spine->pid()) : std::nullopt);
}

// No perch at all is none, and perches whose pids are dead read stopped. Both supervisors alive is
// watching, and a live spine with a dead touch is no_touch.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpineStatusOf,
    ::testing::Values(StatusCase{"none", false, false, false, std::nullopt, SpineStatus::none},
                      StatusCase{"stopped", true, false, false, std::nullopt, SpineStatus::stopped},
                      StatusCase{"watching", true, true, true, std::nullopt, SpineStatus::watching},
                      StatusCase{"no_touch", true, true, false, std::nullopt, SpineStatus::no_touch},
                      StatusCase{"gave_up", true, true, true, RestartRecord{3, {1, 2, 3}, true, {}}, SpineStatus::gave_up},
                      StatusCase{"gave_up_in_an_older_gen", true, true, true, RestartRecord{2, {1, 2, 3}, true, {}},
                                 SpineStatus::watching}),
    test::CaseName{});

// A live pid is not enough: this process is running but is no spine wrapper, so there is no spine
// pid and the status reads stopped.
TEST_F(RestartRecordFile, AReusedPidIsNoSpine) {
    test::make_perch({.id = "quarn-spine", .state = PerchState::Spine});  // our own pid: a test binary
    EXPECT_FALSE(running_spine_pid("quarn"));
    EXPECT_EQ(spine_status("quarn"), SpineStatus::stopped);
}

}  // namespace
}  // namespace vyk
