/*
 * Tests the vyk_messages block built by format_vyk_messages: the open and close tags, one element
 * per message with priority high or info, a closing banner that is kHigh whenever any message is
 * high, XML escaping, and a byte cap that cuts on a character boundary. VykMessagesFill.add adds
 * messages one at a time and says whether each was taken whole, must wait for a later block, or
 * was replaced by a notice because no block could hold it. The SelfPerches tests cover listing
 * perches, looking them up by parent pid or session, patching the session id and clearing the
 * session cache.
 */
#include "hooks/hook_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "perch/paths.h"
#include "support/case_name.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"
#include "support/support.h"
#include "sys/proc.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

using test::kHigh;
using test::kInfo;
using test::make_perch;

// Frame pieces and the truncation tail that the expected blocks are built from. kChangelog is a
// body that is_informational accepts.
const std::string kOpen = "<vyk_messages>\n";
const std::string kClose = "</vyk_messages>\n\n";
const std::string kTruncated = "\n[Messages truncated. Run $VYK poll to see remaining.]";
const std::string kChangelog = "<qel-version-changelog>\n  <old>1.10.9</old>\n  <new>1.10.10</new>\n</qel-version-changelog>";

// The banner and tail sizes are pinned because the cap arithmetic below depends on them.
TEST(VykMessages, BannersAreTheirExactSize) {
    EXPECT_EQ(kHigh.size(), 271u);
    EXPECT_EQ(kInfo.size(), 103u);
    EXPECT_EQ(kTruncated.size(), 54u);
}

struct InfoCase {
    const char* body;
    bool informational;
};
void PrintTo(const InfoCase& c, std::ostream* os) { test::print_case_text(c.body, os); }
class Informational : public ::testing::TestWithParam<InfoCase> {};
// The notice marker is case sensitive: the lower-case form is an ordinary, high-priority body.
TEST_P(Informational, OnlyTheNoticeAndTheChangelogMarkerCount) {
    EXPECT_EQ(is_informational(GetParam().body), GetParam().informational);
}
INSTANTIATE_TEST_SUITE_P(Bodies, Informational,
                         ::testing::Values(InfoCase{"hello world", false}, InfoCase{"", false},
                                           InfoCase{"just a regular vyk message body", false},
                                           InfoCase{"[working_perch_notice] lower case", false},
                                           InfoCase{kChangelog.c_str(), true},
                                           InfoCase{"[WORKING_PERCH_NOTICE] Your perch is quarn-w237.", true}));

// One high message gives kHigh. Only informational ones give kInfo. A mix ends in kHigh. An empty
// list still gives the frame with the kInfo banner.
TEST(VykMessages, PrioritiesAndBanners) {
    EXPECT_EQ(format_vyk_messages({{"alice", "hello"}}),
              kOpen + "<vyk_message from=\"alice\" priority=\"high\">hello</vyk_message>\n" + kClose + kHigh);

    const std::string info = format_vyk_messages({{"version-change", kChangelog}});
    EXPECT_EQ(info, kOpen +
                        "<vyk_message from=\"version-change\" priority=\"info\">&lt;qel-version-changelog&gt;\n  "
                        "&lt;old&gt;1.10.9&lt;/old&gt;\n  &lt;new&gt;1.10.10&lt;/new&gt;\n&lt;/qel-version-changelog&gt;"
                        "</vyk_message>\n" +
                        kClose + kInfo);

    const std::string mixed = format_vyk_messages({{"version-change", kChangelog}, {"bob", "ping"}});
    EXPECT_NE(mixed.find("from=\"version-change\" priority=\"info\""), std::string::npos);
    EXPECT_NE(mixed.find("<vyk_message from=\"bob\" priority=\"high\">ping</vyk_message>\n"), std::string::npos);
    EXPECT_TRUE(mixed.ends_with(kClose + kHigh));

    EXPECT_EQ(format_vyk_messages({}), kOpen + kClose + kInfo);
}

