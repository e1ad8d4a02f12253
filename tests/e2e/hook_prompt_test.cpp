// `hook-prompt` in the user's own session, through the built binary: the version prompt that
// stores a changelog offer (shown in the same block), the one-time primer, and the bound on what
// one prompt prints.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "hooks/message_hook.h"
#include "messaging/spool.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using test::make_perch;

// A UserPromptSubmit input for session "s-1", ending in a newline. It matches the session id the
// fixture gives perch "quarn".
const std::string kPrompt = R"({"session_id":"s-1","hook_event_name":"UserPromptSubmit","prompt":"go"})" "\n";

class HookPrompt : public test::HookTest {
protected:
    // The perch can be found by session id or by `host()`, so every prompt in this suite lands on
    // "quarn".
    HookPrompt() { make_perch({.id = "quarn", .session_id = "s-1", .parent_pid = host()}); }
    // The sentinel holds the last version seen. The primer marker's presence means the primer was
    // already shown.
    fs::path sentinel() const { return home() / "last-seen-version.json"; }
    fs::path marker() const { return home() / "primer-shown"; }
    // `set` adds environment variables for one run. Each run must print nothing on standard error
    // and at most 10000 bytes on standard output.
    RunOutcome prompt(std::vector<std::pair<std::string, std::string>> set = {}, const std::string& input = kPrompt) {
        auto r = hook({"hook-prompt"}, input, std::move(set));
        EXPECT_EQ(r.std_err, "");
        EXPECT_LE(r.std_out.size(), 10000u);
        return r;
    }
    // Rows in quarn's spool not yet claimed. A row counts as shown once it is gone from here.
    int64_t pending() const { return pending_count("quarn", vykery_dir()).value(); }
    void put(const std::string& body) const { ASSERT_TRUE(spool_message("quarn", "bob", body, vykery_dir())); }
};

TEST_F(HookPrompt, FirstRunRecordsTheVersionThenANewVersionIsOfferedAtOnce) {
    // With no older version recorded, the first run only writes 1.10.15 and prints nothing. An
    // unchanged version keeps the next run silent too.
    EXPECT_EQ(prompt().std_out, "");
    EXPECT_EQ(test::read_file(sentinel()), R"({"version":"1.10.15"})");
    EXPECT_EQ(prompt().std_out, "");

    // Rolling back to 1.10.14 makes the next prompt see a change. The notice is spooled, then
    // claimed and shown in the same block, escaped as text in a "version-change" message of info
    // priority.
    test::write_file(sentinel(), R"({"version":"1.10.14"})");
    const std::string out = prompt().std_out;
    EXPECT_TRUE(out.starts_with("<vyk_messages>\n<vyk_message from=\"version-change\" priority=\"info\">"
                                "&lt;qel-version-changelog&gt;\n  &lt;old&gt;1.10.14&lt;/old&gt;\n"
                                "  &lt;new&gt;1.10.15&lt;/new&gt;"))
        << out;
    EXPECT_TRUE(out.ends_with("[VYK SYSTEM] Informational vyk messages above \u2014 no acknowledgment needed. "
                              "Continue your current task."))
        << out;
    EXPECT_NE(out.find("NOT_RESOLVED"), std::string::npos);  // no CLAUDE_PLUGIN_ROOT here
    // The advanced sentinel and an empty spool show that the notice was consumed at once, so the
    // prompt below prints nothing.
    EXPECT_EQ(test::read_file(sentinel()), R"({"version":"1.10.15"})");
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(prompt().std_out, "");

    // With the plugin's changelog the offer reads it.
    test::write_file(tmp() / "plugin" / "CHANGELOG.md", "# Changelog\n\n## [1.10.15] - 2026-12-15\n- a\n");
    test::write_file(sentinel(), R"({"version":"1.10.14"})");
    // The plugin root holds a CHANGELOG.md with a dated 1.10.15 heading. The offer then carries
    // that date and gives the path relative to the variable.
    const std::string resolved = prompt({{"CLAUDE_PLUGIN_ROOT", (tmp() / "plugin").string()}}).std_out;
    EXPECT_NE(resolved.find("&lt;new_date&gt;2026-12-15&lt;/new_date&gt;"), std::string::npos) << resolved;
    EXPECT_NE(resolved.find("$CLAUDE_PLUGIN_ROOT/CHANGELOG.md&lt;/changelog_path&gt;"), std::string::npos);
}

