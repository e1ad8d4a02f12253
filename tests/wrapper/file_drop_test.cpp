// File drops in process: the commune envelope, and which drop files the wrapper reads at all
// (only Self's own, in Self's project's ".claude", reached through no link, a regular file).
#include "wrapper/file_drop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/case_name.h"
#include "support/live_e2e.h"
#include "support/perch_helpers.h"
#include "wrapper/wrapper.h"

namespace vyk {
namespace {

// The drop text is escaped with &, <, > and " as entities, and each "\n" becomes "<br>". It is
// wrapped in a commune EVENT whose machine and project attributes always appear. Branch, head_sha
// and head_subject follow, in that order, only when the stamp has them.
TEST(CommunePayload, EnvelopeOfTheDropText) {
    // Stamp holds machine and project followed by three optionals. All three are empty here, so
    // only two stamp attributes appear.
    const Stamp plain{"m", "p", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(compose_commune_payload("2026-05-15T12:00:00-07:00", plain, "hello\nworld"),
              R"(<EVENT type="commune" timestamp="2026-05-15T12:00:00-07:00" machine="m" project="p">hello<br>world</EVENT>)");
    EXPECT_EQ(compose_commune_payload("ts", plain, R"(if (x < 3 && y > "q"))"),
              R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">if (x &lt; 3 &amp;&amp; y &gt; &quot;q&quot;)</EVENT>)");
    EXPECT_EQ(compose_commune_payload("ts", plain, ""), R"(<EVENT type="commune" timestamp="ts" machine="m" project="p"></EVENT>)");
    // Only "\n" is replaced, so "a\r\nb" becomes "a\r<br>b" with the carriage return passed
    // through as it is.
    EXPECT_EQ(compose_commune_payload("ts", plain, "a\r\nb"), "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\">a\r<br>b</EVENT>");
    const Stamp full{"m", "p", "main", "abc", "s"};
    EXPECT_EQ(compose_commune_payload("ts", full, "hi"),
              R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc" head_subject="s">hi</EVENT>)");
}

// The id is recorded as Self's session and names a transcript under the psyche directory's encoded
// folder, which the resume tests below rely on.
constexpr const char* kDropUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kSecret = "secret drop text";

// The wrapper of "quarn" in process, its psyche session resumable by the fake host.
class DropFiles : public test::LiveE2E {
protected:
    // Self's record carries the project as cwd, and that cwd is the only project the drop checks
    // accept. Unlike the cadence fixture, the transcript here sits under
    // encode_project_path(psyche_dir()).
    DropFiles() {
        test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = kDropUuid, .cwd = proj().string()});
        test::make_perch({.id = "quarn-psyche", .state = PerchState::Psyche});
        test::write_file(tmp() / "cfg" / "projects" / encode_project_path(psyche_dir()) / (std::string(kDropUuid) + ".jsonl"),
                         "{}\n");
    }
    // Setting session_uuid directly gives process_file_drop a session id without any prior poll.
    WrapperState state() const {
        WrapperState w("quarn", 1200, 1, "quarn-psyche-1-00-00");
        w.session_uuid = kDropUuid;
        return w;
    }
    // This is the drop path that belongs to this wrapper, <proj>/.claude/quarn-<kind>.md. For
    // example, own("signoff") ends in quarn-signoff.md.
    fs::path own(const std::string& kind = "commune") const { return proj() / ".claude" / ("quarn-" + kind + ".md"); }
    std::string log_text() const { return test::read_file(perch_dir("quarn-psyche") / "wrapper.log"); }
};

// Each case gives a label, a builder that lays out files and returns the path to hand to
// process_file_drop, and the start of the log line expected to refuse it.
struct UnsafeCase {
    const char* name;
    // Makes the drop file and returns the path the envelope names.
    std::function<std::string(const fs::path& proj, const fs::path& tmp)> make;
    const char* line;  // the start of the log line that refuses it
};
// Printing only the name keeps gtest from trying to print the std::function member.
void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.name; }
class UnsafeDrop : public DropFiles, public ::testing::WithParamInterface<UnsafeCase> {};

