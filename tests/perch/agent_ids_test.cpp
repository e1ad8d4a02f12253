/*
 * Exercises the agent_ids module, which keeps a per-project JSON list of agent ids with their
 * last-active times plus a last_used id. Tests write raw JSON with test helpers, then check what
 * read_from recovers, or call write_to/bump_at and compare the file text byte for byte. Each test
 * runs inside a HomeTest temp tree, so the project list and the home's "locks" folder start empty.
 * Later cases cover lock placement, cross-process serialisation, and the timestamp parser that
 * bump freshness relies on.
 */
#include "perch/agent_ids.h"
#include "sys/time.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "perch/file_locks.h"
#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;
using namespace agent_ids;

class AgentIds : public test::HomeTest {
protected:
    // The project list sits under a ".claude" folder in a "proj" directory of the temp tree, which
    // is the same place bump() resolves to when the working directory is "proj".
    fs::path list_path() const { return tmp() / "proj" / ".claude" / "LIVE_AGENT_IDS.json"; }
    // Collects the files that a bump sets aside beside the list; rfind with position 0 is used as
    // a starts-with test on the ".corrupt-" prefix.
    std::vector<fs::path> corrupt_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(list_path().parent_path()))
            if (e.path().filename().string().rfind("LIVE_AGENT_IDS.json.corrupt-", 0) == 0) out.push_back(e.path());
        return out;
    }
};

