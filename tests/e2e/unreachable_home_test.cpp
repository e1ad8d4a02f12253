// A home the system cannot look at (a link loop, a name too long, a folder of it that is a link to
// itself or a file): every command says so in one line and exits 1, naming the path; a hook exits
// 0 with nothing on stdout. Never an abort.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// What stands in the way, in the scratch directory or in the fixture's home.
enum class Blocked {
    home_in_a_link_loop,  // QEL_HOME=loop/q, "loop" a link to itself
    home_name_too_long,   // a component of 300 bytes
    vykery_links_to_itself,
    pulses_link_to_itself,
    psyches_link_to_itself,
    perch_links_to_itself,  // vykery/quarn
    vykery_is_a_file,
    perch_is_a_file,
};

struct UnreachableCase {
    std::string name;
    Blocked blocked;
    std::vector<std::string> args;
    bool hook;         // a hook: exit 0, nothing on stdout
    std::string line;  // the one line ("{home}" and "{tmp}" stand for those paths)
    std::string row;   // doctor: the line is this row's detail on stdout, stderr empty
};
void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

const std::string kLoop = "Too many levels of symbolic links";
const std::string kLong(300, 'x');

std::vector<UnreachableCase> cases() {
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands{
        {"send", {"send", "quarn", "alice"}},
        {"new_alarm", {"new-alarm", "quarn", "+1h", "soon"}},
        {"setup", {"setup", "quarn"}},
        {"poll_setup", {"poll", "quarn", "--setup"}},
        {"list", {"list"}},
        {"whoami", {"whoami"}},
        {"stop_all", {"stop", "--all"}},
        {"doctor", {"doctor"}},
        {"context_save", {"live", "context-save", "quarn", "Working on the parser."}},
        {"pick_spec", {"live", "pick-spec"}}};
    const std::vector<std::pair<std::string, std::vector<std::string>>> hooks{
        {"hook_check", {"hook-check"}},
        {"hook_prompt", {"hook-prompt"}},
        {"session_resume", {"session-resume"}},
        {"plugin_session_start", {"plugin-session-start"}}};
    struct Kind {
        const char* name;
        Blocked blocked;
        std::vector<std::string> commands;  // those that need what is blocked
        std::string line;
        std::string doctor_row;             // "home" or "tracked" when doctor needs it
    };
    const std::string vykery_line = "Failed to create vykery directory: {home}/vykery: " + kLoop;
    const std::vector<Kind> kinds{
        {"home_in_a_link_loop", Blocked::home_in_a_link_loop,
         {"send", "new_alarm", "setup", "poll_setup", "list", "whoami", "stop_all", "doctor", "context_save", "pick_spec"},
         "Failed to create QEL_HOME directory: loop/q: " + kLoop, "home"},
        {"home_name_too_long", Blocked::home_name_too_long,
         {"send", "new_alarm", "setup", "poll_setup", "list", "whoami", "stop_all", "doctor", "context_save", "pick_spec"},
         "Failed to create QEL_HOME directory: {tmp}/" + kLong + "/q: File name too long", "home"},
        {"vykery_links_to_itself", Blocked::vykery_links_to_itself,
         {"send", "setup", "poll_setup", "list", "whoami", "stop_all", "doctor", "pick_spec"}, vykery_line, "home"},
        {"pulses_link_to_itself", Blocked::pulses_link_to_itself, {"new_alarm", "poll_setup"},
         "Failed to create pulse directory: {home}/pulses: " + kLoop, ""},
        {"psyches_link_to_itself", Blocked::psyches_link_to_itself, {"doctor", "context_save"},
         "Failed to create psyche directory: {home}/psyches/tracked: " + kLoop, "tracked"},
        {"perch_links_to_itself", Blocked::perch_links_to_itself, {"send", "setup", "poll_setup"},
         "{home}/vykery/quarn: " + kLoop, ""},
        {"vykery_is_a_file", Blocked::vykery_is_a_file, {"send"}, "{home}/vykery/quarn: Not a directory", ""},
        {"perch_is_a_file", Blocked::perch_is_a_file, {"send"}, "{home}/vykery/quarn: Not a directory", ""}};
    std::vector<UnreachableCase> out;
    for (const Kind& k : kinds) {
        for (const auto& [command, args] : commands) {
            bool needed = false;
            for (const std::string& c : k.commands) needed = needed || c == command;
            if (!needed) continue;
            std::string line = k.line;
            // A perch directory is made by the spool or the registration, which say so their way.
            if (k.blocked == Blocked::perch_links_to_itself || k.blocked == Blocked::vykery_is_a_file ||
                k.blocked == Blocked::perch_is_a_file) {
                if (command == "send") line = "send to quarn failed: no listener registered; spool failed: " + line;
                else line = (command == "setup" ? "setup" : "poll") + std::string(": failed to register perch quarn: create ") + line;
            }
            out.push_back({std::string(k.name) + "_" + command, k.blocked, args, false, line,
                           command == "doctor" ? k.doctor_row : ""});
        }
        for (const auto& [hook, args] : hooks) out.push_back({std::string(k.name) + "_" + hook, k.blocked, args, true, "", ""});
    }
    return out;
}

