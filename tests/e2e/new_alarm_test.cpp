// The new-alarm command end to end: the real binary, a temporary home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "messaging/alarm_time.h"
#include "messaging/pulse.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/stream_poll.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::run_vyk_plain;
using test::vyk_argv;
using namespace std::chrono_literals;

struct AlarmCase {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    int code;
    std::string err;
};
// Names a case by its words joined with spaces, followed by the stdin text when there is one.
void PrintTo(const AlarmCase& c, std::ostream* os) {
    for (size_t i = 0; i < c.args.size(); ++i) *os << (i ? " " : "") << c.args[i];
    if (c.stdin_text) {
        *os << " stdin=";
        test::print_case_text(*c.stdin_text, os);
    }
}
class NewAlarmE2E : public test::HomeTest, public ::testing::WithParamInterface<AlarmCase> {};

// Builds "new-alarm quarn" plus the case's words and runs it with the case's stdin, if any. It
// expects an empty stdout and exactly the case's stderr. It also expects the pulse file of quarn
// to hold one entry after a success and none after a refusal.
TEST_P(NewAlarmE2E, RefusesOrStores) {
    const auto& c = GetParam();
    std::vector<std::string> args{"new-alarm", "quarn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_vyk_plain(args, c.stdin_text);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(load_with_mtime(pulse_file_for("quarn")).entries.size(), c.code == 0 ? 1u : 0u);
}

// The common tail of the errors for relative specs. Some cases quote the spec with its plus sign
// and some without, as the binary prints them.
const std::string REL_E = ": expected +Nm, +Nh, or +NhMm\n";
// Per this table, a negative relative time is still stored, and "--" lets a dash-led word be the
// message. Stdin of only "\r\n" counts as no body, as does no stdin at all. Words that look like a
// path rewritten by the shell are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, NewAlarmE2E,
    ::testing::Values(
        AlarmCase{{"+30m", "check", "CI"}, std::nullopt, 0, ""},
        AlarmCase{{"+1h30m", "--", "--not-an-option"}, std::nullopt, 0, ""},
        AlarmCase{{"2026-03-29T15:30:00Z", "x"}, std::nullopt, 0, ""},
        AlarmCase{{"+-30m", "in the past"}, std::nullopt, 0, ""},
        AlarmCase{{"+2h"}, std::string("from stdin\n"), 0, ""},
        AlarmCase{{"bad", "x"}, std::nullopt, 1,
                  "unrecognized time spec 'bad': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, "
                  "+1h30m)\n"},
        AlarmCase{{"+1h30x", "x"}, std::nullopt, 1, "unrecognized time spec '1h30x'" + REL_E},
        AlarmCase{{"+30", "x"}, std::nullopt, 1, "unrecognized time spec '+30'" + REL_E},
        AlarmCase{{"+1hm", "x"}, std::nullopt, 1, "invalid minutes in '1hm'\n"},
        AlarmCase{{"+h", "x"}, std::nullopt, 1, "invalid hours in 'h'\n"},
        AlarmCase{{"+1m"}, std::string("\r\n"), 1,
                  "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
                  "stdin.\n"},
        AlarmCase{{"+1m"}, std::nullopt, 1,
                  "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
                  "stdin.\n"},
        AlarmCase{{"+1m", "C:/Program Files/Git/vqd-plan-phase", "19"}, std::nullopt, 1,
                  "NEW-ALARM-INVALID: message looks rewritten into a path by the shell: C:/Program "
                  "Files/Git/vqd-plan-phase 19 (pass it with --message-file or on stdin)\n"}));

class NewAlarmRuns : public test::HomeTest {};

// Twelve processes each store one reminder at once. Twelve entries with twelve distinct texts show
// that no store overwrote another's.
TEST_F(NewAlarmRuns, ConcurrentRunsKeepEveryEntry) {
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < 12; ++i)
        runs.push_back(std::make_unique<Child>(vyk_argv({"new-alarm", "quarn", "+5m", "entry", std::to_string(i)})));
    for (auto& c : runs) EXPECT_EQ(c->wait(20s), 0) << c->err();
    const auto entries = load_with_mtime(pulse_file_for("quarn")).entries;
    EXPECT_EQ(entries.size(), 12u);
    // Distinct texts are counted as well as entries, so two copies of one entry standing in for a
    // lost one would fail.
    std::set<std::string> texts;
    for (const auto& e : entries) texts.insert(e.message);
    EXPECT_EQ(texts.size(), 12u);
}

