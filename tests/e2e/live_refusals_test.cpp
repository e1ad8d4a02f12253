// The `live` commands that must refuse, through the real binary: each case prepares an agent (by
// hand, or run by a real wrapper over the fake host), runs one command, and checks its output and
// exit code, that the home holds what it held (files, spools, registry rows), that the processes
// it had still run, and that the host program was not called.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "messaging/deliver.h"
#include "live/boot_spine.h"
#include "live/psyche_status.h"
#include "perch/registry.h"
#include "perch/stop.h"
#include "perch/wrapper_state.h"
#include "support/case_name.h"
#include "support/child.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "sys/cmdline.h"
#include "tracked/tracked.h"

namespace vyk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr const char* kRefusalUuid = "e0616fa0-1234-4678-9abc-deadbeefcafe";

class LiveRefusals;

struct RefusalCase {
    std::string name;
    std::function<void(LiveRefusals&)> setup;
    std::vector<std::string> args;
    std::optional<std::string> input;  // standard input of the command
    int exit_code = 1;
    std::string out, err;  // exact; "{pid}" stands for the pid the setup named
    bool session = false;  // VYK_SESSION_ID names Self's perch "quarn"
    // Keys of the snapshot that may change (a prefix each), for what a refusal cannot help.
    std::vector<std::string> may_change{};
    // More checks and waits once the common ones are done.
    std::function<void(LiveRefusals&)> after{};
    EnvList env{};  // set for the command
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class LiveRefusals : public test::LiveE2E, public ::testing::WithParamInterface<RefusalCase> {
public:
    // For the cases' setups and checks.
    using LiveE2E::calls, LiveE2E::log_lines, LiveE2E::psyche, LiveE2E::rows, LiveE2E::runs_wrapper,
        LiveE2E::script, LiveE2E::spooled, LiveE2E::start, LiveE2E::tmp, LiveE2E::vyk, LiveE2E::wait_started;

    // What a refusal must leave as it was: every file of the home but the databases and the
    // wrapper's own log, every pending spool row, every registry row.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path& p = it->path();
            if (!it->is_regular_file()) continue;
            // The databases are compared by their rows below.
            const std::string name = p.filename().string();
            if (name == "wrapper.log" || name.starts_with("spool.db") || name.starts_with(".registry")) continue;
            out["file:" + fs::relative(p, home()).string()] = read_file(p);
        }
        for (const auto& e : fs::directory_iterator(vykery_dir(), ec)) {
            if (!fs::exists(e.path() / "spool.db")) continue;
            std::string rows;
            for (const SpoolRow& r : spooled(e.path().filename().string()))
                rows += std::to_string(r.id) + " " + r.from_id + " " + r.body + "\n";
            // An empty spool is no spool: a poll the case started creates its database when it
            // first looks, which a slow machine may do after the first snapshot.
            if (!rows.empty()) out["spool:" + e.path().filename().string()] = rows;
        }
        if (auto regs = list_registrations(vykery_dir()))
            for (const auto& r : *regs) out["registry:" + r.id] = r.address + " " + std::to_string(r.pid.value_or(0));
        return out;
    }
    // Whether every wrapper the case keeps is at rest, waiting on what the test holds: its inner
    // poll has taken the psyche's record and listens, or its host run goes on. Between the two it
    // writes the home (an inner poll that takes the record over looks at the spool and marks it),
    // so a snapshot is taken only at rest, else it holds what the wrapper was about to write.
    bool wrappers_at_rest() const {
        for (pid_t pid : kept_) {
            const auto argv = read_cmdline(pid);
            if (!test::pid_running(pid) || !argv || argv->size() < 3 || (*argv)[1] != "_psyche-wrapper") continue;
            const std::string psyche = (*argv)[2] + "-psyche";
            const auto children = test::children_of(pid);
            if (children.empty()) return false;
            for (pid_t child : children)
                if (runs_poll_of(child, psyche) &&
                    (recorded_poll_pid(psyche) != static_cast<uint32_t>(child) || !lookup_address(psyche, vykery_dir())))
                    return false;
        }
        return true;
    }
    size_t host_calls() const {
        std::error_code ec;
        return fs::exists(fake() / "calls.jsonl", ec) ? test::read_file(fake() / "calls.jsonl").size() : 0;
    }

    // Self "quarn" with a live poll of its own, as a host session keeps one.
    void self_with_its_poll() {
        test::make_perch({.id = "quarn", .online = false, .state = PerchState::Live, .session_id = "sess-q"});
        listening_poll({"poll", "quarn", "--timeout", "50"}, "quarn");
    }
    // A poll child of `argv`, once it has taken the record of `id`; the perch then made ready.
    void listening_poll(const std::vector<std::string>& argv, const std::string& id) {
        polls_.push_back(std::make_unique<test::Child>(test::vyk_argv(argv)));
        const pid_t pid = polls_.back()->pid();
        ASSERT_TRUE(test::wait_for([&] { return get_pid_from_info(perch_dir(id)) == static_cast<uint32_t>(pid); }));
        ASSERT_TRUE(test::wait_for([&] { return lookup_address(id, vykery_dir()).has_value(); }));
        write_file(ready_file(id), "");
        keep(pid);
    }
    // Self's commune drop file in the project.
    fs::path drop() const {
        fs::create_directories(proj() / ".claude");
        return fs::canonical(proj() / ".claude") / "quarn-commune.md";
    }
    // `pid` must still run after the command; it is the one "{pid}" names.
    void keep(pid_t pid) {
        kept_.push_back(pid);
        pid_ = pid;
    }

    std::vector<pid_t> kept_;
    pid_t pid_ = 0;

