// A poll whose reader has stopped while it prints a row of its spool holds that row, never the
// spool: `vyk send` and the system's own senders spool to it meanwhile. Once the reader resumes
// every message is printed once; a poll killed meanwhile leaves all of them pending for the next.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messaging/event.h"
#include "messaging/spool.h"
#include "perch/registry.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/hook_helpers.h"
#include "support/perch_helpers.h"

namespace vyk {
namespace {

using test::Child;
using test::make_perch;
using test::vyk_argv;

enum class AfterBlock { reader_resumes, poll_killed };
struct BlockedDrainCase {
    const char* name;
    AfterBlock after;
};
void PrintTo(const BlockedDrainCase& c, std::ostream* os) { *os << c.name; }

class BlockedDrain : public test::HookTest, public ::testing::WithParamInterface<BlockedDrainCase> {
protected:
    // quarn, a live agent whose session is cleared, and its psyche's perch, whose poll we run.
    BlockedDrain() {
        make_perch({.id = "quarn", .state = PerchState::Live, .session_id = test::kPriorSession, .parent_pid = host()});
        make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .session_id = "psyche-session"});
    }
    // The pending rows of quarn-psyche as (sender, body), `big` named "<big>".
    static std::vector<std::pair<std::string, std::string>> pending(const std::string& big) {
        std::vector<std::pair<std::string, std::string>> out;
        auto rows = peek_all("quarn-psyche", vykery_dir());
        if (!rows) {
            ADD_FAILURE() << rows.error();
            return out;
        }
        for (const auto& r : *rows) out.emplace_back(r.from_id, r.body == big ? "<big>" : r.body);
        return out;
    }
};

TEST_P(BlockedDrain, SendersSpoolMeanwhileAndEveryMessageIsPrintedOnce) {
    // Larger than the pipe: the poll claims it and blocks printing it.
    const std::string big(6000, 'b');
    ASSERT_TRUE(spool_message("quarn-psyche", "alice", big, vykery_dir()));
    test::ChildOptions o;
    o.stdout_pipe_size = 4096;
    Child poll(vyk_argv({"poll", "quarn-psyche"}), o);  // its stdout: a pipe we do not read for now
    ASSERT_TRUE(test::wait_for([&] { return lookup_pid("quarn-psyche", vykery_dir()) == uint32_t(poll.pid()); }))
        << poll.err();
    ASSERT_TRUE(test::wait_for([&] { return poll.stdout_full(); })) << poll.err();

    const auto sent = test::run_vyk_plain({"send", "quarn-psyche", "bob"}, "second");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
    // SessionStart after a clear asks the psyche for an echo commune; nobody looks at the outcome.
    (void)hook({"plugin-session-start"}, start_input("clear"));
    const std::string request = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + test::kPriorSession +
                                " forward_to_self=true source=clear";
    using Row = std::pair<std::string, std::string>;
    const std::vector<Row> all{{"alice", "<big>"}, {"bob", "second"}, {"quarn", request}};
    EXPECT_EQ(pending(big), all);
    ASSERT_FALSE(poll.wait(std::chrono::milliseconds(0))) << "the poll ended: " << poll.err();
    ASSERT_TRUE(poll.stdout_full()) << "the poll is no longer blocked";

    const std::vector<std::string> lines{emit_event_line("alice", big), emit_event_line("bob", "second"),
                                         emit_event_line("quarn", request)};
    std::string printed;
    if (GetParam().after == AfterBlock::reader_resumes) {
        for (size_t i = 0; i < lines.size(); ++i) {
            const auto line = poll.read_line();
            ASSERT_TRUE(line) << "line " << i << " never came: " << poll.err();
            printed += *line + "\n";
        }
        EXPECT_TRUE(test::wait_for([] { return pending_count("quarn-psyche", vykery_dir()).value_or(-1) == 0; }));
        poll.signal(SIGTERM);
        ASSERT_EQ(poll.wait(), 0) << poll.err();
        printed += poll.read_available();  // nothing more: none printed twice
    } else {
        poll.signal(SIGKILL);
        ASSERT_EQ(poll.wait(), 128 + SIGKILL);
        EXPECT_EQ(pending(big), all);
        // The next polls print them whole, in order.
        for (size_t i = 0; i < lines.size(); ++i) {
            const auto next = test::run_vyk_plain({"poll", "quarn-psyche", "--once"});
            EXPECT_EQ(next.exit_code, 0) << next.err;
            printed += next.out;
        }
    }
    std::string expected;
    for (const auto& l : lines) expected += l + "\n";
    EXPECT_TRUE(printed == expected) << printed.size() << " bytes printed, " << expected.size() << " expected";
    EXPECT_EQ(pending_count("quarn-psyche", vykery_dir()).value(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockedDrain,
                         ::testing::Values(BlockedDrainCase{"reader_resumes", AfterBlock::reader_resumes},
                                           BlockedDrainCase{"poll_killed", AfterBlock::poll_killed}),
                         test::CaseName{});

}  // namespace
}  // namespace vyk
