// `live pick-spec` through the built binary, in a project directory named "repo".
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "perch/paths.h"
#include "support/perch_helpers.h"
#include "support/process_helpers.h"
#include "support/support.h"
#include "sys/json.h"
#include "sys/time.h"

namespace vyk {
namespace {

using test::make_perch;

// One entry of the history file: an id and its last_active time as RFC 3339 text. history() writes
// entries in the order given, so tests can list them unsorted and check the command's own
// ordering.
struct Agent {
    std::string id;
    std::string last_active;
};

// Each test gets the home set up by HomeTest and a project directory named "repo" under tmp(). The
// last component of that directory's path is the prefix the starter labels below carry.
class PickSpec : public test::HomeTest {
protected:
    // The directory has to exist before any run, because spec() starts the binary with it as the
    // working directory.
    PickSpec() { fs::create_directories(repo()); }
    fs::path repo() const { return tmp() / "repo"; }

    // Writes .claude/LIVE_AGENT_IDS.json under dir, or under repo() when dir is empty, as version
    // 2 with the ids in the given order. Each call replaces the whole file, so a later call in a
    // test drops the earlier list, while perches made earlier remain.
    void history(const std::vector<Agent>& agents, const fs::path& dir = {}) const {
        Json ids = Json::array();
        for (const Agent& a : agents) ids.push_back({{"id", a.id}, {"last_active", a.last_active}});
        test::write_file((dir.empty() ? repo() : dir) / ".claude" / "LIVE_AGENT_IDS.json",
                         dump_pretty({{"version", 2}, {"ids", ids}, {"last_used", ""}}));
    }
    // A timestamp secs seconds before now; a negative secs gives a future time, e.g. ago(-3600) is
    // one hour ahead.
    static std::string ago(int64_t secs) { return format_utc_rfc3339(now_epoch_secs() - secs); }

    // A record under directory `dir` naming `vyk_id`, online or not, with `cwd` when given.
    void record(const std::string& dir, const std::string& vyk_id, bool online, std::optional<std::string> cwd) const {
        // make_perch writes the perch and its info file; the info file is then read back and
        // rewritten with vyk_id set. This lets the directory name and the agent name differ, as
        // with the directory "quarn-w1" naming "quarn".
        make_perch({.id = dir, .online = online, .cwd = std::move(cwd)});
        InfoJson info = *read_info_file(info_file(dir));
        info.vyk_id = vyk_id;
        test::write_file(info_file(dir), info.dump());
    }

    // Runs "live pick-spec" plus extra from repo() or from cwd. It expects exit 0 and output
    // ending in "}\n", and returns that output without its final line feed, so tests compare
    // against one-line JSON. If the binary cannot be run, it records the failure and returns an
    // empty string.
    std::string spec(const std::vector<std::string>& extra = {}, const fs::path& cwd = {}) const {
        std::vector<std::string> args{"live", "pick-spec"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions o;
        o.cwd = (cwd.empty() ? repo() : cwd).string();
        auto r = test::run_vyk(args, o);
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->exit_code, 0) << r->std_err;
        EXPECT_TRUE(r->std_out.ends_with("}\n")) << r->std_out;
        return r->std_out.substr(0, r->std_out.size() - 1);
    }
    // Parses spec()'s text strictly; used when a test checks only some fields rather than the
    // whole output.
    Json spec_json(const std::vector<std::string>& extra = {}, const fs::path& cwd = {}) const {
        return *parse_json_strict(spec(extra, cwd));
    }
};

// With no history file the kind is "prompt-new": three starters as options and ten in the body,
// each one the project directory's name plus a hyphen plus the starter name.
TEST_F(PickSpec, NoHistoryOffersThreeStartersPrefixedWithTheRepository) {
    // The exact text fixes the starter order and the escaping: the line breaks inside
    // body_addendum appear as JSON "\n" escapes in the output.
    EXPECT_EQ(
        spec(),
        R"({"kind":"prompt-new","header":"Agent","question":"No agents in this repo's history yet. Pick a starter or type your own.",)"
        R"("options":[{"label":"repo-bug-handler","description":"starter: bug investigation specialist"},)"
        R"({"label":"repo-executor","description":"starter: task execution"},)"
        R"({"label":"repo-planner","description":"starter: planning and design"}],)"
        R"("body_addendum":"No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n)"
        "Full starter pool:\\n"
        "- repo-bug-handler \xE2\x80\x94 starter: bug investigation specialist\\n"
        "- repo-executor \xE2\x80\x94 starter: task execution\\n"
        "- repo-planner \xE2\x80\x94 starter: planning and design\\n"
        "- repo-reviewer \xE2\x80\x94 starter: code review\\n"
        "- repo-architect \xE2\x80\x94 starter: system architecture\\n"
        "- repo-debugger \xE2\x80\x94 starter: debugging deep-dives\\n"
        "- repo-scout \xE2\x80\x94 starter: codebase exploration\\n"
        "- repo-mapper \xE2\x80\x94 starter: dependency/structure mapping\\n"
        "- repo-tester \xE2\x80\x94 starter: test authoring\\n"
        "- repo-runner \xE2\x80\x94 starter: build/CI runs\\n\\n"
        "(Or type any other ID \xE2\x80\x94 must match [A-Za-z0-9_-]{1,64}.)\"}");