TEST_F(AgentIds, WritesTheTwoSpacePrettyFormExactly) {
    LiveAgentIds list;
    list.ids = {{"quarn", "2026-05-10T14:32:00Z"}, {"m\xC3\xA9rvisto", "2026-05-09T09:10:00Z"}};
    list.last_used = "quarn";
    list.version = 1;  // never written back as is
    // write_to always stamps version 2, pretty-prints with two-space indent and no trailing
    // newline, and keeps entry order.
    ASSERT_TRUE(write_to(list_path(), list));
    EXPECT_EQ(test::read_file(list_path()),
              "{\n  \"version\": 2,\n  \"ids\": [\n    {\n      \"id\": \"quarn\",\n"
              "      \"last_active\": \"2026-05-10T14:32:00Z\"\n    },\n    {\n      \"id\": \"m\xC3\xA9rvisto\",\n"
              "      \"last_active\": \"2026-05-09T09:10:00Z\"\n    }\n  ],\n  \"last_used\": \"quarn\"\n}");
    const LiveAgentIds back = read_from(list_path());
    EXPECT_EQ(back.ids, list.ids);
    EXPECT_EQ(back.last_used, "quarn");
    // Reading back the file just written yields version 2 because that is what was stored.
    EXPECT_EQ(back.version, 2u);

    // The "a/b" parent folders do not exist yet, so a true result here means write_to creates
    // them; an empty list still writes "ids": [] and an empty last_used.
    ASSERT_TRUE(write_to(tmp() / "a" / "b" / "empty.json", LiveAgentIds{}));
    EXPECT_EQ(test::read_file(tmp() / "a" / "b" / "empty.json"),
              "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

// A file without a version reads as version 1; entries missing a usable last_active are filled
// from the file's modification time.
TEST_F(AgentIds, ReadsBothVersionsAndBackfillsFromTheFileTime) {
    test::write_file(list_path(),
                     R"({"ids": ["quarn", {"id": "mervisto", "last_active": "2020-02-02T00:00:00Z"},)"
                     R"( {"id": "nolast"}, {"id": "blank", "last_active": ""}, {"id": ""}, {"last_active": "x"},)"
                     R"( 7, null, [], ""], "last_used": "quarn"})");
    // Pinning mtime to epoch 1700000000 makes the backfilled timestamp predictable: file_mtime_iso
    // gives "2023-11-14T22:13:20Z".
    fs::last_write_time(list_path(), fs::file_time_type::clock::from_sys(
                                         std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    const LiveAgentIds l = read_from(list_path());
    EXPECT_EQ(l.version, 1u);
    EXPECT_EQ(l.last_used, "quarn");
    const std::string mtime = "2023-11-14T22:13:20Z";
    EXPECT_EQ(file_mtime_iso(list_path()), mtime);
    // Bare strings and objects with an id are kept, and an empty or absent last_active takes the
    // mtime. The object without an id, plus 7, null and [], drop out. Of the two empty-id forms,
    // exactly one entry survives.
    EXPECT_EQ(l.ids, (std::vector<AgentEntry>{{"quarn", mtime},
                                              {"mervisto", "2020-02-02T00:00:00Z"},
                                              {"nolast", mtime},
                                              {"blank", mtime},
                                              {"", mtime}}));
}

struct ShapeCase {
    const char* name;
    const char* text;
    uint32_t version;
    size_t entries;
    const char* last_used;
};
// GoogleTest calls this overload to label a failing parameter, so failures show the case name
// instead of raw bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
class AgentIdsShape : public AgentIds, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(AgentIdsShape, ReadsWhatMatches) {
    test::write_file(list_path(), GetParam().text);
    const LiveAgentIds l = read_from(list_path());
    EXPECT_EQ(l.version, GetParam().version);
    EXPECT_EQ(l.ids.size(), GetParam().entries);
    EXPECT_EQ(l.last_used, GetParam().last_used);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, AgentIdsShape,
    ::testing::Values(ShapeCase{"empty_list", R"({"version": 2, "ids": [], "last_used": ""})", 2, 0, ""},
                      ShapeCase{"one_entry",
                                R"({"version": 7, "ids": [{"id": "a", "last_active": "t"}], "last_used": "a"})", 7, 1,
                                "a"},
                      ShapeCase{"wrong_types", R"({"version": -1, "ids": {}, "last_used": 5})", 1, 0, ""},
                      ShapeCase{"version_past_32_bits", R"({"version": 4294967298, "ids": ["a"]})", 2, 1, ""},
                      ShapeCase{"not_an_object", R"(["quarn"])", 1, 0, ""}),
    test::CaseName{});

// A missing file differs from a present file without a version: it reads as version 2, not 1.
TEST_F(AgentIds, MissingFileReadsEmpty) {
    const LiveAgentIds l = read_from(list_path());
    EXPECT_TRUE(l.ids.empty());
    EXPECT_EQ(l.version, 2u);
    EXPECT_EQ(l.last_used, "");
}

struct KindCase {
    const char* name;
    BumpKind kind;
    bool moves_last_used;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
class AgentIdsBump : public AgentIds, public ::testing::WithParamInterface<KindCase> {};

// Runs once per bump kind against a two-entry list whose last_used is "quarn".
TEST_P(AgentIdsBump, RefreshesInPlaceOrAppends) {
    test::write_file(list_path(), R"({"version": 2, "ids": [{"id": "quarn", "last_active": "2020-01-01T00:00:00Z"},)"
                                  R"( {"id": "mervisto", "last_active": "2020-02-02T00:00:00Z"}], "last_used": "quarn"})");
    // The before/after pair brackets both bumps; timestamps have whole-second precision, so
    // inclusive bounds are needed.
    const int64_t before = now_epoch_secs();
    EXPECT_TRUE(bump_at(list_path(), "mervisto", GetParam().kind));
    EXPECT_TRUE(bump_at(list_path(), "newbie", GetParam().kind));
    const int64_t after = now_epoch_secs();
    const LiveAgentIds l = read_from(list_path());
    ASSERT_EQ(l.ids.size(), 3u);
    // The untouched entry keeps its old timestamp and position; a bumped existing id is refreshed
    // in place rather than moved to the end.
    EXPECT_EQ(l.ids[0], (AgentEntry{"quarn", "2020-01-01T00:00:00Z"}));
    EXPECT_EQ(l.ids[1].id, "mervisto");
    EXPECT_EQ(l.ids[2].id, "newbie");
    for (size_t i : {1, 2}) {
        EXPECT_GE(iso_to_epoch(l.ids[i].last_active), before);
        EXPECT_LE(iso_to_epoch(l.ids[i].last_active), after);
    }
    // Only Start and Revive move last_used to the bumped id; the other kinds leave it as it was.
    EXPECT_EQ(l.last_used, GetParam().moves_last_used ? "newbie" : "quarn");
    // A well-formed list must never be set aside.
    EXPECT_TRUE(corrupt_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgentIdsBump,
                         ::testing::Values(KindCase{"Start", BumpKind::Start, true},
                                           KindCase{"Revive", BumpKind::Revive, true},
                                           KindCase{"ReAttach", BumpKind::ReAttach, false},
                                           KindCase{"Commune", BumpKind::Commune, false},
                                           KindCase{"EchoCommune", BumpKind::EchoCommune, false}),
                         test::CaseName{});

TEST_F(AgentIds, BumpResolvesAgainstTheCurrentDirectory) {
    fs::create_directories(tmp() / "proj");
    const fs::path old = fs::current_path();
    fs::current_path(tmp() / "proj");
    EXPECT_TRUE(bump("quarn", BumpKind::Start));
    const LiveAgentIds l = read();
    // The working directory is restored before any ASSERT can return early, so later tests are not
    // left in "proj".
    fs::current_path(old);
    ASSERT_EQ(l.ids.size(), 1u);
    EXPECT_EQ(l.ids[0].id, "quarn");
    EXPECT_EQ(l.last_used, "quarn");
    EXPECT_TRUE(fs::exists(list_path()));
}

TEST_F(AgentIds, CorruptFileIsSetAsideBeforeABumpReplacesIt) {
    // Two bad inputs: text that fails to parse, and a parseable object whose id bytes are not
    // valid UTF-8.
    for (const std::string& bad : {std::string("{not valid json"), std::string("{\"ids\": [\"\xFF\"]}")}) {
        test::write_file(list_path(), bad);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(read_from(list_path()).ids.empty());
        const std::string err = ::testing::internal::GetCapturedStderr();
        // bad[1] is 'n' only for "{not valid json", which picks the parse-error case.
        if (bad[1] == 'n') {
            // The parse-error message must start with the module tag and the list's path.
            EXPECT_EQ(err.rfind("[agent_ids] malformed JSON at " + list_path().string() + ": ", 0), 0u) << err;
            EXPECT_NE(err.find(" \xE2\x80\x94 treating as empty\n"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");  // not UTF-8: silently empty
        }

        ::testing::internal::CaptureStderr();
        // Bumping over a corrupt file first moves the original bytes to a ".corrupt-" file, then
        // writes a fresh list holding only the new id.
        EXPECT_TRUE(bump_at(list_path(), "quarn", BumpKind::Commune));
        ::testing::internal::GetCapturedStderr();
        const auto aside = corrupt_files();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::read_file(aside[0]), bad);
        const LiveAgentIds l = read_from(list_path());
        ASSERT_EQ(l.ids.size(), 1u);
        EXPECT_EQ(l.ids[0].id, "quarn");
        // Removing the set-aside copy lets the next pass expect exactly one again.
        fs::remove(aside[0]);
    }
}

TEST_F(AgentIds, ConcurrentBumpsFromTwoProcessesKeepEveryEntry) {
    constexpr int kPerProcess = 25;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        // Two child processes bump the same list at once; losing any of the 50 distinct ids would
        // show an unguarded read-modify-write.
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            for (int i = 0; i < kPerProcess; ++i)
                if (!bump_at(list_path(), "p" + std::to_string(k) + "-" + std::to_string(i), BumpKind::Start)) ::_exit(1);
            ::_exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every "pK-i" id is unique, so the count must equal 2 × 25.
    EXPECT_EQ(read_from(list_path()).ids.size(), 2u * kPerProcess);
}

// The list lies in the user's project: its lock goes to the home's "locks" folder, named by the
// list's path, so nothing new shows in the project; every spelling of the path shares one lock.
TEST_F(AgentIds, LockOfTheListLivesInTheHomeNotInTheProject) {
    EXPECT_TRUE(bump_at(list_path(), "quarn", BumpKind::Start));
    fs::create_directories(tmp() / "other" / ".claude");
    fs::create_directory_symlink(tmp() / "proj", tmp() / "link");
    const fs::path old = fs::current_path();
    fs::current_path(tmp() / "proj");
    // bump() from inside "proj" reaches the same list through the working directory.
    EXPECT_TRUE(bump("pravel", BumpKind::Commune));
    fs::current_path(old);
    // The symlinked, dot-containing spelling must resolve to the same list and the same lock.
    EXPECT_TRUE(bump_at(tmp() / "link" / "." / ".claude" / "LIVE_AGENT_IDS.json", "lenk", BumpKind::Commune));
    EXPECT_TRUE(bump_at(tmp() / "other" / ".claude" / "LIVE_AGENT_IDS.json", "other", BumpKind::Commune));

    std::vector<std::string> in_project;
    for (const auto& e : fs::directory_iterator(list_path().parent_path()))
        in_project.push_back(e.path().filename().string());
    // Only the list itself may remain in the project folder: no lock file and no leftover temp
    // file.
    EXPECT_EQ(in_project, std::vector<std::string>{"LIVE_AGENT_IDS.json"});
    // quarn, pravel and lenk all landed in the one list.
    EXPECT_EQ(read_from(list_path()).ids.size(), 3u);
    size_t locks = 0;
    for (const auto& e : fs::directory_iterator(home() / "locks")) {
        EXPECT_EQ(e.path().extension(), ".lock") << e.path();
        // Lock names in the home are 16 characters long plus ".lock", derived from the list's
        // path.
        EXPECT_EQ(e.path().stem().string().size(), 16u) << e.path();
        ++locks;
    }
    EXPECT_EQ(locks, 2u);  // one per list, however it was named
    // The plain and symlinked paths map to one lock file.
    EXPECT_EQ(lock_file_for(list_path()), lock_file_for(tmp() / "link" / ".claude" / "LIVE_AGENT_IDS.json"));
    // A file inside the home keeps its lock beside it.
    EXPECT_EQ(lock_file_for(home() / "pulses" / "a.json"), home() / "pulses" / "a.json.lock");
}

struct IsoCase {
    const char* text;
    int64_t epoch;
};
void PrintTo(const IsoCase& c, std::ostream* os) { test::print_case_text(c.text, os); }
class IsoToEpoch : public ::testing::TestWithParam<IsoCase> {};

// A failed parse returns 0, the same value as the Unix epoch itself, so callers cannot tell the
// two apart.
TEST_P(IsoToEpoch, Parses) { EXPECT_EQ(iso_to_epoch(GetParam().text), GetParam().epoch) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(Texts, IsoToEpoch,
                         ::testing::Values(IsoCase{"", 0}, IsoCase{"not-a-timestamp", 0},
                                           IsoCase{"1970-01-01T00:00:00Z", 0},
                                           IsoCase{"2026-05-10T14:32:00Z", 1778423520},
                                           IsoCase{"2026-05-10T16:32:00.987+02:00", 1778423520},
                                           IsoCase{"2026-05-10T09:02:00-05:30", 1778423520},
                                           IsoCase{"2024-02-29T00:00:00z", 1709164800},
                                           IsoCase{"1969-12-31T23:59:59Z", -1},
                                           IsoCase{"2023-02-29T00:00:00Z", 0}, IsoCase{"2026-05-10T14:32:00", 0},
                                           IsoCase{"2026-05-10T14:32Z", 0}, IsoCase{"2026-05-10T24:00:00Z", 0},
                                           IsoCase{"2026-05-10T14:32:00+0200", 0},
                                           IsoCase{"2026-05-10T14:32:00Zjunk", 0}));

TEST(CurrentIsoUtc, RoundTripsToNow) {
    const int64_t before = now_epoch_secs();
    const std::string now = current_iso_utc();
    const int64_t after = now_epoch_secs();
    // A second-precision UTC stamp such as "2026-05-10T14:32:00Z" is exactly 20 characters.
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now.back(), 'Z');
    EXPECT_GE(iso_to_epoch(now), before);
    EXPECT_LE(iso_to_epoch(now), after);
}

}  // namespace
}  // namespace vyk
