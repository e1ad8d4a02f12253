/*
 * These tests cover two SessionStart steps and the order between them. snapshot_prior_session_id
 * reads the session id held by the host's online perch, and it must run before
 * refresh_info_json_session_id writes the incoming session id over it. The fixture reads the host
 * pid and reads back a perch's recorded id. The cases are: no perch, unreadable input, an empty
 * recorded id, and an offline perch that the refresh leaves alone.
 */
#include "hooks/plugin_session_start.h"

#include <gtest/gtest.h>

#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "support/perch_helpers.h"
#include "support/support.h"

namespace vyk::plugin_session_start {
namespace {

using test::make_perch;

class SessionSteps : public test::HomeTest {
protected:
    // This dereferences without a check, so it needs HomeTest to supply a host pid. Perches made
    // with this parent pid are the ones both steps act on.
    uint32_t host() const { return *host_pid(); }
    std::string recorded(const std::string& id) const { return read_info_file(info_file(id))->session_id; }
};

TEST_F(SessionSteps, SnapshotReadsTheHostsPerchBeforeTheRefreshRewritesIt) {
    const HookInput in = parse_hook_input(R"({"session_id":"new-uuid","source":"clear"})");
    EXPECT_EQ(snapshot_prior_session_id(in), std::nullopt);  // no perch on disk
    // With no perch on disk the refresh has nothing to rewrite, and it must still return quietly.
    refresh_info_json_session_id(in);

    make_perch({.id = "quarn", .session_id = "prior-uuid", .parent_pid = host()});
    EXPECT_EQ(snapshot_prior_session_id(in), "prior-uuid");
    // Even while a snapshot-worthy perch exists, input that does not parse, or whose session_id is
    // missing or empty, gives no snapshot.
    for (const char* unreadable : {"", "not json", "{}", R"({"session_id":""})"})
        EXPECT_EQ(snapshot_prior_session_id(parse_hook_input(unreadable)), std::nullopt) << unreadable;
    refresh_info_json_session_id(in);
    EXPECT_EQ(recorded("quarn"), "new-uuid");

    // A perch whose recorded id is empty gives no prior session, so an empty id is never passed
    // on.
    make_perch({.id = "quarn", .session_id = "", .parent_pid = host()});
    EXPECT_EQ(snapshot_prior_session_id(in), std::nullopt);

    // Offline (no "ready"): found neither by the snapshot nor by the refresh's fallback.
    fs::remove_all(vykery_dir() / "quarn");
    make_perch({.id = "quarn", .online = false, .session_id = "prior-uuid", .parent_pid = host()});
    EXPECT_EQ(snapshot_prior_session_id(in), std::nullopt);
    refresh_info_json_session_id(in);
    // The old id stays, which shows the refresh did not touch the offline perch.
    EXPECT_EQ(recorded("quarn"), "prior-uuid");
}

}  // namespace
}  // namespace vyk::plugin_session_start
