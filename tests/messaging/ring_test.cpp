// The ring's wait without the 120 s of the command: time-out, and the temporary perch's clean-up.

#include <gtest/gtest.h>

#include "messaging/ring.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "support/support.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

class Ring : public test::HomeTest {};

TEST_F(Ring, NoAnswerTimesOutAndLeavesNothing) {
    // A stale answer of an earlier ring with the same perch id is not taken for ours.
    ASSERT_TRUE(spool_message("ring-7", "x", "stale", vykery_dir()));
    auto r = ring_and_wait("target", "ring-7", "hello?", 300ms, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(vykery_dir() / "ring-7"));
    EXPECT_FALSE(lookup_address("ring-7", vykery_dir()));
    // The question itself went out (into the target's spool: nobody listens there).
    EXPECT_EQ(peek_all("target", vykery_dir())->at(0).from_id, "ring-7");
}

TEST_F(Ring, UndeliverableQuestionIsAnErrorAndStillCleansUp) {
    test::write_file(vykery_dir() / "blocked", "not a directory");
    auto r = ring_and_wait("blocked", "ring-8", "hello?", 5s, true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("spool failed"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(vykery_dir() / "ring-8"));
    EXPECT_FALSE(lookup_address("ring-8", vykery_dir()));
}

}  // namespace
}  // namespace vyk
