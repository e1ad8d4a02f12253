#include "live/boot_spine.h"

#include <gtest/gtest.h>

namespace vyk {
namespace {

struct DeadCase {
    std::string message;
    std::optional<std::string> id;
};

class DeadPsycheMarker : public ::testing::TestWithParam<DeadCase> {};

TEST_P(DeadPsycheMarker, TakesTheIdAfterTheFirstMarkerOnly) {
    const auto id = extract_psyche_dead_id(GetParam().message);
    EXPECT_EQ(id ? std::optional<std::string>(*id) : std::nullopt, GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadPsycheMarker,
    ::testing::Values(DeadCase{"PSYCHE_DEAD: ", std::nullopt},
                      DeadCase{R"(<EVENT type="msg" from="x">hello world</EVENT>)", std::nullopt},
                      DeadCase{"PSYCHE_DEAD: quarn-psyche", "quarn-psyche"},
                      DeadCase{"PSYCHE_DEAD: foo\nother content", "foo"},
                      DeadCase{R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: quarn-psyche</EVENT>)", "quarn-psyche"},
                      DeadCase{"PSYCHE_DEAD:   a_b-1  \n", "a_b-1"},
                      DeadCase{"PSYCHE_DEAD: \xc2\xa0q\xc2\xa0", "q"},  // no-break spaces are white space
                      DeadCase{"PSYCHE_DEAD: two words", std::nullopt},
                      DeadCase{"PSYCHE_DEAD: qu\"arn", std::nullopt},
                      DeadCase{"PSYCHE_DEAD: \xc3\xa9t\xc3\xa9", std::nullopt},
                      DeadCase{"PSYCHE_DEAD: bad id PSYCHE_DEAD: good", std::nullopt},
                      DeadCase{"psyche_dead: quarn", std::nullopt},
                      DeadCase{"PSYCHE_DEAD:quarn", std::nullopt}));

}  // namespace
}  // namespace vyk
