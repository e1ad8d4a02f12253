// A home whose path stops holding while a long-lived process uses it: another user is given write on
// the folder above it (an ACL entry, an ordinary way to share a folder) and exchanges the home with
// a folder of his own (renameat2 RENAME_EXCHANGE) whose spool holds a row of his. The process keeps
// to the directory it judged: none of his rows is printed or reaches the host, nothing of ours is
// written in his folder, and the process ends within a few seconds with the refusal any new command
// gives. Root's home under a team folder of root's and a user made for the test: root only, on a
// file system that keeps ACLs.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "live/running_wrapper.h"
#include "perch/registry.h"
#include "support/fork_helpers.h"
#include "support/live_e2e.h"
#include "support/made_user.h"
#include "support/posix_acl.h"
#include "support/stream_poll.h"
#include "support/user_homes.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AclEntry;

class SwappedHome : public test::LiveE2E {
protected:
    SwappedHome() {
        // The other user passes through the scratch directory to the team folder, as through /srv.
        ::chmod(tmp().c_str(), 0711);
        fs::create_directories(team());
        ::chmod(team().c_str(), 0755);
        ::setenv("QEL_HOME", ours().c_str(), 1);  // the fixture puts the one it replaced back
    }
    fs::path team() const { return tmp() / "team"; }
    fs::path ours() const { return team() / "qel"; }
    fs::path theirs() const { return tmp() / "u2" / "qel"; }
    std::string refusal() const {
        return fmt::format("Refusing QEL_HOME: {}: its folder {} can be written by other users (mode 0775: its ACL lets "
                           "user {} write) -- setfacl -x u:{} {}",
                           ours().string(), team().string(), other_.name(), other_.name(), team().string());
    }

    // The other user's folder: a home whose spool holds his row for `id`, his alone.
    void forge(const std::string& id) {
        RunOptions o;
        o.set = {{"QEL_HOME", theirs().string()}};
        o.timeout = 60s;
        ASSERT_EQ(test::run_vyk({"setup", id}, o)->exit_code, 0);
        o.stdin_bytes = "FORGED by " + other_.name();
        ASSERT_EQ(test::run_vyk({"send", id, "boss"}, o)->exit_code, 0);
        o.stdin_bytes.reset();
        ASSERT_EQ(test::run_vyk({"stop", id}, o)->exit_code, 0);
        for (const auto& [path, mode] : test::tree_below(theirs().parent_path()))
            ASSERT_EQ(::lchown(path.c_str(), other_.uid(), other_.gid()), 0) << path;
    }

    // The team folder shared with the other user, who moves his folder in beside our home and
    // exchanges the two.
    void swap() {
        const std::vector<AclEntry> acl{{AclEntry::user_obj, 7},
                                        {AclEntry::user, 7, other_.uid()},
                                        {AclEntry::group_obj, 5},
                                        {AclEntry::mask, 7},
                                        {AclEntry::other, 5}};
        const int set = test::set_access_acl(team(), acl);
        if (set == EOPNOTSUPP) GTEST_SKIP() << "the file system of " << team() << " keeps no ACLs";
        ASSERT_EQ(set, 0) << std::strerror(set);
        ASSERT_EQ(other_.may_make_in(team()), 0) << "the ACL lets " << other_.name() << " write nothing";
        const fs::path beside = team() / "his";
        const pid_t as_him = test::fork_child([&] {
            if (::setgid(other_.gid()) != 0 || ::setuid(other_.uid()) != 0) return 2;
            if (::rename(theirs().c_str(), beside.c_str()) != 0) return 3;
            return ::renameat2(AT_FDCWD, ours().c_str(), AT_FDCWD, beside.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 4;
        });
        ASSERT_EQ(test::wait_child(as_him), 0) << "the exchange as " << other_.name();
        struct stat st {};
        ASSERT_EQ(::stat(ours().c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, other_.uid()) << "his folder stands at our home's path";
    }

    // Whether a resumed host run was given `text`.
    bool resumed_with(const std::string& text) const {
        for (const auto& call : calls("resume"))
            if (call["stdin"].get<std::string>().find(text) != std::string::npos) return true;
        return false;
    }

    // Where our home is now: moved aside, under his folder's name.
    fs::path ours_now() const { return team() / "his"; }

    // Nothing in his folder, now at our home's path, is ours: no spool, side file or log of ours.
    void nothing_of_ours_in_his() const {
        for (const auto& [path, mode] : test::tree_below(ours())) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, other_.uid()) << path << " was written by us in his folder";
        }
    }

    test::MadeUser other_;
};

#define SKIP_UNLESS_POSSIBLE()            \
    SKIP_UNLESS_USERS_CAN_BE_MADE();      \
    ASSERT_TRUE(other_.made()) << other_.error()

TEST_F(SwappedHome, ARunningPollPrintsNoneOfHisRowsAndEndsWithTheRefusal) {
    SKIP_UNLESS_POSSIBLE();
    forge("quarn");
    ASSERT_EQ(vyk({"setup", "quarn"}).exit_code, 0);
    test::StreamedPoll poll({"poll", "quarn"});
    ASSERT_TRUE(test::wait_for([&] { return lookup_pid("quarn", vykery_dir()) == static_cast<uint32_t>(poll.pid()); }));
    ASSERT_EQ(vyk({"send", "quarn", "alice"}, "ours").exit_code, 0);
    ASSERT_TRUE(test::wait_for([&] { return poll.line_count() == 1; })) << poll.err();

    swap();
    // Its look made again within a few seconds, the poll ends; the hang guard is only that.
    const auto code = poll.wait(30s);
    EXPECT_EQ(code, std::optional<int>(1)) << poll.err();
    EXPECT_EQ(poll.lines(), std::vector<std::string>{R"(<EVENT type="msg" from="alice">ours</EVENT>)"});
    EXPECT_EQ(poll.err(), refusal() + "\n");
    nothing_of_ours_in_his();
    // A new command says the same.
    const RunOutcome sent = vyk({"send", "quarn", "alice"}, "later");
    EXPECT_EQ(sent.exit_code, 1);
    EXPECT_EQ(sent.std_err, refusal() + "\n");
}

TEST_F(SwappedHome, ARunningWrapperDeliversNoneOfHisRowsAndEndsWithTheRefusal) {
    SKIP_UNLESS_POSSIBLE();
    forge("quarn-psyche");
    const pid_t wrapper = start("quarn");
    ASSERT_NE(wrapper, 0);
    ASSERT_TRUE(wait_started("quarn"));
    const fs::path log = test::as_text(psyche("quarn") / "wrapper.log");
    ASSERT_EQ(vyk({"send", "quarn-psyche", "alice"}, "ours").exit_code, 0);
    ASSERT_TRUE(test::wait_for([&] { return resumed_with(">ours</EVENT>"); }, 30s)) << test::read_file(log);
    const fs::path log_now = ours_now() / fs::relative(log, ours());

    swap();
    ASSERT_TRUE(test::wait_for([&] { return !is_process_alive(static_cast<uint32_t>(wrapper)); }, 30s))
        << test::read_file(log_now);
    const std::string said = test::read_file(log_now);
    EXPECT_NE(said.find("] " + refusal() + "\n"), std::string::npos) << said;
    EXPECT_FALSE(resumed_with("FORGED"));
    nothing_of_ours_in_his();
}

}  // namespace
}  // namespace vyk
