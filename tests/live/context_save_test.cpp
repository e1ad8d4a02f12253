/*
 * Tests that context saves and signoff amendments still write their files when no git can be found
 * on PATH, emitting one warning in all, and that empty bodies are rejected before any directory is
 * made.
 */
#include <gtest/gtest.h>

#include "live/context.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Without git on the search path: the store cannot version anything, yet saves succeed.
class SaveWithoutGit : public test::HomeTest {
protected:
    SaveWithoutGit() : old_cwd_(fs::current_path()) {
        fs::create_directories(tmp() / "work");
        fs::current_path(tmp() / "work");
    }
    ~SaveWithoutGit() override { fs::current_path(old_cwd_); }

    // PATH points at a directory under tmp() that is never created, so no git can be found.
    test::ScopedEnv path_{"PATH", (tmp() / "no-bin").string()};
    test::ScopedEnv machine_{"COMPUTERNAME", "testhost"};

private:
    fs::path old_cwd_;
};

TEST_F(SaveWithoutGit, WritesTheFileAndWarnsOnce) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(context_save_result("quarn", "  hello world \n"));
    ASSERT_TRUE(context_save_result("other", "hello world"));
    ASSERT_TRUE(amend_signoff_result("quarn", "note"));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warn = "WARNING: tracked commit failed for quarn: git unavailable \xe2\x80\x94 tracked-dir not "
                             "versioned (payload still on disk; further failures silenced)\n";
    ASSERT_NE(err.find(warn), std::string::npos) << err;
    // Three calls for two selfs print the warning once, and no later line repeats it.
    EXPECT_EQ(err.find("tracked commit failed", err.find(warn) + warn.size()), std::string::npos) << err;

    const std::string a = test::read_file(ctx_md_path("other"));
    // The body is trimmed and ends with one newline, under a front matter of machine and project.
    EXPECT_EQ(a, "---\nmachine: testhost\nproject: work\n---\nhello world\n");
    EXPECT_TRUE(test::read_file(ctx_md_path("quarn")).starts_with(a + "\n## Post-Signoff Amendment ("));
}

TEST_F(SaveWithoutGit, EmptyBodiesComeFirst) {
    // Emptiness is checked before the id, so even ../etc gets the empty-body error and no tracked
    // agents directory is made.
    auto s = context_save_result("../etc", " \t\n\xe3\x80\x80");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "empty context body");
    auto a = amend_signoff_result("../etc", "");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "empty amendment body");
    EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "agents"));
}

}  // namespace
}  // namespace vyk
