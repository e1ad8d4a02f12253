/*
 * Runs perch queries against a temporary home. The queries cover judging a perch online from its
 * ready marker and info.json record, listing perch directories, parsing worker ids and remote
 * URLs, deriving repo names from the working directory and git, keeping the project_history list
 * inside info.json, clearing markers, and Self liveness. The fixtures write perch files under
 * vykery_dir() directly, so each case controls exactly which files exist. Concurrency is tested
 * with forked processes rather than threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "perch/paths.h"
#include "perch/project_history.h"
#include "perch/queries.h"
#include "support/case_name.h"
#include "support/perch_helpers.h"
#include "support/support.h"
#include "sys/json.h"
#include "sys/spawn.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// pid is a Json so a case can store either a number or a text such as "BUSY". state defaults to
// "listener", a state the online check accepts.
std::string record(const Json& pid, const char* state = "listener") {
    Json j = Json::object();
    j["vyk_id"] = "p";
    j["started"] = "2026-05-10 14:32:00 PDT";
    j["mode"] = "listen";
    j["pid"] = pid;
    j["session_id"] = "s";
    j["state"] = state;
    return dump_compact(j);
}

class PerchQueries : public test::HomeTest {
protected:
    // Writes info.json verbatim, so invalid JSON or an empty record can be staged. The ready
    // marker is left out when ready is false.
    fs::path make_perch(const std::string& id, const std::string& info, bool ready = true) {
        const fs::path dir = vykery_dir() / id;
        write_file(dir / "info.json", info);
        if (ready) write_file(dir / "ready", "");
        return dir;
    }
};

struct OnlineCase {
    const char* name;
    bool ready;
    std::string info;
    bool online;
};
void PrintTo(const OnlineCase& c, std::ostream* os) { *os << c.name; }
class PerchOnline : public PerchQueries, public ::testing::WithParamInterface<OnlineCase> {};

// Online needs the ready marker, a parsable record with a known state, and a pid that is either a
// text or a number naming a live process.
TEST_P(PerchOnline, JudgesFromReadyRecordAndPid) {
    make_perch("p", GetParam().info, GetParam().ready);
    EXPECT_EQ(is_perch_online("p"), GetParam().online);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PerchOnline,
    ::testing::Values(OnlineCase{"LivePid", true, record(static_cast<uint32_t>(::getpid())), true},
                      OnlineCase{"NoSuchProcess", true, record(4294967295u), false},
                      OnlineCase{"LivePidWithoutReady", false, record(static_cast<uint32_t>(::getpid())), false},
                      OnlineCase{"BusyText", true, record("BUSY"), true},
                      OnlineCase{"AnyText", true, record("whatever"), true},
                      OnlineCase{"NotJson", true, "{not valid json", false},
                      OnlineCase{"UnknownState", true, record("BUSY", "sleeping"), false},
                      OnlineCase{"NoRecord", true, "", false}),
    test::CaseName{});

TEST_F(PerchQueries, MissingPerchIsOffline) {
    // Asking about an unknown perch must not create its directory.
    EXPECT_FALSE(is_perch_online("nobody"));
    EXPECT_FALSE(fs::exists(vykery_dir() / "nobody"));
}

// Dot-named entries, a directory with no info.json, and unparsable JSON are skipped. "beta" has no
// ready marker yet is listed, so listing does not depend on being online.
TEST_F(PerchQueries, EnumeratesReadablePerchDirectoriesOnly) {
    make_perch("alpha", record(1u));
    make_perch("beta", record("BUSY"), false);
    make_perch("bad", "{not valid json");
    fs::create_directories(vykery_dir() / "empty");
    write_file(vykery_dir() / ".registry", "x");
    write_file(vykery_dir() / ".session-cache", record(1u));
    std::set<std::string> names;
    for (const auto& [id, info] : enumerate_perches()) names.insert(id);
    EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta"}));
}

// The texts are strings, not pointers: GoogleTest prints a pointer's address into the test name.
class WorkerPerch : public ::testing::TestWithParam<std::pair<std::string, bool>> {};
// The id must end in "-w" followed by one or more digits, with a lowercase 'w' and a non-empty
// part before the dash. "a-wx-w12" passes because only the final marker is read, while "a-w1-w"
// and "foo-w+1" fail.
TEST_P(WorkerPerch, OnlyTheLastMarkerCounts) { EXPECT_EQ(is_worker_perch(GetParam().first), GetParam().second); }
INSTANTIATE_TEST_SUITE_P(Ids, WorkerPerch,
                         ::testing::Values(std::pair{"foo-w1", true}, std::pair{"bar-w42", true},
                                           std::pair{"agent-w0", true}, std::pair{"a-wx-w12", true},
                                           std::pair{"mervisto", false}, std::pair{"my-widget", false},
                                           std::pair{"foo-psyche", false}, std::pair{"w1", false},
                                           std::pair{"foo-w", false}, std::pair{"foo-W1", false},
                                           std::pair{"-w1", false}, std::pair{"a-w1-w", false},
                                           std::pair{"foo-w+1", false}));

class RemoteBasename : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};
// Takes the last segment after '/' or ':' and strips one trailing ".git". So "repo.git.git" gives
// "repo.git", and an empty input, a trailing '/', or a bare ".git" gives nothing.
TEST_P(RemoteBasename, Parses) {
    auto r = parse_remote_basename(GetParam().first);
    EXPECT_EQ(r.value_or("<none>"), GetParam().second);
}
INSTANTIATE_TEST_SUITE_P(Urls, RemoteBasename,
                         ::testing::Values(std::pair{"git@github.com:org/repo.git", "repo"},
                                           std::pair{"git@host:repo.git", "repo"},
                                           std::pair{"https://example.com/org/repo", "repo"},
                                           std::pair{"https://example.com/org/repo.git", "repo"},
                                           std::pair{"https://example.com/org/repo.git.git", "repo.git"},
                                           std::pair{"", "<none>"}, std::pair{"https://example.com/org/", "<none>"},
                                           std::pair{".git", "<none>"}));

class RepoNames : public test::HomeTest {
protected:
    // Tests in this fixture change the working directory, so the constructor saves it and the
    // destructor restores it for the tests that follow.
    RepoNames() : old_(fs::current_path()) {}
    ~RepoNames() override { fs::current_path(old_); }
    void git(const fs::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", dir.string()});
        RunOptions o;
        // Global and system git config are shut out so the user's settings cannot change init or
        // remote behaviour. A failed spawn reports its error and a failed git run reports its
        // stderr.
        o.set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        auto r = run_process(args, o);
        ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->std_err : r.error());
    }
    fs::path old_;
};

TEST_F(RepoNames, OutsideGitTheDirectoryNameAlone) {
    fs::create_directories(tmp() / "plain_dir");
    fs::current_path(tmp() / "plain_dir");
    // Outside any repository, the only name is the working directory's own name.
    EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"plain_dir"}));
    EXPECT_EQ(git_root_name(tmp() / "plain_dir"), std::nullopt);
}

TEST_F(RepoNames, RootNameThenOriginName) {
    const fs::path repo = tmp() / "my_repo";
    fs::create_directories(repo / "sub" / "deeper");
    git(repo, {"init", "-q"});
    fs::current_path(repo / "sub" / "deeper");
    // The root is found from two levels down. The origin basename is added as a second name only
    // while it differs from the root name, which is why the set-url to ".../my_repo.git" leaves a
    // single entry.
    EXPECT_EQ(git_root_name(repo / "sub" / "deeper"), "my_repo");
    EXPECT_EQ(git_remote_origin_basename(repo), std::nullopt);
    EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"my_repo"}));

    git(repo, {"remote", "add", "origin", "git@example.com:org/upstream.git"});
    EXPECT_EQ(git_remote_origin_basename(repo), "upstream");
    EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"my_repo", "upstream"}));

    git(repo, {"remote", "set-url", "origin", "https://example.com/org/my_repo.git"});
    EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"my_repo"}));
}

class History : public PerchQueries {
protected:
    fs::path info() const { return vykery_dir() / "ph" / "info.json"; }
    // The inode shows whether info.json was replaced by a new file or rewritten in place.
    ino_t inode() const {
        struct stat st {};
        ::stat(info().c_str(), &st);
        return st.st_ino;
    }
};

TEST_F(History, AppendsNewNamesOnceThroughAWholeReplacement) {
    const std::string base = R"({"vyk_id":"ph","extra":{"k":1},"started":"s","mode":"m","pid":"BUSY",)"
                             R"("session_id":"x","state":"live"})";
    make_perch("ph", base);
    const ino_t before = inode();
    // "foo" appears twice in one call but is stored once. The member goes at the end, and the
    // other members keep their order and compact form.
    EXPECT_TRUE(append_project_history("ph", {"foo", "bar", "foo"}));
    EXPECT_EQ(read_file(info()), base.substr(0, base.size() - 1) + R"(,"project_history":["foo","bar"]})");
    EXPECT_NE(inode(), before);  // replaced through a sibling, never truncated in place

    EXPECT_TRUE(append_project_history("ph", {"bar", "baz"}));
    const std::string after = read_file(info());
    EXPECT_NE(after.find(R"("project_history":["foo","bar","baz"])"), std::string::npos) << after;

    // When every name is already present, or none is given, the file is left alone: the bytes and
    // the inode do not change.
    const ino_t settled = inode();
    EXPECT_TRUE(append_project_history("ph", {"foo", "baz"}));
    EXPECT_TRUE(append_project_history("ph", {}));
    EXPECT_EQ(read_file(info()), after);
    EXPECT_EQ(inode(), settled);
    for (const auto& e : fs::directory_iterator(vykery_dir() / "ph")) EXPECT_NE(e.path().extension(), ".tmp");
}

// A non-array project_history is replaced where it stands. An array holding non-strings is kept
// and only missing names are appended.
TEST_F(History, KeepsTheMemberPlaceAndReplacesANonArray) {
    make_perch("ph", R"({"project_history":"oops","vyk_id":"ph"})");
    EXPECT_TRUE(append_project_history("ph", {"foo"}));
    EXPECT_EQ(read_file(info()), R"({"project_history":["foo"],"vyk_id":"ph"})");

    make_perch("ph", R"({"project_history":[1,"foo",null],"z":0})");
    EXPECT_TRUE(append_project_history("ph", {"foo", "bar"}));
    EXPECT_EQ(read_file(info()), R"({"project_history":[1,"foo",null,"bar"],"z":0})");

    // A non-object, invalid JSON, or duplicate keys leave the file as it was, yet the call still
    // returns true.
    for (const std::string text : {R"(["foo"])", R"({not json)", R"({"a":1,"a":2})"}) {
        make_perch("ph", text);
        EXPECT_TRUE(append_project_history("ph", {"foo"}));
        EXPECT_EQ(read_file(info()), text);
    }
    EXPECT_FALSE(append_project_history("no_perch", {"foo"}));  // its record's lock cannot be made
    EXPECT_FALSE(fs::exists(vykery_dir() / "no_perch"));
}

// Two forked children each append 20 distinct names, r0..r19 and r100..r119. All 40 must survive,
// so no child's read-modify-write may overwrite the other's.
TEST_F(History, TwoProcessesAppendingAtOnceLoseNothing) {
    make_perch("ph", record("BUSY"));
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            // Children leave through _exit, so they return a status without running the parent's
            // GoogleTest teardown or flushing its buffers.
            for (int i = 0; i < 20; ++i)
                if (!append_project_history("ph", {fmt::format("r{}", k * 100 + i)})) ::_exit(1);
            ::_exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(perch_has_repo_history("ph", fmt::format("r{}", k * 100 + i)));
}

// Membership is case-sensitive, a missing perch has no history, and an any-of query with an empty
// list is false.
TEST_F(History, AnswersMembership) {
    make_perch("ph_pos", record(1u));
    EXPECT_TRUE(append_project_history("ph_pos", {"claude_skill_vyk", "repo_b"}));
    EXPECT_TRUE(perch_has_repo_history("ph_pos", "claude_skill_vyk"));
    EXPECT_FALSE(perch_has_repo_history("ph_pos", "Claude_skill_vyk"));
    EXPECT_FALSE(perch_has_repo_history("no_perch", "claude_skill_vyk"));
    EXPECT_TRUE(perch_has_any_repo_history("ph_pos", {"miss", "repo_b"}));
    EXPECT_FALSE(perch_has_any_repo_history("ph_pos", {"miss", "also_miss"}));
    EXPECT_FALSE(perch_has_any_repo_history("ph_pos", {}));
}

// Removes ready, poison, .idle-ready, .has-messages and inbox entries ending in lowercase ".msg",
// including ".msg" and "a.b.msg". It keeps info.json, spool.db, the commune cursor, other inbox
// names, uppercase ".MSG", and a directory named "sub.msg".
TEST_F(PerchQueries, SoftStopRemovesMarkersAndKeepsRecordAndSpool) {
    const fs::path dir = make_perch("soft", record(static_cast<uint32_t>(::getpid())));
    for (const char* f : {"poison", ".idle-ready", ".has-messages", "spool.db", ".last-commune-epoch",
                          "inbox/old.msg", "inbox/.msg", "inbox/a.b.msg", "inbox/note.txt", "inbox/LOUD.MSG",
                          "inbox/msg", "inbox/note.msg.txt"})
        write_file(dir / f, "x");
    fs::create_directories(dir / "inbox" / "sub.msg");
    EXPECT_TRUE(is_perch_online("soft"));

    clear_perch_markers(dir, "ignored-id");
    EXPECT_FALSE(is_perch_online("soft"));
    for (const char* gone :
         {"ready", "poison", ".idle-ready", ".has-messages", "inbox/old.msg", "inbox/.msg", "inbox/a.b.msg"})
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    for (const char* kept : {"info.json", "spool.db", ".last-commune-epoch", "inbox/note.txt", "inbox/LOUD.MSG",
                             "inbox/msg", "inbox/note.msg.txt", "inbox/sub.msg"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;

    // A second call and a call on a missing directory both return quietly, and neither creates
    // anything.
    clear_perch_markers(dir);  // nothing left to remove: no error
    clear_perch_markers(vykery_dir() / "never");
    EXPECT_FALSE(fs::exists(vykery_dir() / "never"));
}

// The test process's own pid, so it is alive for as long as the checks run.
const uint32_t kAlive = static_cast<uint32_t>(::getpid());

// record writes info.json through the helper. A pid left empty becomes a dead pid, or an empty pid
// text when busy is also false. alive is the expected answer.
struct LiveCase {
    const char* name;
    bool record, ready;
    std::optional<uint32_t> parent_pid, pid;
    bool busy, alive;
};
void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }
class SelfLiveness : public test::HomeTest, public ::testing::WithParamInterface<LiveCase> {};

// Without a ready marker the Self is dead. A parent_pid, when present, decides alone; otherwise
// the pid decides. A busy record, a record with no pid value, or a ready marker with no record all
// count as alive.
TEST_P(SelfLiveness, ReadyThenParentPidThenPidElseAlive) {
    const LiveCase& c = GetParam();
    if (c.record)
        test::make_perch({.id = "quarn", .online = c.ready, .state = PerchState::Live, .parent_pid = c.parent_pid,
                          .pid = c.pid.value_or(test::kDeadPid), .busy = c.busy});
    else if (c.ready)
        test::write_file(ready_file("quarn"), "");
    // Rewrites the numeric pid as an empty text, so the record stays parsable but carries no pid
    // value.
    if (c.record && !c.pid && !c.busy) {  // a record without any pid value
        std::string text = test::read_file(info_file("quarn"));
        text = std::regex_replace(text, std::regex(R"("pid":\d+,)"), "\"pid\":\"\",");
        test::write_file(info_file("quarn"), text);
    }
    EXPECT_EQ(self_is_alive("quarn"), c.alive);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfLiveness,
    ::testing::Values(LiveCase{"no_ready", true, false, kAlive, kAlive, false, false},
                      LiveCase{"parent_alive_pid_dead", true, true, kAlive, test::kDeadPid, false, true},
                      LiveCase{"parent_dead_pid_alive", true, true, test::kDeadPid, kAlive, false, false},
                      LiveCase{"pid_alive", true, true, std::nullopt, kAlive, false, true},
                      LiveCase{"pid_dead", true, true, std::nullopt, test::kDeadPid, false, false},
                      LiveCase{"busy", true, true, std::nullopt, std::nullopt, true, true},
                      LiveCase{"no_pid", true, true, std::nullopt, std::nullopt, false, true},
                      LiveCase{"no_record", false, true, std::nullopt, std::nullopt, false, true}),
    test::CaseName{});

}  // namespace
}  // namespace vyk
