// The hooks against what a hostile or broken machine puts in their way, through the built binary:
// input they cannot read (claimed by nobody), a FIFO, a device, a directory, a link or an
// oversized file in every place a hook reads, and inputs as large as the host sends.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "messaging/spool.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"

namespace vyk {
namespace {

using test::make_perch;

// A bound only against a hang: a hook that blocked on a file would sit here until its host killed
// it. Generous, so that a loaded machine never reaches it.
constexpr auto kHangGuard = std::chrono::seconds(30);

class HookHostile : public test::HookTest {
public:
    // For the table of places below, which builds paths from the fixture.
    using test::HomeTest::home;
    using test::HomeTest::tmp;
    using test::HookTest::env_file;
    using test::HookTest::exe;
    using test::HookTest::project;
    using test::HookTest::settings;
    using test::HookTest::settings_in_step;

protected:
    HookHostile() {
        make_perch({.id = "quarn", .session_id = "s-1", .parent_pid = host()});
        put("hello");
    }
    void put(const std::string& body) const { ASSERT_TRUE(spool_message("quarn", "bob", body, vykery_dir())); }
    int64_t pending() const { return pending_count("quarn", vykery_dir()).value(); }

    RunOutcome run(const std::string& sub, const std::string& input,
                   std::vector<std::pair<std::string, std::string>> set = {}) const {
        return hook({sub}, input, std::move(set), kHangGuard);
    }
    // `run`, but its stdin a file holding `input`: all of it is there at once, so the hook's wait
    // for its input to end is never what a loaded machine runs out of.
    std::string run_from_file(const std::string& sub, const std::string& input) const {
        const test::RunResult r = test::run_vyk_plain({sub}, input, {{"CLAUDE_ENV_FILE", env_file().string()}}, kHangGuard,
                                                project());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
};

// ---- Input that came but cannot be read: in doubt, nobody takes the messages -----------------

struct InputCase {
    const char* name;
    std::function<std::string()> input;
    bool claimed;  // whether the main session's hooks take the message
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

std::string tool_call(const std::string& content, const std::string& tail = "") {
    return R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"content":")" +
           content + R"("})" + tail + "}\n";
}
const std::string kAgent = R"(,"agent_id":"a4d1","agent_type":"general-purpose")";

class UnreadableInput : public HookHostile, public ::testing::WithParamInterface<InputCase> {};
TEST_P(UnreadableInput, NothingIsClaimedUnlessTheInputIsReadWholeAndNoSubAgentsOwn) {
    const InputCase& c = GetParam();
    const std::string input = c.input();
    for (const char* sub : {"hook-check", "hook-prompt"}) {
        const RunOutcome r = run(sub, input);
        EXPECT_EQ(r.std_err, "") << sub;
        if (!c.claimed) {
            EXPECT_EQ(r.std_out, "") << sub;
        }
    }
    EXPECT_EQ(pending(), c.claimed ? 0 : 1);
}
INSTANTIATE_TEST_SUITE_P(
    Inputs, UnreadableInput,
    ::testing::Values(
        // What the host's serialiser emits where a text was cut inside a surrogate pair: readable.
        InputCase{"lone_surrogate", [] { return tool_call("emoji \\ud83d"); }, true},
        InputCase{"lone_surrogate_sub_agent", [] { return tool_call("emoji \\ud83d", kAgent); }, false},
        InputCase{"over_16_mib", [] { return tool_call(std::string((16u << 20) + 1, 'A')); }, false},
        InputCase{"over_16_mib_sub_agent",
                  [] { return R"({"agent_type":"general-purpose",)" + tool_call(std::string((16u << 20) + 1, 'A')).substr(1); },
                  false},
        InputCase{"invalid_utf8", [] { return tool_call("caf\xC3"); }, false},
        InputCase{"invalid_utf8_sub_agent", [] { return tool_call("caf\xC3", kAgent); }, false},
        InputCase{"cut_short", [] { return tool_call("abc").substr(0, 60); }, false},
        InputCase{"cut_short_sub_agent", [] { return (R"({"agent_type":"x",)" + tool_call("abc").substr(1)).substr(0, 70); },
                  false},
        InputCase{"not_json", [] { return std::string("session_id=s-1\n"); }, false}),
    test::CaseName{});

// ---- Hostile files in every place a hook reads -------------------------------------------------

enum class Hostile { fifo, device, directory, link_to_fifo, over_cap };

struct Place {
    const char* name;
    std::function<fs::path(const HookHostile&)> path;
    size_t cap;                                   // 0: no cap of ours (SQLite's own file)
    std::function<std::string()> valid;           // what a readable file there would hold
    std::function<void(HookHostile&)> prepare;    // the rest of the scene
    std::vector<std::string> hooks;
    std::function<void(const HookHostile&, const std::string& hook, const RunOutcome&)> check;
};

const std::string kInput = "{\"session_id\":\"s-1\",\"source\":\"startup\",\"hook_event_name\":\"SessionStart\"}\n";

bool has_block(const RunOutcome& r, const char* live) {
    return r.std_out.find(std::string("<vyk-active-perch id=\\\"quarn\\\" live=\\\"") + live) != std::string::npos ||
           r.std_out.find(std::string("<vyk-active-perch id=\"quarn\" live=\"") + live) != std::string::npos;
}

void make_live(HookHostile&) { make_perch({.id = "quarn", .state = PerchState::Live, .session_id = "s-1", .parent_pid = test::child_host_pid()}); }

std::vector<Place> places() {
    return {
        Place{"own_record", [](const HookHostile& t) { return t.home() / "vykery" / "quarn" / "info.json"; }, 1u << 20,
              [] { return InfoJson::make("quarn", "listen", static_cast<uint32_t>(::getpid()), "s-1", PerchState::Listener,
                                         test::child_host_pid(), std::nullopt).dump(); },
              nullptr,
              {"hook-check", "hook-prompt", "hook-idle", "session-resume", "plugin-session-start", "cleanup-session"},
              [](const HookHostile&, const std::string& hook, const RunOutcome& r) {
                  // The perch cannot be read, so it is nobody's: nothing about it, nothing taken.
                  EXPECT_EQ(r.std_out.find("quarn"), std::string::npos) << hook << r.std_out;
                  EXPECT_EQ(r.std_out.find("hello"), std::string::npos) << hook;
                  EXPECT_EQ(r.std_err, "") << hook;
              }},
        Place{"spool", [](const HookHostile& t) { return t.home() / "vykery" / "quarn" / "spool.db"; }, 0, nullptr,
              [](HookHostile& t) { fs::remove(t.home() / "vykery" / "quarn" / "spool.db"); }, {"hook-check", "hook-prompt"},
              [](const HookHostile&, const std::string& hook, const RunOutcome& r) {
                  EXPECT_EQ(r.std_out, "") << hook;
                  EXPECT_EQ(r.std_err, "") << hook;
              }},
        Place{"settings", [](const HookHostile& t) { return t.settings(); }, 4u << 20,
              [] { return HookHostile::settings_in_step(); }, nullptr, {"plugin-session-start"},
              [](const HookHostile&, const std::string&, const RunOutcome& r) {
                  EXPECT_EQ(r.std_err, "[vyk] settings.json sync: file missing, skipping\n");
                  EXPECT_TRUE(has_block(r, "false")) << r.std_out;
              }},
        Place{"env_file", [](const HookHostile& t) { return t.env_file(); }, 1u << 20,
              [] { return "export VYK=\"" + HookHostile::exe() + "\"\n"; }, nullptr, {"plugin-session-start"},
              [](const HookHostile&, const std::string&, const RunOutcome& r) {
                  EXPECT_EQ(r.std_err, "");
                  EXPECT_TRUE(has_block(r, "false")) << r.std_out;
              }},
        Place{"sentinel", [](const HookHostile& t) { return t.home() / "last-seen-version.json"; }, 64u << 10,
              [] { return std::string(R"({"version":"1.0.0"})"); }, nullptr, {"hook-prompt"},
              [](const HookHostile&, const std::string&, const RunOutcome& r) {
                  EXPECT_NE(r.std_out.find(">hello<"), std::string::npos) << r.std_out;
                  EXPECT_EQ(r.std_err, "");
              }},
        Place{"changelog", [](const HookHostile& t) { return t.tmp() / "plugin" / "CHANGELOG.md"; }, 4u << 20,
              [] { return std::string("# Changelog\n\n## [1.10.15] - 2026-12-15\n- a\n"); },
              [](HookHostile& t) {
                  fs::create_directories(t.tmp() / "plugin");
                  test::write_file(t.home() / "last-seen-version.json", R"({"version":"1.0.0"})");
              },
              {"hook-prompt"},
              [](const HookHostile&, const std::string&, const RunOutcome& r) {
                  EXPECT_NE(r.std_out.find(">hello<"), std::string::npos) << r.std_out;
                  EXPECT_EQ(r.std_err, "");
              }},
        Place{"context_file",
              [](const HookHostile& t) { return t.home() / "psyches" / "tracked" / "agents" / "quarn" / "live_context.md"; },
              16u << 20, [] { return std::string("Working on the parser.\n"); }, make_live, {"session-resume"},
              [](const HookHostile&, const std::string&, const RunOutcome& r) {
                  EXPECT_TRUE(has_block(r, "true")) << r.std_out;
                  EXPECT_EQ(r.std_out.find("Working on the parser."), std::string::npos);
              }},
        Place{"drop_file", [](const HookHostile& t) { return t.project() / ".claude" / "quarn-commune.md"; }, 16u << 20,
              [] { return std::string("dropped note\n"); }, make_live, {"session-resume"},
              [](const HookHostile& t, const std::string&, const RunOutcome& r) {
                  EXPECT_TRUE(has_block(r, "true")) << r.std_out;
                  EXPECT_EQ(r.std_out.find("dropped note"), std::string::npos);
                  std::error_code ec;
                  EXPECT_TRUE(fs::exists(fs::symlink_status(t.project() / ".claude" / "quarn-commune.md", ec)));
              }},
        Place{"agent_ids", [](const HookHostile& t) { return t.project() / ".claude" / "LIVE_AGENT_IDS.json"; }, 16u << 20,
              [] { return std::string(R"({"version":2,"ids":[],"last_used":""})"); }, make_live,
              {"session-resume", "plugin-session-start"},
              [](const HookHostile&, const std::string& hook, const RunOutcome& r) {
                  EXPECT_TRUE(has_block(r, "true")) << hook << r.std_out;
              }},
    };
}

struct FileCase {
    size_t place;
    Hostile kind;
};
std::string case_name(const FileCase& c) {
    static const char* kinds[] = {"fifo", "device", "directory", "link_to_fifo", "over_cap"};
    return std::string(places()[c.place].name) + "_" + kinds[static_cast<int>(c.kind)];
}
void PrintTo(const FileCase& c, std::ostream* os) { *os << case_name(c); }

std::vector<FileCase> file_cases() {
    std::vector<FileCase> out;
    const auto all = places();
    for (size_t p = 0; p < all.size(); ++p)
        for (Hostile k : {Hostile::fifo, Hostile::device, Hostile::directory, Hostile::link_to_fifo, Hostile::over_cap})
            if (k != Hostile::over_cap || all[p].cap != 0) out.push_back({p, k});
    return out;
}

// Puts `kind` at `path`: a device node where the system lets us make one, else a link to one.
void plant(const fs::path& path, Hostile kind, const Place& place, const fs::path& scratch) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path.parent_path());
    switch (kind) {
        case Hostile::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
        case Hostile::device:
            if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) fs::create_symlink("/dev/zero", path);
            break;
        case Hostile::directory: fs::create_directory(path); break;
        case Hostile::link_to_fifo:
            ASSERT_EQ(::mkfifo((scratch / "elsewhere.fifo").c_str(), 0644), 0);
            fs::create_symlink(scratch / "elsewhere.fifo", path);
            break;
        case Hostile::over_cap: {
            // What would be read at the cap, one byte past it: white space, or a trailing line.
            std::string text = place.valid();
            text.append(place.cap + 1 - text.size(), '\n');
            test::write_file(path, text);
            break;
        }
    }
}

