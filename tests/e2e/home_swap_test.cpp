// A home of ours left open (folders 0777, files 0666, as an older build or a hand `chmod -R`
// leaves it), whose folders another user (uid 65534 in a forked child) swaps without pause
// (renameat2 RENAME_EXCHANGE of vykery/ and pulses/, both held open) while the first command
// closes it: whenever the home is used after that, nothing in it is open to others, and the
// folders they hold take no entry of theirs. Tried a bounded number of times, since a swap meets a
// closing only by chance; as root and as an ordinary user made for the test. Root only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "messaging/spool.h"
#include "support/case_name.h"
#include "support/made_user.h"
#include "support/other_user.h"
#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

constexpr int kTries = 30;

// What is open to others in `home` (not through links): "<path> <mode>" each.
std::vector<std::string> open_to_others(const fs::path& home) {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<fs::path> all{home};
    for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) all.push_back(it->path());
    for (const fs::path& p : all) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0)
            out.push_back(fmt::format("{} {:04o}", p.string(), st.st_mode & 07777));
    }
    return out;
}

enum class Runner { root, ordinary_user };
struct SwapCase {
    const char* name;
    Runner runner;
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwappedWhileClosed : public test::HomeTest, public ::testing::WithParamInterface<SwapCase> {
protected:
    SwappedWhileClosed() { ::chmod(tmp().c_str(), 0711); }
};

TEST_P(SwappedWhileClosed, NothingIsLeftOpenWheneverTheHomeIsUsed) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "another user's swaps need root";
    const SwapCase& c = GetParam();
    std::optional<test::MadeUser> user;
    if (c.runner == Runner::ordinary_user) {
        if (!test::MadeUser::possible()) GTEST_SKIP() << "making a user needs useradd";
        user.emplace();
        ASSERT_TRUE(user->made()) << user->error();
    }
    int used = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // A home as an older build left it, with a perch and a pulse file to close.
        const fs::path h = tmp() / fmt::format("home-{}", attempt);
        ASSERT_TRUE(spool_message("p1", "alice", "first", h / "vykery"));
        fs::create_directories(h / "pulses");
        test::write_file(h / "pulses" / "p1.json", "[]");
        std::error_code ec;
        for (fs::recursive_directory_iterator it(h, ec), end; !ec && it != end; it.increment(ec)) {
            if (user) ::lchown(it->path().c_str(), user->uid(), user->gid());
            ::chmod(it->path().c_str(), it->is_directory(ec) ? 0777 : 0666);
        }
        if (user) ::chown(h.c_str(), user->uid(), user->gid());
        ::chmod(h.c_str(), 0777);

        test::OtherUser them([&](int in, int out) {
            const int vykery = ::open((h / "vykery").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int pulses = ::open((h / "pulses").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int home = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (vykery < 0 || pulses < 0 || home < 0 || !test::put_u32(out, 1)) return 1;
            pollfd told{in, POLLIN, 0};
            for (unsigned n = 0;; ++n) {
                (void)::renameat2(home, "vykery", home, "pulses", RENAME_EXCHANGE);
                if (n % 64 == 0 && ::poll(&told, 1, 0) == 1) break;
            }
            if (!test::get_u32(in)) return 2;
            // Through the folders they hold: a perch of theirs, had they still the right.
            const bool planted = ::mkdirat(vykery, "theirs", 0777) == 0 || ::mkdirat(pulses, "theirs", 0777) == 0;
            return test::put_u32(out, planted ? 1 : 0) ? 0 : 3;
        });
        ASSERT_EQ(them.hear(), 1u) << "their swapping never began";
        RunOptions o;
        o.cwd = "/";
        o.timeout = std::chrono::seconds(30);
        o.set = {{"QEL_HOME", h.string()}};
        RunOutcome r;
        if (user) {
            int child = -1;
            r = user->run_vyk({"list", "--all"}, o, child);
            if (child == test::kBinaryUnreachableForUser) GTEST_SKIP() << user->name() << " cannot run " << test::vyk_binary();
            ASSERT_EQ(child, 0);
        } else {
            auto run = test::run_vyk({"list", "--all"}, o);
            ASSERT_TRUE(run) << run.error();
            r = *run;
        }
        ASSERT_TRUE(them.tell(1));
        const auto planted = them.hear();
        EXPECT_EQ(them.wait(), 0);
        if (r.exit_code != 0) continue;  // refused: used by nothing
        ++used;
        EXPECT_EQ(open_to_others(h), std::vector<std::string>{}) << "try " << attempt << ": the home is used";
        EXPECT_EQ(planted, 0u) << "try " << attempt << ": they put an entry into a folder of the used home";
        if (HasFailure()) break;
    }
    EXPECT_GT(used, 0) << "no try left the home to be used";
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedWhileClosed,
                         ::testing::Values(SwapCase{"as_root", Runner::root}, SwapCase{"as_an_ordinary_user", Runner::ordinary_user}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
