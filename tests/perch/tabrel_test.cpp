/*
 * Tests Tabrel::make, which looks for the tabrel executable in home's bin directory and, when it
 * is absent, fails naming that path and still creates bin. Also tests frame_message, which puts a
 * fixed sender line above the body and alters neither.
 */
#include "perch/tabrel.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class TabrelTest : public test::HomeTest {};

TEST_F(TabrelTest, MissingExecutableNamesItsPathAndCreatesBin) {
    auto t = Tabrel::make();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "tabrel not found at " + (home() / "bin" / "tabrel").string());
    EXPECT_TRUE(fs::is_directory(home() / "bin"));
}

TEST_F(TabrelTest, FindsThePresentFile) {
    // An empty file is enough, since make only needs the file to be there.
    test::write_file(home() / "bin" / "tabrel", "");
    auto t = Tabrel::make();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(test::as_text(t->path()), home() / "bin" / "tabrel");
}

TEST(FrameMessage, PrefixesTheSenderLine) {
    EXPECT_EQ(frame_message("alice", "hello world"), "--- [INCOMING] message from alice ---\nhello world");
    EXPECT_EQ(frame_message("alice", ""), "--- [INCOMING] message from alice ---\n");
    EXPECT_EQ(frame_message("b<o>b", "a\nb\n"), "--- [INCOMING] message from b<o>b ---\na\nb\n");
}

}  // namespace
}  // namespace vyk
