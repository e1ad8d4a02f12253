// Bad input reaches a clear error and loses nothing: hostile or broken frames on a perch's
// listener, a corrupt perch record, pulse file or spool, and ids that are not ids.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "messaging/event.h"
#include "messaging/pulse.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/loopback.h"
#include "support/process_helpers.h"
#include "support/stream_poll.h"
#include "support/support.h"
#include "sys/fd.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BadInput : public test::HomeTest {
protected:
    static void setup(const std::string& id) {
        auto r = test::run_vyk({"setup", id});
        ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->std_err : r.error());
    }
    static RunOutcome send(const std::string& target, const std::string& from, const std::string& body) {
        RunOptions o;
        o.stdin_bytes = body;
        auto r = test::run_vyk({"send", target, from}, o);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : RunOutcome{};
    }
    // Until `poll` of `id` is listening; its port.
    static uint16_t listening(const test::StreamedPoll& poll, const std::string& id) {
        EXPECT_TRUE(test::wait_for([&] {
            auto pid = lookup_pid(id, vykery_dir());
            return pid && *pid == static_cast<uint32_t>(poll.pid());
        })) << poll.err();
        const auto address = lookup_address(id, vykery_dir()).value_or("");
        return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }
    static std::vector<std::string> stop(test::StreamedPoll& poll) {
        poll.signal(SIGTERM);
        EXPECT_EQ(poll.wait(), 0) << poll.err();
        return poll.lines();
    }
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

struct FrameCase {
    std::string name;
    std::string bytes;      // what the client writes
    bool close_write;       // then half-closes (else it stays silent, connection open)
    int clients;            // how many such clients are connected at once
    std::string reason;     // the poll's stderr names it
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class BadFrames : public BadInput, public ::testing::WithParamInterface<FrameCase> {};

// The clients stay connected while a real sender delivers: the poll drops each of them with a
// reset and a line on stderr, and delivers the real message meanwhile.
TEST_P(BadFrames, AreDroppedWithAReasonWhileOthersGetThrough) {
    const FrameCase& c = GetParam();
    setup("p");
    test::StreamedPoll poll({"poll", "p"});
    const uint16_t port = listening(poll, "p");
    std::vector<Fd> clients;
    for (int i = 0; i < c.clients; ++i) {
        clients.push_back(test::connect_loopback(port));
        if (!c.bytes.empty()) {
            ASSERT_EQ(::send(clients.back().get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.bytes.size()));
        }
        if (c.close_write) ::shutdown(clients.back().get(), SHUT_WR);
    }
    const RunOutcome r = send("p", "alice", "after the bad ones");
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    // Bounded well below what the silent clients would cost if each held the poll for seconds.
    EXPECT_TRUE(test::wait_for([&] { return poll.line_count() >= 1; }, 30s)) << poll.err();
    for (auto& fd : clients) {
        pollfd p{fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char byte;
        EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET) << "a dropped client must see a reset, not a clean close";
    }
    EXPECT_EQ(stop(poll), std::vector<std::string>{emit_event_line("alice", "after the bad ones")});
    EXPECT_EQ(count(poll.err(), "poll: dropped a connection to p: " + c.reason + "\n"), static_cast<size_t>(c.clients))
        << poll.err();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrames,
    ::testing::Values(
        FrameCase{"announces_16777217_bytes", std::string("\x01\x00\x00\x01", 4) + "xyz", false, 1,
                  "Message too large: 16777217 bytes"},
        FrameCase{"cut_short", std::string("\x00\x00\x00\x64", 4) + "only ten b", true, 1, "Unexpected end of stream"},
        FrameCase{"prefix_cut_short", std::string("\x00\x00", 2), true, 1, "Unexpected end of stream"},
        FrameCase{"not_utf8", std::string("\x00\x00\x00\x05", 4) + "ok\xff\xfe!", true, 1, "Invalid UTF-8 at byte 2"},
        FrameCase{"connects_and_never_writes", "", false, 8, "Timed out reading frame"}),
    test::CaseName{});

// A record that does not parse is reported and left alone by the poll, which delivers anyway;
// `setup` then sets it aside instead of overwriting it. Other perches are unaffected.
TEST_F(BadInput, CorruptRecordIsReportedAndKeptWhileMessagesFlow) {
    setup("p");
    setup("q");
    const fs::path record = info_file("p");
    test::write_file(record, "{\"id\": \"p\", broken");
    {
        test::StreamedPoll poll({"poll", "p"});
        listening(poll, "p");
        EXPECT_EQ(send("p", "alice", "hello").exit_code, 0);
        EXPECT_TRUE(test::wait_for([&] { return poll.line_count() >= 1; })) << poll.err();
        EXPECT_EQ(stop(poll), std::vector<std::string>{emit_event_line("alice", "hello")});
        EXPECT_EQ(count(poll.err(), "poll: perch record of p unreadable, left as it is: "), 1u) << poll.err();
    }
    EXPECT_EQ(test::read_file(record), "{\"id\": \"p\", broken");
    auto listed = test::run_vyk({"list", "--all"});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->exit_code, 0) << listed->std_err;
    EXPECT_NE(listed->std_out.find("q "), std::string::npos) << listed->std_out;

