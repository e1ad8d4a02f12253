// `hook-idle` through the built binary: this session's perch is found from the hook input's
// session id, else from the host process, and its psyche's sentinel is created once.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "perch/paths.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"

namespace vyk {
namespace {

// Each test drives the built binary's `hook-idle` through `idle`, which requires empty standard
// output and standard error on every call. Every case is therefore also a check that the hook
// stays silent, whether or not it writes the sentinel.
class HookIdle : public test::HookTest {
protected:
    // The sentinel sits in the psyche perch's directory ("alpha-psyche"), not in the live perch's
    // directory ("alpha").
    fs::path sentinel() const { return perch_dir("alpha-psyche") / ".more-done"; }
    void idle(const std::string& input) {
        const auto r = hook({"hook-idle"}, input);
        EXPECT_EQ(r.std_out, "");
        EXPECT_EQ(r.std_err, "");
    }
    // An idle_prompt Notification in which only the session id varies, so each test chooses how
    // the perch is to be found.
    static std::string input(const std::string& session) {
        return R"({"session_id":")" + session +
               R"(","hook_event_name":"Notification","message":"Claude is waiting for your input","notification_type":"idle_prompt"})";
    }
};

TEST_F(HookIdle, SessionIdFindsThePerchAndASecondIdleKeepsTheSentinelAsItWas) {
    test::make_perch({.id = "alpha", .state = PerchState::Live, .session_id = test::kSession});
    test::make_perch({.id = "alpha-psyche", .state = PerchState::Psyche});
    idle(input(test::kSession));
    ASSERT_TRUE(fs::exists(sentinel()));
    EXPECT_EQ(fs::file_size(sentinel()), 0u);
    // An hour old: a rewrite would show as a new modification time.
    const timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
    // Both the access time and the modification time are set to a fixed past second. A second idle
    // that rewrote the file would move the modification time to the present.
    ASSERT_EQ(::utimensat(AT_FDCWD, sentinel().c_str(), old, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(sentinel().c_str(), &before), 0);
    idle(input(test::kSession));
    struct stat after {};
    ASSERT_EQ(::stat(sentinel().c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // An unchanged inode also rules out the file being removed and created again, or replaced by a
    // new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(HookIdle, WithoutAKnownSessionTheHostProcessNamesThePerch) {
    // The live perch's session id is "other", so the input's session cannot match it. The perch is
    // found only because its parent_pid equals `host()`.
    test::make_perch({.id = "alpha", .state = PerchState::Live, .session_id = "other", .parent_pid = host()});
    test::make_perch({.id = "alpha-psyche", .state = PerchState::Psyche});
    idle(input("unknown-session"));
    EXPECT_TRUE(fs::exists(sentinel()));
}

TEST_F(HookIdle, NoPerchOrBadInputIsQuietAndWritesNothing) {
    test::make_perch({.id = "alpha-psyche", .state = PerchState::Psyche});
    // No live perch exists here, only the psyche one. The inputs are an empty one, one that is not
    // JSON, one with a numeric session id and one with a session id containing "..", and each must
    // stay silent without creating the sentinel.
    for (const char* in : {"", "not json", R"({"session_id":5})", R"({"session_id":"../x"})"}) idle(in);
    EXPECT_FALSE(fs::exists(sentinel()));
}

}  // namespace
}  // namespace vyk