TEST_F(HookPrompt, OnlyTheUsersOwnSessionGetsTheOfferOrThePrimer) {
    test::write_file(sentinel(), R"({"version":"1.10.14"})");
    fs::remove(marker());
    // Each of these variables, set alone, makes the session not the user's own. Prompt output
    // stays empty even though the version changed and the primer marker is missing.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"VYK_SKIP_RESUME", "1"}, {"QEL_TRAMPOLINE_GUARD", "1"}, {"VYK_HANDOFF_CHILD", ""},
             {"CLAUDE_CODE_TEAM_NAME", "t"}, {"VYK_ECHO_COMMUNE", "1"}}) {
        EXPECT_EQ(prompt({{name, value}}).std_out, "") << name;
    }
    // An input that names an agent_type is skipped in the same way.
    EXPECT_EQ(prompt({}, R"({"session_id":"s-1","agent_type":"general-purpose"})" "\n").std_out, "");
    // None of the skipped runs advanced the sentinel or recorded the primer.
    EXPECT_EQ(test::read_file(sentinel()), R"({"version":"1.10.14"})");
    EXPECT_FALSE(fs::exists(marker()));
    // Without a perch there is no spool to offer the changelog through; the primer still comes.
    fs::remove_all(perch_dir("quarn"));
    const std::string out = prompt().std_out;
    EXPECT_TRUE(out.starts_with("<qel-primer>\n")) << out;
    EXPECT_TRUE(out.ends_with("</qel-primer>"));
    // With no perch, the version change is not recorded either, so a later run with a perch can
    // still offer it.
    EXPECT_EQ(test::read_file(sentinel()), R"({"version":"1.10.14"})");
}

TEST_F(HookPrompt, PrimerOnceAcrossRunsAndRacingRuns) {
    fs::remove(marker());
    put("hello");
    const std::string first = prompt().std_out;
    // The primer, led by the current version, comes first, followed by the pending message from
    // bob at high priority. The next run has neither, so it prints nothing.
    EXPECT_TRUE(first.starts_with("<qel-primer>\n  <version>1.10.15</version>\n")) << first;
    EXPECT_NE(first.find("</qel-primer>\n\n<vyk_messages>\n<vyk_message from=\"bob\" priority=\"high\">hello<"),
              std::string::npos)
        << first;
    EXPECT_EQ(prompt().std_out, "");

    fs::remove(marker());
    RunOutcome a, b;
    // With the marker removed, two prompts race, and the sum of the two booleans must be 1:
    // exactly one of them shows the primer.
    std::thread ta([&] { a = prompt(); });
    std::thread tb([&] { b = prompt(); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.std_out.starts_with("<qel-primer>") + b.std_out.starts_with("<qel-primer>"), 1)
        << a.std_out << "\n----\n" << b.std_out;
}

TEST_F(HookPrompt, MessagesGetTheRoomThePrimerLeaves) {
    fs::remove(marker());
    constexpr int kRows = 60;
    // Sixty rows of about 207 bytes, roughly 12400 in all, cannot fit in one block beside the
    // primer.
    for (int i = 0; i < kRows; ++i) put(fmt::format("row-{:02}-{}", i, std::string(200, 'x')));
    const std::string first = prompt().std_out;
    ASSERT_TRUE(first.starts_with("<qel-primer>"));
    // Rows are claimed in spool order. For example, if 30 rows remain, rows 00 to 29 are printed
    // and row 30 is not.
    const int shown = static_cast<int>(kRows - pending());
    EXPECT_GT(shown, 0);
    EXPECT_GT(first.size(), 9000u);
    for (int i = 0; i < shown; ++i) EXPECT_NE(first.find(fmt::format(">row-{:02}-", i)), std::string::npos) << i;
    EXPECT_EQ(first.find(fmt::format(">row-{:02}-", shown)), std::string::npos);
    // Later prompts carry no primer and take the rest.
    while (pending() > 0) {
        const auto before = pending();
        EXPECT_FALSE(prompt().std_out.starts_with("<qel-primer>"));
        ASSERT_LT(pending(), before);
    }
}

TEST_F(HookPrompt, AMessageTooLargeBesideThePrimerWaitsForTheNextPrompt) {
    fs::remove(marker());
    const std::string body(9000, 'z');
    // With the primer, 9000 bytes overflow the block, but they fit alone. The row waits, then the
    // next prompt shows it whole with no truncation notice.
    put(body);
    const std::string first = prompt().std_out;
    EXPECT_TRUE(first.starts_with("<qel-primer>"));
    EXPECT_TRUE(first.ends_with("</qel-primer>"));
    EXPECT_EQ(pending(), 1);
    const std::string next = prompt().std_out;
    EXPECT_TRUE(next.starts_with("<vyk_messages>\n<vyk_message from=\"bob\" priority=\"high\">" + body + "<"));
    EXPECT_EQ(next.find("[Messages truncated."), std::string::npos);
    EXPECT_EQ(pending(), 0);
}

// One that no block could hold is named beside the primer, and again at each prompt until polled.
TEST_F(HookPrompt, AMessageTooLargeForAnyBlockIsNamedBesideThePrimerAndStaysPending) {
    fs::remove(marker());
    // 20000 bytes exceed any block. The notice names the row and its size, the body is never
    // printed, and the row stays pending at every prompt.
    put(std::string(20000, 'z'));
    const std::string notice = "<vyk_message from=\"bob\" priority=\"high\">[Not shown: this message is 20000 bytes";
    const std::string first = prompt().std_out;
    EXPECT_TRUE(first.starts_with("<qel-primer>"));
    EXPECT_NE(first.find("</qel-primer>\n\n<vyk_messages>\n" + notice), std::string::npos) << first;
    EXPECT_LE(first.size(), PROMPT_HOOK_STDOUT_CAP);
    EXPECT_EQ(pending(), 1);
    EXPECT_TRUE(prompt().std_out.starts_with("<vyk_messages>\n" + notice));
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(first.find("zzzz"), std::string::npos);
}

}  // namespace
}  // namespace vyk