    // A directory name made only of dots leaves no prefix, so the labels are the bare starter
    // names.
    const fs::path dots = tmp() / "...";
    fs::create_directories(dots);
    EXPECT_EQ(spec_json({}, dots)["options"][0]["label"], "bug-handler");
    // Dots are dropped from the name: "my.project" gives the prefix "myproject-", checked here on
    // the third option.
    const fs::path dotted = tmp() / "my.project";
    fs::create_directories(dotted);
    EXPECT_EQ(spec_json({}, dotted)["options"][2]["label"], "myproject-planner");
}

// With exactly one offline agent in the history, kind "auto" names it and no question is asked.
TEST_F(PickSpec, OneOfflineAgentIsLaunchedAtOnceWhateverIsLive) {
    history({{"quarn", ago(60)}});
    EXPECT_EQ(spec(), R"({"kind":"auto","id":"quarn"})");
    // live1 and live2 get perches, so quarn is still the only offline agent and is still chosen,
    // whatever its place in the list.
    history({{"live1", ago(5)}, {"quarn", ago(60)}, {"live2", ago(1)}});
    make_perch({.id = "live1"});
    make_perch({.id = "live2"});
    EXPECT_EQ(spec(), R"({"kind":"auto","id":"quarn"})");
}

// When every agent in the history has a live perch, kind "all-live" offers forks instead of
// launches.
TEST_F(PickSpec, EveryAgentLiveOffersForksSaidToBeHereOrElsewhere) {
    history({{"quarn", ago(7200)}});
    // The perch's cwd equals repo(), so the description says "this repo"; 7200 seconds shows as
    // "2h ago".
    make_perch({.id = "quarn", .cwd = repo().string()});
    const Json one = spec_json();
    EXPECT_EQ(one["kind"], "all-live");
    EXPECT_EQ(one["question"], "All known agents in this repo are currently live. Fork one or type a fresh name in Other.");
    ASSERT_EQ(one["options"].size(), 1u);
    EXPECT_EQ(one["options"][0]["label"], "Fork quarn");
    EXPECT_EQ(one["options"][0]["description"], "live (2h ago, this repo)");
    // Unlike "prompt-new" and "pick", the all-live answer carries no body_addendum.
    EXPECT_FALSE(one.contains("body_addendum"));

    // Ages well inside their minute, so that a slow run cannot change a description.
    history({{"quarn", ago(7200)}, {"away", ago(150)}, {"nodir", ago(210)}, {"sub", ago(90)}, {"fourth", ago(9000)}});
    // away runs outside the project, nodir has no cwd, sub runs in a subdirectory, and fourth runs
    // in the project itself; quarn's perch from above still exists.
    make_perch({.id = "away", .cwd = (tmp() / "other").string()});
    make_perch({.id = "nodir"});
    make_perch({.id = "sub", .cwd = (repo() / "sub").string()});
    make_perch({.id = "fourth", .cwd = repo().string()});
    // Five live agents, three options, newest first: sub at 90 s ("1m"), away at 150 s ("2m"),
    // nodir at 210 s ("3m"); quarn (7200 s) and fourth (9000 s) fall past the third place. sub,
    // though under repo(), counts as "other repo", while nodir, with no cwd, counts as "this
    // repo".
    const Json many = spec_json();
    ASSERT_EQ(many["options"].size(), 3u);
    EXPECT_EQ(many["options"][0], (Json{{"label", "Fork sub"}, {"description", "live (1m ago, other repo)"}}));
    EXPECT_EQ(many["options"][1], (Json{{"label", "Fork away"}, {"description", "live (2m ago, other repo)"}}));
    EXPECT_EQ(many["options"][2], (Json{{"label", "Fork nodir"}, {"description", "live (3m ago, this repo)"}}));
}

// No agent is live, so kind is "pick" and the options are sorted by last_active, newest first:
// 3*3600 s shows as "3h ago", 86400 as "1d ago", 5*86400 as "5d ago".
TEST_F(PickSpec, SeveralOfflineAgentsArePickedMostRecentFirst) {
    history({{"skorrith", ago(5 * 86400)}, {"quarn", ago(3 * 3600)}, {"mervisto", ago(86400)}});
    EXPECT_EQ(spec(),
              R"({"kind":"pick","header":"Agent","question":"Which agent to launch?","options":[)"
              R"({"label":"quarn","description":"3h ago"},{"label":"mervisto","description":"1d ago"},)"
              R"({"label":"skorrith","description":"5d ago"}],"body_addendum":"All known agents in this repo:\n)"
              "- quarn \xE2\x80\x94 3h ago\\n- mervisto \xE2\x80\x94 1d ago\\n- skorrith \xE2\x80\x94 5d ago\\n\\n"
              "(Or type a different name as 'Other'.)\"}");

