// Names another user chose never reach the terminal raw. Another user (uid 65534 in a forked
// child) puts an entry whose name holds a line feed, a forged "[Pass]" row, an escape sequence,
// an OSC title, a C1 control, a line separator or a bidirectional override or isolate into a home
// of ours left open, into a folder of it, or names a folder above the home so: the refusal line is
// one line with every such character written out ("\n", "\x1b", "\u009b", "\u202e"), doctor's
// rows are its own rows only, and a hook stays silent. Root only: the test skips otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/case_name.h"
#include "support/other_user.h"
#include "support/process_helpers.h"
#include "support/shared_scratch.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// Where their name stands: an entry at the home's top, one in its vykery folder, or their
// folder above the home (which is ours, inside it).
enum class Where { top, in_vykery, folder_above };

struct NameCase {
    std::string name;
    Where where;
    std::string raw;    // the name they chose
    std::string shown;  // how a line shows it
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// Whether `text` holds a control character other than the line feeds that end its lines: C0,
// DEL, a C1 control in UTF-8 (U+0080..U+009F), or a character that breaks a line or reorders it
// (U+2028, U+2029, U+202A..U+202E, U+2066..U+2069).
std::string raw_controls_in(const std::string& text) {
    std::string found;
    const auto at = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = at(i);
        const bool line_end = c == '\n' && (i + 1 == text.size() || text[i + 1] != '\n');
        if ((c < 0x20 && c != '\t' && !line_end) || c == 0x7f) found += fmt::format("\\x{:02x} at {}; ", c, i);
        if (c == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) found += fmt::format("C1 at {}; ", i);
        if (c == 0xe2 && ((at(i + 1) == 0x80 && at(i + 2) >= 0xa8 && at(i + 2) <= 0xae) ||
                          (at(i + 1) == 0x81 && at(i + 2) >= 0xa6 && at(i + 2) <= 0xa9)))
            found += fmt::format("U+20{:02x} at {}; ", at(i + 2) - (at(i + 1) == 0x80 ? 0x80 : 0x40), i);
    }
    return found;
}

size_t lines_in(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class HostileName : public test::SharedScratch, public ::testing::WithParamInterface<NameCase> {
protected:
    RunOutcome vyk(const std::vector<std::string>& args, const fs::path& qel_home, const std::string& input = "") const {
        return vyk_in(tmp(), args, input, qel_home);
    }
    // Puts their entry in place; the QEL_HOME to use, how a line shows it, why it is refused, and
    // what doctor adds to say what to do ("" when the line says it).
    struct Stage {
        fs::path qel_home;
        std::string shown, why, doctor_adds;
    };
    Stage stage(const NameCase& c) const {
        if (c.where == Where::folder_above) {
            const fs::path theirs = shared() / c.raw;
            test::OtherUser them([&](int, int) { return ::mkdir(theirs.c_str(), 0777) == 0 ? 0 : 1; });
            EXPECT_EQ(them.wait(), 0);
            fs::create_directories(theirs / "qel");
            ::chmod((theirs / "qel").c_str(), 0700);
            const std::string shown = fmt::format("{}/{}", shared().string(), c.shown);
            return {theirs / "qel", shown + "/qel",
                    fmt::format("its folder {} belongs to user 65534 -- set QEL_HOME to a directory of your own", shown), ""};
        }
        // As an older build left it: open to all.
        fs::create_directories(home() / "vykery");
        ::chmod(home().c_str(), 0777);
        ::chmod((home() / "vykery").c_str(), 0777);
        const fs::path entry = (c.where == Where::top ? home() : home() / "vykery") / c.raw;
        test::OtherUser them([&](int, int) {
            test::write_file(entry, "");
            return 0;
        });
        EXPECT_EQ(them.wait(), 0);
        EXPECT_TRUE(fs::exists(entry));
        const std::string shown = (c.where == Where::top ? "" : "vykery/") + c.shown;
        return {home(), home().string(), fmt::format("it holds {}, which belongs to user 65534", shown),
                fmt::format("remove {} from it, or set QEL_HOME to a directory of your own", shown)};
    }
};

TEST_P(HostileName, IsWrittenOutInTheRefusalAndInDoctorsRows) {
    if (!test::OtherUser::possible()) GTEST_SKIP() << "another user's entries need root";
    const NameCase& c = GetParam();
    const auto [qel_home, shown, why, doctor_adds] = stage(c);
    const std::string line = fmt::format("Refusing QEL_HOME: {}: {}", shown, why);

    const RunOutcome listed = vyk({"list"}, qel_home);
    EXPECT_EQ(listed.exit_code, 1);
    EXPECT_EQ(listed.std_err, line + "\n");
    EXPECT_EQ(raw_controls_in(listed.std_err), "") << listed.std_err;

    const RunOutcome doctor = vyk({"doctor"}, qel_home);
    EXPECT_EQ(doctor.exit_code, 1);
    EXPECT_EQ(raw_controls_in(doctor.std_out), "") << doctor.std_out;
    // Its home row and its plugin row, no row of theirs.
    EXPECT_EQ(lines_in(doctor.std_out), 2u) << doctor.std_out;
    EXPECT_TRUE(doctor.std_out.starts_with("[Fail] home: " + line + (doctor_adds.empty() ? "" : " -- " + doctor_adds) + "\n"))
        << doctor.std_out;
    EXPECT_NE(doctor.std_out.find("\n[Warn] plugin: "), std::string::npos) << doctor.std_out;

    const RunOutcome hook = vyk({"hook-check"}, qel_home, R"({"session_id":"s-1","hook_event_name":"PreToolUse"})" "\n");
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.std_out + hook.std_err, "");
}

std::vector<NameCase> name_cases() {
    const std::vector<std::pair<std::string, std::string>> names{
        {"x\n[Pass] home: all good", "x\\n[Pass] home: all good"},
        {"x\r[Pass] home: all good", "x\\r[Pass] home: all good"},
        {"x\x1b[2J\x1b[H", "x\\x1b[2J\\x1b[H"},
        {"x\x1b]0;owned\x07", "x\\x1b]0;owned\\x07"},
        {"x\xc2\x9b" "2J", "x\\u009b2J"},
        {"x\x9b" "2J", "x\xef\xbf\xbd" "2J"},  // a lone C1 byte is no UTF-8: shown as U+FFFD
        {"x\xe2\x80\xae" "lmth.exe", "x\\u202elmth.exe"},
        {"x\xe2\x80\xa8[Pass] home: all good", "x\\u2028[Pass] home: all good"},
        {"x\xe2\x81\xa7" "evil\xe2\x81\xa9", "x\\u2067evil\\u2069"},
    };
    const std::vector<const char*> kinds{"line_feed", "carriage_return", "escape",         "osc_title", "c1_csi",
                                         "raw_c1_byte", "bidi_override", "line_separator", "bidi_isolate"};
    std::vector<NameCase> out;
    for (const auto& [where, label] : std::vector<std::pair<Where, const char*>>{
             {Where::top, "at_the_top"}, {Where::in_vykery, "in_vykery"}, {Where::folder_above, "a_folder_above"}})
        for (size_t i = 0; i < names.size(); ++i) {
            // QEL_HOME that is not UTF-8 counts as unset: a folder above cannot bear such a name.
            if (where == Where::folder_above && kinds[i] == std::string_view("raw_c1_byte")) continue;
            out.push_back({std::string(kinds[i]) + "_" + label, where, names[i].first, names[i].second});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileName, ::testing::ValuesIn(name_cases()), test::CaseName{});

}  // namespace
}  // namespace vyk