class HostileFile : public HookHostile, public ::testing::WithParamInterface<FileCase> {};
TEST_P(HostileFile, HookEndsAtOnceAndPrintsOnlyWhatTheRestGives) {
    const Place place = places()[GetParam().place];
    if (place.prepare) place.prepare(*this);
    const fs::path path = place.path(*this);
    plant(path, GetParam().kind, place, tmp());
    for (const std::string& hook : place.hooks) {
        const RunOutcome r = run(hook, kInput, {{"CLAUDE_PLUGIN_ROOT", (tmp() / "plugin").string()}});
        place.check(*this, hook, r);
    }
}
INSTANTIATE_TEST_SUITE_P(Files, HostileFile, ::testing::ValuesIn(file_cases()),
                         [](const auto& info) { return case_name(info.param); });

// Where a cap applies, a file just at it is still read: the refusal above is the cap's.
TEST_F(HookHostile, RecordAtItsCapIsRead) {
    std::string text = InfoJson::make("quarn", "listen", static_cast<uint32_t>(::getpid()), "s-1", PerchState::Listener,
                                      host(), std::nullopt).dump();
    text.append((1u << 20) - text.size(), ' ');
    test::write_file(home() / "vykery" / "quarn" / "info.json", text);
    EXPECT_NE(run("hook-check", kInput).std_out.find(">hello<"), std::string::npos);
}

