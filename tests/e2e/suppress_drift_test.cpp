/*
 * Runs `vyk live suppress-drift` against a fresh home: a valid perch and project write the marker
 * `<perch>__<project>.marker` under `suppressions` with nothing printed, while a part holding a
 * path step or a space exits 1 with one `INVALID_ID:` line naming it.
 */
#include <gtest/gtest.h>

#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class SuppressDriftCmd : public test::HomeTest {};

TEST_F(SuppressDriftCmd, WritesTheMarkerSilently) {
    const auto r = test::run_vyk({"live", "suppress-drift", "quarn", "myproject"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->std_out + r->std_err, "");
    EXPECT_TRUE(fs::is_regular_file(home() / "suppressions" / "quarn__myproject.marker"));
}

TEST_F(SuppressDriftCmd, RefusesBadPartsAndCreatesNothing) {
    for (const auto& [self, project, err] : {std::tuple{"../etc", "myproj", "INVALID_ID:../etc\n"},
                                             std::tuple{"quarn", "a b", "INVALID_ID:a b\n"}}) {
        const auto r = test::run_vyk({"live", "suppress-drift", self, project});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, 1);
        EXPECT_EQ(r->std_out, "");
        EXPECT_EQ(r->std_err, err);
    }
    // Both refusals happen before anything is made, so not even the `suppressions` folder exists.
    EXPECT_FALSE(fs::exists(home() / "suppressions"));
}

}  // namespace
}  // namespace vyk