private:
    std::vector<std::unique_ptr<test::Child>> polls_;
};

std::string filled(std::string text, const std::string& mark, const std::string& value) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    return text;
}
std::string with_pid(const std::string& text, pid_t pid) { return filled(text, "{pid}", std::to_string(pid)); }

TEST_P(LiveRefusals, SayWhyAndChangeNothing) {
    const RefusalCase& c = GetParam();
    c.setup(*this);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::wait_for([&] { return wrappers_at_rest(); }, 30s));
    const auto before = snapshot();
    const size_t calls_before = host_calls();

    const auto input = c.input ? std::optional(filled(*c.input, "{drop}", drop().string())) : std::nullopt;
    EnvList env = c.env;
    if (c.session) env.emplace_back("VYK_SESSION_ID", "sess-q");
    const auto r = vyk(c.args, input, env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.std_err;
    EXPECT_EQ(r.std_out, with_pid(c.out, pid_));
    EXPECT_EQ(r.std_err, with_pid(c.err, pid_));

    EXPECT_TRUE(test::wait_for([&] { return wrappers_at_rest(); }, 30s));
    auto after = snapshot();
    auto expected = before;
    for (auto* m : {&after, &expected})
        std::erase_if(*m, [&](const auto& kv) {
            return std::any_of(c.may_change.begin(), c.may_change.end(),
                               [&](const std::string& prefix) { return kv.first.starts_with(prefix); });
        });
    EXPECT_EQ(after, expected);
    for (pid_t pid : kept_) EXPECT_TRUE(test::pid_running(pid)) << pid;
    EXPECT_EQ(host_calls(), calls_before);
    if (c.after) c.after(*this);
}

