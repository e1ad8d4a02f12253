// The home's databases ("spool.db" of a perch, the vykery directory's ".registry") with a symbolic
// link planted at them, through the built binary: every command and hook that opens one refuses
// the link, writes nothing where it points (another perch's spool, a registry elsewhere, a
// dangling target) and says so in its one line; a hook stays silent. A home reached through a
// linked directory is still used as before.
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "messaging/spool.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"
#include "support/stream_poll.h"

namespace vyk {
namespace {
namespace db_links {

using test::make_perch;

constexpr auto kHangGuard = std::chrono::seconds(30);

enum class Database { spool, registry };
enum class Target { other, dangling };  // another perch's spool or another registry; nothing

class DatabaseLink : public test::HookTest {
public:
    using test::HookTest::hook;
    using test::HookTest::start_input;

    void SetUp() override {
        make_perch({.id = "quarn", .session_id = "s-1", .parent_pid = host()});
        make_perch({.id = "bob", .online = false});
        ASSERT_TRUE(spool_message("bob", "carol", "for-bob", vykery_dir()));
        // A registry elsewhere holding a row for quarn whose process is gone: a sender that read
        // it would delete that row there.
        fs::create_directories(foreign_dir());
        auto db = open_registry(foreign_dir());
        ASSERT_TRUE(db) << db.error();
        auto st = sql::Stmt::prepare(*db, "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
        ASSERT_TRUE(st) << st.error();
        ASSERT_TRUE(st->bind(1, "quarn").bind(2, "127.0.0.1:9").bind(3, int64_t{test::kDeadPid}).bind(4, "t").run());
        fs::create_directories(dangling().parent_path());
    }

    fs::path quarn_spool() const { return home() / "vykery" / "quarn" / "spool.db"; }
    fs::path registry() const { return home() / "vykery" / ".registry"; }
    fs::path foreign_dir() const { return tmp() / "foreign"; }
    // Where a dangling link points: its directory exists, so a database could be made there.
    fs::path dangling() const { return tmp() / "elsewhere" / "missing.db"; }

    void plant(Database db, Target target) const {
        const fs::path at = db == Database::spool ? quarn_spool() : registry();
        const fs::path to = target == Target::dangling ? dangling()
                            : db == Database::spool   ? home() / "vykery" / "bob" / "spool.db"
                                                      : foreign_dir() / ".registry";
        fs::create_symlink(to, at);
        // As a send to quarn that went through the link would have left it: the hooks look.
        if (db == Database::spool) test::write_file(home() / "vykery" / "quarn" / ".has-messages", "");
    }

    // `vyk args` with `input` on stdin.
    static RunOutcome vyk(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions o;
        o.stdin_bytes = input;
        o.timeout = kHangGuard;
        auto r = test::run_vyk(args, o);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : RunOutcome{};
    }
    // A poll of quarn (`extra` its options) that cannot read its spool: once it said so, `sends`
    // messages reach it over TCP one after the other; a poll still running then gets SIGTERM.
    static RunOutcome poll(const std::vector<std::string>& extra, int sends) {
        std::vector<std::string> args{"poll", "quarn", "--timeout", "50"};
        args.insert(args.end(), extra.begin(), extra.end());
        test::StreamedPoll p(args);
        EXPECT_TRUE(test::wait_for([&] { return !p.err().empty() || p.line_count() > 0; })) << p.err();
        for (int n = 1; n <= sends; ++n) {
            const RunOutcome sent = vyk({"send", "quarn", "alice"}, "m" + std::to_string(n));
            EXPECT_EQ(sent.exit_code, 0) << sent.std_err;
            // Printed before the next one comes: the poll has passed its spool again meanwhile.
            EXPECT_TRUE(test::wait_for([&] { return p.line_count() >= static_cast<size_t>(n); })) << p.err();
        }
        p.signal(SIGTERM);
        RunOutcome out;
        out.exit_code = p.wait().value_or(-1);
        for (const auto& line : p.lines()) out.std_out += line + "\n";
        out.std_err = p.err();
        return out;
    }
    static std::string input(const char* event) {
        return std::string(R"({"session_id":"s-1","hook_event_name":")") + event + "\"}\n";
    }
};

struct LinkCase {
    std::string name;
    Database db;
    Target target;
    std::function<RunOutcome(DatabaseLink&)> run;
    int exit_code;
    const char* out;                                  // exact stdout; nullptr: anything (a hook's blocks)
    std::function<std::string(const DatabaseLink&)> err;  // exact stderr
    bool quarn_gets_hello = false;                    // the message sent lands in quarn's own spool
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

std::string spool_link(const DatabaseLink& t) { return t.quarn_spool().string() + ": is a symbolic link"; }
std::string registry_link(const DatabaseLink& t) { return t.registry().string() + ": is a symbolic link"; }
std::string nothing(const DatabaseLink&) { return ""; }

RunOutcome send(DatabaseLink&) { return DatabaseLink::vyk({"send", "quarn", "alice"}, "hello"); }
RunOutcome send_deferred(DatabaseLink&) { return DatabaseLink::vyk({"send", "--deferred", "quarn", "alice"}, "hello"); }
RunOutcome poll_once(DatabaseLink&) { return DatabaseLink::poll({"--once"}, 1); }
RunOutcome poll_stream(DatabaseLink&) { return DatabaseLink::poll({}, 2); }
RunOutcome poll_once_alone(DatabaseLink&) { return DatabaseLink::vyk({"poll", "quarn", "--once"}); }
RunOutcome ring(DatabaseLink&) { return DatabaseLink::vyk({"ring", "bob", "quarn"}, "are you there?"); }
RunOutcome hook_check(DatabaseLink& t) { return t.hook({"hook-check"}, DatabaseLink::input("PreToolUse"), {}, kHangGuard); }
RunOutcome hook_prompt(DatabaseLink& t) {
    return t.hook({"hook-prompt"}, DatabaseLink::input("UserPromptSubmit"), {}, kHangGuard);
}
RunOutcome session_start(DatabaseLink& t) {
    return t.hook({"plugin-session-start"}, DatabaseLink::start_input("startup", "s-1"), {}, kHangGuard);
}

const char* const kPolled1 = "<EVENT type=\"msg\" from=\"alice\">m1</EVENT>\n";
const char* const kPolled2 = "<EVENT type=\"msg\" from=\"alice\">m1</EVENT>\n<EVENT type=\"msg\" from=\"alice\">m2</EVENT>\n";

std::vector<LinkCase> link_cases() {
    std::vector<LinkCase> out;
    for (const Target target : {Target::other, Target::dangling}) {
        const bool other = target == Target::other;
        const auto named = [&](const char* base) { return std::string(base) + (other ? "_to_another" : "_dangling"); };
        const auto spool_line = [](std::string prefix) {
            return [prefix](const DatabaseLink& t) { return prefix + spool_link(t) + "\n"; };
        };
        const auto registry_line = [](std::string prefix) {
            return [prefix](const DatabaseLink& t) { return prefix + registry_link(t) + "\n"; };
        };
        out.push_back({named("spool_send"), Database::spool, target, send, 1, "",
                       spool_line("send to quarn failed: no listener registered; spool failed: ")});
        out.push_back({named("spool_send_deferred"), Database::spool, target, send_deferred, 1, "",
                       spool_line("send to quarn failed: ")});
        out.push_back({named("spool_poll_once"), Database::spool, target, poll_once, 0, kPolled1,
                       spool_line("poll: cannot read the spool of quarn: ")});
        out.push_back({named("spool_poll_stream"), Database::spool, target, poll_stream, 0, kPolled2,
                       spool_line("poll: cannot read the spool of quarn: ")});
        out.push_back({named("spool_ring"), Database::spool, target, ring, 1, "",
                       spool_line("ring bob failed: cannot read the spool of quarn: ")});
        out.push_back({named("spool_hook_check"), Database::spool, target, hook_check, 0, "", nothing});
        out.push_back({named("spool_hook_prompt"), Database::spool, target, hook_prompt, 0, "", nothing});
        out.push_back({named("spool_session_start"), Database::spool, target, session_start, 0, nullptr, nothing});
        // No listener can be looked up: the sender spools, as when the registry cannot be read.
        out.push_back({named("registry_send"), Database::registry, target, send, 0, "", nothing, true});
        out.push_back({named("registry_poll_once"), Database::registry, target, poll_once_alone, 1, "",
                       registry_line("Failed to register address: ")});
        out.push_back({named("registry_ring"), Database::registry, target, ring, 1, "",
                       registry_line("ring bob failed: Failed to register address: ")});
    }
    return out;
}

class LinkedDatabase : public DatabaseLink, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkedDatabase, IsRefusedAndNothingIsWrittenWhereItPoints) {
    const LinkCase& c = GetParam();
    plant(c.db, c.target);
    const RunOutcome r = c.run(*this);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.std_err;
    if (c.out) {
        EXPECT_EQ(r.std_out, c.out);
    }
    EXPECT_EQ(r.std_out.find("for-bob"), std::string::npos) << r.std_out;
    EXPECT_EQ(r.std_err, c.err(*this));