    setup("p");
    EXPECT_TRUE(read_info_file(record)) << "setup writes a fresh record";
    bool aside = false;
    for (const auto& e : fs::directory_iterator(perch_dir("p")))
        aside = aside || (e.path().filename().string().rfind("info.json.corrupt-", 0) == 0 &&
                          test::read_file(e.path()) == "{\"id\": \"p\", broken");
    EXPECT_TRUE(aside) << "the unreadable record was overwritten";
}

// A pulse file that does not parse does not stop delivery; the next reminder sets it aside and
// fires.
TEST_F(BadInput, CorruptPulseFileIsSetAsideAndRemindersStillFire) {
    setup("p");
    const fs::path pulse = pulse_file_for("p");
    test::write_file(pulse, "[{\"epoch\": 1, oops");
    test::StreamedPoll poll({"poll", "p"});
    listening(poll, "p");
    EXPECT_EQ(send("p", "alice", "first").exit_code, 0);
    EXPECT_TRUE(test::wait_for([&] { return poll.line_count() >= 1; })) << poll.err();
    auto alarm = test::run_vyk({"new-alarm", "p", "+0m", "wake"});
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->exit_code, 0) << alarm->std_err;
    EXPECT_TRUE(test::wait_for([&] { return poll.line_count() >= 2; })) << poll.err();
    const auto lines = stop(poll);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], emit_event_line("alice", "first"));
    EXPECT_NE(lines[1].find(": wake</EVENT>"), std::string::npos) << lines[1];
    bool aside = false;
    for (const auto& e : fs::directory_iterator(pulse.parent_path()))
        aside = aside || test::read_file(e.path()) == "[{\"epoch\": 1, oops";
    EXPECT_TRUE(aside) << "the unreadable pulse file was overwritten";
}

// A spool that is not a database: its sender gets one clear line and exit 1, its poll says so
// once on stderr and still delivers over TCP, and the other perches keep working.
TEST_F(BadInput, SpoolThatIsNotADatabaseFailsClearlyAndOnlyForItsPerch) {
    setup("p");
    setup("q");
    const fs::path spool = test::as_text(perch_dir("q") / "spool.db");
    test::write_file(spool, "this is not a database, but it is someone's file\n");

    const RunOutcome spooled = send("q", "alice", "nowhere to go");
    EXPECT_EQ(spooled.exit_code, 1);
    EXPECT_EQ(count(spooled.std_err, "\n"), 1u) << spooled.std_err;
    EXPECT_NE(spooled.std_err.find("send to q failed: "), std::string::npos) << spooled.std_err;
    EXPECT_NE(spooled.std_err.find("spool failed: " + spool.string() + ": file is not a database\n"), std::string::npos)
        << spooled.std_err;

    test::StreamedPoll q({"poll", "q"});
    test::StreamedPoll p({"poll", "p"});
    listening(q, "q");
    listening(p, "p");
    EXPECT_EQ(send("q", "alice", "over tcp").exit_code, 0);
    EXPECT_EQ(send("p", "alice", "for p").exit_code, 0);
    EXPECT_TRUE(test::wait_for([&] { return q.line_count() >= 1 && p.line_count() >= 1; })) << q.err() << p.err();
    EXPECT_EQ(stop(q), std::vector<std::string>{emit_event_line("alice", "over tcp")});
    EXPECT_EQ(stop(p), std::vector<std::string>{emit_event_line("alice", "for p")});
    EXPECT_EQ(count(q.err(), "poll: cannot read the spool of q: " + spool.string() + ": file is not a database\n"), 1u)
        << q.err();
    EXPECT_EQ(count(q.err(), "\n"), 1u) << q.err();
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(test::read_file(spool), "this is not a database, but it is someone's file\n");
}

// Every id on every command that takes one is checked first.
struct BadIdCase {
    std::vector<std::string> args;
    std::string bad;
};

void PrintTo(const BadIdCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << '[' << a << "] ";
}

std::vector<BadIdCase> bad_id_cases() {
    const std::vector<std::string> bad_ids{"a/b", "..", "two words", std::string(65, 'x')};
    // "@" marks where the id goes.
    const std::vector<std::vector<std::string>> shapes{
        {"send", "@"},       {"send", "ok", "@"},          {"send", "ok", "--reply-to", "@"},
        {"deliver", "@"},    {"ring", "@"},                {"ring", "ok", "@"},
        {"ask", "@"},        {"reply", "@"},               {"reply", "ok", "@"},
        {"stop", "@"},       {"list-working", "@"},        {"poll", "@"},
        {"poll", "@", "listen", "--once"}, {"setup", "@"}, {"new-alarm", "@", "+1m", "text"}};
    std::vector<BadIdCase> out;
    for (const auto& shape : shapes)
        for (const auto& id : bad_ids) {
            BadIdCase c{shape, id};
            for (auto& a : c.args)
                if (a == "@") a = id;
            out.push_back(c);
        }
    return out;
}

class EveryIdChecked : public test::HomeTest, public ::testing::WithParamInterface<BadIdCase> {};

TEST_P(EveryIdChecked, RefusedWithNothingCreated) {
    RunOptions options;
    options.stdin_bytes = "body\n";
    options.timeout = 20s;
    auto r = test::run_vyk(GetParam().args, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->std_out, "");
    EXPECT_EQ(r->std_err, "INVALID_ID:" + GetParam().bad + "\n");
    EXPECT_FALSE(fs::exists(home())) << "the home was created";
}

INSTANTIATE_TEST_SUITE_P(Commands, EveryIdChecked, ::testing::ValuesIn(bad_id_cases()));

}  // namespace
}  // namespace vyk