// Every refused drop still returns Continue, not BreakLoop, starts no resume and never logs
// "consumed". symlink_status checks the named path itself, so a link counts as present even if its
// target would not.
TEST_P(UnsafeDrop, IsNeverReadNorDeleted) {
    const std::string path = GetParam().make(proj(), tmp());
    WrapperState w = state();
    EXPECT_EQ(w.process_file_drop("commune", path), FileDropOutcome::Continue);
    EXPECT_TRUE(calls("resume").empty());
    const std::string log = log_text();
    EXPECT_NE(log.find(GetParam().line), std::string::npos) << log;
    EXPECT_EQ(log.find("consumed"), std::string::npos) << log;
    // Whatever the path named is still there as it was.
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(path, ec))) << path;
}

// Each drop file gets the same text so that a read would have something to send. The path is
// returned as the string the envelope names.
std::string write(const fs::path& p) {
    test::write_file(p, kSecret);
    return p.string();
}

// Refused cases include ones that give no numbered line of their own. Under parent_not_claude, the
// file sits one folder below .claude. Under outside_cwd, it lives in a .claude outside the
// recorded project. Under another_agents, a well-placed file carries a different agent's prefix
// and gets its own "not a drop of quarn" line.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeDrop,
    ::testing::Values(
        UnsafeCase{"dot_dot",
                   []([[maybe_unused]] const fs::path& proj, [[maybe_unused]] const fs::path& tmp) {
                       // The real drop file exists in the right place, but the path reaches it
                       // through sub/.. and is refused with a read failure.
                       write((proj / ".claude" / "quarn-commune.md"));
                       fs::create_directories(proj / "sub");
                       return (proj / "sub" / ".." / ".claude" / "quarn-commune.md").string();
                   },
                   "[FILE-DROP] read failed kind=commune path="},
        UnsafeCase{"symlink",
                   []([[maybe_unused]] const fs::path& proj, [[maybe_unused]] const fs::path& tmp) {
                       // The drop name is a symlink to a file outside the project, and it is
                       // refused even though the link sits at the expected name.
                       const std::string target = write(tmp / "elsewhere.txt");
                       fs::create_directories((proj / ".claude"));
                       fs::create_symlink(target, (proj / ".claude" / "quarn-commune.md"));
                       return (proj / ".claude" / "quarn-commune.md").string();
                   },
                   "[FILE-DROP] read failed kind=commune path="},
        UnsafeCase{"linked_folder",
                   []([[maybe_unused]] const fs::path& proj, [[maybe_unused]] const fs::path& tmp) {
                       // Here .claude itself is a directory symlink into another tree, so the
                       // refusal covers links in a parent folder as well as in the file name.
                       fs::create_directories(tmp / "other" / ".claude");
                       write(tmp / "other" / ".claude" / "quarn-commune.md");
                       fs::create_directory_symlink(tmp / "other" / ".claude", proj / ".claude");
                       return (proj / ".claude" / "quarn-commune.md").string();
                   },
                   "[FILE-DROP] read failed kind=commune path="},
        UnsafeCase{"parent_not_claude",
                   []([[maybe_unused]] const fs::path& proj, [[maybe_unused]] const fs::path& tmp) { return write(proj / ".claude" / "x" / "quarn-commune.md"); },
                   "[FILE-DROP] read failed kind=commune path="},
        UnsafeCase{"outside_cwd",
                   []([[maybe_unused]] const fs::path& proj, [[maybe_unused]] const fs::path& tmp) { return write(tmp / "other" / ".claude" / "quarn-commune.md"); },
                   "[FILE-DROP] read failed kind=commune path="},
        UnsafeCase{"no_recorded_project",
                   []([[maybe_unused]] const fs::path& proj, [[maybe_unused]] const fs::path& tmp) {
                       // Rewriting Self's record without a cwd leaves nothing to check the
                       // correctly placed file against, so it is retained unread.
                       test::make_perch({.id = "quarn", .state = PerchState::Live, .session_id = kDropUuid});
                       return write(proj / ".claude" / "quarn-commune.md");
                   },
                   "err=Self's record names no project directory; retaining"},
        UnsafeCase{"another_agents",
                   []([[maybe_unused]] const fs::path& proj, [[maybe_unused]] const fs::path& tmp) { return write(proj / ".claude" / "mervisto-commune.md"); },
                   "[FILE-DROP] not a drop of quarn kind=commune path="},
        UnsafeCase{"relative",
                   []([[maybe_unused]] const fs::path& proj, [[maybe_unused]] const fs::path& tmp) {
                       write((proj / ".claude" / "quarn-commune.md"));
                       // A relative spelling of the correct file is refused in the same way as the
                       // dot_dot case.
                       return fs::relative((proj / ".claude" / "quarn-commune.md"), fs::current_path()).string();
                   },
                   "[FILE-DROP] read failed kind=commune path="},
        UnsafeCase{"fifo",
                   []([[maybe_unused]] const fs::path& proj, [[maybe_unused]] const fs::path& tmp) {
                       // A FIFO at the exact drop name is refused by the regular-file check rather
                       // than being opened for reading.
                       fs::create_directories((proj / ".claude"));
                       ::mkfifo((proj / ".claude" / "quarn-commune.md").c_str(), 0600);
                       return (proj / ".claude" / "quarn-commune.md").string();
                   },
                   "err=not a regular file; retaining"}),
    test::CaseName{});

