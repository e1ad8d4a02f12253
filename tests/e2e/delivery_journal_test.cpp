// The delivery journal of a psyche through the real binary and the fake host: what a wrapper finds
// in it at its start reaches the host whatever the length of its lines, what holds no delivery is
// set aside, what cannot be read is kept; an inner poll that cannot journal leaves the delivery
// where it was and ends neither the psyche nor its messages.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "messaging/deliver.h"
#include "messaging/inflight.h"
#include "perch/paths.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/immutable_file.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "sys/cmdline.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A body whose journal line is about 18 MB, past the 16 MiB of a whole-file read: JSON writes
// each control character six-fold ("\u0001"), while the poll prints it as it is.
const std::string kBigBody(3'000'000, '\x01');

class JournalE2E : public test::LiveE2E {
protected:
    // The fake host logs only the ends of a long input, so a message of megabytes is written once.
    JournalE2E() { script("stdin_keep", "4096"); }

    fs::path journal() const { return inflight_journal_path("quarn-psyche"); }
    // What stands aside of the journal ("inflight.jsonl.corrupt-<epoch>"), if anything.
    std::optional<fs::path> kept_aside() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(psyche("quarn"), ec))
            if (e.path().filename().string().starts_with("inflight.jsonl.corrupt-")) return e.path();
        return std::nullopt;
    }
    bool has_log(const std::string& prefix) const {
        for (const auto& l : log_lines("quarn"))
            if (l.starts_with(prefix)) return true;
        return false;
    }
    bool wait_log(const std::string& prefix) const {
        return test::wait_for([&] { return has_log(prefix); }, 30s);
    }
    // The resumes' inputs in order: the envelope as the host got it (its head, its length, its tail).
    struct Input {
        std::string head, tail;
        size_t bytes = 0;
    };
    std::vector<Input> resumes() const {
        std::vector<Input> out;
        for (const auto& c : calls("resume"))
            out.push_back({c["stdin"], c.value("stdin_tail", c["stdin"].get<std::string>()), c["stdin_bytes"]});
        return out;
    }
    // Whether the host got `body` from `from` whole, in one of its resumes.
    bool host_got(const std::string& from, const std::string& body) const {
        const std::string head = "<EVENT type=\"msg\" from=\"" + from + "\">";
        for (const Input& in : resumes()) {
            if (!in.head.starts_with(head) || in.bytes < head.size() + body.size()) continue;
            if (body.size() < 4096) {
                if (in.head.find(">" + body + "</EVENT>") != std::string::npos) return true;
                continue;
            }
            // Its first and last bytes where they belong (its length is checked above).
            if (in.head.substr(head.size()) == body.substr(0, in.head.size() - head.size()) &&
                in.tail.find(body.substr(body.size() - 16) + "</EVENT>") != std::string::npos)
                return true;
        }
        return false;
    }
    std::string log_text() const { return read_file(psyche("quarn") / "wrapper.log"); }
    size_t count_log(const std::string& prefix) const {
        const auto lines = log_lines("quarn");
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
};

// ---- What a start finds in the journal ---------------------------------------------------------

struct RecoveryCase {
    const char* name;
    std::function<void(const fs::path&)> seed;                  // the journal, before the start
    // (sender, body), in this order; a view, since every test process builds every case
    std::vector<std::pair<std::string, std::string_view>> delivered;
    std::vector<std::string> set_aside;                          // the messages of undelivered.jsonl
    std::string log;                                             // a line of the wrapper's log (its start)
    bool kept = false;                                           // the journal stands aside, as it was
};
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class JournalRecovery : public JournalE2E, public ::testing::WithParamInterface<RecoveryCase> {};

void seed(std::initializer_list<std::pair<const char*, std::string>> lines) {
    fs::create_directories(perch_dir("quarn-psyche"));
    for (const auto& [from, body] : lines) ASSERT_TRUE(journal_delivery("quarn-psyche", from, body));
}