    // Ties by id; an unreadable time last; a future one first at "0s ago"; online agents nowhere;
    // the body lists every offline agent, the options only three.
    const std::string when = ago(600);
    // zed and amy share one timestamp, so they are ordered by id, amy first. "yesterday" is not
    // RFC 3339, so bad sorts last. future lies an hour ahead and shows as "0s ago". online has a
    // perch and so counts as live.
    history({{"zed", when}, {"bad", "yesterday"}, {"amy", when}, {"online", ago(1)}, {"future", ago(-3600)}});
    make_perch({.id = "online"});
    const Json j = spec_json();
    EXPECT_EQ(j["kind"], "pick");
    ASSERT_EQ(j["options"].size(), 3u);
    EXPECT_EQ(j["options"][0], (Json{{"label", "future"}, {"description", "0s ago"}}));
    EXPECT_EQ(j["options"][1]["label"], "amy");
    EXPECT_EQ(j["options"][2]["label"], "zed");
    // The body lists all four offline agents: zed at 600 s ("10m ago") is followed directly by
    // bad. bad is the last entry, its age text ending in "y ago" just before the closing line; the
    // exact age is not checked.
    const std::string body = j["body_addendum"];
    EXPECT_NE(body.find("- zed \xE2\x80\x94 10m ago\n- bad \xE2\x80\x94 "), std::string::npos) << body;
    EXPECT_TRUE(body.find("y ago\n\n(Or type") != std::string::npos) << body;
    EXPECT_EQ(body.find("online"), std::string::npos);

    // online's perch from the step above still exists, so only two agents are offline. Two offline
    // agents still give kind "pick", with two options rather than three.
    history({{"one", ago(60)}, {"two", ago(120)}, {"online", ago(1)}});
    const Json two = spec_json();
    EXPECT_EQ(two["options"].size(), 2u);
    EXPECT_EQ(dump_compact(two).find("online"), std::string::npos);
}

// Ids that do not match the id pattern ("../evil", "bad id") are dropped before any choice,
// leaving quarn as the single agent, hence "auto".
TEST_F(PickSpec, HistoryIdsThatAreNoIdsAreSkipped) {
    // A cloned project's list reaches perch paths and the model: "../evil" must reach neither.
    history({{"../evil", ago(10)}, {"bad id", ago(20)}, {"quarn", ago(60)}});
    EXPECT_EQ(spec(), R"({"kind":"auto","id":"quarn"})");
}

