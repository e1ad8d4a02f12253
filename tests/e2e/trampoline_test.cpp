// SessionStart's move onto a newer installed version and its mirror into the host's settings,
// through the real binary run from a version cache made of the package `make plugin` writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/case_name.h"
#include "support/hook_helpers.h"
#include "support/plugin_helpers.h"
#include "sys/json.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::kSession;

// Two FileIds compare equal only if the file kept its inode (not replaced by a rename), its
// modification time (not rewritten) and its permission bits.
struct FileId {
    ino_t inode = 0;
    int64_t mtime_ns = 0;
    mode_t mode = 0;
    bool operator==(const FileId&) const = default;
};
FileId id_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The time is folded into nanoseconds, e.g. 2 s and 5 ns give 2000000005; masking with 0777
    // drops the file-type bits so the mode compares against a plain octal such as 0750u.
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_mode & 0777};
}

std::string env_lines(const std::string& exe) {
    // The two lines the hook appends for an executable, e.g. "/c/vyk" gives `export VYK="/c/vyk"`
    // and `export LIVE="/c/vyk live"`.
    return "export VYK=\"" + exe + "\"\nexport LIVE=\"" + exe + " live\"\n";
}

class Trampoline : public test::HookTest {
protected:
    // The cache "<tmp>/cache/qel" holding the packaged version 1.10.15.
    Trampoline() {
        // Packaging once per test gives a fresh 1.10.15 directory; it is the version every
        // start_from("1.10.15") runs and the one a trampoline overwrites.
        const auto r = test::package_plugin(tmp() / "dist");
        EXPECT_EQ(r.exit_code, 0) << r.std_err;
        fs::create_directories(cache());
        fs::copy(tmp() / "dist" / "qel" / "1.10.15", dir("1.10.15"), fs::copy_options::recursive);
    }
    fs::path cache() const { return tmp() / "cache" / "qel"; }
    fs::path dir(const std::string& v) const { return cache() / v; }
    std::string exe_in(const std::string& v) const { return (dir(v) / "vyk").string(); }
    // A version directory holding the executable (with `tag` after its last byte, which changes
    // nothing it does) and a hook registration that says which version it is.
    void install(const std::string& v, const std::string& tag, mode_t mode = 0755) const {
        fs::create_directories(dir(v) / "hooks");
        // Each installed copy is 1.10.15's own binary plus its tag, so the file contents show
        // which directory a copied-back executable came from, while `--version` still reports
        // 1.10.15.
        test::write_file(dir(v) / "vyk", test::read_file(dir("1.10.15") / "vyk") + tag);
        ::chmod((dir(v) / "vyk").c_str(), mode);
        // The version field is what tells, after a backfill, whose hooks.json the old directory
        // now holds.
        test::write_file(dir(v) / "hooks" / "hooks.json", "{\"hooks\":{},\"version\":\"" + v + "\"}\n");
    }
    // SessionStart as the host runs it from the version directory `v`.
    RunOutcome start_from(const std::string& v) const {
        RunOptions o;
        o.cwd = project().string();
        o.stdin_bytes = start_input("startup");
        // The plugin root points at one version directory inside the cache, which is where the
        // hook looks for sibling versions; the env file collects its exports.
        o.set = {{"CLAUDE_ENV_FILE", env_file().string()}, {"CLAUDE_PLUGIN_ROOT", dir(v).string()}};
        o.timeout = std::chrono::seconds(60);  // a hang guard
        auto r = run_process({exe_in(v), "plugin-session-start"}, o);
        EXPECT_TRUE(r);
        if (!r) return {};
        // Whatever the hook does or fails at, it must exit 0 for its host.
        EXPECT_EQ(r->exit_code, 0) << r->std_err;
        return *r;
    }
};