// escape_xml turns &, < and > into entities and leaves quotes alone, so bodies keep their quotes.
// The sender attribute also has its double quotes escaped. An already escaped "&lt;" is escaped
// again, to "&amp;lt;".
TEST(VykMessages, EscapesAmpersandFirstQuotesOnlyInTheSenderAndKeepsLineFeeds) {
    EXPECT_EQ(escape_xml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
    EXPECT_EQ(format_vyk_messages({{"x\"&<y>", "&lt; \"line1\"\nline2"}}),
              kOpen + "<vyk_message from=\"x&quot;&amp;&lt;y&gt;\" priority=\"high\">&amp;lt; \"line1\"\nline2</vyk_message>\n" +
                  kClose + kHigh);
    // A sender cannot add attributes: its quote stays inside the value.
    const std::string forged = format_vyk_messages({{"x\" priority=\"info", "hi"}});
    EXPECT_NE(forged.find("<vyk_message from=\"x&quot; priority=&quot;info\" priority=\"high\">hi</vyk_message>"),
              std::string::npos)
        << forged;
    // The block is filled by the counted size, which must match what is written.
    EXPECT_EQ(format_vyk_messages({{std::string(4, '"'), "b"}}).size(),
              format_vyk_messages({{std::string(24, 'q'), "b"}}).size());
}

// A block of `size` bytes from one message of "a" whose body is `fill` repeated to the size.
std::string body_for(size_t size) {
    const size_t overhead = format_vyk_messages({{"a", ""}}).size();
    return std::string(size - overhead, 'x');
}

// The 9500-byte cap covers the whole block, banner included. At exactly 9500 nothing is cut; at
// 9501 the first 9500 bytes are kept and kTruncated is appended.
TEST(VykMessages, CutsOnlyAboveTheCapAndNeverInsideACharacter) {
    const std::string exact = format_vyk_messages({{"a", body_for(9500)}});
    EXPECT_EQ(exact.size(), 9500u);
    EXPECT_EQ(exact.find(kTruncated), std::string::npos);

    const std::string full = kOpen + "<vyk_message from=\"a\" priority=\"high\">" + body_for(9501) + "</vyk_message>\n" +
                             kClose + kHigh;
    ASSERT_EQ(full.size(), 9501u);
    EXPECT_EQ(format_vyk_messages({{"a", body_for(9501)}}), full.substr(0, 9500) + kTruncated);

    // Byte 9500 is the second byte of an "é": the cut moves back before it.
    const size_t head = (kOpen + "<vyk_message from=\"a\" priority=\"high\">").size();
    const std::string body = std::string(9500 - head - 1, 'x') + "\xC3\xA9" + std::string(100, 'y');
    const std::string cut = format_vyk_messages({{"a", body}});
    EXPECT_EQ(cut.size(), 9499u + kTruncated.size());
    EXPECT_TRUE(cut.ends_with("x" + kTruncated));
    EXPECT_TRUE(is_valid_utf8(cut));
}

// What a fill takes, message by message; the block never outgrows its room.
std::vector<BlockFit> fill_all(VykMessagesFill& fill, const std::vector<MessagePair>& messages) {
    std::vector<BlockFit> fits;
    for (const MessagePair& m : messages) fits.push_back(fill.add(m));
    return fits;
}

// Two hundred 100-byte messages fill the default room, which is VYK_MESSAGES_CAP. The first n come
// back whole and every later one full, the text equals the block of those n, and n + 1 would
// exceed the cap. With a room of 1000000 every message is whole.
TEST(VykMessages, FillTakesWholeMessagesUpToItsRoomWithTheBannerThatEndsUp) {
    using enum BlockFit;
    std::vector<MessagePair> many(200, {"sender", std::string(100, 'm')});
    VykMessagesFill fill("quarn");
    const auto fits = fill_all(fill, many);
    const size_t n = static_cast<size_t>(std::count(fits.begin(), fits.end(), whole));
    ASSERT_GT(n, 1u);
    EXPECT_TRUE(std::all_of(fits.begin() + static_cast<long>(n), fits.end(), [](BlockFit f) { return f == full; }));
    EXPECT_EQ(fill.text(), format_vyk_messages({many.begin(), many.begin() + static_cast<long>(n)}));
    EXPECT_LE(fill.text().size(), VYK_MESSAGES_CAP);
    EXPECT_GT(format_vyk_messages({many.begin(), many.begin() + static_cast<long>(n + 1)}).size(), VYK_MESSAGES_CAP);

    VykMessagesFill roomy("quarn", 1000000);
    EXPECT_EQ(fill_all(roomy, many), std::vector<BlockFit>(many.size(), whole));
    EXPECT_TRUE(VykMessagesFill("quarn").empty());

    // A 9400-byte informational block: the next small message would fit beside the short banner,
    // but being high it brings the long one.
    const std::string marker = "[WORKING_PERCH_NOTICE] ";
    const size_t overhead = format_vyk_messages({{"a", marker}}).size();
    std::vector<MessagePair> switching{{"a", marker + std::string(9400 - overhead, 'x')}, {"b", "hi"}};
    ASSERT_EQ(format_vyk_messages({switching[0]}).size(), 9400u);
    VykMessagesFill high("quarn");
    EXPECT_EQ(fill_all(high, switching), (std::vector<BlockFit>{whole, full}));
    switching[1].body = "[WORKING_PERCH_NOTICE]";
    VykMessagesFill info("quarn");
    EXPECT_EQ(fill_all(info, switching), (std::vector<BlockFit>{whole, whole}));

    // Escaped bytes are counted as the block prints them: a message whose block is exactly the cap
    // is taken whole and printed uncut; one more escaped byte and no block holds it.
    const MessagePair empty{"a&<>", ""};
    const size_t frame = format_vyk_messages({empty}).size();
    const size_t pairs = (VYK_MESSAGES_CAP - frame) / 8;
    MessagePair exact{empty.from, std::string(VYK_MESSAGES_CAP - frame - 8 * pairs, 'x')};
    for (size_t i = 0; i < pairs; ++i) exact.body += "<>";
    ASSERT_EQ(format_vyk_messages({exact}).size(), VYK_MESSAGES_CAP);
    VykMessagesFill at_cap("quarn");
    EXPECT_EQ(at_cap.add(exact), whole);
    EXPECT_EQ(at_cap.text(), format_vyk_messages({exact}));
    EXPECT_EQ(at_cap.text().find("[Messages truncated"), std::string::npos);
    VykMessagesFill over_cap("quarn");
    EXPECT_EQ(over_cap.add({exact.from, exact.body + "&"}), notice);
}

// huge is larger than any block, so it is replaced by a notice carrying its body size. medium
// would fit an empty default block but not this 3000-byte room, so it is full and waits. The
// notice keeps the raw sender, which is escaped on output.
TEST(VykMessages, FillNamesOnlyWhatNoBlockCouldHoldAndWaitsOnWhatALaterOneCan) {
    using enum BlockFit;
    const MessagePair huge{"b&b", std::string(20000, 'z')};
    const MessagePair medium{"bob", std::string(5000, 'y')};
    // A prompt's smaller room (the primer took the rest): the medium one waits for the next block,
    // the huge one is named, since no block ever holds it.
    VykMessagesFill small("quarn", 3000);
    EXPECT_EQ(fill_all(small, {huge, medium}), (std::vector<BlockFit>{notice, full}));
    EXPECT_EQ(small.text(), format_vyk_messages({{"b&b", waiting_message_notice(20000, "quarn")}}));
    EXPECT_EQ(waiting_message_notice(20000, "quarn"),
              "[Not shown: this message is 20000 bytes, too long for this block. It waits in the spool: run $VYK "
              "poll quarn --once to read it.]");
    // A sender longer than any id (a raw frame's) is cut in the notice, so an empty block holds it.
    VykMessagesFill long_sender("quarn");
    const std::string sender = std::string(63, 's') + "\xC3\xA9" + std::string(20000, 't');
    EXPECT_EQ(fill_all(long_sender, {{sender, "hi"}}), (std::vector<BlockFit>{notice}));
    EXPECT_EQ(long_sender.text(), format_vyk_messages({{std::string(63, 's'), waiting_message_notice(2, "quarn")}}));
    // No room for even the notice: nothing is added.
    VykMessagesFill none("quarn", 200);
    EXPECT_EQ(fill_all(none, {huge}), (std::vector<BlockFit>{full}));
    EXPECT_TRUE(none.empty());
    // An informational message too long to show still needs the poll: its notice is high.
    VykMessagesFill info("quarn");
    EXPECT_EQ(fill_all(info, {{"v", "<qel-version-changelog>" + std::string(10000, 'v')}}),
              (std::vector<BlockFit>{notice}));
    EXPECT_TRUE(info.text().ends_with(kHigh));
}

// host() is the test process's parent pid, the value find_perch_by_parent_pid matches perches
// against.
class SelfPerches : public test::HomeTest {
protected:
    uint32_t host() const { return *get_parent_pid(); }
    std::string info_text(const std::string& id) const { return test::read_file(info_file(id)); }
};

// Listed: listener, live, working, and a perch with a dead pid but a ready file. Left out:
// offline, psyche, spine and touch perches, an unparsable info file, the copy whose info still
// names "listener", and an id with a space.
TEST_F(SelfPerches, ListingKeepsOnlyReadySelfPerchesThatCarryTheirOwnName) {
    make_perch({.id = "listener"});
    make_perch({.id = "live", .state = PerchState::Live});
    make_perch({.id = "worker-w1", .state = PerchState::Working});
    make_perch({.id = "gone", .pid = test::kDeadPid});  // "ready" left behind: still listed
    make_perch({.id = "offline", .online = false});
    make_perch({.id = "psy-psyche", .state = PerchState::Psyche});
    make_perch({.id = "spine", .state = PerchState::Spine});
    make_perch({.id = "touch", .state = PerchState::Touch});
    test::write_file(vykery_dir() / "broken" / "info.json", "{not json");
    test::write_file(vykery_dir() / "broken" / "ready", "");
    make_perch({.id = "listener"});
    fs::copy(vykery_dir() / "listener", vykery_dir() / "copy", fs::copy_options::recursive);
    make_perch({.id = "bad name"});

    auto list = list_self_perches();
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& p : *list) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"gone", "listener", "live", "worker-w1"}));
}

