// The session lookup through the session index: an entry counts only when the record it names
// agrees, a binding the index lacks is found by the walk and then indexed, and the writers of a
// session id keep the index in step.

#include <gtest/gtest.h>

#include <string>

#include "hooks/hook_output.h"
#include "perch/paths.h"
#include "perch/registration.h"
#include "perch/session_index.h"
#include "support/perch_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

using test::make_perch;

class SessionLookup : public test::HomeTest {};

TEST_F(SessionLookup, AWalkFindsAnUnindexedBindingAndIndexesIt) {
    make_perch({.id = "quarn", .session_id = "s-1"});
    EXPECT_TRUE(indexed_perches("s-1").empty());
    EXPECT_EQ(lookup_perch_by_session("s-1"), "quarn");
    EXPECT_EQ(indexed_perches("s-1"), std::vector<std::string>{"quarn"});
    EXPECT_EQ(lookup_perch_by_session("s-1"), "quarn");
}

TEST_F(SessionLookup, AnEntryCountsOnlyWhenItsRecordAgrees) {
    // Stale: the perch has moved to another session; the walk finds the perch that holds it.
    make_perch({.id = "moved", .session_id = "s-2"});
    make_perch({.id = "holder", .session_id = "s-1"});
    index_session("moved", "s-1");
    EXPECT_EQ(lookup_perch_by_session("s-1"), "holder");
    // Entries that name no self perch: no "ready", a psyche, a record of another name, no record.
    for (const char* id : {"offline", "comp", "renamed", "absent"}) index_session(id, "s-3");
    make_perch({.id = "offline", .online = false, .session_id = "s-3"});
    make_perch({.id = "comp", .state = PerchState::Psyche, .session_id = "s-3"});
    make_perch({.id = "other", .session_id = "s-3"});
    fs::rename(vykery_dir() / "other", vykery_dir() / "renamed");
    EXPECT_EQ(lookup_perch_by_session("s-3"), std::nullopt);
}

TEST_F(SessionLookup, IndexedPerchesAreRankedLikeTheWalk) {
    make_perch({.id = "zeta", .session_id = "s-1"});
    make_perch({.id = "alpha-w1", .state = PerchState::Working, .session_id = "s-1"});
    make_perch({.id = "beta", .session_id = "s-1"});
    for (const char* id : {"zeta", "alpha-w1", "beta"}) index_session(id, "s-1");
    EXPECT_EQ(lookup_perch_by_session("s-1"), "beta");
}

// A main perch bound before the index existed is not hidden by an indexed worker of its session.
TEST_F(SessionLookup, AnIndexOfOnlyWorkersStillFindsTheMainPerch) {
    make_perch({.id = "zeta", .session_id = "s-1"});
    make_perch({.id = "alpha-w1", .state = PerchState::Working, .session_id = "s-1"});
    index_session("alpha-w1", "s-1");
    EXPECT_EQ(lookup_perch_by_session("s-1"), "zeta");
    EXPECT_EQ(indexed_perches("s-1"), (std::vector<std::string>{"alpha-w1", "zeta"}));
    // With no main perch at all, the worker is the session's perch, as the walk would say.
    make_perch({.id = "beta-w2", .state = PerchState::Working, .session_id = "s-2"});
    index_session("beta-w2", "s-2");
    EXPECT_EQ(lookup_perch_by_session("s-2"), "beta-w2");
}

TEST_F(SessionLookup, WritersOfTheSessionIdKeepTheIndexInStep) {
    ASSERT_TRUE(register_perch("quarn", "listen", PerchState::Listener, std::string("s-1")));
    EXPECT_EQ(indexed_perches("s-1"), std::vector<std::string>{"quarn"});

    patch_session_id("quarn", "s-2");
    EXPECT_TRUE(indexed_perches("s-1").empty());
    EXPECT_EQ(indexed_perches("s-2"), std::vector<std::string>{"quarn"});
    EXPECT_EQ(lookup_perch_by_session("s-2"), "quarn");

    ASSERT_TRUE(take_over_record("quarn", std::string("s-3")));
    EXPECT_TRUE(indexed_perches("s-2").empty());
    EXPECT_EQ(lookup_perch_by_session("s-3"), "quarn");

    ASSERT_TRUE(register_perch("quarn", "listen", PerchState::Listener, std::string("s-4")));
    EXPECT_TRUE(indexed_perches("s-3").empty());
    EXPECT_EQ(lookup_perch_by_session("s-4"), "quarn");
}

TEST_F(SessionLookup, TheIndexHoldsOnlyValidIdsAndAnySessionText) {
    index_session("../escape", "s-1");
    index_session("", "s-1");
    index_session("quarn", "");
    EXPECT_TRUE(indexed_perches("s-1").empty());
    EXPECT_TRUE(indexed_perches("").empty());
    // Session text is hashed into the key, so slashes and dots in it name no path.
    index_session("quarn", "../../x/..");
    EXPECT_EQ(indexed_perches("../../x/.."), std::vector<std::string>{"quarn"});
    EXPECT_FALSE(fs::exists(home() / "x"));
}

}  // namespace
}  // namespace vyk