// ---- Inputs as large as the host sends: scanned once, within the budget ------------------------

// Fed from a file, so that only the reading and the scan are tried, not how fast a loaded machine
// moves 8 MiB through a pipe. A run that outlasted the hook's budget (which ends the scan) is a miss
// by load, and the test is run again (support/load_miss.h).
TEST_F(HookHostile, EightMebibyteToolInputIsReadWholeByEveryHook) {
    const std::string write = tool_call(std::string(8u << 20, 'A') + "\\ud83d");
    EXPECT_NE(run_from_file("hook-check", write).find(">hello<"), std::string::npos);
    EXPECT_EQ(pending(), 0);
    // Its `agent_type` after the tool input is found all the same.
    put("second");
    EXPECT_EQ(run_from_file("hook-check", tool_call(std::string(8u << 20, 'A'), kAgent)), "");
    EXPECT_EQ(pending(), 1);
    // SessionStart takes the session id from an input as large.
    const std::string start = R"({"session_id":"s-big","source":"startup","padding":")" + std::string(8u << 20, 'A') + "\"}\n";
    run_from_file("plugin-session-start", start);
    EXPECT_NE(test::read_file(env_file()).find("export VYK_SESSION_ID=\"s-big\"\n"), std::string::npos);
}

}  // namespace
}  // namespace vyk
