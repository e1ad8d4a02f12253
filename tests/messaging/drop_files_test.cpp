/*
 * Checks how drop files in a project's `.claude` directory are found and announced.
 * `scan_drop_files` returns (kind, path) pairs only for files prefixed with the given id, with
 * commune ahead of signoff and paths normalised to forward slashes. `DropForwarder::pass` turns
 * what it finds into `file_drop` events in the `quarn-psyche` spool; the parameter table fixes how
 * often a file that stays is announced again.
 */
#include "messaging/drop_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "messaging/spool.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

TEST(DropFiles, CommuneFirstWithCanonicalForwardSlashPaths) {
    test::TempDir t;
    EXPECT_TRUE(scan_drop_files(t.path(), "quarn").empty());  // no .claude at all
    test::write_file(t.path() / ".claude" / "quarn-signoff.md", "");
    // The trailing "." and empty component are dropped from the result, which comes out as
    // `<tmp>/.claude/quarn-signoff.md`.
    auto one = scan_drop_files(t.path() / "." / "", "quarn");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, "signoff");
    EXPECT_EQ(one[0].second, t.path().string() + "/.claude/quarn-signoff.md");
    test::write_file(t.path() / ".claude" / "quarn-commune.md", "");
    // Another id's drop file must be ignored, leaving only the two files belonging to `quarn`.
    test::write_file(t.path() / ".claude" / "other-commune.md", "");
    const auto both = scan_drop_files(t.path(), "quarn");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].first, "commune");
    EXPECT_TRUE(both[0].second.ends_with("/.claude/quarn-commune.md"));
    EXPECT_EQ(both[1].first, "signoff");
    for (const auto& [k, p] : both) {
        EXPECT_EQ(p.find('\\'), std::string::npos);
        // No result may carry the Windows extended-length "//?/" prefix or a backslash.
        EXPECT_NE(p.rfind("//?/", 0), 0u);
    }
}

// How often a drop file that stays is announced to the psyche: again after the retry interval
// only where the psyche reads drops from; elsewhere once per change.
struct ForwardCase {
    const char* name;
    // Whether this forwarder re-announces a file that has not changed.
    bool retry;
    std::chrono::milliseconds retry_after;
    bool change_between;  // the file is rewritten between the two passes
    size_t announced;
};
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class DropForwarding : public test::HomeTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(DropForwarding, AnnouncesEachFileAsOftenAsItCanBeRead) {
    const ForwardCase& c = GetParam();
    const auto file = tmp() / "proj" / ".claude" / "quarn-commune.md";
    test::write_file(file, "words");
    DropForwarder forwarder("quarn", tmp() / "proj", c.retry, c.retry_after);
    forwarder.pass();
    if (c.change_between) {
        test::write_file(file, "other words");
        // Moves the modification time 2 s ahead, so the second pass sees a different time from the
        // first even if the rewrite landed within the same clock tick.
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(2));
    }
    forwarder.pass();
    const auto rows = peek_all("quarn-psyche", vykery_dir());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.announced);
    for (const SpoolRow& r : *rows) EXPECT_NE(r.body.find("type=\"file_drop\" kind=\"commune\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropForwarding,
    ::testing::Values(ForwardCase{"retried_once_due", true, std::chrono::milliseconds(0), false, 2},
                      ForwardCase{"not_yet_due", true, std::chrono::seconds(60), false, 1},
                      ForwardCase{"no_retry_while_unchanged", false, std::chrono::milliseconds(0), false, 1},
                      ForwardCase{"no_retry_but_changed", false, std::chrono::milliseconds(0), true, 2}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
