/*
 * Checks, one value per instance, that trace_enabled() follows QEL_TRACE as set just before the
 * call. Unset, empty, "0" and one other byte value turn tracing off, and anything else turns it
 * on.
 */
#include "sys/trace.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/support.h"

namespace vyk {
namespace {

class TraceSwitch : public ::testing::TestWithParam<std::pair<std::optional<std::string>, bool>> {};

TEST_P(TraceSwitch, ReadsQelTraceAtEveryCall) {
    test::ScopedEnv e("QEL_TRACE", GetParam().first);
    EXPECT_EQ(trace_enabled(), GetParam().second);
}

// Only an exact "0" counts as off, so "false", a padded " 0" and "00" all switch tracing on.
INSTANTIATE_TEST_SUITE_P(
    Values, TraceSwitch,
    ::testing::Values(std::pair{std::optional<std::string>{}, false}, std::pair{std::optional<std::string>{""}, false},
                      std::pair{std::optional<std::string>{"0"}, false},
                      std::pair{std::optional<std::string>{"\xff"}, false},
                      std::pair{std::optional<std::string>{"1"}, true}, std::pair{std::optional<std::string>{"yes"}, true},
                      std::pair{std::optional<std::string>{"false"}, true},
                      std::pair{std::optional<std::string>{" 0"}, true},
                      std::pair{std::optional<std::string>{"00"}, true}));

}  // namespace
}  // namespace vyk