// A psyche whose wrapper was killed: its record, marker, published session and a pid file naming
// no process are all that is left.
void psyche_of_a_killed_wrapper(LiveRefusals&) {
    test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = "sess-q", .busy = true});
    test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .busy = true});
    ASSERT_TRUE(write_wrapper_state("quarn-psyche", {kRefusalUuid, 1, 1}));
    write_file(psyche_wrapper_pid_file("quarn"), std::to_string(test::kDeadPid));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveRefusals,
    ::testing::Values(
        // A second poll would take Self's record and registry row from the one that listens.
        RefusalCase{"pulse_wait_beside_selfs_poll",
                    [](LiveRefusals& t) { t.self_with_its_poll(); },
                    {"live", "pulse-wait", "1"},
                    std::nullopt,
                    1,
                    "",
                    "POLL_RUNNING:quarn (poll pid {pid} listens for it)\n",
                    true,
                    {},
                    [](LiveRefusals& t) {
                        // ... so a signoff still ends it.
                        EXPECT_EQ(t.vyk({"live", "signoff", "quarn", "no"}).std_out, "Signed off quarn\n");
                        EXPECT_TRUE(test::wait_for([&] { return !test::pid_running(t.pid_); }));
                    }},
        RefusalCase{"reboot_of_an_unknown_id", [](LiveRefusals&) {}, {"reboot", "ghosty"}, std::nullopt, 1, "",
                    "NO_PERCH:ghosty\n"},
        RefusalCase{"revive_of_an_unknown_id", [](LiveRefusals&) {}, {"live", "revive", "ghosty"}, std::nullopt, 1, "",
                    "NO_PERCH:ghosty\n"},
        RefusalCase{"signoff_of_an_unknown_id", [](LiveRefusals&) {}, {"live", "signoff", "ghost"}, std::nullopt, 1, "",
                    "NO_PERCH:ghost\n"},
        RefusalCase{"clear_psyche_of_an_unknown_id", [](LiveRefusals&) {}, {"live", "clear-psyche", "ghost"},
                    std::nullopt, 1, "", "NO_PERCH:ghost\n"},
        // The wrapper waits on a host run: stopping it now would end the psyche after the run.
        RefusalCase{"reboot_during_a_host_run",
                    [](LiveRefusals& t) {
                        t.script("resume.wait", (t.tmp() / "release").string());
                        const pid_t wrapper = t.start("quarn");
                        ASSERT_TRUE(t.wait_started("quarn"));
                        ASSERT_NE(deliver_body_reported("quarn-psyche", "alice", "think long").path,
                                  DeliveryPath::failed);
                        ASSERT_TRUE(test::wait_for([&] { return t.calls("resume").size() == 1; }, 30s));
                        t.keep(wrapper);
                    },
                    {"reboot", "quarn"},
                    std::nullopt,
                    1,
                    "",
                    "REBOOT_BUSY:quarn (wrapper pid {pid} still running)\n",
                    false,
                    {},
                    [](LiveRefusals& t) {
                        // The run ends and the psyche goes on polling, the same generation.
                        write_file(t.tmp() / "release", "");
                        EXPECT_TRUE(test::wait_for([&] {
                            const auto l = t.log_lines("quarn");
                            return std::find(l.begin(), l.end(), "poll iteration 2 starting") != l.end();
                        }, 30s));
                        EXPECT_TRUE(t.runs_wrapper(t.pid_, "quarn"));
                        EXPECT_TRUE(fs::exists(ready_file("quarn-psyche")));
                    }},
        // The final commune would wait in the spool for a wrapper that discards it as stale.
        RefusalCase{"final_commune_for_a_killed_wrapper",
                    psyche_of_a_killed_wrapper,
                    {"live", "signoff", "quarn", "-m", "final words"},
                    std::nullopt,
                    0,
                    "Signed off quarn\n",
                    "WARNING: final commune not delivered (quarn-psyche not ready); use `live amend-signoff`\n",
                    false,
                    {"file:vykery/quarn/ready"},  // Self's own soft stop
                    [](LiveRefusals& t) {
                        EXPECT_FALSE(fs::exists(ready_file("quarn")));
                        EXPECT_TRUE(t.rows("quarn").empty());
                    }},
        // "quarn-psyche" as a Self names quarn's psyche: its poll would be ended with no final run.
        RefusalCase{"signoff_of_a_psyche_id",
                    [](LiveRefusals& t) {
                        test::make_perch({.id = "quarn-psyche", .online = false, .state = PerchState::Psyche});
                        t.listening_poll({"poll", "quarn-psyche", "listen", "--psyche", "--timeout", "50"},
                                         "quarn-psyche");
                    },
                    {"live", "signoff", "quarn-psyche", "no"},
                    std::nullopt,
                    1,
                    "",
                    "INVALID_ID:quarn-psyche\n"},
        RefusalCase{"fork_to_a_psyche_id",
                    [](LiveRefusals&) {
                        ASSERT_TRUE(ensure_agent_worktree("src1"));
                        write_file(agent_worktree_path("src1") / "live_context.md", "ctx\n");
                    },
                    {"live", "fork", "src1", "quarn-psyche"},
                    std::nullopt,
                    1,
                    "",
                    "INVALID_NEW_ID:quarn-psyche (invalid agent_id 'quarn-psyche': a live agent id must not end in "
                    "\"-psyche\")\n"},
        RefusalCase{"start_of_a_psyche_id", [](LiveRefusals&) {}, {"live", "start", "quarn-psyche"}, std::nullopt, 1,
                    "", "INVALID_ID:quarn-psyche\n"},
        // Without Self's project any ".claude" folder could hand the psyche a file as Self's.
        RefusalCase{"drop_of_a_self_without_a_project",
                    [](LiveRefusals& t) {
                        test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = kRefusalUuid, .busy = true});
                        write_file(t.drop(), "not Self's words");
                        t.keep(t.start("quarn"));
                        ASSERT_TRUE(t.wait_started("quarn"));
                    },
                    {"send", "quarn-psyche", "quarn"},
                    R"(<EVENT type="file_drop" kind="commune" path="{drop}" from="quarn"></EVENT>)",
                    0,
                    "",
                    "",
                    false,
                    // The envelope is taken: the psyche polls again, and its journal holds the
                    // envelope until the wrapper has settled it. Self is told why its drop is
                    // not read.
                    {"file:vykery/quarn-psyche/info.json", "registry:quarn-psyche",
                     "file:vykery/quarn-psyche/inflight.jsonl", "spool:quarn", "file:vykery/quarn/.has-messages"},
                    [](LiveRefusals& t) {
                        const std::string line = "[FILE-DROP] read failed kind=commune path=" + t.drop().string() +
                                                 " err=Self's record names no project directory; retaining";
                        EXPECT_TRUE(test::wait_for([&] {
                            const auto l = t.log_lines("quarn");
                            return std::find(l.begin(), l.end(), line) != l.end();
                        }, 30s)) << read_file(t.psyche("quarn") / "wrapper.log");
                        EXPECT_TRUE(test::wait_for([&] { return t.spooled("quarn").size() == 1; }, 30s));
                        const auto told = t.spooled("quarn");
                        ASSERT_EQ(told.size(), 1u);
                        EXPECT_EQ(told[0].from_id, "quarn-psyche");
                        EXPECT_TRUE(told[0].body.starts_with("FILE-DROP: your commune drop " + t.drop().string() +
                                                             " is not read: Self's record names no project directory"))
                            << told[0].body;
                        EXPECT_EQ(read_file(t.drop()), "not Self's words");
                        EXPECT_TRUE(t.calls("resume").empty());
                        const auto journal = t.psyche("quarn") / "inflight.jsonl";
                        EXPECT_TRUE(test::wait_for([&] { return !fs::exists(journal) || read_file(journal).empty(); }, 10s));
                    }}),
    test::CaseName{});