TEST_F(Trampoline, HighestUsableVersionIsChosenAndBackfilledOverTheRunningExecutable) {
    // Of the candidates only 1.10.16 is usable: 1.11.0 carries an orphan marker, 2.0.0 has no
    // executable and `not-a-version` parses as no version, so the move must go to 1.10.16.
    install("1.10.16", "#1.10.16", 0750);
    install("1.11.0", "#1.11.0");
    test::write_file(dir("1.11.0") / ".orphaned_at", "1765800000000");
    fs::create_directories(dir("2.0.0") / "hooks");  // no executable
    fs::create_directories(dir("not-a-version"));
    // CRLF lines are read and written back as LF; the existing VYK and LIVE lines are rewritten in
    // place, the unrelated lines kept, then the new exports and session id appended.
    const std::string before = "# kept\r\nexport VYK=\"/old/vyk\"\r\nexport VYK_SESSION_ID=\"prior\"\r\n"
                               "export LIVE=\"/old/vyk live\"\r\n";
    test::write_file(env_file(), before);
    ::chmod(env_file().c_str(), 0600);

    const auto r = start_from("1.10.15");

    const std::string now = exe_in("1.10.16");
    EXPECT_EQ(test::read_file(env_file()), "# kept\nexport VYK=\"" + now + "\"\nexport VYK_SESSION_ID=\"prior\"\n" +
                                               "export LIVE=\"" + now + " live\"\n" + env_lines(now) +
                                               "export VYK_SESSION_ID=\"" + kSession + "\"\n");
    // Rewriting the env file keeps its 0600 mode.
    EXPECT_EQ(id_of(env_file()).mode, 0600u);
    EXPECT_EQ(r.std_err, "[vyk] version trampoline: upgrading from 1.10.15 to 1.10.16\n"
                         "[vyk] synced settings.json env: VYK=" + now + " LIVE=" + now + " live\n");
    // The old directory now holds the newer files, the executable with the newer one's mode.
    EXPECT_EQ(test::read_file(dir("1.10.15") / "vyk"), test::read_file(dir("1.10.16") / "vyk"));
    EXPECT_EQ(id_of(dir("1.10.15") / "vyk").mode, 0750u);
    EXPECT_EQ(test::read_file(dir("1.10.15") / "hooks" / "hooks.json"), "{\"hooks\":{},\"version\":\"1.10.16\"}\n");
    // The replaced executable still reports 1.10.15, because the tag after its last byte changes
    // nothing it does.
    auto version = run_process({exe_in("1.10.15"), "--version"});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->std_out, "vyk 1.10.15\n");
    // A copy made through a temporary file must leave none behind.
    for (const auto& e : fs::directory_iterator(dir("1.10.15"))) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    const auto mirrored = parse_json_strict(test::read_file(settings()));
    ASSERT_TRUE(mirrored);
    EXPECT_EQ((*mirrored)["env"]["VYK"], now);
    EXPECT_EQ((*mirrored)["env"]["LIVE"], now + " live");
}

// A FIFO in the newer version's place of a file to copy is reported, never waited on.
TEST_F(Trampoline, FifoInTheNewerVersionIsReportedNotWaitedFor) {
    install("1.10.16", "#1.10.16");
    fs::remove(dir("1.10.16") / "hooks" / "hooks.json");
    // Opening a FIFO for reading blocks until a writer appears, so a backfill that opened it would
    // hang until the 60 s guard in start_from.
    ASSERT_EQ(::mkfifo((dir("1.10.16") / "hooks" / "hooks.json").c_str(), 0644), 0);
    const std::string old_hooks = test::read_file(dir("1.10.15") / "hooks" / "hooks.json");
    const auto r = start_from("1.10.15");
    EXPECT_NE(r.std_err.find("[vyk] version trampoline: backfill hooks.json failed: "), std::string::npos) << r.std_err;
    // The failed backfill leaves the old hooks.json untouched.
    EXPECT_EQ(test::read_file(dir("1.10.15") / "hooks" / "hooks.json"), old_hooks);
}

TEST_F(Trampoline, NoHigherVersionLeavesTheFilesAsTheyWere) {
    install("1.10.14", "#old");
    // 1.10.14 is lower and 1.10.16 is orphaned (an empty marker still counts), so no version is
    // higher and usable.
    install("1.10.16", "#orphan");
    test::write_file(dir("1.10.16") / ".orphaned_at", "");
    const std::string old_hooks = test::read_file(dir("1.10.15") / "hooks" / "hooks.json");
    const auto r = start_from("1.10.15");
    const std::string self = exe_in("1.10.15");
    EXPECT_EQ(test::read_file(env_file()), env_lines(self) + "export VYK_SESSION_ID=\"" + kSession + "\"\n");
    EXPECT_EQ(test::read_file(dir("1.10.15") / "hooks" / "hooks.json"), old_hooks);
    EXPECT_EQ(r.std_err, "[vyk] synced settings.json env: VYK=" + self + " LIVE=" + self + " live\n");
    // A second start finds everything in step: the environment file is only appended to, the
    // settings are not touched.
    const FileId env_before = id_of(env_file()), settings_before = id_of(settings());
    const auto again = start_from("1.10.15");
    EXPECT_EQ(again.std_err, "");
    // Same inode: the env file was appended to, not replaced.
    EXPECT_EQ(id_of(env_file()).inode, env_before.inode);
    // FileId equal: the settings were neither rewritten nor replaced.
    EXPECT_EQ(id_of(settings()), settings_before);
}