// Among online perches of this parent, non-working ones win, then the smallest id. mid beats zeta.
// With both gone the working alpha-w1 is used. The offline aaa never matches, though its id is
// smallest, and other has a different parent.
TEST_F(SelfPerches, ParentLookupPrefersNonWorkingThenTheSmallestId) {
    make_perch({.id = "zeta", .parent_pid = host()});
    make_perch({.id = "alpha-w1", .state = PerchState::Working, .parent_pid = host()});
    make_perch({.id = "aaa", .online = false, .parent_pid = host()});
    make_perch({.id = "other", .parent_pid = host() + 1});
    EXPECT_EQ(find_perch_by_parent_pid(), "zeta");
    make_perch({.id = "mid", .state = PerchState::Live, .parent_pid = host()});
    EXPECT_EQ(find_perch_by_parent_pid(), "mid");
    fs::remove_all(vykery_dir() / "mid");
    fs::remove_all(vykery_dir() / "zeta");
    EXPECT_EQ(find_perch_by_parent_pid(), "alpha-w1");
    fs::remove_all(vykery_dir() / "alpha-w1");
    EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);  // the only match is offline
}

// lookup_perch_by_session only reads, and an empty id finds nothing. find_perch_by_session, on a
// miss, falls back to the perch of the host's pid and rewrites its session_id to the new one.
TEST_F(SelfPerches, SessionLookupReadsOnlyAndTheFallbackRewritesTheHostsPerch) {
    make_perch({.id = "bysession", .session_id = "s-1"});
    make_perch({.id = "byhost", .session_id = "old", .parent_pid = host()});
    EXPECT_EQ(lookup_perch_by_session("s-1"), "bysession");
    EXPECT_EQ(lookup_perch_by_session("s-2"), std::nullopt);
    EXPECT_EQ(lookup_perch_by_session(""), std::nullopt);
    EXPECT_EQ(read_info_file(info_file("byhost"))->session_id, "old");

    EXPECT_EQ(find_perch_by_session("s-1"), "bysession");
    EXPECT_EQ(read_info_file(info_file("byhost"))->session_id, "old");
    EXPECT_EQ(find_perch_by_session("s-2"), "byhost");
    EXPECT_EQ(read_info_file(info_file("byhost"))->session_id, "s-2");
}