// An agent "quarn" with its psyche and both supervisors, each with a perch of its own state and
// its ready marker: what a command given a companion id as a Self would act on.
void agent_with_supervisors(LiveRefusals&) {
    test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = "sess-q", .busy = true});
    test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche, .busy = true});
    test::make_perch({.id = "quarn-spine", .state = PerchState::Spine, .busy = true});
    test::make_perch({.id = "quarn-touch", .state = PerchState::Touch, .busy = true});
    write_psyche_status("quarn", {1, "quarn-psyche-1-00-00", "2026-01-01T00:00:00+00:00"});
}

// Every command that names a Self, given the id of a companion perch (each command × each
// companion id): refused before anything is read or made.
std::vector<RefusalCase> companion_id_cases() {
    struct Command {
        const char* name;
        std::vector<std::string> args;  // "{id}" stands for the id
        std::optional<std::string> input;
        std::string err;  // "{id}" and "{suffix}" stand for the id and its suffix
    };
    const std::string invalid = "INVALID_ID:{id}\n";
    const std::string why = "(invalid agent_id '{id}': a live agent id must not end in \"{suffix}\")\n";
    const std::vector<Command> commands = {
        {"live_start", {"live", "start", "{id}"}, std::nullopt, invalid},
        {"live_stop", {"live", "stop", "{id}"}, std::nullopt, invalid},
        {"live_commune", {"live", "commune", "{id}"}, "hello", invalid},
        {"live_signoff", {"live", "signoff", "{id}", "no"}, std::nullopt, invalid},
        {"live_revive", {"live", "revive", "{id}"}, std::nullopt, invalid},
        {"live_clear_psyche", {"live", "clear-psyche", "{id}"}, std::nullopt, invalid},
        {"live_boot_spine", {"live", "boot-spine", "{id}"}, std::nullopt, invalid},
        {"live_context_save", {"live", "context-save", "{id}", "a", "summary"}, std::nullopt, invalid},
        {"live_amend_signoff", {"live", "amend-signoff", "{id}", "more"}, std::nullopt, invalid},
        {"live_psyche_download", {"live", "psyche-download", "{id}"}, std::nullopt, invalid},
        {"live_suppress_drift", {"live", "suppress-drift", "{id}", "proj"}, std::nullopt, invalid},
        {"live_fork_to", {"live", "fork", "quarn", "{id}"}, std::nullopt, "INVALID_NEW_ID:{id} " + why},
        {"live_fork_from", {"live", "fork", "{id}", "fresh"}, std::nullopt, "INVALID_SRC:{id} " + why},
        {"signoff", {"signoff", "{id}", "no"}, std::nullopt, "signoff is deprecated: use `live signoff`\n" + invalid},
        {"stash", {"stash", "{id}", "no"}, std::nullopt, "stash is deprecated: use `live signoff`\n" + invalid},
        {"reboot", {"reboot", "{id}"}, std::nullopt, invalid},
    };
    std::vector<RefusalCase> cases;
    for (const char* suffix : {"-spine", "-touch", "-psyche"}) {
        const std::string id = std::string("quarn") + suffix;
        for (const Command& c : commands) {
            std::vector<std::string> args;
            for (const std::string& a : c.args) args.push_back(filled(a, "{id}", id));
            cases.push_back(RefusalCase{std::string(c.name) + "_quarn_" + (suffix + 1), agent_with_supervisors,
                                        std::move(args), c.input, 1, "",
                                        filled(filled(c.err, "{id}", id), "{suffix}", suffix)});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CompanionIds, LiveRefusals, ::testing::ValuesIn(companion_id_cases()),
                         test::CaseName{});

// A perch that is no live agent (a plain listener with its poll): nothing to start, revive or
// sign off, and its poll goes on.
void plain_perch_with_its_poll(LiveRefusals& t) {
    test::make_perch({.id = "bob", .online = false, .session_id = "sess-b"});
    t.listening_poll({"poll", "bob", "--timeout", "50"}, "bob");
    // The poll opens its spool after it registers: the snapshot is taken once it has.
    ASSERT_TRUE(test::wait_for([] { return fs::exists(perch_dir("bob") / "spool.db"); }));
}
// A listener whose id merely ends like a psyche's, and no perch of "bob".
void listener_named_like_a_psyche(LiveRefusals& t) {
    test::make_perch({.id = "bob-psyche", .online = false, .session_id = "sess-b"});
    t.listening_poll({"poll", "bob-psyche", "--timeout", "50"}, "bob-psyche");
    ASSERT_TRUE(test::wait_for([] { return fs::exists(perch_dir("bob-psyche") / "spool.db"); }));
}
void no_supervisors_of_bob(LiveRefusals&) {
    EXPECT_FALSE(fs::exists(perch_dir("bob-spine")));
    EXPECT_FALSE(fs::exists(perch_dir("bob-touch")));
    EXPECT_FALSE(running_spine_pid("bob"));
}

INSTANTIATE_TEST_SUITE_P(
    PlainPerches, LiveRefusals,
    ::testing::Values(
        RefusalCase{"reboot", plain_perch_with_its_poll, {"reboot", "bob"}, std::nullopt, 1, "", "NO_PERCH:bob\n"},
        RefusalCase{"revive", plain_perch_with_its_poll, {"live", "revive", "bob"}, std::nullopt, 1, "",
                    "NO_PERCH:bob\n"},
        RefusalCase{"signoff_without_psyche", plain_perch_with_its_poll, {"live", "signoff", "bob", "no"},
                    std::nullopt, 1, "", "NO_PERCH:bob\n"},
        RefusalCase{"signoff", plain_perch_with_its_poll, {"live", "signoff", "bob", "-m", "bye"}, std::nullopt, 1,
                    "", "NO_PERCH:bob\n"},
        RefusalCase{"deprecated_signoff", plain_perch_with_its_poll, {"signoff", "bob", "no"}, std::nullopt, 1, "",
                    "signoff is deprecated: use `live signoff`\nNO_PERCH:bob\n"},
        RefusalCase{"clear_psyche", plain_perch_with_its_poll, {"live", "clear-psyche", "bob"}, std::nullopt, 1, "",
                    "NO_PERCH:bob\n"},
        RefusalCase{"reboot_beside_a_listener_named_like_its_psyche", listener_named_like_a_psyche, {"reboot", "bob"},
                    std::nullopt, 1, "", "NO_PERCH:bob\n"},
        RefusalCase{"revive_beside_a_listener_named_like_its_psyche", listener_named_like_a_psyche,
                    {"live", "revive", "bob"}, std::nullopt, 1, "", "NO_PERCH:bob\n"},
        // No supervisors for what is no agent: no Spine runs, and no perch of its is made.
        RefusalCase{"boot_spine", plain_perch_with_its_poll, {"live", "boot-spine", "bob"}, std::nullopt, 1, "",
                    "NO_PERCH:bob\n", false, {}, no_supervisors_of_bob},
        RefusalCase{"boot_spine_beside_a_listener_named_like_its_psyche", listener_named_like_a_psyche,
                    {"live", "boot-spine", "bob"}, std::nullopt, 1, "", "NO_PERCH:bob\n", false, {},
                    no_supervisors_of_bob}),
    test::CaseName{});

// A live agent whose wrapper has served a message and waits in its inner poll.
void agent_that_served_a_message(LiveRefusals& t) {
    t.keep(t.start("quarn"));
    ASSERT_TRUE(t.wait_started("quarn"));
    ASSERT_NE(deliver_body_reported("quarn-psyche", "alice", "served first").path, DeliveryPath::failed);
    ASSERT_TRUE(test::wait_for([&] { return t.calls("resume").size() == 1; }, 30s));
    // And the wrapper is done with it: the run's row is in the sessions log.
    ASSERT_TRUE(test::wait_for([&] {
        return read_file(agent_worktree_path("quarn") / "sessions.log").find("\"trigger\":\"pulse\"") != std::string::npos;
    }, 30s));
}
// It serves on: a message sent after the refusal reaches a host run of the psyche.
void the_agent_serves_on(LiveRefusals& t) {
    ASSERT_NE(deliver_body_reported("quarn-psyche", "carol", "after the refusal").path, DeliveryPath::failed);
    EXPECT_TRUE(test::wait_for([&] {
        for (const auto& call : t.calls("resume"))
            if (call["stdin"].get<std::string>().find(">after the refusal</EVENT>") != std::string::npos) return true;
        return false;
    }, 30s)) << read_file(t.psyche("quarn") / "wrapper.log");
}

// The psyche perch polled by hand while its wrapper runs would take the agent's messages to a
// terminal, away from every host run (journaled under a wrapper's variable, then cleared unrun).
RefusalCase poll_of_the_served_psyche(std::string name, std::vector<std::string> args, EnvList env = {}) {
    return RefusalCase{std::move(name), agent_that_served_a_message, std::move(args), std::nullopt, 1, "",
                       "poll: quarn-psyche is served by the wrapper of the live agent quarn (pid {pid}): its messages "
                       "are the agent's; run `vyk live stop quarn` first\n",
                       false, {}, the_agent_serves_on, std::move(env)};
}

INSTANTIATE_TEST_SUITE_P(
    PsychePollsByHand, LiveRefusals,
    ::testing::Values(poll_of_the_served_psyche("plain", {"poll", "quarn-psyche"}),
                      poll_of_the_served_psyche("once", {"poll", "quarn-psyche", "--once"}),
                      poll_of_the_served_psyche("once_under_the_wrappers_variable", {"poll", "quarn-psyche", "--once"},
                                                {{"VYK_UNDER_WRAPPER", "1"}})),
    test::CaseName{});

}  // namespace
}  // namespace vyk
