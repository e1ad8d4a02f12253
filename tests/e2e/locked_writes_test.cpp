// Shared files written under their lock, end to end: a command that cannot have the lock changes
// nothing and says so in one line, the poll fires no reminder without it and fires it later, a
// stop signal ends a lock wait; and a pulse file cut short gives up the reminders it holds whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "messaging/pulse.h"
#include "perch/paths.h"
#include "support/child.h"
#include "support/stream_poll.h"
#include "support/support.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/time.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::run_vyk_plain;
using test::vyk_argv;
using namespace std::chrono_literals;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Whether process `pid` has a handler of its own for SIGTERM (its "SigCgt" mask in /proc).
bool catches_sigterm(pid_t pid) {
    const FileRead status = read_whole_file(("/proc/" + std::to_string(pid) + "/status").c_str());
    const size_t at = status.bytes.find("SigCgt:");
    if (status.error || at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.bytes.substr(at + 7), nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1u;
}

class LockedWrites : public test::HomeTest {
protected:
    static fs::path pulse() { return pulse_file_for("quarn"); }
    static fs::path pulse_lock() { return pulse().string() + ".lock"; }
    static size_t fired(const test::StreamedPoll& poll, const std::string& message) {
        const auto lines = poll.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("TIMED PULSE") != std::string::npos && l.find("): " + message + "<") != std::string::npos;
        });
    }
    static std::vector<std::string> stored() {
        std::vector<std::string> out;
        for (const auto& e : load_with_mtime(pulse()).entries) out.push_back(e.message);
        return out;
    }
};

// Twenty large reminders at once take longer to store one after another than a lock wait used to
// last: each run either stores its reminder or says in one line that it could not.
TEST_F(LockedWrites, ConcurrentLargeRemindersAreEachStoredOrRefusedInOneLine) {
    constexpr int kRuns = 20;
    constexpr size_t kBytes = 780000;  // the twenty together stay under the pulse file's cap
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < kRuns; ++i) {
        const fs::path m = tmp() / fmt::format("m{}.txt", i);
        test::write_file(m, fmt::format("{:02}", i) + std::string(kBytes, 'x'));
        runs.push_back(std::make_unique<Child>(vyk_argv({"new-alarm", "quarn", "+2h", "--message-file", m.string()})));
    }
    const std::string refusal =
        "NEW-ALARM-INVALID: cannot store the reminder: cannot lock " + pulse_lock().string() + ": ";
    std::set<std::string> reported;
    for (int i = 0; i < kRuns; ++i) {
        const auto code = runs[i]->wait(60s);
        ASSERT_TRUE(code) << "run " << i << " did not end";
        const std::string err = runs[i]->err();
        if (*code == 0) {
            reported.insert(fmt::format("{:02}", i));
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(*code, 1) << err;
        EXPECT_EQ(err.rfind(refusal, 0), 0u) << err;
        EXPECT_EQ(occurrences(err, "\n"), 1u) << err;
    }
    std::set<std::string> kept;
    for (const std::string& m : stored()) kept.insert(m.substr(0, 2));
    EXPECT_EQ(kept, reported);  // every reminder said stored is there, and no other
    EXPECT_FALSE(reported.empty());
}

// A lock that cannot be had: a directory where the lock file goes, or a holder that keeps it past
// every bound.
enum class LockObstacle { directory, held };
struct LockObstacleCase {
    const char* name;
    LockObstacle obstacle;
    std::string command_why;  // what a command says after "cannot lock <file>: "
    std::string poll_why;     // what the poll says
};
void PrintTo(const LockObstacleCase& c, std::ostream* os) { *os << c.name; }

class LockedOut : public LockedWrites, public ::testing::WithParamInterface<LockObstacleCase> {
protected:
    void block(const fs::path& lock) {
        if (GetParam().obstacle == LockObstacle::directory) {
            fs::remove(lock);
            fs::create_directories(lock);
        } else {
            held_.emplace(FileLock::at(lock));
            ASSERT_TRUE(*held_) << held_->error();
        }
    }
    void unblock(const fs::path& lock) {
        if (GetParam().obstacle == LockObstacle::directory) fs::remove(lock);
        held_.reset();
    }

private:
    std::optional<Result<FileLock>> held_;
};

TEST_P(LockedOut, NewAlarmsChangeNothingAndSayWhyInOneLine) {
    ASSERT_EQ(run_vyk_plain({"new-alarm", "quarn", "+2h", "before"}).exit_code, 0);
    const std::string before = test::read_file(pulse());
    block(pulse_lock());
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::make_unique<Child>(vyk_argv({"new-alarm", "quarn", "+2h", "entry", std::to_string(i)})));
    for (auto& run : runs) {
        EXPECT_EQ(run->wait(60s), 1);
        EXPECT_EQ(run->err(), "NEW-ALARM-INVALID: cannot store the reminder: cannot lock " + pulse_lock().string() +
                                  ": " + GetParam().command_why + "\n");
    }
    EXPECT_EQ(test::read_file(pulse()), before);
    unblock(pulse_lock());
    EXPECT_EQ(run_vyk_plain({"new-alarm", "quarn", "+2h", "after"}).exit_code, 0);
    EXPECT_EQ(stored(), (std::vector<std::string>{"before", "after"}));
}

