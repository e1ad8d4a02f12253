#include <gtest/gtest.h>

#include "support/cli_run.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class SuppressDriftCmd : public test::HomeTest {};

TEST_F(SuppressDriftCmd, WritesTheMarkerSilently) {
    const auto r = test::run_vyk({"live", "suppress-drift", "quarn", "myproject"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(fs::is_regular_file(home() / "suppressions" / "quarn__myproject.marker"));
}

TEST_F(SuppressDriftCmd, RefusesBadPartsAndCreatesNothing) {
    for (const auto& [self, project, err] : {std::tuple{"../etc", "myproj", "INVALID_ID:../etc\n"},
                                             std::tuple{"quarn", "a b", "INVALID_ID:a b\n"}}) {
        const auto r = test::run_vyk({"live", "suppress-drift", self, project});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    EXPECT_FALSE(fs::exists(home() / "suppressions"));
}

}  // namespace
}  // namespace vyk