// The first run reads the file, and its stored message drops the trailing line feed. The second
// names an absent file and is refused with the system's error text, so only one entry remains.
TEST_F(NewAlarmRuns, MessageFileIsUsedWhenNoWordsAreGiven) {
    test::write_file(tmp() / "m.txt", "from file\n");
    auto r = run_vyk_plain({"new-alarm", "quarn", "+5m", "--message-file", (tmp() / "m.txt").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run_vyk_plain({"new-alarm", "quarn", "+5m", "--message-file", (tmp() / "none.txt").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "NEW-ALARM-INVALID: cannot read message file " + (tmp() / "none.txt").string() +
                         ": No such file or directory\n");
    const auto entries = load_with_mtime(pulse_file_for("quarn")).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "from file");
}

// The caps of a reminder: its text is capped as a sent message is, a store that would make the
// pulse file larger than its readers take is refused with the file untouched, and a pulse file no
// reader takes is set aside so that the perch's reminders go on.
enum class PulseBefore { none, near_full, over_cap, fifo };

// A case may start with no pulse file, one just under the reader cap, one over it, or a FIFO at
// its path. Then a message of message_bytes bytes is stored.
struct CapCase {
    const char* name;
    PulseBefore before;
    size_t message_bytes;  // 'm' repeated, then a line feed
    bool via_file;         // --message-file instead of standard input
    int code;
    std::string err;       // stderr up to the end of its one line; "{pulse}" and "{msg}" name the files
};
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class NewAlarmCaps : public test::HomeTest, public ::testing::WithParamInterface<CapCase> {
protected:
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // expanded again. For example, "{msg}|{msg}" with "/t/message.txt" gives
    // "/t/message.txt|/t/message.txt".
    static std::string replace_all(std::string s, const std::string& from, const std::string& to) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
        return s;
    }
};

TEST_P(NewAlarmCaps, RefusedUntouchedOrSetAsideWithOneLine) {
    const CapCase& c = GetParam();
    const fs::path pulse = pulse_file_for("quarn");
    std::string before_bytes;
    // The existing text is 4096 bytes short of the cap, so the 8192-byte message of the near_full
    // case pushes the file past what readers take.
    if (c.before == PulseBefore::near_full)
        before_bytes = render_pulse_file({{1900000000, std::string(kMaxPulseFileBytes - 4096, 'a')}});
    // The text alone fills the cap, and the case expects the written file to be read as larger
    // than the cap.
    if (c.before == PulseBefore::over_cap)
        before_bytes = render_pulse_file({{1900000000, std::string(kMaxPulseFileBytes, 'a')}});
    // An empty before_bytes also means "no file before" for the refusal check further down.
    if (!before_bytes.empty()) test::write_file(pulse, before_bytes);
    if (c.before == PulseBefore::fifo) {
        ASSERT_EQ(::mkfifo(pulse.c_str(), 0600), 0);
    }

    // The stored message is expected to be message_bytes long, so the trailing line feed does not
    // count toward it.
    const std::string text = std::string(c.message_bytes, 'm') + "\n";
    const fs::path msg = tmp() / "message.txt";
    std::vector<std::string> args{"new-alarm", "quarn", "+5m"};
    std::optional<std::string> input;
    if (c.via_file) {
        test::write_file(msg, text);
        args.push_back("--message-file");
        args.push_back(msg.string());
    } else {
        input = text;
    }
    const auto r = run_vyk_plain(args, input);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    // The pulse path is given with forward slashes, the message path in its native form.
    const std::string want = replace_all(replace_all(c.err, "{pulse}", to_forward_slash(pulse)), "{msg}", msg.string());
    // Only a prefix is compared, because the rest of the line (a size or the aside file's suffix)
    // varies. Exactly one line feed means one line of stderr.
    EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err.substr(0, 300);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 300);

    // Files set aside are recognised by the "quarn.json.corrupt-" prefix in the pulse file's
    // directory.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(pulse.parent_path()))
        if (e.path().filename().string().rfind("quarn.json.corrupt-", 0) == 0) aside.push_back(e.path());
    if (c.code != 0) {
        // Refused: the pulse file is as it was, byte for byte (or still absent).
        EXPECT_TRUE(aside.empty());
        if (before_bytes.empty()) {
            EXPECT_FALSE(fs::exists(pulse));
        } else {
            EXPECT_EQ(test::read_file(pulse), before_bytes);
        }
        return;
    }
    // Stored: the unreadable file is kept aside whole, and the new reminder stands alone.
    ASSERT_EQ(aside.size(), 1u);
    // The aside FIFO is checked by its type, not read, since reading a FIFO with no writer would
    // block.
    if (c.before == PulseBefore::fifo) {
        EXPECT_TRUE(fs::is_fifo(aside[0]));
    } else {
        EXPECT_EQ(test::read_file(aside[0]), before_bytes);
    }
    const auto entries = load_with_mtime(pulse).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message.size(), c.message_bytes);
}

