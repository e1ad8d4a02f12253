#include "live/start.h"

#include <gtest/gtest.h>

#include <regex>

#include "live/psyche_status.h"
#include "perch/paths.h"
#include "perch/wrapper_state.h"
#include "support/git_helpers.h"
#include "support/support.h"
#include "tracked/sessions_log.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStartUuid = "e0616fa0-1234-4678-9abc-deadbeefcafe";

class RelocateLog : public test::HomeTest {
protected:
    fs::path src() const { return tmp() / "wrapper.log"; }
    fs::path dest() const { return tmp() / "logs" / "wrapper-1.log"; }
};

TEST_F(RelocateLog, CopiesThenEmptiesTheSource) {
    test::write_file(src(), "test log content\nline two\n");
    relocate_log_file(src(), tmp() / "logs", "wrapper-1.log");
    EXPECT_EQ(test::read_file(dest()), "test log content\nline two\n");
    EXPECT_TRUE(fs::exists(src()));
    EXPECT_EQ(fs::file_size(src()), 0u);
}

TEST_F(RelocateLog, AMissingOrEmptySourceChangesNothing) {
    relocate_log_file(src(), tmp() / "logs", "wrapper-1.log");
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(src()));
    test::write_file(src(), "");
    test::write_file(dest(), "earlier copy\n");
    relocate_log_file(src(), tmp() / "logs", "wrapper-1.log");
    EXPECT_EQ(test::read_file(dest()), "earlier copy\n");
}

TEST(PsycheSessionName, SelfGenerationHourAndMinute) {
    test::ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(psyche_session_name("quarn", 3, 0), "quarn-psyche-3-00-00");
    EXPECT_EQ(psyche_session_name("quarn", 12, 13 * 3600 + 7 * 60 + 59), "quarn-psyche-12-13-07");
}

// The boot row of a started agent, read back from its sessions log.
class BootTrigger : public test::HomeTest {
protected:
    // The seal's commit stamps the project it runs in: a git project of the test's own.
    BootTrigger() : old_cwd_(fs::current_path()) {
        test::make_repo(tmp() / "proj");
        fs::current_path(tmp() / "proj");
    }
    ~BootTrigger() override { fs::current_path(old_cwd_); }
    std::vector<SessionEntry> rows() const {
        std::error_code ec;
        const fs::path log = agent_worktree_path("quarn") / "sessions.log";
        return fs::exists(log, ec) ? parse_session_lines(test::read_file(log)) : std::vector<SessionEntry>{};
    }
    std::string boot() {
        testing::internal::CaptureStderr();
        // As a start does: the sessions log sealed under the recorded generation (1 without one),
        // then the wait for that generation's session.
        const auto status = read_psyche_status("quarn");
        const uint32_t generation = status ? status->generation : 1;
        seal_sessions_for_generation("quarn", generation);
        (void)await_boot_row("quarn", "quarn-psyche", generation, std::nullopt);
        return testing::internal::GetCapturedStderr();
    }

private:
    fs::path old_cwd_;
};

TEST_F(BootTrigger, TheTakenSessionOfTheRecordedGenerationGivesOneBootRow) {
    write_psyche_status("quarn", {3, "quarn-psyche-3-00-00", "2026-01-01T00:00:00+00:00"});
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kStartUuid, 3, 1}));
    // Published but not taken (its first run still going, or failed): no row, and no warning,
    // since the wrapper writes the row once the host takes the session.
    EXPECT_EQ(boot(), "");
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(mark_session_taken("quarn-psyche", "0badc0de-1234-4678-9abc-deadbeefcafe"));  // another try's
    EXPECT_EQ(boot(), "");
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(mark_session_taken("quarn-psyche", kStartUuid));
    EXPECT_EQ(boot(), "");
    EXPECT_EQ(boot(), "");  // the same session again refreshes its row
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].trigger, "boot");
    EXPECT_EQ(r[0].session_uuid, kStartUuid);
}

TEST_F(BootTrigger, AnotherGenerationsStateOrNoneGivesTheWarningAndNoRow) {
    const std::string warn =
        "WARNING: wrapper-state.json missing or empty session_uuid for quarn after 2000ms; skipping boot row\n";
    EXPECT_EQ(boot(), warn);  // no status record: generation 1, no state
    write_psyche_status("quarn", {2, "quarn-psyche-2-00-00", "2026-01-01T00:00:00+00:00"});
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kStartUuid, 1, 1}));  // generation 1's session
    EXPECT_EQ(boot(), warn);
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace vyk