// The poll fires a reminder only under the pulse file's lock, since its write-back replaces the
// file: without it the reminder waits, said once, and fires once the lock can be had.
TEST_P(LockedOut, ThePollFiresNothingWithoutTheLockAndFiresItOnceLater) {
    ASSERT_EQ(run_vyk_plain({"new-alarm", "quarn", "+0m", "keep me"}).exit_code, 0);
    block(pulse_lock());
    test::StreamedPoll poll({"poll", "quarn"});
    const std::string line =
        "poll: the reminders of quarn wait: cannot lock " + pulse_lock().string() + ": " + GetParam().poll_why + "\n";
    ASSERT_TRUE(test::wait_for([&] { return poll.err().find(line) != std::string::npos; })) << poll.err();
    EXPECT_EQ(fired(poll, "keep me"), 0u);
    EXPECT_EQ(stored(), (std::vector<std::string>{"keep me"}));
    unblock(pulse_lock());
    ASSERT_TRUE(test::wait_for([&] { return fired(poll, "keep me") == 1; })) << poll.err();
    EXPECT_EQ(test::read_file(pulse()), "[]");
    poll.signal(SIGTERM);
    EXPECT_EQ(poll.wait(), 0);
    EXPECT_EQ(fired(poll, "keep me"), 1u);
    EXPECT_EQ(occurrences(poll.err(), line), 1u) << poll.err();  // said once, not at every pass
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockedOut,
    ::testing::Values(LockObstacleCase{"a_directory_at_the_lock_file", LockObstacle::directory, "Is a directory", "Is a directory"},
                      LockObstacleCase{"held_past_the_bound", LockObstacle::held, "it is held by another process (waited 10 s)",
                                   "it is held by another process (waited 2 s)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A registration waits up to 10 s for the record's lock; a stop signal ends the wait at once, and
// the record is not written.
TEST_F(LockedWrites, AStopSignalEndsALockWait) {
    fs::create_directories(perch_dir("quarn"));
    const auto held = FileLock::for_file(info_file("quarn"));
    ASSERT_TRUE(held) << held.error();
    test::StreamedPoll poll({"poll", "quarn", "--setup"});
    ASSERT_TRUE(test::wait_for([&] { return catches_sigterm(poll.pid()); }));
    poll.signal(SIGTERM);
    EXPECT_EQ(poll.wait(), 1);
    EXPECT_EQ(poll.err(), "poll: failed to register perch quarn: cannot lock " + info_file("quarn").string() +
                              ".lock: a stop signal ended the wait\n");
    EXPECT_FALSE(fs::exists(info_file("quarn")));
}

// A pulse file cut short in its third reminder: the two before it fire, and the file is set aside
// whole with one line, whether the poll or new-alarm meets it first.
enum class FirstReader { poll, new_alarm };
struct CutCase {
    const char* name;
    FirstReader reader;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutShortPulseFile : public LockedWrites, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutShortPulseFile, ItsWholeRemindersFireAndItIsSetAsideWithOneLine) {
    const int64_t past = now_epoch_secs() - 60;
    const std::string text =
        fmt::format(R"([{{"epoch": {0}, "message": "keep-1"}}, {{"epoch": {0}, "message": "keep-2"}}, {{"epoch": 17)", past);
    test::write_file(pulse(), text);
    const std::string said_head = "reminders: the pulse file " + pulse().string() +
                                  " cannot be read (it is cut short or damaged; the 2 whole reminders before that are "
                                  "kept); set aside as " +
                                  pulse().string() + ".corrupt-";
    std::string said;
    if (GetParam().reader == FirstReader::new_alarm) {
        const auto r = run_vyk_plain({"new-alarm", "quarn", "+2h", "later"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        said = r.err;
        EXPECT_EQ(stored(), (std::vector<std::string>{"keep-1", "keep-2", "later"}));
    }
    test::StreamedPoll poll({"poll", "quarn"});
    EXPECT_TRUE(test::wait_for([&] { return fired(poll, "keep-1") == 1 && fired(poll, "keep-2") == 1; })) << poll.err();
    if (GetParam().reader == FirstReader::poll) said = poll.err();
    else EXPECT_EQ(poll.err().find("reminders: "), std::string::npos) << poll.err();
    EXPECT_EQ(said.rfind(said_head, 0), 0u) << said;
    EXPECT_EQ(occurrences(said, "\n"), 1u) << said;

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(pulse().parent_path()))
        if (e.path().filename().string().rfind("quarn.json.corrupt-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0]), text);
    poll.signal(SIGTERM);
    EXPECT_EQ(poll.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, CutShortPulseFile,
                         ::testing::Values(CutCase{"the_poll_first", FirstReader::poll},
                                           CutCase{"new_alarm_first", FirstReader::new_alarm}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyk
