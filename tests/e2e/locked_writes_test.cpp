// Shared files written under their lock, end to end: a command that cannot have the lock changes
// nothing and says so in one line, the poll fires no reminder without it and fires it later, a
// stop signal ends a lock wait; a pulse file cut short gives up the reminders it holds whole, and
// one damaged under a poll loses none of the reminders the poll holds, whoever replaces it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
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
    static fs::path pulse() { return test::as_text(pulse_file_for("quarn")); }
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
    EXPECT_EQ(poll.err(), "poll: failed to register perch quarn: cannot lock " + test::as_text(info_file("quarn")).string() +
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

// A pulse file damaged under a poll that holds a reminder due soon and one far ahead: what the
// poll holds is kept with what the file still has whole, written anew under the lock; the soon
// one fires once, the far one is in the new file. (Should the machine be so slow that "soon"
// fired before the damage, the far one still shows what was kept.)
enum class Damage { cut_before_any, cut_in_far, a_fifo };
struct HeldCase {
    const char* name;
    Damage damage;
    const char* why;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class DamagedUnderPoll : public LockedWrites, public ::testing::WithParamInterface<HeldCase> {
protected:
    // Puts the damage in the file's place in one step, as a writer replaces it; its text (none
    // for a FIFO).
    std::string damage(Damage how) const {
        const fs::path next = tmp() / "damaged";
        if (how == Damage::a_fifo) {
            EXPECT_EQ(::mkfifo(next.c_str(), 0600), 0);
            EXPECT_EQ(::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, pulse().c_str(), RENAME_EXCHANGE), 0);
            return "";
        }
        const std::string now = test::read_file(pulse());
        const std::string text = how == Damage::cut_before_any ? R"([{"epoch": 1)" : now.substr(0, now.find("\"far\""));
        test::write_file(next, text);
        fs::rename(next, pulse());
        return text;
    }
};

TEST_P(DamagedUnderPoll, KeepsWhatThePollHoldsTheSoonOneFiresOnceTheFarOneIsStored) {
    std::optional<test::StreamedPoll> poll;
    {
        test::ScopedEnv trace("QEL_TRACE", "1");  // the poll says how many reminders it holds
        poll.emplace(std::vector<std::string>{"poll", "quarn", "--pulse-interval", "140"});
    }
    const int64_t soon = now_epoch_secs() + 4;
    ASSERT_EQ(run_vyk_plain({"new-alarm", "quarn", format_utc_rfc3339(soon), "soon"}).exit_code, 0);
    ASSERT_EQ(run_vyk_plain({"new-alarm", "quarn", "+600m", "far"}).exit_code, 0);
    ASSERT_TRUE(test::wait_for([&] { return poll->err().find("[DRAIN-DEBUG] called with 2 entries") != std::string::npos; }))
        << poll->err();
    const std::string damaged = damage(GetParam().damage);

    ASSERT_TRUE(test::wait_for([&] { return fired(*poll, "soon") == 1; })) << poll->err();
    EXPECT_EQ(stored(), (std::vector<std::string>{"far"}));
    poll->signal(SIGTERM);
    EXPECT_EQ(poll->wait(), 0);
    EXPECT_EQ(fired(*poll, "soon"), 1u);
    EXPECT_EQ(fired(*poll, "far"), 0u);
    // One line for the damage, and the damaged file kept aside.
    std::vector<std::string> said;
    std::istringstream err(poll->err());
    for (std::string line; std::getline(err, line);)
        if (line.rfind("reminders: ", 0) == 0) said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << poll->err();
    EXPECT_EQ(said[0].rfind("reminders: the pulse file " + pulse().string() + " cannot be read (" + GetParam().why +
                                "); set aside as " + pulse().string() + ".corrupt-",
                            0),
              0u)
        << said[0];
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(pulse().parent_path()))
        if (e.path().filename().string().rfind("quarn.json.corrupt-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    if (GetParam().damage == Damage::a_fifo) {
        EXPECT_TRUE(fs::is_fifo(aside[0]));
    } else {
        EXPECT_EQ(test::read_file(aside[0]), damaged);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedUnderPoll,
    ::testing::Values(HeldCase{"cut_before_its_first_reminder", Damage::cut_before_any,
                               "it is cut short or damaged before its first whole reminder"},
                      HeldCase{"cut_in_the_far_one", Damage::cut_in_far,
                               "it is cut short or damaged; the 1 whole reminder before that is kept"},
                      HeldCase{"a_fifo_in_its_place", Damage::a_fifo, "it is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A poll holds "soon one", due in a few seconds, and "far one", hours ahead, when the file changes
// under it: damaged and at once replaced by new-alarm, which reads nothing whole from garbage and
// only "soon one" from a file cut in "far one", so the poll never sees the damage; damaged and set
// aside by the poll itself before new-alarm stores; or changed by the user, to a whole list without
// "soon one" or by its removal. Whoever replaced a damaged file, what the poll held is kept: "soon
// one" fires once and "far one" stays stored beside the new one. A user's whole list and a removal
// stay the truth: "soon one" does not fire, and "marker", due with it, ends the wait.
enum class Change { garbage, cut_in_far, whole_list_without_soon, removal };
enum class Then { new_alarm_at_once, the_poll_first };
struct ChangeCase {
    const char* name;
    Change change;
    Then then;
    const char* added;                // stored by new-alarm after the change: "mid one" at +1h, or
                                      // "marker" due with "soon one"
    const char* awaited;              // whose firing ends the wait
    std::vector<std::string> fired;   // each once, and nothing else
    std::vector<std::string> stored;  // in order of text
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedUnderPoll : public LockedWrites, public ::testing::WithParamInterface<ChangeCase> {
protected:
    // Puts the change in the file's place in one step, as a writer replaces a file.
    void change(Change how, int64_t soon) const {
        if (how == Change::removal) {
            fs::remove(pulse());
            return;
        }
        const std::string now = test::read_file(pulse());
        std::string text = "zz{{ not json";
        if (how == Change::cut_in_far) text = now.substr(0, now.find("\"far one\""));
        if (how == Change::whole_list_without_soon) {
            int64_t far = 0;
            for (const auto& e : load_with_mtime(pulse()).entries)
                if (e.message == "far one") far = e.epoch;
            text = render_pulse_file({{far, "far one"}, {soon, "marker"}});
        }
        const fs::path next = tmp() / "changed";
        test::write_file(next, text);
        fs::rename(next, pulse());
    }
};

TEST_P(ChangedUnderPoll, WhatThePollHeldIsLostNeitherToADamagedFileNorToItsReplacement) {
    const ChangeCase& c = GetParam();
    const int64_t soon = now_epoch_secs() + 6;
    ASSERT_EQ(run_vyk_plain({"new-alarm", "quarn", format_utc_rfc3339(soon), "soon one"}).exit_code, 0);
    ASSERT_EQ(run_vyk_plain({"new-alarm", "quarn", "+2h", "far one"}).exit_code, 0);
    std::optional<test::StreamedPoll> poll;
    {
        test::ScopedEnv trace("QEL_TRACE", "1");  // the poll says how many reminders it holds
        poll.emplace(std::vector<std::string>{"poll", "quarn"});
    }
    ASSERT_TRUE(test::wait_for([&] { return poll->err().find("[DRAIN-DEBUG] called with 2 entries") != std::string::npos; }))
        << poll->err();
    if (now_epoch_secs() >= soon) GTEST_SKIP() << "the poll took its reminders only once the first was due";
    const std::string at = std::string(c.added) == "marker" ? format_utc_rfc3339(soon) : "+1h";
    // Stopped meanwhile, the poll sees the file only as new-alarm left it, as when both fall
    // between two of its passes. It holds no lock of the file: nothing is due, nothing damaged.
    if (c.then == Then::new_alarm_at_once) poll->signal(SIGSTOP);
    change(c.change, soon);
    if (c.then == Then::the_poll_first) {
        ASSERT_TRUE(test::wait_for([&] { return poll->err().find("reminders: the pulse file ") != std::string::npos; }))
            << poll->err();
    }
    const auto added = run_vyk_plain({"new-alarm", "quarn", at, c.added});
    if (c.then == Then::new_alarm_at_once) poll->signal(SIGCONT);
    ASSERT_EQ(added.exit_code, 0) << added.err;

    ASSERT_TRUE(test::wait_for([&] { return fired(*poll, c.awaited) == 1; })) << poll->err();
    std::vector<std::string> now_stored = stored();
    std::sort(now_stored.begin(), now_stored.end());
    EXPECT_EQ(now_stored, c.stored);
    poll->signal(SIGTERM);
    EXPECT_EQ(poll->wait(), 0);
    for (const std::string& m : c.fired) EXPECT_EQ(fired(*poll, m), 1u) << m << "\n" << poll->err();
    const auto lines = poll->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("TIMED PULSE") != std::string::npos; }),
              static_cast<std::ptrdiff_t>(c.fired.size()))
        << poll->err();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedUnderPoll,
    ::testing::Values(
        ChangeCase{"garbage_then_new_alarm_at_once", Change::garbage, Then::new_alarm_at_once, "mid one", "soon one",
                   {"soon one"}, {"far one", "mid one"}},
        ChangeCase{"cut_in_the_far_one_then_new_alarm_at_once", Change::cut_in_far, Then::new_alarm_at_once, "mid one",
                   "soon one", {"soon one"}, {"far one", "mid one"}},
        ChangeCase{"garbage_set_aside_by_the_poll_then_new_alarm", Change::garbage, Then::the_poll_first, "mid one",
                   "soon one", {"soon one"}, {"far one", "mid one"}},
        ChangeCase{"a_whole_list_without_it_then_new_alarm_at_once", Change::whole_list_without_soon,
                   Then::new_alarm_at_once, "mid one", "marker", {"marker"}, {"far one", "mid one"}},
        ChangeCase{"removed_then_new_alarm_at_once", Change::removal, Then::new_alarm_at_once, "marker", "marker",
                   {"marker"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyk
