#include "perch/registration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "perch/paths.h"
#include "support/support.h"

namespace vyk {
namespace {

using test::HomeTest;

class Registering : public HomeTest {};

TEST_F(Registering, RecordMarkerAndTakeOver) {
    EXPECT_EQ(registration_state(true, true), PerchState::Psyche);
    EXPECT_EQ(registration_state(true, false), PerchState::Live);
    EXPECT_EQ(registration_state(false, false), PerchState::Listener);
    ASSERT_TRUE(register_perch("quarn", "listen", PerchState::Live, std::string("S-1")));
    auto rec = read_info_file(info_file("quarn"));
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(rec->vyk_id, "quarn");
    EXPECT_EQ(rec->pid, PidValue::number(uint32_t(::getpid())));
    EXPECT_EQ(rec->session_id, "S-1");
    EXPECT_EQ(rec->state, PerchState::Live);
    EXPECT_EQ(rec->cwd, to_forward_slash(fs::current_path()));
    EXPECT_TRUE(fs::exists(ready_file("quarn")));
    // A generated session id when none is given; a record that does not parse is set aside.
    test::write_file(info_file("quarn"), "{torn");
    ASSERT_TRUE(register_perch("quarn", "listen", PerchState::Listener, std::nullopt));
    rec = read_info_file(info_file("quarn"));
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->session_id.ends_with("-" + std::to_string(::getpid())));
    EXPECT_EQ(rec->cwd, std::nullopt);
    bool aside = false;
    for (const auto& e : fs::directory_iterator(perch_dir("quarn")))
        aside = aside || e.path().filename().string().starts_with("info.json.corrupt-");
    EXPECT_TRUE(aside);
    // Taking over keeps every other field.
    rec->pid = PidValue::text("BUSY");
    rec->parent_id = "boss";
    ASSERT_TRUE(write_info_file(info_file("quarn"), *rec));
    ASSERT_TRUE(take_over_record("quarn", std::string("S-2")));
    auto taken = read_info_file(info_file("quarn"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->pid, PidValue::number(uint32_t(::getpid())));
    EXPECT_EQ(taken->session_id, "S-2");
    EXPECT_EQ(taken->parent_id, "boss");
    EXPECT_EQ(taken->started, rec->started);
    EXPECT_TRUE(take_over_record("nobody", std::nullopt));
    EXPECT_FALSE(fs::exists(perch_dir("nobody") / "info.json"));
}

// A soft stop removes the spool's marker; taking the perch up again, by registering or by taking
// its record over, puts it back while a spool is there, so the next hook looks at the rows left.
TEST_F(Registering, TakingAPerchUpAgainRestoresTheSpoolMarker) {
    ASSERT_TRUE(register_perch("quarn", "listen", PerchState::Live, std::string("S-1")));
    EXPECT_FALSE(fs::exists(has_messages_file("quarn"))) << "no spool: nothing to look at";
    test::write_file(perch_dir("quarn") / "spool.db", "");
    for (const bool over : {false, true}) {
        fs::remove(has_messages_file("quarn"));
        if (over) ASSERT_TRUE(take_over_record("quarn", std::nullopt));
        else ASSERT_TRUE(register_perch("quarn", "listen", PerchState::Live, std::string("S-1")));
        EXPECT_TRUE(fs::exists(has_messages_file("quarn"))) << (over ? "take over" : "register");
    }
}

}  // namespace
}  // namespace vyk