// One named setup and the exact --resolve output expected after it.
struct ResolveCase {
    const char* name;
    std::function<void()> setup;
    std::string expected;
};

// "--resolve NAME" reports whether NAME is in this project's history, whether it is live, and the
// last path component of other directories recorded for records naming NAME.
TEST_F(PickSpec, ResolveTellsHistoryLivenessAndOtherRepositories) {
    const std::string here = repo().string();
    const std::vector<ResolveCase> cases{
        {"history_and_online_here",
         [&] {
             history({{"quarn", ago(60)}});
             make_perch({.id = "quarn", .cwd = here});
         },
         R"({"kind":"resolve","name":"quarn","in_this_repo_history":true,"live":true,"other_repos":[]})"},
        {"history_without_perch", [&] { history({{"quarn", ago(60)}}); },
         R"({"kind":"resolve","name":"quarn","in_this_repo_history":true,"live":false,"other_repos":[]})"},
        {"online_elsewhere",
         [&] { record("quarn", "quarn", true, (tmp() / "other-repo").string()); },
         R"({"kind":"resolve","name":"quarn","in_this_repo_history":false,"live":true,"other_repos":["other-repo"]})"},
        {"offline_elsewhere",
         [&] { record("quarn", "quarn", false, (tmp() / "other-repo").string()); },
         R"({"kind":"resolve","name":"quarn","in_this_repo_history":false,"live":false,"other_repos":["other-repo"]})"},
        {"recorded_with_trailing_slashes",
         [&] { record("quarn", "quarn", false, (tmp() / "other-repo").string() + "//"); },
         R"({"kind":"resolve","name":"quarn","in_this_repo_history":false,"live":false,"other_repos":["other-repo"]})"},
        {"workers_ignored_repos_once",
         [&] {
             // Four records: the one under "quarn-w1" is live and runs in worker-repo, but the
             // expected answer is live false, and worker-repo is absent. quarn and quarn-b sit in
             // different directories that share the last component "other-repo", which is listed
             // once. "elsewhere" names someone else and is ignored.
             record("quarn-w1", "quarn", true, "/w/worker-repo");
             record("quarn", "quarn", false, "/a/other-repo");
             record("quarn-b", "quarn", false, "/b/other-repo");
             record("elsewhere", "someone", true, "/c/third");
         },
         R"({"kind":"resolve","name":"quarn","in_this_repo_history":false,"live":false,"other_repos":["other-repo"]})"},
        {"no_directory_not_in_history", [&] { record("quarn", "quarn", true, std::nullopt); },
         R"({"kind":"resolve","name":"quarn","in_this_repo_history":false,"live":true,"other_repos":["<unknown>"]})"},
        {"no_directory_in_history",
         [&] {
             history({{"quarn", ago(60)}});
             record("quarn", "quarn", true, std::nullopt);
         },
         R"({"kind":"resolve","name":"quarn","in_this_repo_history":true,"live":true,"other_repos":[]})"},
    };
    // Each case starts from an empty state: the vykery directory and the project's .claude are
    // removed, so records and history from the previous case do not leak into it.
    for (const auto& c : cases) {
        fs::remove_all(vykery_dir());
        fs::remove_all(repo() / ".claude");
        c.setup();
        EXPECT_EQ(spec({"--resolve", "quarn"}), c.expected) << c.name;
    }
    // An invalid name still exits 0: the answer carries an "error" field, false flags and an empty
    // other_repos.
    EXPECT_EQ(spec({"--resolve", "../x.y"}),
              R"({"kind":"resolve","name":"../x.y","error":"invalid id: invalid agent_id '../x.y': must match )"
              R"([A-Za-z0-9_-]{1,64}","in_this_repo_history":false,"live":false,"other_repos":[]})");
    // The empty name is rejected too, since the pattern asks for one to 64 characters.
    EXPECT_EQ(spec_json({"--resolve", ""})["error"], "invalid id: invalid agent_id '': must match [A-Za-z0-9_-]{1,64}");
}

}  // namespace
}  // namespace vyk
