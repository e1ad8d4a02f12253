/*
 * Checks what signoff does for a Self and its psyche: the exact init_signoff envelope, the one
 * "signoff" row added to the sessions log, and the delivery of the envelope to a ready psyche. The
 * Signoff fixture runs each test from a fresh project directory under the test home and reads the
 * rows back from the agent worktree's sessions.log. Delivery moves the commune cursor and adds the
 * row. No ready psyche, or an envelope that cannot be delivered, produces a warning on stderr and
 * leaves the cursor and the log untouched.
 */
#include "live/signoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/wrapper_state.h"
#include "support/perch_helpers.h"
#include "support/proc_helpers.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "support/wrapper_stand_in.h"
#include "tracked/sessions_log.h"
#include "tracked/tracked.h"
#include "wrapper/control.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Fields in payload order (machine, project, branch, head_sha, head_subject); kNoGit leaves the
// three git fields empty, so its payload has no branch, head_sha or head_subject attributes.
const Stamp kFull{"m", "p", "main", "abc", "s"};
const Stamp kNoGit{"m", "p", std::nullopt, std::nullopt, std::nullopt};
constexpr const char* kSignoffUuid = "e0616fa0-1234-4678-9abc-deadbeefcafe";

// The final commune is added to the body after two <br> tags; without one the body is only the
// fixed sentence.
TEST(InitSignoffPayload, BodyAttributesAndThePredicate) {
    const std::string plain = compose_init_signoff_payload("ts", kNoGit, std::nullopt);
    EXPECT_EQ(plain, R"(<EVENT type="init_signoff" timestamp="ts" machine="m" project="p">Signoff initiated by Self</EVENT>)");
    const std::string final = compose_init_signoff_payload("ts", kFull, std::string("shutting down for the night"));
    EXPECT_EQ(final,
              R"(<EVENT type="init_signoff" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc" head_subject="s">)"
              "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>shutting down for the night</EVENT>");
    EXPECT_EQ(plain.find("FINAL COMMUNE:"), std::string::npos);
    EXPECT_EQ(plain.find(" branch="), std::string::npos);
    // The final message goes in as it is: the caller keeps it to one line.
    EXPECT_NE(compose_init_signoff_payload("ts", kNoGit, std::string("a<b")).find("FINAL COMMUNE:<br>a<b</EVENT>"),
              std::string::npos);
    EXPECT_TRUE(is_init_signoff_envelope(plain));
    EXPECT_TRUE(is_init_signoff_envelope(final));
}

class Signoff : public test::HomeTest {
protected:
    // old_cwd_ is read in the initializer, before the move, so the destructor can put the working
    // directory back for later tests.
    Signoff() : old_cwd_(fs::current_path()) {
        fs::create_directories(tmp() / "proj");
        fs::current_path(tmp() / "proj");
    }
    ~Signoff() override { fs::current_path(old_cwd_); }
    // Written only when an envelope reaches the psyche; the tests expect an epoch above zero
    // there, or no file at all.
    fs::path cursor() const { return perch_dir("quarn") / ".last-commune-epoch"; }
    // A missing log reads as no rows, so a test can check for an empty log before anything has
    // appended.
    std::vector<SessionEntry> rows() const {
        std::error_code ec;
        const fs::path log = agent_worktree_path("quarn") / "sessions.log";
        return fs::exists(log, ec) ? parse_session_lines(test::read_file(log)) : std::vector<SessionEntry>{};
    }

private:
    fs::path old_cwd_;
    test::ScopedEnv machine_{"COMPUTERNAME", "testhost"};
};

// The first two calls find no wrapper state, then an empty session_uuid: each warns once and adds
// no row. After a valid state is written, two calls still leave one row.
TEST_F(Signoff, TriggerAppendsOneRowOfThePublishedSessionOrWarns) {
    testing::internal::CaptureStderr();
    emit_signoff_trigger("quarn", "quarn-psyche");
    test::write_file(wrapper_state_path("quarn-psyche"), R"({"session_uuid":"","gen":1,"last_fresh_launch_epoch":1})");
    emit_signoff_trigger("quarn", "quarn-psyche");
    const std::string warn =
        "WARNING: wrapper-state.json missing or empty session_uuid for signoff of quarn; sessions.log row skipped\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warn + warn);
    EXPECT_TRUE(rows().empty());

    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kSignoffUuid, 1, 1}));
    emit_signoff_trigger("quarn", "quarn-psyche");
    emit_signoff_trigger("quarn", "quarn-psyche");
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].session_uuid, kSignoffUuid);
    EXPECT_EQ(r[0].trigger, "signoff");

    // A log that cannot be written: the append's own WARNING.
    fs::remove(agent_worktree_path("quarn") / "sessions.log");
    // A directory where the log file should be makes the append fail, so the append's own warning
    // is what appears.
    fs::create_directories(agent_worktree_path("quarn") / "sessions.log");
    testing::internal::CaptureStderr();
    emit_signoff_trigger("quarn", "quarn-psyche");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("WARNING: sessions log signoff append failed for quarn: ")) << err;
    EXPECT_TRUE(err.ends_with(" (continuing)\n")) << err;
}

TEST_F(Signoff, AReadyPsycheGetsTheEnvelopeAndTheCursorMoves) {
    test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .busy = true});
    const test::WrapperStandIn wrapper(tmp(), "quarn");
    test::make_perch({.id = "quarn", .state = PerchState::Live, .pid = static_cast<uint32_t>(::getpid())});
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kSignoffUuid, 1, 1}));
    const auto r = signoff_result("quarn", true, std::nullopt);  // records our own pid: never ended
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->signed_off);
    EXPECT_TRUE(r->has_psyche);
    EXPECT_GT(std::stoll(test::read_file(cursor())), 0);
    const auto spooled = peek_all("quarn-psyche", vykery_dir()).value();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_TRUE(spooled[0].body.ends_with(">Signoff initiated by Self</EVENT>")) << spooled[0].body;
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_FALSE(fs::exists(perch_dir("quarn") / "ready"));
    EXPECT_TRUE(fs::exists(perch_dir("quarn") / "info.json"));
}

// Only the two calls with true warn; the call with false drops its message without a warning. The
// stranger's recorded pid must still be running at the end.
TEST_F(Signoff, WithoutAReadyPsycheOnlySelfIsStoppedAndARecordedStrangerLives) {
    test::SleepChild stranger;
    ASSERT_GT(stranger.pid(), 0);
    test::make_perch({.id = "quarn", .state = PerchState::Live, .pid = static_cast<uint32_t>(stranger.pid())});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(signoff_result("quarn", true, std::string("last words")));
    ASSERT_TRUE(signoff_result("quarn", false, std::string("ignored")));
    // A marker whose wrapper is gone readies nothing either.
    test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .busy = true});
    ASSERT_TRUE(signoff_result("quarn", true, std::string("last words")));
    const std::string warn = "WARNING: final commune not delivered (quarn-psyche not ready); use `live amend-signoff`\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warn + warn);
    EXPECT_TRUE(peek_all("quarn-psyche", vykery_dir()).value().empty());
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(fs::exists(perch_dir("quarn") / "ready"));
    EXPECT_TRUE(test::pid_running(stranger.pid()));
}

TEST_F(Signoff, AnEnvelopeNeitherSentNorSpooledWarnsAndLeavesCursorAndLog) {
    test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .busy = true});
    const test::WrapperStandIn wrapper(tmp(), "quarn");
    // A directory at spool.db stops the envelope from being spooled. The signoff still returns a
    // result, and neither the cursor nor the row is written.
    fs::create_directories(perch_dir("quarn-psyche") / "spool.db");
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kSignoffUuid, 1, 1}));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(signoff_result("quarn", true, std::nullopt));
    const std::string err = testing::internal::GetCapturedStderr();
    // (The stamp of a directory outside git may warn first.)
    EXPECT_NE(err.find("WARNING: init_signoff not delivered to quarn-psyche: "), std::string::npos) << err;
    // The warning text ends by saying the psyche goes on, so delivery failure is reported but does
    // not stop it.
    EXPECT_TRUE(err.ends_with("; the psyche goes on\n")) << err;
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace vyk