TEST_P(JournalRecovery, NothingItHoldsIsLostAndItNeverStandsInTheWay) {
    const RecoveryCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(c.seed(journal()));
    const pid_t wrapper = start("quarn");
    ASSERT_NE(wrapper, 0);
    ASSERT_TRUE(wait_log(c.log)) << log_text();
    // The journal works again: a message sent now comes after all it held.
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_NE(deliver_body_reported("quarn-psyche", "carol", "after").path, DeliveryPath::failed);
    ASSERT_TRUE(test::wait_for([&] { return host_got("carol", "after"); }, 30s)) << log_text();

    auto want = c.delivered;
    want.emplace_back("carol", "after");
    const auto got = resumes();
    ASSERT_EQ(got.size(), want.size()) << log_text();
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(got[i].head.starts_with("<EVENT type=\"msg\" from=\"" + want[i].first + "\">")) << i;
        EXPECT_GE(got[i].bytes, want[i].second.size()) << i;
    }
    for (const auto& [from, body] : want) EXPECT_TRUE(host_got(from, std::string(body))) << from;

    std::vector<std::string> aside;
    const fs::path undelivered = psyche("quarn") / "undelivered.jsonl";
    std::istringstream rows(fs::exists(undelivered) ? read_file(undelivered) : "");
    for (std::string l; std::getline(rows, l);) aside.push_back(nlohmann::json::parse(l)["message"]);
    EXPECT_EQ(aside, c.set_aside);
    const auto kept = kept_aside();
    EXPECT_EQ(kept.has_value(), c.kept);
    EXPECT_TRUE(runs_wrapper(wrapper, "quarn"));
    EXPECT_TRUE(fs::exists(ready_file("quarn-psyche")));
    EXPECT_TRUE(test::wait_for([&] { return !fs::exists(journal()); }, 30s));
    if (!c.kept) return;
    // What stood there is as it was: a FIFO, or a directory with its file.
    struct stat st {};
    ASSERT_EQ(::lstat(kept->c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(read_file(*kept / "mine"), "kept");
    } else {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalRecovery,
    ::testing::Values(
        RecoveryCase{"good_big_good",
                     [](const fs::path&) { seed({{"alice", "first"}, {"bob", kBigBody}, {"dave", "third"}}); },
                     {{"alice", "first"}, {"bob", kBigBody}, {"dave", "third"}},
                     {},
                     "inflight.jsonl: 3 message(s) of a wrapper that ended spooled back, 0 kept in undelivered.jsonl"},
        RecoveryCase{"a_line_that_holds_no_delivery",
                     [](const fs::path& p) {
                         seed({{"alice", "first"}});
                         write_file(p, read_file(p) + "not json\n");
                         seed({{"dave", "third"}});
                     },
                     {{"alice", "first"}, {"dave", "third"}},
                     {"not json"},
                     "inflight.jsonl: a line of 8 bytes holds no delivery; kept in undelivered.jsonl"},
        RecoveryCase{"fifo",
                     [](const fs::path& p) {
                         fs::create_directories(p.parent_path());
                         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                     },
                     {},
                     {},
                     "inflight.jsonl cannot be read: not a regular file; kept as inflight.jsonl.corrupt-",
                     true},
        RecoveryCase{"directory",
                     [](const fs::path& p) { write_file(p / "mine", "kept"); },
                     {},
                     {},
                     "inflight.jsonl cannot be read: Is a directory; kept as inflight.jsonl.corrupt-",
                     true}),
    test::CaseName{});

// The wrapper killed while the host runs a message of megabytes: the next start's wrapper gives
// it to its own session, whole.
TEST_F(JournalE2E, ABigMessageHeldByAKilledWrapperReachesTheNextSession) {
    script("resume.1.wait", (tmp() / "never").string());
    const pid_t old = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_NE(deliver_body_reported("quarn-psyche", "bob", kBigBody).path, DeliveryPath::failed);
    ASSERT_TRUE(test::wait_for([&] { return calls("resume").size() == 1; }, 30s)) << log_text();
    ASSERT_GT(fs::file_size(journal()), FILE_READ_LIMIT);
    ::kill(old, SIGKILL);  // a wrapper this test started
    ASSERT_TRUE(wrapper_ends(old));

    ASSERT_NE(start("quarn"), 0);
    ASSERT_TRUE(test::wait_for([&] { return calls("resume").size() == 2; }, 30s)) << log_text();
    const auto second = calls("resume")[1];
    EXPECT_EQ(second["argv"][2], calls("init")[1]["argv"][2]);  // the new session's
    EXPECT_TRUE(host_got("bob", kBigBody));
    EXPECT_TRUE(has_log("inflight.jsonl: 1 message(s) of a wrapper that ended spooled back"));
    EXPECT_TRUE(test::wait_for([&] { return !fs::exists(journal()); }, 30s));
}

// An inner poll killed after it journaled a delivery and before it printed it (its sender may
// have taken the silence as delivered): the wrapper spools the journal back, it does not delete it.
TEST_F(JournalE2E, AJournaledDeliveryOfAKilledPollIsSpooledBack) {
    const pid_t wrapper = start("quarn");
    ASSERT_TRUE(wait_started("quarn"));
    pid_t poll = 0;
    ASSERT_TRUE(test::wait_for([&] {
        for (const pid_t pid : test::children_of(wrapper))
            if (const auto argv = read_cmdline(pid); argv && argv->size() > 2 && (*argv)[1] == "poll") poll = pid;
        return poll != 0;
    }, 30s));
    ASSERT_TRUE(journal_delivery("quarn-psyche", "alice", "held"));  // as the poll writes it
    ::kill(poll, SIGKILL);  // a child of the wrapper this test started
    ASSERT_TRUE(test::wait_for([&] { return host_got("alice", "held"); }, 30s)) << log_text();
    EXPECT_TRUE(has_log("inflight.jsonl: 1 message(s) of a poll that handed nothing over spooled back"));
    EXPECT_TRUE(runs_wrapper(wrapper, "quarn"));
}

// A journal that can be read but not cleared (immutable): what it holds is spooled back once and
// logged once, not again at every refused poll; writable again, it is delivered once.
TEST_F(JournalE2E, AJournalThatCannotBeClearedIsSpooledBackOnce) {
    seed({{"alice", "held"}});
    test::ImmutableFile frozen(journal());
    if (!frozen.set()) GTEST_SKIP() << "the immutable attribute cannot be set on " << journal();
    const pid_t wrapper = start("quarn", "5");
    // Its start spools the line back; every poll after it cannot journal that delivery.
    ASSERT_TRUE(wait_log("poll could not journal a delivery (refusal 3 in a row)")) << log_text();
    const auto rows = spooled("quarn-psyche");
    ASSERT_EQ(rows.size(), 1u) << log_text();
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, "held");
    EXPECT_EQ(count_log("inflight.jsonl: 1 message(s) of a wrapper that ended spooled back"), 1u) << log_text();
    EXPECT_EQ(count_log("inflight.jsonl: 1 message(s)"), 1u) << log_text();
    EXPECT_EQ(count_log("inflight.jsonl cannot be cleared (Operation not permitted); all it holds is settled, and only "
                        "lines added to it later are spooled back"),
              1u)
        << log_text();
    EXPECT_TRUE(calls("resume").empty());

    ASSERT_TRUE(frozen.release());
    ASSERT_TRUE(test::wait_for([&] { return host_got("alice", "held"); }, 30s)) << log_text();
    ASSERT_TRUE(test::wait_for([&] { return !fs::exists(journal()) && spooled("quarn-psyche").empty(); }, 30s))
        << log_text();
    const auto got = resumes();  // pulses may come too, at period 5
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const Input& in) { return in.head.find(">held</EVENT>") != std::string::npos; }),
              1)
        << log_text();
    EXPECT_TRUE(runs_wrapper(wrapper, "quarn"));
}

