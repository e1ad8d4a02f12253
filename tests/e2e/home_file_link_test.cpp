// Files of the home with a symbolic link planted at them, through the built binary: the link is
// refused as the file's own "cannot be read", and nothing is read from or written at what it
// points to. The pulse file (new-alarm stores nothing, the poll fires nothing, each in one line),
// the wrapper's pid file (no process of a session it names is ended) and the status record (its
// generation is not another agent's).
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "live/psyche_status.h"
#include "messaging/pulse.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "support/stream_poll.h"
#include "sys/proc.h"
#include "sys/time.h"

namespace vyk {
namespace {
namespace home_links {

namespace fs = std::filesystem;
using test::read_file;
using test::run_vyk_plain;
using test::write_file;

std::string regex_escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// What is in the pulses directory beside quarn's file: nothing set aside, no temporary.
std::vector<std::string> beside(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("quarn.json", 0) == 0 && name != "quarn.json" && name != "quarn.json.lock") out.push_back(name);
    }
    return out;
}

// ---- the pulse file ----

enum class Target { other, dangling };  // bob's pulse file, holding a due reminder; nothing
enum class Reader { new_alarm, poll };
struct PulseLinkCase {
    std::string name;
    Reader reader;
    Target target;
};
void PrintTo(const PulseLinkCase& c, std::ostream* os) { *os << c.name; }

class LinkedPulseFile : public test::HomeTest, public ::testing::WithParamInterface<PulseLinkCase> {
protected:
    static fs::path quarn() { return pulse_file_for("quarn"); }
    static fs::path bob() { return pulse_file_for("bob"); }
    fs::path dangling() const { return tmp() / "elsewhere" / "missing.json"; }
    fs::path target() const { return GetParam().target == Target::other ? bob() : dangling(); }
    static std::string link_line() { return test::as_text(quarn()).string() + ": is a symbolic link"; }
};

TEST_P(LinkedPulseFile, IsRefusedInOneLineAndNothingIsTakenFromOrWrittenWhereItPoints) {
    test::make_perch({.id = "quarn"});
    const int64_t now = now_epoch_secs();
    ASSERT_TRUE(write_pulse_file(bob(), {{now - 60, "bob-secret"}, {now + 3600, "bob-later"}}));
    const std::string bob_text = read_file(bob());
    fs::create_directories(dangling().parent_path());
    fs::create_symlink(target(), quarn());

    if (GetParam().reader == Reader::new_alarm) {
        const auto r = run_vyk_plain({"new-alarm", "quarn", "+1h", "own"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "NEW-ALARM-INVALID: cannot store the reminder: " + link_line() + "\n");
    } else {
        test::StreamedPoll poll({"poll", "quarn", "--timeout", "50"});
        const std::string said = "poll: the reminders of quarn wait: " + link_line() + "\n";
        ASSERT_TRUE(test::wait_for([&] { return poll.err().find(said) != std::string::npos; })) << poll.err();
        // It listens on: a message sent now is printed, several passes after the first.
        const auto sent = run_vyk_plain({"send", "quarn", "alice"}, "ping");
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        ASSERT_TRUE(test::wait_for([&] { return poll.line_count() >= 1; })) << poll.err();
        poll.signal(SIGTERM);
        EXPECT_EQ(poll.wait(), 0);
        EXPECT_EQ(poll.lines(), std::vector<std::string>{R"(<EVENT type="msg" from="alice">ping</EVENT>)"});
        EXPECT_EQ(poll.err(), said);  // once, not at every pass
    }
    // The link stays as it was, and so does what it points to.
    EXPECT_TRUE(fs::is_symlink(quarn()));
    EXPECT_EQ(fs::read_symlink(quarn()), target());
    std::error_code ec;
    if (GetParam().target == Target::other) {
        EXPECT_EQ(read_file(bob()), bob_text);
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dangling(), ec)));
    }
    EXPECT_EQ(beside(quarn().parent_path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(vykery_dir() / "bob" / "spool.db"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkedPulseFile,
                         ::testing::Values(PulseLinkCase{"new_alarm_to_another", Reader::new_alarm, Target::other},
                                           PulseLinkCase{"new_alarm_dangling", Reader::new_alarm, Target::dangling},
                                           PulseLinkCase{"poll_to_another", Reader::poll, Target::other},
                                           PulseLinkCase{"poll_dangling", Reader::poll, Target::dangling}),
                         test::CaseName{});

// ---- the files of a live agent ----

// A session whose leader is gone and whose member runs on: what a dead wrapper leaves, or any
// other session a pid written elsewhere names.
class OrphanedSession {
public:
    explicit OrphanedSession(const fs::path& dir) {
        write_file(dir / "leader.sh", "sleep 300 & echo $! > member.tmp; mv member.tmp member; exit 0\n");
        leader_.emplace(std::vector<std::string>{"/usr/bin/setsid", "/bin/sh", "leader.sh"},
                        test::ChildOptions{.env = {}, .cwd = dir});
        EXPECT_TRUE(test::wait_for([&] { return fs::exists(dir / "member") && !is_process_alive(leader_->pid()); }));
        member_ = static_cast<pid_t>(std::stol(read_file(dir / "member")));
        EXPECT_EQ(session_members(static_cast<uint32_t>(leader_->pid())),
                  std::vector<uint32_t>{static_cast<uint32_t>(member_)});
    }
    ~OrphanedSession() {
        if (member_ > 0 && test::pid_running(member_)) test::kill_started(member_);
    }
    OrphanedSession(const OrphanedSession&) = delete;
    OrphanedSession& operator=(const OrphanedSession&) = delete;

    pid_t leader() const { return leader_->pid(); }  // a zombie of ours: its pid is not reused
    pid_t member() const { return member_; }

private:
    std::optional<test::Child> leader_;
    pid_t member_ = -1;
};

enum class LinkAt { pid_file, status };
struct LiveLinkCase {
    std::string name;
    LinkAt at;
    std::vector<std::string> args;
    std::string out;  // regular expressions; "{status}" stands for the status directory
    std::string err;
};
void PrintTo(const LiveLinkCase& c, std::ostream* os) { *os << c.name; }

class LinkedLiveFile : public test::LiveE2E, public ::testing::WithParamInterface<LiveLinkCase> {
protected:
    fs::path elsewhere() const { return tmp() / "elsewhere" / "wrapper.pid"; }
    static std::string filled(std::string pattern) {
        const std::string key = "{status}";
        for (size_t at; (at = pattern.find(key)) != std::string::npos;)
            pattern.replace(at, key.size(), regex_escaped(test::as_text(status_dir()).string()));
        return pattern;
    }
};

TEST_P(LinkedLiveFile, IsRefusedAsUnreadableAndWhatItPointsToIsNeitherUsedNorTouched) {
    const LiveLinkCase& c = GetParam();
    test::make_perch({.id = "quarn-psyche", .online = false, .state = PerchState::Psyche});
    std::optional<OrphanedSession> session;
    fs::path link, target;
    if (c.at == LinkAt::pid_file) {
        // Another home's pid file of a wrapper that died, its session still running.
        session.emplace(tmp());
        write_file(elsewhere(), std::to_string(session->leader()));
        link = psyche_wrapper_pid_file("quarn");
        target = elsewhere();
    } else {
        // Bob's status record, far on in its generations.
        write_psyche_status("bob", {7, "bob-psyche-7-00-00", "2026-01-01T00:00:00+00:00"});
        link = psyche_status_path("quarn");
        target = psyche_status_path("bob");
    }
    const std::string target_text = read_file(target);
    fs::create_symlink(target, link);

    const auto r = vyk(c.args);
    EXPECT_TRUE(std::regex_match(r.std_out, std::regex(filled(c.out)))) << r.std_out;
    EXPECT_TRUE(std::regex_match(r.std_err, std::regex(filled(c.err)))) << r.std_err;
    EXPECT_EQ(read_file(target), target_text);
    if (session) {
        EXPECT_TRUE(test::pid_running(session->member()));
    }
    if (c.args[1] == "stop") {
        EXPECT_EQ(fs::read_symlink(link), target);  // left as it was
        return;
    }
    // The start's own files are its own, in place of the link.
    std::smatch pid;
    ASSERT_TRUE(std::regex_search(r.std_out, pid, std::regex(R"(wrapper pid (\d+))")));
    EXPECT_FALSE(fs::is_symlink(psyche_wrapper_pid_file("quarn")));
    EXPECT_EQ(read_wrapper_pid_file("quarn"), std::stoul(pid[1]));
    const auto status = read_psyche_status("quarn");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->generation, 1u);
    EXPECT_FALSE(fs::is_symlink(psyche_status_path("quarn")));
}

const char* const kStarted = R"(Started quarn \(psyche quarn-psyche, generation 1, wrapper pid \d+\)\n)";

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedLiveFile,
    ::testing::Values(LiveLinkCase{"pid_file_live_stop", LinkAt::pid_file, {"live", "stop", "quarn"},
                                   "Stopped quarn-psyche\n", ""},
                      LiveLinkCase{"pid_file_live_start", LinkAt::pid_file, {"live", "start", "quarn", "--period", "60"},
                                   kStarted, ""},
                      LiveLinkCase{"status_live_start", LinkAt::status, {"live", "start", "quarn", "--period", "60"},
                                   kStarted,
                                   R"(WARNING: the status record of quarn could not be read \(set aside as )"
                                   R"({status}/quarn\.json\.corrupt-\d+\); generations go on from 1\n)"}),
    test::CaseName{});

}  // namespace home_links
}  // namespace
}  // namespace vyk
