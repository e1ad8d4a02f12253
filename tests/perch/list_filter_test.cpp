/*
 * Pins down how two boolean flags map to a ListMode, with the offline flag winning when both are
 * set. Also pins which of online and offline perches each mode shows, and the display name of the
 * All mode.
 */
#include "perch/list_filter.h"

#include <gtest/gtest.h>

namespace vyk {
namespace {

TEST(ListFilter, OfflineWinsOverAll) {
    EXPECT_EQ(list_mode_from_flags(false, false), ListMode::Online);
    EXPECT_EQ(list_mode_from_flags(true, false), ListMode::All);
    EXPECT_EQ(list_mode_from_flags(false, true), ListMode::Offline);
    EXPECT_EQ(list_mode_from_flags(true, true), ListMode::Offline);
}

TEST(ListFilter, WhatEachModeShows) {
    EXPECT_TRUE(shows_online(ListMode::Online));
    EXPECT_FALSE(shows_offline(ListMode::Online));
    EXPECT_TRUE(shows_online(ListMode::All));
    EXPECT_TRUE(shows_offline(ListMode::All));
    EXPECT_FALSE(shows_online(ListMode::Offline));
    EXPECT_TRUE(shows_offline(ListMode::Offline));
    EXPECT_EQ(list_mode_name(ListMode::All), "All");
}

}  // namespace
}  // namespace vyk
