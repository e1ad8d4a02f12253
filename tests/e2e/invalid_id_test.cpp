// Every perch id on a command line is checked first: a refusal prints "INVALID_ID:<id>", exits 1
// and leaves the home untouched (no registry, spool, pulse file or perch directory).

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk {
namespace {

struct BadIdCase {
    std::vector<std::string> args;
    std::string bad;
};

void PrintTo(const BadIdCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << ' ';
}

class InvalidId : public test::HomeTest, public ::testing::WithParamInterface<BadIdCase> {};

TEST_P(InvalidId, RefusedBeforeAnythingIsCreated) {
    RunOptions options;
    options.stdin_bytes = "body\n";
    auto r = test::run_vyk(GetParam().args, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->std_out, "");
    EXPECT_EQ(r->std_err, "INVALID_ID:" + GetParam().bad + "\n");
    EXPECT_FALSE(std::filesystem::exists(home())) << "the home was created";
}

const std::string k65(65, 'x');

INSTANTIATE_TEST_SUITE_P(
    Commands, InvalidId,
    ::testing::Values(BadIdCase{{"send", "../x"}, "../x"}, BadIdCase{{"send", "ok", "a/b"}, "a/b"},
                      BadIdCase{{"send", "ok", "--reply-to", "a b"}, "a b"},
                      BadIdCase{{"send", "ok", "fine", "--reply-to", "..", "--deferred"}, ".."},
                      BadIdCase{{"deliver", k65}, k65}, BadIdCase{{"ring", "a;b"}, "a;b"},
                      BadIdCase{{"ring", "ok", "$(x)"}, "$(x)"}, BadIdCase{{"ask", "ok", "a.b"}, "a.b"},
                      BadIdCase{{"reply", "a\\b"}, "a\\b"}, BadIdCase{{"reply", "ok", "x\ny"}, "x\ny"},
                      BadIdCase{{"stop", "../x"}, "../x"}, BadIdCase{{"stop", "a b", "--all"}, "a b"},
                      BadIdCase{{"list-working", "a/b"}, "a/b"}, BadIdCase{{"list-working", k65}, k65}));

}  // namespace
}  // namespace vyk