// The settings sync, run from the build directory (no version directory, no trampoline).
struct SettingsCase {
    const char* name;
    // An empty string means the test removes the file and writes none.
    std::string before;   // "" for no file
    std::string err;      // what the hook says; "synced" for the synced line
    bool written;
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
class SettingsSync : public test::HookTest, public ::testing::WithParamInterface<SettingsCase> {};
TEST_P(SettingsSync, WritesOnlyAReadableObjectThatDisagrees) {
    const SettingsCase& c = GetParam();
    fs::remove(settings());
    // Settings are removed first so the "missing" case really has no file.
    if (!c.before.empty()) test::write_file(settings(), c.before);
    const auto r = hook({"plugin-session-start"}, start_input("startup"));
    const std::string synced = "[vyk] synced settings.json env: VYK=" + exe() + " LIVE=" + exe() + " live\n";
    // The hook's one stderr line, or the full synced line when the case says "synced".
    EXPECT_EQ(r.std_err, c.err == "synced" ? synced : c.err);
    if (c.before.empty()) {
        EXPECT_FALSE(fs::exists(settings()));
        return;
    }
    if (!c.written) {
        EXPECT_EQ(test::read_file(settings()), c.before);
        return;
    }
    const auto j = parse_json_strict(test::read_file(settings()));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["env"]["VYK"], exe());
    // A written file must equal the pretty dump of its own parse, i.e. it is written in that form.
    EXPECT_EQ(dump_pretty(*j), test::read_file(settings()));
}
// Trailing commas, duplicate keys and a top-level array all count as malformed and leave the file
// as it was; only a readable object whose env disagrees is written.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsSync,
    ::testing::Values(
        SettingsCase{"missing", "", "[vyk] settings.json sync: file missing, skipping\n", false},
        SettingsCase{"trailing_comma", "{\"enabledPlugins\":{\"qel@dravet\":true},}",
                     "[vyk] settings.json sync: malformed JSON, skipping\n", false},
        SettingsCase{"duplicate_key", "{\"enabledPlugins\":{\"qel@dravet\":true},\"enabledPlugins\":{}}",
                     "[vyk] settings.json sync: malformed JSON, skipping\n", false},
        SettingsCase{"array", "[1,2,3]", "[vyk] settings.json sync: malformed JSON, skipping\n", false},
        SettingsCase{"not_utf8", "{\"a\":\"\xFF\"}", "[vyk] settings.json sync: file missing, skipping\n", false},
        SettingsCase{"other_keys", "{\"enabledPlugins\":{\"qel@dravet\":true},\"env\":{\"A\":\"1\"}}", "synced", true}),
    test::CaseName{});

// A rename needs only a writable folder: a settings file its owner made read-only is still left.
TEST_F(SettingsSync, ReadOnlyFileIsLeftAndTheFailedWriteSaid) {
    const std::string before = "{\"model\":\"x\"}";
    test::write_file(settings(), before);
    ::chmod(settings().c_str(), 0444);
    const FileId id = id_of(settings());
    const auto r = hook({"plugin-session-start"}, start_input("startup"));
    EXPECT_TRUE(r.std_err.starts_with("[vyk] settings.json sync: write failed: ")) << r.std_err;
    // Exactly one line: the first newline is the last character.
    EXPECT_EQ(r.std_err.find('\n'), r.std_err.size() - 1) << r.std_err;
    EXPECT_EQ(test::read_file(settings()), before);
    // The failed write left the same file, not a replacement.
    EXPECT_EQ(id_of(settings()), id);
}

TEST_F(SettingsSync, SecondRunWritesNothingAndALinkedFileIsReplacedBehindItsLink) {
    const fs::path real = tmp() / "dotfiles" / "settings.json";
    test::write_file(real, "{\n  \"model\": \"x\"\n}");
    ::chmod(real.c_str(), 0640);
    fs::remove(settings());
    // Settings become a link into a dotfiles folder; the sync must rewrite the target and keep the
    // link.
    fs::create_symlink(real, settings());
    auto r = hook({"plugin-session-start"}, start_input("startup"));
    EXPECT_NE(r.std_err.find("[vyk] synced settings.json env:"), std::string::npos) << r.std_err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings())));
    // The env object is added after the existing key, in two-space pretty form, and the file keeps
    // its 0640 mode.
    EXPECT_EQ(test::read_file(real), "{\n  \"model\": \"x\",\n  \"env\": {\n    \"VYK\": \"" + exe() +
                                         "\",\n    \"LIVE\": \"" + exe() + " live\"\n  }\n}");
    EXPECT_EQ(id_of(real).mode, 0640u);
    const FileId before = id_of(real);
    // A second run finds the settings already in step, so it prints nothing and the target's
    // FileId is unchanged.
    r = hook({"plugin-session-start"}, start_input("startup"));
    EXPECT_EQ(r.std_err, "");
    EXPECT_EQ(id_of(real), before);
    // Without an environment file there is nothing to mirror.
    test::write_file(real, "{}");
    RunOptions o;
    o.stdin_bytes = start_input("startup");
    // With CLAUDE_ENV_FILE unset there are no exports to mirror, so even a settings file lacking
    // env stays "{}".
    o.unset = {"CLAUDE_ENV_FILE"};
    const auto bare = test::run_vyk({"plugin-session-start"}, o);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->std_err, "");
    EXPECT_EQ(test::read_file(real), "{}");
}

}  // namespace
}  // namespace vyk
