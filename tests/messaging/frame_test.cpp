/*
 * Checks the wire frame over local socket pairs. A frame is a 4-byte big-endian length followed by
 * the payload: an optional `__REPLY_TO__:<id>\n` header, then the body, then one newline. Writers
 * and readers are checked against exact bytes, against the 16 MiB limit, truncation, invalid UTF-8
 * and a read deadline. `split_payload` then separates sender and body, treating frame payloads and
 * spool rows differently.
 */
#include "messaging/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/case_name.h"
#include "sys/fd.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;

struct Pair {
    Fd a, b;
};
Pair socket_pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    return {Fd(sv[0]), Fd(sv[1])};
}

// Everything the peer wrote until it closed.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

struct EncodeCase {
    std::string reply_to, body, wire;
};
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << "reply_to=";
    test::print_case_text(c.reply_to, os);
    *os << " body=";
    test::print_case_text(c.body, os);
}
class FrameEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FrameEncoding, WritesPrefixAndPayloadAndReadsItBack) {
    const auto& c = GetParam();
    auto p = socket_pair();
    ASSERT_TRUE(write_message(p.a.get(), c.reply_to, c.body));
    // Closing the writer lets `read_all` stop at EOF with exactly the bytes one frame produced.
    p.a.reset();
    const std::string wire = read_all(p.b.get());
    EXPECT_EQ(wire, c.wire);
    // The payload is everything after the 4-byte length prefix.
    EXPECT_EQ(encode_payload(c.reply_to, c.body), wire.substr(4));

    auto q = socket_pair();
    ASSERT_TRUE(write_message(q.a.get(), c.reply_to, c.body));
    auto got = read_message(q.b.get());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, wire.substr(4));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameEncoding,
    ::testing::Values(EncodeCase{"", "hi", bytes({0, 0, 0, 3}) + "hi\n"},
                      EncodeCase{"alice", "hi", bytes({0, 0, 0, 22}) + "__REPLY_TO__:alice\nhi\n"},
                      EncodeCase{"", "", bytes({0, 0, 0, 1}) + "\n"},
                      EncodeCase{"alice", "", bytes({0, 0, 0, 20}) + "__REPLY_TO__:alice\n\n"},
                      EncodeCase{"", "a\nb<EVENT>", bytes({0, 0, 0, 11}) + "a\nb<EVENT>\n"}));

struct ReadCase {
    std::string name, wire;
    bool ok;
    std::string result;  // the payload, or the error text
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
class FrameReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FrameReading, ReturnsPayloadOrError) {
    const auto& c = GetParam();
    auto p = socket_pair();
    ASSERT_EQ(::write(p.a.get(), c.wire.data(), c.wire.size()), static_cast<ssize_t>(c.wire.size()));
    p.a.reset();
    auto got = read_message(p.b.get());
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error(), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameReading,
    ::testing::Values(ReadCase{"Empty", bytes({0, 0, 0, 0}), true, ""},
                      ReadCase{"Plain", bytes({0, 0, 0, 2}) + "ok", true, "ok"},
                      ReadCase{"HalfPrefix", bytes({0, 0}), false, "Unexpected end of stream"},
                      ReadCase{"NoPrefix", "", false, "Unexpected end of stream"},
                      ReadCase{"ShortPayload", bytes({0, 0, 0, 5}) + "abc", false, "Unexpected end of stream"},
                      ReadCase{"OneOverLimit", bytes({1, 0, 0, 1}) + "x", false, "Message too large: 16777217 bytes"},
                      ReadCase{"HugePrefix", bytes({0xff, 0xff, 0xff, 0xff}), false,
                               "Message too large: 4294967295 bytes"},
                      ReadCase{"BadUtf8", bytes({0, 0, 0, 3}) + "a" + bytes({0xff}) + "b", false,
                               "Invalid UTF-8 at byte 1"},
                      ReadCase{"Surrogate", bytes({0, 0, 0, 4}) + "ab" + bytes({0xed, 0xa0}), false,
                               "Invalid UTF-8 at byte 2"}),
    test::CaseName{});

TEST(Frame, AcceptsExactlyTheLimit) {
    auto p = socket_pair();
    // A body of limit minus 1 plus the final newline fills the payload to exactly the limit. The
    // writer runs on a thread because a payload this large cannot sit in the socket buffer while
    // nobody reads it.
    const std::string body(kMaxFrameBytes - 1, 'x');  // plus the final newline
    std::thread writer([&] { EXPECT_TRUE(write_message(p.a.get(), "", body)); });
    auto got = read_message(p.b.get());
    writer.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), kMaxFrameBytes);
}

TEST(Frame, WriterRefusesOversizedPayloadWritingNothing) {
    auto p = socket_pair();
    // A body the size of the limit becomes limit + 1 with its newline, and is refused before any
    // byte (even the prefix) is written.
    auto s = write_message(p.a.get(), "", std::string(kMaxFrameBytes, 'x'));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Message too large: 16777217 bytes");
    p.a.reset();
    EXPECT_EQ(read_all(p.b.get()), "");
}

TEST(Frame, StalledWriterTimesOutTheReader) {
    auto p = socket_pair();
    // The prefix promises 9 bytes but only 3 follow, and the writer stays open, so only the
    // deadline ends the read.
    const std::string partial = bytes({0, 0, 0, 9}) + "abc";
    ASSERT_EQ(::write(p.a.get(), partial.data(), partial.size()), 7);
    auto got = read_message(p.b.get(), std::chrono::steady_clock::now() + 50ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Timed out reading frame");
}

TEST(Frame, WriteToClosedPeerIsAnErrorNotASignal) {
    auto p = socket_pair();
    // Writing to a closed socket would raise SIGPIPE by default and kill the test process; the
    // test passes only if the write returns an error instead.
    p.b.reset();
    EXPECT_FALSE(write_message(p.a.get(), "a", "b"));
}

struct SplitCase {
    std::string text;
    PayloadKind kind;
    std::string from, body;
};
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << (c.kind == PayloadKind::frame ? "frame " : "spool_row ");
    test::print_case_text(c.text, os);
}
class PayloadSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PayloadSplit, SeparatesSenderAndBody) {
    const auto& c = GetParam();
    const Delivery d = split_payload(c.text, c.kind);
    EXPECT_EQ(d.from, c.from);
    EXPECT_EQ(d.body, c.body);
}

const std::string kEnvelope = "<EVENT type=\"commune\" from=\"q\">x</EVENT>";
INSTANTIATE_TEST_SUITE_P(
    Table, PayloadSplit,
    ::testing::Values(SplitCase{"__REPLY_TO__:alice\nhi\n", PayloadKind::frame, "alice", "hi"},
                      SplitCase{"__REPLY_TO__:alice\nnormal", PayloadKind::spool_row, "alice", "normal"},
                      SplitCase{"__REPLY_TO__:alice\na\nb\n", PayloadKind::frame, "alice", "a\nb"},
                      SplitCase{"__REPLY_TO__:alice\n\n", PayloadKind::frame, "alice", ""},
                      SplitCase{"hi\n", PayloadKind::frame, "", "hi"},
                      SplitCase{"hi\n", PayloadKind::spool_row, "", "hi\n"},
                      SplitCase{"\n", PayloadKind::frame, "", ""},
                      SplitCase{kEnvelope + "\n", PayloadKind::frame, "", kEnvelope},
                      SplitCase{"__REPLY_TO__:bob", PayloadKind::spool_row, "bob", ""},
                      SplitCase{"x __REPLY_TO__:bob\ny", PayloadKind::spool_row, "", "x __REPLY_TO__:bob\ny"}));

}  // namespace
}  // namespace vyk