// A missing commune drop and a signoff holding invalid UTF-8 both return Continue with no resume.
// The invalid file is kept and its decode error logged.
TEST_F(DropFiles, MissingOrNonTextDropIsRetainedWithTheReadFailure) {
    WrapperState w = state();
    EXPECT_EQ(w.process_file_drop("commune", own().string()), FileDropOutcome::Continue);
    test::write_file(own("signoff"), "\xff\xfe");
    EXPECT_EQ(w.process_file_drop("signoff", own("signoff").string()), FileDropOutcome::Continue);
    EXPECT_TRUE(fs::exists(own("signoff")));
    EXPECT_TRUE(calls("resume").empty());
    EXPECT_NE(log_text().find("err=stream did not contain valid UTF-8; retaining"), std::string::npos) << log_text();
}

// The resume exits 0 but reports is_error true, which the wrapper treats as not taken. It keeps
// the drop and logs that it will retry on the next consume.
TEST_F(DropFiles, ExitZeroWithoutATakenRunKeepsTheDrop) {
    test::write_file(own(), "hello");
    script("resume.is_error", "true");
    WrapperState w = state();
    EXPECT_EQ(w.process_file_drop("commune", own().string()), FileDropOutcome::Continue);
    EXPECT_EQ(calls("resume").size(), 1u);
    EXPECT_TRUE(fs::exists(own()));
    EXPECT_NE(log_text().find("[FILE-DROP] retained kind=commune path=" + own().string() +
                              " exit=0 (will retry on next consume)"),
              std::string::npos) << log_text();
}

// The final resume fails with rc 1, yet the signoff still returns BreakLoop and the drop file is
// deleted. Its FINAL COMMUNE message is saved to undelivered.jsonl instead.
TEST_F(DropFiles, SignoffNotTakenIsKeptInUndeliveredThenDeleted) {
    test::write_file(own("signoff"), "last words");
    script("resume-final.rc", "1");
    WrapperState w = state();
    EXPECT_EQ(w.process_file_drop("signoff", own("signoff").string()), FileDropOutcome::BreakLoop);
    EXPECT_FALSE(fs::exists(own("signoff")));
    // The file is parsed as a single JSON value, so a second row would make the parse fail.
    const auto row = json::parse(test::read_file(perch_dir("quarn-psyche") / "undelivered.jsonl"));
    EXPECT_NE(row["message"].get<std::string>().find("FINAL COMMUNE:<br>last words</EVENT>"), std::string::npos);
}

}  // namespace
}  // namespace vyk
