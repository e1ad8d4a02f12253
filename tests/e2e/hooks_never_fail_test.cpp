// Every hook exits 0 with nothing stray on stdout, whatever the machine does: a home that cannot
// be made, a stdin that never ends, a spool another writer holds, a git that hangs, a listener
// that never lets go. The test waits 10 s at most for each hook.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "messaging/spool.h"
#include "perch/registry.h"
#include "support/git_helpers.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"
#include "sys/fd.h"
#include "sys/sqlite.h"

extern char** environ;

namespace vyk {
namespace {

using test::kSession;
using test::make_perch;

const std::vector<std::string> kHooks{"plugin-session-start", "session-resume", "hook-check",
                                      "hook-prompt",          "hook-subagent-start", "hook-subagent-stop"};

struct Ended {
    bool exited = false;
    int code = -1;
    std::string out, err;
};

// Runs vyk `sub` with stdin a pipe the test keeps open after writing `input`: the hook never sees
// its input end. Waits 10 s at most, then kills it.
Ended run_with_open_stdin(const std::string& sub, const std::string& input, const fs::path& cwd) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::string exe = test::vyk_binary(), subcommand = sub;
    char* argv[] = {exe.data(), subcommand.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!input.empty()) {
        EXPECT_TRUE(write_all(in[1], input));
    }
    Ended e;
    int status = 0;
    const bool ended = test::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (ended) {
        e.exited = WIFEXITED(status);
        e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    e.out = read_all(out[0]).value_or("");
    e.err = read_all(err[0]).value_or("");
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    return e;
}

class HooksNeverFail : public test::HookTest {};

TEST_F(HooksNeverFail, HomeThatCannotBeMadeEndsEveryHookSilently) {
    test::write_file(tmp() / "home-file", "not a directory");
    for (const std::string& sub : kHooks) {
        auto r = hook({sub}, test::HookTest::start_input("startup"), {{"QEL_HOME", (tmp() / "home-file").string()}});
        EXPECT_EQ(r.std_out, "") << sub;
        EXPECT_EQ(r.std_err, "") << sub;
    }
    // What needs no home is still done.
    EXPECT_EQ(test::read_file(env_file()), "export VYK=\"" + exe() + "\"\nexport LIVE=\"" + exe() +
                                               " live\"\nexport VYK_SESSION_ID=\"" + kSession + "\"\n");
}

TEST_F(HooksNeverFail, StdinThatNeverEndsIsInDoubtAndClaimsNothing) {
    make_perch({.id = "quarn", .session_id = kSession, .parent_pid = host()});
    ASSERT_TRUE(spool_message("quarn", "bob", "hello", vykery_dir()));
    const test::ScopedEnv env("CLAUDE_ENV_FILE", env_file().string());
    for (const std::string& sub : kHooks) {
        for (const std::string& input : {std::string(), test::HookTest::start_input("startup")}) {
            const Ended e = run_with_open_stdin(sub, input, project());
            ASSERT_TRUE(e.exited) << sub;
            EXPECT_EQ(e.code, 0) << sub;
            EXPECT_EQ(e.err, "") << sub;
        }
    }
    // Input that never ended may be anyone's, a sub-agent's included: no session id is taken from
    // it and the messages wait for a hook that can read its input.
    EXPECT_EQ(test::read_file(env_file()).find("VYK_SESSION_ID"), std::string::npos);
    EXPECT_EQ(pending_count("quarn", vykery_dir()).value(), 1);
}

TEST_F(HooksNeverFail, SpoolHeldByAnotherWriterLeavesTheMessagesForLater) {
    make_perch({.id = "quarn", .session_id = "s-1", .parent_pid = host()});
    ASSERT_TRUE(spool_message("quarn", "bob", "hello", vykery_dir()));
    {
        auto db = sql::Db::open(vykery_dir() / "quarn" / "spool.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
        for (const char* sub : {"hook-check", "hook-prompt"}) {
            auto r = hook({sub}, "{\"session_id\":\"s-1\"}\n");
            EXPECT_EQ(r.std_out, "") << sub;
            EXPECT_EQ(r.std_err, "") << sub;
        }
        ASSERT_TRUE(db->exec("ROLLBACK"));
    }
    EXPECT_EQ(pending_count("quarn", vykery_dir()).value(), 1);
    EXPECT_NE(hook({"hook-prompt"}, "{\"session_id\":\"s-1\"}\n").std_out.find(">hello<"), std::string::npos);
}

TEST_F(HooksNeverFail, HangingGitCostsTheContextNotTheHook) {
    make_perch({.id = "quarn", .state = PerchState::Live, .session_id = "s-1", .parent_pid = host()});
    test::FakeBin bin(tmp() / "bin");
    bin.script("git", "exec sleep 31.4159\n");
    for (const char* sub : {"session-resume", "plugin-session-start"}) {
        auto r = hook({sub}, test::HookTest::start_input("resume"));
        EXPECT_TRUE(r.std_out.starts_with("<vyk-active-perch id=\"quarn\" live=\"true\">\n")) << sub << r.std_out;
        EXPECT_TRUE(r.std_out.ends_with("</vyk-active-perch>\n")) << sub;
    }
    // The timed-out git children went with their process group.
    EXPECT_TRUE(test::wait_for([] { return test::pids_with_cmdline({"sleep", "31.4159"}).empty(); }));
}

// The frame was never accepted, so no listener of ours would take it once its sender has gone:
// the hook keeps the request in the psyche's spool instead.
TEST_F(HooksNeverFail, ListenerThatNeverAcceptsLeavesTheRequestSpooled) {
    make_perch({.id = "quarn", .state = PerchState::Live, .session_id = test::kPriorSession, .parent_pid = host()});
    // A listening socket that accepts nothing and never answers: the frame waits in its queue.
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_TRUE(register_address("quarn-psyche", fmt::format("127.0.0.1:{}", ntohs(a.sin_port)), vykery_dir()));

    auto r = hook({"plugin-session-start"}, test::HookTest::start_input("clear"));
    EXPECT_TRUE(r.std_out.starts_with("<tessaform-reorientation id=\"quarn\" live=\"true\">\n")) << r.std_out;
    EXPECT_EQ(r.std_err, "");
    const auto rows = peek_all("quarn-psyche", vykery_dir());
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).from_id, "quarn");
    EXPECT_TRUE(rows->at(0).body.starts_with("FIRE_ECHO_COMMUNE_NOW prior_session=")) << rows->at(0).body;
}

}  // namespace
}  // namespace vyk