// Only the session_id value is replaced, as text; key order and unknown keys stay byte for byte.
// An unparsable file is left unchanged, and a missing perch gets no file.
TEST_F(SelfPerches, PatchKeepsEveryOtherKeyInPlace) {
    const std::string before =
        R"({"vyk_id":"quarn","started":"2026-01-01 00:00:00 PT","mode":"listen","pid":1,"session_id":"old",)"
        R"("state":"live","future_key":{"nested":[1,2]},"cwd":"/repo"})";
    test::write_file(info_file("quarn"), before);
    patch_session_id("quarn", "new-uuid");
    std::string expected = before;
    expected.replace(expected.find("\"old\""), 5, "\"new-uuid\"");
    EXPECT_EQ(info_text("quarn"), expected);

    test::write_file(info_file("broken"), "{\"vyk_id\":");
    patch_session_id("broken", "x");
    EXPECT_EQ(info_text("broken"), "{\"vyk_id\":");
    patch_session_id("absent", "x");
    EXPECT_FALSE(fs::exists(info_file("absent")));
}

// A second clear with no file present must not fail, and the cache is the .session-cache file in
// vykery_dir().
TEST_F(SelfPerches, ClearingTheSessionCacheIgnoresAMissingFile) {
    test::write_file(session_cache_path(), "quarn\ts-1\n");
    clear_session_cache();
    EXPECT_FALSE(fs::exists(session_cache_path()));
    clear_session_cache();
    EXPECT_EQ(session_cache_path(), vykery_dir() / ".session-cache");
}

}  // namespace
}  // namespace vyk
