// The idle sentinel: which perches get one, and that a later idle leaves it as it was.
#include "hooks/hook_idle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "perch/paths.h"
#include "support/case_name.h"
#include "support/perch_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

// has_record says whether alpha's perch is made, with state and session_id. psyche_ready is
// alpha-psyche's online flag. sentinel is whether .more-done should exist afterwards.
struct IdleCase {
    const char* name;
    bool has_record;
    PerchState state;
    const char* session_id;
    bool psyche_ready;
    std::optional<std::string> echo_env;  // VYK_ECHO_COMMUNE
    bool sentinel;
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleSentinel : public test::HomeTest, public ::testing::WithParamInterface<IdleCase> {};

// write_more_done_sentinel("alpha") writes into alpha-psyche's perch directory, not alpha's own,
// and the file it leaves is empty.
TEST_P(IdleSentinel, OnlyALiveSelfWithASessionAndAReadyPsycheGetsOne) {
    const IdleCase& c = GetParam();
    test::ScopedEnv echo("VYK_ECHO_COMMUNE", c.echo_env);
    if (c.has_record) test::make_perch({.id = "alpha", .state = c.state, .session_id = c.session_id});
    test::make_perch({.id = "alpha-psyche", .online = c.psyche_ready, .state = PerchState::Psyche});
    write_more_done_sentinel("alpha");
    const fs::path sentinel = perch_dir("alpha-psyche") / ".more-done";
    EXPECT_EQ(fs::exists(sentinel), c.sentinel);
    if (c.sentinel) {
        EXPECT_EQ(fs::file_size(sentinel), 0u);
    }
}

// Each case changes one condition from "live". An empty VYK_ECHO_COMMUNE still gets the sentinel,
// while "1" does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdleSentinel,
    ::testing::Values(IdleCase{"live", true, PerchState::Live, "sess-uuid-1", true, std::nullopt, true},
                      IdleCase{"no_record", false, PerchState::Live, "sess-uuid-1", true, std::nullopt, false},
                      IdleCase{"listener", true, PerchState::Listener, "sess-uuid-1", true, std::nullopt, false},
                      IdleCase{"working", true, PerchState::Working, "sess-uuid-1", true, std::nullopt, false},
                      IdleCase{"no_session", true, PerchState::Live, "", true, std::nullopt, false},
                      IdleCase{"psyche_not_ready", true, PerchState::Live, "sess-uuid-1", false, std::nullopt, false},
                      IdleCase{"echo_commune_run", true, PerchState::Live, "sess-uuid-1", true, "1", false},
                      // Set but empty does not count as set.
                      IdleCase{"echo_commune_empty", true, PerchState::Live, "sess-uuid-1", true, "", true}),
    test::CaseName{});

class IdleSentinelFile : public test::HomeTest {};

// The psyche perch exists, yet an unparsable info file for alpha, and ids that are empty, "..",
// hold a slash or hold a space, write nothing at all.
TEST_F(IdleSentinelFile, MalformedRecordAndBadIdsWriteNothing) {
    test::make_perch({.id = "alpha-psyche", .state = PerchState::Psyche});
    test::write_file(info_file("alpha"), "{not json");
    write_more_done_sentinel("alpha");
    for (const char* bad : {"", "..", "a/b", "x y"}) write_more_done_sentinel(bad);
    EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche") / ".more-done"));
}

}  // namespace
}  // namespace vyk