    // Bob's spool holds what it held, still pending: nothing landed in it, nothing was taken.
    const auto bob = peek_all("bob", vykery_dir());
    ASSERT_TRUE(bob) << bob.error();
    ASSERT_EQ(bob->size(), 1u);
    EXPECT_EQ((*bob)[0].body, "for-bob");
    // The other registry keeps its row; a dangling link's target was not made.
    const auto foreign = list_registrations(foreign_dir());
    ASSERT_TRUE(foreign) << foreign.error();
    ASSERT_EQ(foreign->size(), 1u);
    EXPECT_EQ((*foreign)[0].id, "quarn");
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dangling().native() + suffix, ec))) << suffix;
    // The link is still there as it was.
    EXPECT_TRUE(fs::is_symlink(c.db == Database::spool ? quarn_spool() : registry()));
    if (c.quarn_gets_hello) {
        const auto rows = peek_all("quarn", vykery_dir());
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].body, "hello");
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, LinkedDatabase, ::testing::ValuesIn(link_cases()),
                         test::CaseName{});

// Only a link at a database itself is refused: a home whose path runs through a linked directory
// (a linked /home, QEL_HOME given through a link) keeps its spools and registry.
TEST_F(DatabaseLink, HomeReachedThroughALinkedDirectoryWorks) {
    const fs::path linked = tmp() / "linked-home";
    fs::create_directory_symlink(home(), linked);
    RunOptions o;
    o.set = {{"QEL_HOME", linked.string()}};
    o.timeout = kHangGuard;
    o.stdin_bytes = "via the link";
    auto sent = test::run_vyk({"send", "quarn", "alice"}, o);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->exit_code, 0) << sent->std_err;
    EXPECT_EQ(sent->std_err, "");
    o.stdin_bytes.reset();
    auto polled = test::run_vyk({"poll", "quarn", "--once"}, o);
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ(polled->exit_code, 0) << polled->std_err;
    EXPECT_EQ(polled->std_out, "<EVENT type=\"msg\" from=\"alice\">via the link</EVENT>\n");
    EXPECT_EQ(polled->std_err, "");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(quarn_spool())));
}

}  // namespace db_links
}  // namespace
}  // namespace vyk
