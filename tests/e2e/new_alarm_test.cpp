// The new-alarm command end to end: the real binary, a temporary home.

#include <gtest/gtest.h>

#include <set>

#include "messaging/pulse.h"
#include "support/child.h"
#include "support/support.h"

namespace vyk {
namespace {

using test::Child;
using test::run_vyk;
using test::vyk_argv;
using namespace std::chrono_literals;

struct AlarmCase {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    int code;
    std::string err;
};
void PrintTo(const AlarmCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << ' ';
}
class NewAlarmE2E : public test::HomeTest, public ::testing::WithParamInterface<AlarmCase> {};

TEST_P(NewAlarmE2E, RefusesOrStores) {
    const auto& c = GetParam();
    std::vector<std::string> args{"new-alarm", "quarn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_vyk(args, c.stdin_text);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(load_with_mtime(pulse_file_for("quarn")).entries.size(), c.code == 0 ? 1u : 0u);
}

const std::string REL_E = ": expected +Nm, +Nh, or +NhMm\n";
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

TEST_F(NewAlarmRuns, ConcurrentRunsKeepEveryEntry) {
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < 12; ++i)
        runs.push_back(std::make_unique<Child>(vyk_argv({"new-alarm", "quarn", "+5m", "entry", std::to_string(i)})));
    for (auto& c : runs) EXPECT_EQ(c->wait(20s), 0) << c->err();
    const auto entries = load_with_mtime(pulse_file_for("quarn")).entries;
    EXPECT_EQ(entries.size(), 12u);
    std::set<std::string> texts;
    for (const auto& e : entries) texts.insert(e.message);
    EXPECT_EQ(texts.size(), 12u);
}

TEST_F(NewAlarmRuns, MessageFileIsUsedWhenNoWordsAreGiven) {
    test::write_file(tmp() / "m.txt", "from file\n");
    auto r = run_vyk({"new-alarm", "quarn", "+5m", "--message-file", (tmp() / "m.txt").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run_vyk({"new-alarm", "quarn", "+5m", "--message-file", (tmp() / "none.txt").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "NEW-ALARM-INVALID: cannot read message file " + (tmp() / "none.txt").string() +
                         ": No such file or directory\n");
    const auto entries = load_with_mtime(pulse_file_for("quarn")).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "from file");
}

}  // namespace
}  // namespace vyk
