#include "messaging/inflight.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "perch/paths.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class Inflight : public test::HomeTest {
protected:
    Inflight() { fs::create_directories(perch_dir("quarn-psyche")); }
};

TEST_F(Inflight, KeepsEveryWholeLineInOrderUntilCleared) {
    EXPECT_TRUE(read_inflight("quarn-psyche").empty());
    ASSERT_TRUE(journal_delivery("quarn-psyche", "alice", "first\nline <b>"));
    ASSERT_TRUE(journal_delivery("quarn-psyche", "", "anonymous"));
    const fs::path path = inflight_journal_path("quarn-psyche");
    EXPECT_EQ(path, perch_dir("quarn-psyche") / "inflight.jsonl");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // message bodies are private
    // A poll killed in its write leaves a torn line, and it printed nothing: passed over.
    test::write_file(path, test::read_file(path) + "{\"from\":\"bob\",\"bo");
    const std::vector<InflightEntry> want{{"alice", "first\nline <b>"}, {"", "anonymous"}};
    EXPECT_EQ(read_inflight("quarn-psyche"), want);
    clear_inflight("quarn-psyche");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(read_inflight("quarn-psyche").empty());
}

TEST_F(Inflight, JournalsOnlyUnderAWrapper) {
    {
        test::ScopedEnv unset("VYK_UNDER_WRAPPER", std::nullopt);
        EXPECT_FALSE(journal_deliveries());
    }
    for (const char* value : {"1", UNDER_WRAPPER_NO_DEFER}) {
        test::ScopedEnv set("VYK_UNDER_WRAPPER", value);
        EXPECT_TRUE(journal_deliveries()) << value;
    }
}

}  // namespace
}  // namespace vyk