class UnreachableHome : public test::HomeTest, public ::testing::WithParamInterface<UnreachableCase> {
protected:
    // Puts the blocker in place; returns the options that run vyk against it.
    RunOptions block(Blocked b) const {
        RunOptions o;
        o.cwd = tmp().string();
        o.timeout = std::chrono::seconds(30);
        o.stdin_bytes = "{}\n";
        // A machine that has seen the primer: a hook that reaches the home has nothing to print.
        if (b != Blocked::home_in_a_link_loop && b != Blocked::home_name_too_long) test::write_file(home() / "primer-shown", "");
        switch (b) {
        case Blocked::home_in_a_link_loop:
            fs::create_symlink("loop", tmp() / "loop");
            o.set = {{"QEL_HOME", "loop/q"}};
            break;
        case Blocked::home_name_too_long: o.set = {{"QEL_HOME", (tmp() / kLong / "q").string()}}; break;
        case Blocked::vykery_links_to_itself: self_link("vykery"); break;
        case Blocked::pulses_link_to_itself: self_link("pulses"); break;
        case Blocked::psyches_link_to_itself: self_link("psyches"); break;
        case Blocked::perch_links_to_itself:
            fs::create_directories(home() / "vykery");
            self_link("vykery/quarn");
            break;
        case Blocked::vykery_is_a_file: test::write_file(home() / "vykery", "a file\n"); break;
        case Blocked::perch_is_a_file: test::write_file(home() / "vykery" / "quarn", "a file\n"); break;
        }
        return o;
    }
    void self_link(const std::string& rel) const {
        fs::create_directories((home() / rel).parent_path());
        fs::create_symlink(fs::path(rel).filename(), home() / rel);
    }
    std::string with_paths(std::string text) const {
        for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{home}", home().string()}, {"{tmp}", tmp().string()}})
            for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
        return text;
    }
};

TEST_P(UnreachableHome, OneLineNamingThePathAndExitOneOrAHookThatStaysSilent) {
    const UnreachableCase& c = GetParam();
    const auto r = test::run_vyk(c.args, block(c.blocked));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->std_err.find("terminate called"), std::string::npos) << r->std_err;
    if (c.hook) {
        EXPECT_EQ(r->exit_code, 0) << r->std_err;
        EXPECT_EQ(r->std_out, "");
        return;
    }
    EXPECT_EQ(r->exit_code, 1) << r->std_out << r->std_err;
    const std::string line = with_paths(c.line);
    if (c.row.empty()) {
        EXPECT_EQ(r->std_err, line + "\n");
        EXPECT_EQ(r->std_out, "");
    } else {
        EXPECT_EQ(r->std_err, "");
        EXPECT_NE(r->std_out.find("[Fail] " + c.row + ": " + line + "\n"), std::string::npos) << r->std_out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreachableHome, ::testing::ValuesIn(cases()), test::CaseName{});

}  // namespace
}  // namespace vyk
