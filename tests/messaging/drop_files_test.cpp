#include "messaging/drop_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/support.h"

namespace vyk {
namespace {

TEST(DropFiles, CommuneFirstWithCanonicalForwardSlashPaths) {
    test::TempDir t;
    EXPECT_TRUE(scan_drop_files(t.path(), "quarn").empty());  // no .claude at all
    test::write_file(t.path() / ".claude" / "quarn-signoff.md", "");
    auto one = scan_drop_files(t.path() / "." / "", "quarn");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, "signoff");
    EXPECT_EQ(one[0].second, t.path().string() + "/.claude/quarn-signoff.md");
    test::write_file(t.path() / ".claude" / "quarn-commune.md", "");
    test::write_file(t.path() / ".claude" / "other-commune.md", "");
    const auto both = scan_drop_files(t.path(), "quarn");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].first, "commune");
    EXPECT_TRUE(both[0].second.ends_with("/.claude/quarn-commune.md"));
    EXPECT_EQ(both[1].first, "signoff");
    for (const auto& [k, p] : both) {
        EXPECT_EQ(p.find('\\'), std::string::npos);
        EXPECT_NE(p.rfind("//?/", 0), 0u);
    }
}

}  // namespace
}  // namespace vyk
