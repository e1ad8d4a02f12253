// The one-time primer block and the record that it was shown.
#include "hooks/primer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "perch/paths.h"
#include "support/support.h"
#include "sys/text.h"

namespace vyk {
namespace {

TEST(Primer, BlockAsTheModelReadsIt) {
    // With the override unset, the body carries the built-in version, which the prefix check below
    // expects to be 1.10.15.
    test::ScopedEnv v("QEL_OVERRIDE_PKG_VERSION", std::nullopt);
    const std::string b = build_primer_body();
    // The length is pinned without the version text, so any edit to the wording fails here, while
    // a version of another length would only move the prefix check.
    EXPECT_EQ(b.size() - std::string("1.10.15").size(), 1596u);
    EXPECT_EQ(b.substr(0, 48), "<qel-primer>\n  <version>1.10.15</version>\n  <ins");
    const std::string trimmed = trim_white_space(b);
    EXPECT_TRUE(trimmed.starts_with("<qel-primer>"));
    EXPECT_TRUE(trimmed.ends_with("</qel-primer>"));
    // The body equals its trimmed form, so it has no leading or trailing whitespace.
    EXPECT_EQ(b, trimmed);
    // No ANSI control sequence (ESC followed by '[') may appear, because the block is read as
    // plain text.
    EXPECT_EQ(b.find("\x1b["), std::string::npos);
    for (const char* s : {"--- QEL Getting Started ---", "/live", "/clear", "/commune", "/list-agents", "/send",
                          "/signoff", "AskUserQuestion", "\"Yes\"", "\"Skip\"",
                          "\"The QEL plugin is installed! Do you want a brief primer?\"", "```",
                          "\n  1. \"Yes\" \u2014 show the primer\n  2. \"Skip\" \u2014 skip the primer\n",
                          "any future session \u2014 the primer is suppressed forever after this invocation.\n"})
        EXPECT_NE(b.find(s), std::string::npos) << s;
    // The override replaces only the version element, inside the same indented line.
    test::ScopedEnv o("QEL_OVERRIDE_PKG_VERSION", "2.3.4");
    EXPECT_NE(build_primer_body().find("\n  <version>2.3.4</version>\n"), std::string::npos);
}

class PrimerMarker : public test::HomeTest {};

// Eight threads call claim_primer at once. Exactly one may win, the marker file "primer-shown"
// must exist afterwards, and a later call must lose.
TEST_F(PrimerMarker, OneClaimPerHomeAmongRacingCallers) {
    std::vector<int> won(8, 0);
    std::vector<std::thread> threads;
    // Each thread captures its own index and writes only its own slot of the shared vector, so the
    // threads never write the same element.
    for (size_t i = 0; i < won.size(); ++i) threads.emplace_back([&, i] { won[i] = claim_primer(); });
    for (auto& t : threads) t.join();
    int total = 0;
    for (int w : won) total += w;
    EXPECT_EQ(total, 1);
    EXPECT_TRUE(std::filesystem::exists(qel_home() / "primer-shown"));
    EXPECT_FALSE(claim_primer());
}

}  // namespace
}  // namespace vyk
