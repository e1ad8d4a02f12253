// A process whose standard error nobody reads (a terminal paused with Ctrl-S, a host that does not
// read a background run's output) blocks on a line it says under a lock only once that lock is let
// go: the lock's other users, who wait for it within a bound, go on meanwhile. The line itself is
// said whole, once its reader reads.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "live/psyche_status.h"
#include "messaging/pulse.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "support/child.h"
#include "support/held_lock.h"
#include "support/live_e2e.h"
#include "support/support.h"
#include "sys/file_lock.h"
#include "sys/time.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::run_vyk_plain;
using test::vyk_argv;
using namespace std::chrono_literals;

// Whether a set-aside copy of `file` ("<name>.corrupt-…") stands beside it.
bool set_aside_beside(const fs::path& file) {
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(file.filename().string() + ".corrupt-")) return true;
    return false;
}

class BlockedStderr : public test::HomeTest {
protected:
    static fs::path pulse() { return test::as_text(pulse_file_for("quarn")); }
    static std::vector<std::string> stored() {
        std::vector<std::string> out;
        for (const auto& e : load_with_mtime(pulse()).entries) out.push_back(e.message);
        return out;
    }
    static test::ChildOptions blocked() {
        test::ChildOptions o;
        o.stderr_blocked = true;
        return o;
    }
};

// new-alarm meets a pulse file cut short and sets it aside, its line blocked: the next new-alarm
// stores its reminder all the same, and nothing of either is lost.
TEST_F(BlockedStderr, NewAlarmSayingItSetADamagedFileAsideLetsTheNextOneStore) {
    test::write_file(pulse(), fmt::format(R"([{{"epoch": {}, "message": "whole one"}}, {{"epoch": 17)",
                                          now_epoch_secs() + 7200));
    Child first(vyk_argv({"new-alarm", "quarn", "+1h", "first"}), blocked());
    ASSERT_TRUE(test::wait_for([] { return set_aside_beside(pulse()); }));

    const auto second = run_vyk_plain({"new-alarm", "quarn", "+3h", "second"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_FALSE(first.wait(0ms)) << "its line was not blocked";

    std::string said;
    ASSERT_TRUE(test::wait_for([&] { return (said = first.err()).ends_with("\n"); })) << said;
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_TRUE(said.starts_with("reminders: the pulse file " + pulse().string() +
                                 " cannot be read (it is cut short or damaged; the 1 whole reminder before that is "
                                 "kept); set aside as " +
                                 pulse().string() + ".corrupt-"))
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(stored(), (std::vector<std::string>{"whole one", "first", "second"}));
}

// A poll fires a due reminder while its spool stays locked past the busy wait, and says so on
// stderr, blocked: new-alarm stores its reminder meanwhile, and the unfired one stays stored.
TEST_F(BlockedStderr, APollSayingAFireFailedLetsNewAlarmStore) {
    ASSERT_TRUE(peek_all("quarn", vykery_dir()));  // the spool exists: the poll's own pass only reads it
    ASSERT_EQ(run_vyk_plain({"new-alarm", "quarn", "+0m", "due now"}).exit_code, 0);
    const test::HeldWriteLock spool_locked(vykery_dir() / "quarn" / "spool.db");
    ASSERT_TRUE(spool_locked.held());
    Child poll(vyk_argv({"poll", "quarn"}), blocked());
    // The poll has the pulse file's lock while it fires; new-alarm waits for it from then on.
    const fs::path lock = pulse().string() + ".lock";
    ASSERT_TRUE(test::wait_for([&] { return FileLock::held_elsewhere(lock); }));

    const auto added = run_vyk_plain({"new-alarm", "quarn", "+2h", "later"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(stored(), (std::vector<std::string>{"due now", "later"}));

    const std::string line = "[FIRE-ERROR] spool write failed for quarn: ";
    std::string said;
    ASSERT_TRUE(test::wait_for([&] { return (said = poll.err()).find(line) != std::string::npos; })) << said;
    EXPECT_TRUE(said.starts_with(line)) << said;
    poll.signal(SIGTERM);
    EXPECT_EQ(poll.wait(), 0) << poll.err();
}

// `live start` sets a torn status record aside and says so, blocked, while it holds the psyche's
// start lock: the next start waits for that lock only while the first works, and finds its wrapper.
class BlockedStderrLiveStart : public test::LiveE2E {};

TEST_F(BlockedStderrLiveStart, AStartSayingItsWarningLetsTheNextStartFindItsWrapper) {
    test::write_file(psyche_status_path("quarn"), R"({"generation":3,"session_na)");
    test::ChildOptions o;
    o.stderr_blocked = true;
    o.cwd = proj();
    o.env = {{"COMPUTERNAME", "testhost"}};
    Child first(vyk_argv({"live", "start", "quarn", "--period", "60"}), o);
    ASSERT_TRUE(test::wait_for([] { return set_aside_beside(psyche_status_path("quarn")); }));

    const auto second = vyk({"live", "start", "quarn", "--period", "60"});
    EXPECT_EQ(second.exit_code, 0) << second.std_err;
    EXPECT_TRUE(std::regex_search(second.std_out, std::regex(R"(^quarn: wrapper already running \(pid \d+\)\n$)")))
        << second.std_out;
    EXPECT_FALSE(first.wait(0ms)) << "its line was not blocked";

    std::string said;
    ASSERT_TRUE(test::wait_for([&] { return (said = first.err()).ends_with("\n"); })) << said;
    EXPECT_TRUE(said.starts_with("WARNING: the status record of quarn could not be read (set aside as ")) << said;
    EXPECT_EQ(first.wait(), 0) << first.err();
    const std::string out = first.read_available();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^Started quarn \(psyche quarn-psyche, generation 1, wrapper pid \d+\)\n$)")))
        << out;
    end_wrappers_of("quarn");
}

}  // namespace
}  // namespace vyk