const std::string kTooLarge = "NEW-ALARM-INVALID: message too large: ";
// The stdin case reports the exact size, 16777217. The message-file case only says it holds more
// than the cap. The near_full case is cut before its size figures. The two stored cases each
// expect one line announcing the set-aside file.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewAlarmCaps,
    ::testing::Values(
        CapCase{"stdin_over_the_cap", PulseBefore::none, kMaxAlarmMessageBytes + 1, false, 1,
                kTooLarge + "16777217 bytes (at most 16777216)\n"},
        CapCase{"message_file_over_the_cap", PulseBefore::none, kMaxAlarmMessageBytes + 8192, true, 1,
                kTooLarge + "message file {msg} holds more than 16777216 bytes\n"},
        CapCase{"store_past_what_the_readers_take", PulseBefore::near_full, 8192, false, 1,
                "NEW-ALARM-INVALID: cannot store the reminder: the pulse file of quarn would hold "},
        CapCase{"a_pulse_file_over_the_cap", PulseBefore::over_cap, 10, false, 0,
                "reminders: the pulse file {pulse} cannot be read (it is larger than 16777216 bytes); set aside as "
                "{pulse}.corrupt-"},
        CapCase{"a_fifo_at_the_pulse_file", PulseBefore::fifo, 10, true, 0,
                "reminders: the pulse file {pulse} cannot be read (it is not a regular file); set aside as "
                "{pulse}.corrupt-"}),
    test::CaseName{});

// A listening perch whose pulse file no reader takes sets it aside itself, and the reminders
// stored after that fire.
TEST_F(NewAlarmRuns, PollSetsAnUnreadablePulseFileAsideAndFiresWhatComesAfter) {
    // The over-cap pulse file is in place before the poll starts, so the poll itself must set it
    // aside.
    const fs::path pulse = pulse_file_for("quarn");
    test::write_file(pulse, render_pulse_file({{1900000000, std::string(kMaxPulseFileBytes, 'a')}}));
    test::StreamedPoll poll({"poll", "quarn"});
    const auto aside_exists = [&] {
        for (const auto& e : fs::directory_iterator(pulse.parent_path()))
            if (e.path().filename().string().rfind("quarn.json.corrupt-", 0) == 0) return true;
        return false;
    };
    // Linked aside first, then removed from its name: both stand for a moment between the two.
    ASSERT_TRUE(test::wait_for([&] { return aside_exists() && !fs::exists(pulse); }, 30s)) << poll.err();

    // Stored after the old file is gone, a "+0m" reminder is due at once and should fire in the
    // running poll.
    const auto r = run_vyk_plain({"new-alarm", "quarn", "+0m", "fire me"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A firing shows as a poll line holding both "TIMED PULSE" and the reminder's text.
    const auto fired = [&] {
        for (const auto& line : poll.lines())
            if (line.find("TIMED PULSE") != std::string::npos && line.find("fire me") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(test::wait_for(fired, 30s)) << poll.err();
    // The poll's stderr must carry the notice about the unreadable pulse file.
    EXPECT_NE(poll.err().find("reminders: the pulse file "), std::string::npos) << poll.err();
}

}  // namespace
}  // namespace vyk
