// The built binary's face: help and version on stdout with 0, usage errors on stderr with 2.

#include <gtest/gtest.h>

#include "support/child.h"

namespace vyk {
namespace {

using test::run_vyk_plain;

TEST(CliBinary, Version) {
    for (const char* flag : {"-V", "--version"}) {
        auto r = run_vyk_plain({flag});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "vyk 1.10.15\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliBinary, HelpOnStdout) {
    auto bare = run_vyk_plain({});
    EXPECT_EQ(bare.exit_code, 0);
    EXPECT_EQ(bare.err, "");
    EXPECT_EQ(bare.out.substr(0, bare.out.find('\n')), "Radudev vyk messaging for Claude Code");
    EXPECT_EQ(run_vyk_plain({"--help"}).out, bare.out);
    EXPECT_EQ(run_vyk_plain({"help"}).out, bare.out);

    auto by_flag = run_vyk_plain({"live", "fork", "--help"});
    EXPECT_EQ(by_flag.exit_code, 0);
    EXPECT_NE(by_flag.out.find("Usage: vyk live fork [OPTIONS] <SRC> <NEW_ID>\n"), std::string::npos);
    EXPECT_EQ(run_vyk_plain({"help", "live", "fork"}).out, by_flag.out);
    EXPECT_EQ(run_vyk_plain({"live", "help", "fork"}).out, by_flag.out);

    auto live = run_vyk_plain({"live"});
    EXPECT_EQ(live.exit_code, 0);
    EXPECT_EQ(live.out.substr(0, live.out.find('\n')), "Live agent subcommands");
}

TEST(CliBinary, UsageErrorsExitTwoOnStderr) {
    auto r = run_vyk_plain({"poll", "quarn", "--version"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: unexpected argument '--version' found\n\n"
              "Usage: vyk poll [OPTIONS] <ID> [MODE]\n\n"
              "For more information, try '--help'.\n");

    for (const std::vector<std::string>& line : {std::vector<std::string>{"list", "--offline", "--all"},
                                                 {"nosuch"}, {"version-remind"}, {"--"},
                                                 {"_psyche-wrapper", "q", "1", "+1", "s"}}) {
        auto bad = run_vyk_plain(line);
        EXPECT_EQ(bad.exit_code, 2) << line[0];
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err.substr(0, 7), "error: ") << bad.err;
    }
}

TEST(CliBinary, VqdSetupDoesNotExistHere) {
    auto r = run_vyk_plain({"vqd-setup"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vqd-setup: the VQD workflow setup does not exist on this system\n");
}

}  // namespace
}  // namespace vyk
