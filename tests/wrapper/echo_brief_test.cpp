/*
 * Tests composing echo_commune EVENT envelopes and dispatching them. compose_echo_commune writes
 * from, timestamp, the stamp fields and the note as escaped attributes, then the escaped body.
 * dispatch_commune_markers wraps each non-empty content using ECHO_COMMUNE_NOTE. It hands the
 * envelope to the psyche callback and, when forwarding, then to the self callback.
 */
#include "wrapper/echo_brief.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyk {
namespace {

// A stamp with all five fields set. The second case in the next test shows that empty branch,
// head_sha and head_subject fields leave those attributes out entirely.
const Stamp kRepoStamp{"m", "p", "main", "abc", "s"};

TEST(ComposeEchoCommune, WritesEveryPieceInOrder) {
    EXPECT_EQ(compose_echo_commune("foo-psyche", "2026-05-14T12:00:00+00:00", kRepoStamp, "Brief", "hello"),
              R"(<EVENT type="echo_commune" from="foo-psyche" timestamp="2026-05-14T12:00:00+00:00" machine="m" )"
              R"(project="p" branch="main" head_sha="abc" head_subject="s" note="Brief">hello</EVENT>)");
    EXPECT_EQ(compose_echo_commune("s", "t", Stamp{"m", "agent_project", {}, {}, {}}, "n", "b"),
              R"(<EVENT type="echo_commune" from="s" timestamp="t" machine="m" project="agent_project" note="n">b</EVENT>)");
}

TEST(ComposeEchoCommune, EscapesAttributesAndBodySoOnlyTheClosingTagEndsIt) {
    // Quotes and ampersands in attributes are escaped. In the body, "<", ">", "&" and quotes are
    // escaped and a newline becomes "<br>". So the literal "</EVENT>" in the content turns into
    // "&lt;/EVENT&gt;", and the only real closing tag is the final eight bytes.
    const std::string e = compose_echo_commune("a&b", "t\"", kRepoStamp, "a\"b", "a&b<c>d\"e\nf</EVENT>");
    EXPECT_NE(e.find(R"(from="a&amp;b" timestamp="t&quot;")"), std::string::npos) << e;
    EXPECT_NE(e.find(R"(note="a&quot;b">)"), std::string::npos) << e;
    const size_t open = e.find('>') + 1, close = e.rfind("</EVENT>");
    ASSERT_EQ(close + 8, e.size());
    EXPECT_EQ(e.substr(open, close - open), "a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;");
    EXPECT_EQ(e.find("</EVENT>"), close);
}

TEST(EchoCommuneNote, IsThirtyOneCharactersWithAnEmDash) {
    // The 31-character note is 33 bytes because the em dash takes three bytes in UTF-8.
    EXPECT_EQ(ECHO_COMMUNE_NOTE.size(), 33u);
    EXPECT_EQ(ECHO_COMMUNE_NOTE, "Echo commune brief \xE2\x80\x94 auto-fired");
}

// Every delivery as "psyche|<target>|<envelope>" or "self|<target>|<sender>|<envelope>".
std::vector<std::string> dispatched(const std::vector<std::string>& contents, bool forward,
                                    const Stamp& stamp = kRepoStamp) {
    // Gathers both callbacks' deliveries into one list in the order they happened.
    std::vector<std::string> calls;
    dispatch_commune_markers(
        "agent", "agent-psyche", contents, "2026-05-14T12:00:00+00:00", stamp, forward,
        [&](const std::string& target, const std::string& env) { calls.push_back("psyche|" + target + "|" + env); },
        [&](const std::string& target, const std::string& from, const std::string& env) {
            calls.push_back("self|" + target + "|" + from + "|" + env);
        });
    return calls;
}

TEST(DispatchCommuneMarkers, DeliversToThePsycheAndOnRequestToSelfInTurn) {
    // The expected envelope is built with the same timestamp and stamp that dispatched passes, so
    // any difference in the note or escaping would show.
    const std::string env = compose_echo_commune("agent-psyche", "2026-05-14T12:00:00+00:00", kRepoStamp,
                                                 ECHO_COMMUNE_NOTE, "hello");
    EXPECT_EQ(dispatched({"hello"}, false), std::vector<std::string>{"psyche|agent-psyche|" + env});
    EXPECT_EQ(dispatched({"hello"}, true),
              (std::vector<std::string>{"psyche|agent-psyche|" + env, "self|agent|agent-psyche|" + env}));
    EXPECT_TRUE(env.starts_with(R"(<EVENT type="echo_commune" from="agent-psyche")"));
    EXPECT_NE(env.find("note=\"Echo commune brief \xE2\x80\x94 auto-fired\""), std::string::npos);
    EXPECT_NE(env.find(">hello</EVENT>"), std::string::npos);

    // Contents are handled one at a time: the psyche delivery for a content, then its self
    // delivery, before the next content.
    const auto two = dispatched({"first", "second"}, true);
    ASSERT_EQ(two.size(), 4u);
    EXPECT_TRUE(two[0].starts_with("psyche|") && two[0].ends_with(">first</EVENT>"));
    EXPECT_TRUE(two[1].starts_with("self|") && two[1].ends_with(">first</EVENT>"));
    EXPECT_TRUE(two[2].starts_with("psyche|") && two[2].ends_with(">second</EVENT>"));
    EXPECT_TRUE(two[3].starts_with("self|") && two[3].ends_with(">second</EVENT>"));
}

TEST(DispatchCommuneMarkers, SkipsOnlyEmptyContentsAndAddsNoPrefix) {
    // Only empty strings are skipped. A blank "  " is still sent as is, with no trimming.
    EXPECT_TRUE(dispatched({""}, true).empty());
    EXPECT_TRUE(dispatched({""}, false).empty());
    const auto blanks = dispatched({"", "  "}, false);
    ASSERT_EQ(blanks.size(), 1u);
    EXPECT_TRUE(blanks[0].ends_with(">  </EVENT>"));
    const auto d = dispatched({"delta brief"}, false, Stamp{"m", "agent_project", "main", "abc", "s"});
    ASSERT_EQ(d.size(), 1u);
    // The body is the content alone, with no "ECHO_COMMUNE (" prefix, and the full stamp appears
    // as attributes.
    EXPECT_EQ(d[0].find("ECHO_COMMUNE ("), std::string::npos);
    EXPECT_TRUE(d[0].starts_with("psyche|agent-psyche|<EVENT "));
    EXPECT_NE(d[0].find(R"( machine="m" project="agent_project" branch="main" head_sha="abc" head_subject="s")"),
              std::string::npos);
}

}  // namespace
}  // namespace vyk
