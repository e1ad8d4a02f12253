// The password-file reader behind the user's home: which entry gives the home, and files that
// give none.

#include "sys/passwd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "# a comment that looks like an entry:x:1001:1001::/comment:/bin/sh\n"
    "+nis::1002:1002::/nis:/bin/sh\n"
    "-blocked::1003:1003::/blocked:/bin/sh\n"
    "\n"
    "u:x:1000:1000:A User,,,:/home/u:/bin/bash\n"
    "twin:x:1000:1000::/home/twin:/bin/sh\n"
    "nohome:x:1004:1004:::/bin/sh\n"
    "short:x:1005:1005\n"
    "badid:x:10a6:1006::/bad:/bin/sh\n"
    "big:x:4294967296:1::/overflow:/bin/sh\n"
    "last:x:1007:1007::/home/last:/bin/sh";  // no line feed at the end

struct PasswdCase {
    const char* name;
    uint32_t uid;
    std::optional<std::string> home;
};

void PrintTo(const PasswdCase& c, std::ostream* os) { *os << c.name; }

class PasswdHome : public ::testing::TestWithParam<PasswdCase> {};

TEST_P(PasswdHome, FirstEntryOfTheUidGivesItsHome) {
    const auto got = home_from_passwd_text(kPasswd, GetParam().uid);
    if (!GetParam().home) {
        EXPECT_FALSE(got) << got->string();
        return;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->string(), *GetParam().home);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswdHome,
    ::testing::Values(PasswdCase{"root", 0, "/root"}, PasswdCase{"user", 1000, "/home/u"},
                      PasswdCase{"comment_line", 1001, std::nullopt}, PasswdCase{"plus_line", 1002, std::nullopt},
                      PasswdCase{"minus_line", 1003, std::nullopt}, PasswdCase{"empty_home", 1004, std::nullopt},
                      PasswdCase{"too_few_fields", 1005, std::nullopt}, PasswdCase{"uid_not_decimal", 1006, std::nullopt},
                      PasswdCase{"uid_out_of_range", 0xFFFFFFFFu, std::nullopt},
                      PasswdCase{"last_line_without_feed", 1007, "/home/last"},
                      PasswdCase{"unlisted", 54321, std::nullopt}),
    test::CaseName{});

TEST(PasswdFile, ReadsTheNamedFileAndNothingThatIsNotOne) {
    test::TempDir dir;
    const auto file = dir.path() / "passwd";
    test::write_file(file, std::string(kPasswd));
    EXPECT_EQ(home_from_passwd_file(file, 1000), std::filesystem::path("/home/u"));
    EXPECT_FALSE(home_from_passwd_file(dir.path() / "missing", 0));
    // A FIFO in its place is refused at once, not waited on for a writer.
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(home_from_passwd_file(fifo, 0));
}

}  // namespace
}  // namespace vyk