// ---- A journal that cannot be cleared, across wrapper lives ------------------------------------

struct UnclearedCase {
    const char* name;
    test::FileAttribute attribute;  // append-only: every delivery is appended to it still
};
void PrintTo(const UnclearedCase& c, std::ostream* os) { *os << c.name; }

class UnclearedAcrossRestarts : public JournalE2E, public ::testing::WithParamInterface<UnclearedCase> {
protected:
    bool append_only() const { return GetParam().attribute == test::FileAttribute::append_only; }
    // The wrapper is at rest: its inner poll waits with nothing left to hand over (append-only),
    // or it was refused the delivery that the journal cannot take (immutable).
    bool wait_at_rest() const {
        if (!append_only()) return wait_log("poll could not journal a delivery (refusal 1 in a row)");
        return test::wait_for([&] {
            const auto lines = log_lines("quarn");
            return spooled("quarn-psyche").empty() && !lines.empty() && lines.back() == "ready file exists: true";
        }, 30s);
    }
    size_t host_runs_of_held() const {
        const auto got = resumes();
        return static_cast<size_t>(std::count_if(
            got.begin(), got.end(), [](const Input& in) { return in.head.find(">held</EVENT>") != std::string::npos; }));
    }
};

// A message left in a journal that can be read but not cleared, and three restarts (SIGKILL,
// then `live start`): each line of it is spooled back once across all the wrappers, so the
// message reaches two host runs at worst, however often the wrapper restarts; every wrapper logs
// the condition once.
TEST_P(UnclearedAcrossRestarts, EachLineIsSpooledBackOnceAcrossWrapperLives) {
    seed({{"alice", "held"}});  // as a wrapper killed while the host ran it leaves it
    test::ImmutableFile frozen(journal(), GetParam().attribute);
    if (!frozen.set()) GTEST_SKIP() << "the attribute cannot be set on " << journal();
    pid_t wrapper = start("quarn");
    for (int restart = 1; restart <= 3; ++restart) {
        ASSERT_NE(wrapper, 0);
        ASSERT_TRUE(wait_at_rest()) << log_text();
        // The log is set aside at each start: this is the one of this wrapper.
        EXPECT_EQ(count_log("inflight.jsonl cannot be cleared (Operation not permitted); "), 1u)
            << "before restart " << restart << ":\n" << log_text();
        ::kill(wrapper, SIGKILL);  // a wrapper this test started
        ASSERT_TRUE(wrapper_ends(wrapper));
        wrapper = start("quarn");
    }
    ASSERT_NE(wrapper, 0);
    ASSERT_TRUE(wait_at_rest()) << log_text();
    EXPECT_EQ(count_log("inflight.jsonl cannot be cleared (Operation not permitted); "), 1u) << log_text();
    // Writable again, the immutable journal takes the delivery and is cleared, and so is its mark.
    if (!append_only()) {
        ASSERT_TRUE(frozen.release());
    }
    ASSERT_TRUE(test::wait_for([&] {
        return host_got("alice", "held") && spooled("quarn-psyche").empty() &&
               fs::exists(journal()) == append_only() && fs::exists(journal_mark_path("quarn-psyche")) == append_only();
    }, 30s)) << log_text();
    EXPECT_LE(host_runs_of_held(), 2u) << log_text();
    EXPECT_TRUE(runs_wrapper(wrapper, "quarn"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnclearedAcrossRestarts,
                         ::testing::Values(UnclearedCase{"append_only", test::FileAttribute::append_only},
                                           UnclearedCase{"immutable", test::FileAttribute::immutable}),
                         test::CaseName{});

// A wrapper killed after it spooled the journal back and before it marked it settled (strace
// kills it as it tries to clear the journal, the step before the mark): the next wrapper finds
// no mark and spools the journal back again, so the message reaches the host once or twice,
// never not at all. SKIP without a strace that can trace here.
TEST_F(JournalE2E, AWrapperKilledBeforeItMarksTheJournalSettledLosesNothing) {
    if (!test::strace_can_trace()) GTEST_SKIP() << "no strace that can trace here";
    // A wrapper as `live start` makes it, killed at rest: its command line and records are the
    // next one's.
    const pid_t first = start("quarn");
    ASSERT_NE(first, 0);
    ASSERT_TRUE(wait_started("quarn"));
    const auto argv = read_cmdline(first);
    ASSERT_TRUE(argv && argv->size() > 1);
    ::kill(first, SIGKILL);  // a wrapper this test started
    ASSERT_TRUE(wrapper_ends(first));

    seed({{"alice", "held"}});  // as a wrapper killed while the host ran it leaves it
    test::ImmutableFile frozen(journal(), test::FileAttribute::append_only);
    if (!frozen.set()) GTEST_SKIP() << "the attribute cannot be set on " << journal();
    // Through env(1): the child is started by its path, strace found on PATH.
    std::vector<std::string> traced{"/usr/bin/env", "strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                    test::as_text(journal()).string(), "-e", "trace=/^unlink", "-e",
                                    "inject=/^unlink:signal=SIGKILL"};
    // The wrapper names the journal through its home's open directory, "/proc/self/fd/N" (N from
    // 10 on), which strace matches only as written.
    const fs::path below = fs::relative(test::as_text(journal()), home());
    for (int fd = 10; fd < 20; ++fd) {
        traced.insert(traced.begin() + 6, {"-P", (fs::path("/proc/self/fd") / std::to_string(fd) / below).string()});
    }
    traced.insert(traced.end(), argv->begin(), argv->end());
    test::Child killed(traced, test::ChildOptions{.env = {}, .cwd = proj(), .stdout_closed = false});
    EXPECT_EQ(killed.wait(30s), std::optional<int>(128 + SIGKILL)) << log_text();
    EXPECT_FALSE(fs::exists(journal_mark_path("quarn-psyche")));
    const auto waiting = spooled("quarn-psyche");
    ASSERT_EQ(waiting.size(), 1u) << log_text();  // spooled back before the mark
    EXPECT_EQ(waiting[0].body, "held");

    const pid_t next = start("quarn");
    ASSERT_NE(next, 0);
    ASSERT_TRUE(test::wait_for([&] { return host_got("alice", "held") && spooled("quarn-psyche").empty(); }, 30s))
        << log_text();
    const auto got = resumes();
    const auto held = std::count_if(got.begin(), got.end(),
                                    [](const Input& in) { return in.head.find(">held</EVENT>") != std::string::npos; });
    EXPECT_GE(held, 1);
    EXPECT_LE(held, 2) << log_text();
    EXPECT_TRUE(fs::exists(journal_mark_path("quarn-psyche")));  // the next wrapper's
}

// ---- A journal the inner poll cannot write -----------------------------------------------------

struct ObstacleCase {
    const char* name;
    std::function<void(const fs::path&)> place;  // at the journal's path, while the wrapper runs
    mode_t type;                                 // of what is kept aside
};
void PrintTo(const ObstacleCase& c, std::ostream* os) { *os << c.name; }

class JournalObstacle : public JournalE2E, public ::testing::WithParamInterface<ObstacleCase> {};

// The poll refuses the delivery at once and leaves it in the spool; the wrapper counts that as
// no empty poll, keeps what stands in the way aside and polls again: the message arrives, the
// psyche goes on, nothing is lost.
TEST_P(JournalObstacle, TheDeliveryWaitsAndArrivesAndThePsycheGoesOn) {
    const pid_t wrapper = start("quarn", "5");
    ASSERT_TRUE(wait_started("quarn"));
    ASSERT_NO_FATAL_FAILURE(GetParam().place(journal()));
    EXPECT_NE(deliver_body_reported("quarn-psyche", "alice", "ping").path, DeliveryPath::failed);
    ASSERT_TRUE(test::wait_for([&] { return host_got("alice", "ping"); }, 30s)) << log_text();
    EXPECT_TRUE(has_log("poll could not journal a delivery (refusal 1 in a row)")) << log_text();
    EXPECT_FALSE(has_log("poll returned empty stdout"));
    EXPECT_TRUE(runs_wrapper(wrapper, "quarn"));
    EXPECT_TRUE(fs::exists(ready_file("quarn-psyche")));
    const auto kept = kept_aside();
    ASSERT_TRUE(kept) << log_text();
    struct stat st {};
    ASSERT_EQ(::lstat(kept->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, GetParam().type);
    EXPECT_EQ(resumes().size(), 1u);  // once: nothing spooled twice
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalObstacle,
    ::testing::Values(ObstacleCase{"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
                      // One that no removal clears: three refusals used to end the psyche.
                      ObstacleCase{"directory_with_a_file", [](const fs::path& p) { write_file(p / "mine", "x"); },
                                   S_IFDIR}),
    test::CaseName{});

// ---- The inner poll itself ---------------------------------------------------------------------

struct RefusedPollCase {
    const char* name;
    bool over_tcp;  // else the delivery waits in the spool before the poll starts
};
void PrintTo(const RefusedPollCase& c, std::ostream* os) { *os << c.name; }

class PollJournalRefusal : public test::HomeTest, public ::testing::WithParamInterface<RefusedPollCase> {};

// Under a wrapper a delivery that cannot be journaled is not printed: the row stays, the frame is
// spooled (its sender told it was taken, which is so), and the poll says why by its exit code.
TEST_P(PollJournalRefusal, PrintsNothingKeepsTheDeliveryAndExitsThree) {
    ASSERT_EQ(test::run_vyk_plain({"setup", "quarn"}, std::nullopt, test::EnvSet{}).exit_code, 0);
    const fs::path journal = inflight_journal_path("quarn");
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    const test::EnvSet env{{"VYK_UNDER_WRAPPER", "1"}};
    if (!GetParam().over_tcp) {
        ASSERT_NE(deliver_body_reported("quarn", "alice", "ping").path, DeliveryPath::failed);
        const test::RunResult r = test::run_vyk_plain({"poll", "quarn", "--once"}, std::nullopt, env);
        EXPECT_EQ(r.exit_code, JOURNAL_REFUSED_EXIT_CODE) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("cannot journal a delivery to quarn"), std::string::npos) << r.err;
    } else {
        test::Child poll(test::vyk_argv({"poll", "quarn", "--once"}), test::ChildOptions{.env = env, .cwd = {}, .stdout_closed = false});
        ASSERT_TRUE(test::wait_for([&] { return lookup_address("quarn", vykery_dir()).has_value(); }, 30s));
        EXPECT_EQ(deliver_body_reported("quarn", "alice", "ping").path, DeliveryPath::sent);
        EXPECT_EQ(poll.wait(30s), JOURNAL_REFUSED_EXIT_CODE) << poll.err();
        EXPECT_EQ(poll.read_available(), "");
    }
    const auto rows = peek_all("quarn", vykery_dir());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "alice");
    EXPECT_EQ((*rows)[0].body, "ping");
    struct stat st {};
    ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it was: the wrapper decides
}

INSTANTIATE_TEST_SUITE_P(Cases, PollJournalRefusal,
                         ::testing::Values(RefusedPollCase{"spooled", false}, RefusedPollCase{"over_tcp", true}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
