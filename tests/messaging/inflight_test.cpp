#include "messaging/inflight.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "perch/paths.h"
#include "support/case_name.h"
#include "sys/fd.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class Inflight : public test::HomeTest {
protected:
    Inflight() { fs::create_directories(perch_dir("quarn-psyche")); }
};

TEST_F(Inflight, KeepsEveryWholeLineInOrderUntilCleared) {
    EXPECT_TRUE(read_inflight("quarn-psyche").entries.empty());
    ASSERT_TRUE(journal_delivery("quarn-psyche", "alice", "first\nline <b>"));
    ASSERT_TRUE(journal_delivery("quarn-psyche", "", "anonymous"));
    const fs::path path = inflight_journal_path("quarn-psyche");
    EXPECT_EQ(path, perch_dir("quarn-psyche") / "inflight.jsonl");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // message bodies are private
    // A poll killed in its write leaves a torn line, and it printed nothing: told apart, not lost.
    test::write_file(path, test::read_file(path) + "{\"from\":\"bob\",\"bo");
    const std::vector<InflightEntry> want{{"alice", "first\nline <b>"}, {"", "anonymous"}};
    const InflightRead read = read_inflight("quarn-psyche");
    EXPECT_EQ(read.entries, want);
    EXPECT_EQ(read.unreadable, std::vector<std::string>{"{\"from\":\"bob\",\"bo"});
    EXPECT_TRUE(clear_inflight("quarn-psyche"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(read_inflight("quarn-psyche").entries.empty());
    EXPECT_TRUE(read_inflight("quarn-psyche").settled_whole());
}

TEST_F(Inflight, JournalsOnlyUnderAWrapper) {
    {
        test::ScopedEnv unset("VYK_UNDER_WRAPPER", std::nullopt);
        EXPECT_FALSE(journal_deliveries());
    }
    for (const char* value : {"1", UNDER_WRAPPER_NO_DEFER}) {
        test::ScopedEnv set("VYK_UNDER_WRAPPER", value);
        EXPECT_TRUE(journal_deliveries()) << value;
    }
}

// What a journal holds, read back whole however long its lines are; what holds no delivery told
// apart, and a journal that cannot be read said so rather than read as empty.
struct JournalCase {
    const char* name;
    std::function<void(const fs::path&)> make;  // the journal of quarn-psyche
    std::vector<InflightEntry> entries;
    std::vector<std::string> unreadable;
    std::vector<size_t> oversized;
    int error;
    size_t longest = MAX_JOURNAL_LINE;  // a short one shows the cut without a line of 100 MB
};
void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalTable : public Inflight, public ::testing::WithParamInterface<JournalCase> {};

// A line longer than the 16 MiB of a whole-file read: a body of control characters, each
// written six-fold ("\u0001").
const std::string kBigBody(3'000'000, '\x01');
// The table's expected entries name that body by this mark: every test process builds every case,
// and a 3 MB body in the table would be copied into each of them.
constexpr const char* kBigMark = "<kBigBody>";

void journal(std::initializer_list<std::pair<const char*, std::string>> lines) {
    for (const auto& [from, body] : lines) ASSERT_TRUE(journal_delivery("quarn-psyche", from, body));
}

TEST_P(JournalTable, ReadsEveryLineAndNamesWhatItCannot) {
    const JournalCase& c = GetParam();
    const fs::path path = inflight_journal_path("quarn-psyche");
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    const InflightRead read = read_inflight("quarn-psyche", c.longest);
    auto want = c.entries;
    for (auto& e : want)
        if (e.body == kBigMark) e.body = kBigBody;
    EXPECT_EQ(read.entries.size(), want.size());
    EXPECT_TRUE(read.entries == want);  // not printed: a body may be megabytes long
    EXPECT_EQ(read.unreadable, c.unreadable);
    EXPECT_EQ(read.oversized, c.oversized);
    EXPECT_EQ(read.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalTable,
    ::testing::Values(
        JournalCase{"missing", [](const fs::path&) {}, {}, {}, {}, 0},
        JournalCase{"good_big_good",
                    [](const fs::path& p) {
                        journal({{"alice", "first"}, {"bob", kBigBody}, {"", "third"}});
                        ASSERT_GT(fs::file_size(p), FILE_READ_LIMIT + 1000000);  // one line of about 18 MB
                    },
                    {{"alice", "first"}, {"bob", kBigMark}, {"", "third"}},
                    {},
                    {},
                    0},
        JournalCase{"lines_that_hold_no_delivery",
                    [](const fs::path& p) {
                        journal({{"alice", "first"}});
                        test::write_file(p, test::read_file(p) + "\nnot json\n{\"from\":\"x\"}\n[1]\n");
                        journal({{"bob", "second"}});
                    },
                    {{"alice", "first"}, {"bob", "second"}},
                    {"not json", "{\"from\":\"x\"}", "[1]"},
                    {},
                    0},
        JournalCase{"over_the_longest",
                    [](const fs::path& p) {
                        journal({{"alice", "first"}});
                        test::write_file(p, test::read_file(p) + std::string(100, 'x') + "\n" + std::string(70, 'y'));
                    },
                    {{"alice", "first"}},
                    {},
                    {100, 70},
                    0,
                    64},
        JournalCase{"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, {}, {}, {}, EINVAL},
        JournalCase{"directory", [](const fs::path& p) { fs::create_directory(p); }, {}, {}, {}, EISDIR},
        JournalCase{"link",
                    [](const fs::path& p) {
                        journal({{"alice", "first"}});
                        fs::rename(p, p.string() + ".real");
                        fs::create_symlink(p.string() + ".real", p);
                    },
                    {},
                    {},
                    {},
                    ELOOP}),
    test::CaseName{});

// What a mark settled is passed over only in the file it names, while its bytes are still those
// it hashed: a journal that replaced it (which may take its inode) or was rewritten is read whole.
struct MarkCase {
    const char* name;
    std::function<void(const fs::path&)> after;  // done to the journal after its mark was taken
    std::vector<InflightEntry> entries;
    bool passed_over;
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class MarkTable : public Inflight, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(MarkTable, PassesOverOnlyWhatItSettled) {
    journal({{"alice", "first"}});
    const auto mark = mark_whole_journal("quarn-psyche", std::nullopt);
    ASSERT_TRUE(mark);
    const fs::path path = inflight_journal_path("quarn-psyche");
    EXPECT_EQ(mark->settled, fs::file_size(path));
    ASSERT_NO_FATAL_FAILURE(GetParam().after(path));
    const InflightRead read = read_inflight("quarn-psyche", MAX_JOURNAL_LINE, &*mark);
    EXPECT_EQ(read.entries, GetParam().entries);
    EXPECT_EQ(read.passed_over, GetParam().passed_over ? mark->settled : 0u);
    // The mark of all it read is the mark of the whole file, however it was read; found anew from
    // the mark, it is the same for a journal that was only appended to.
    ASSERT_TRUE(read.mark);
    EXPECT_EQ(*read.mark, *mark_whole_journal("quarn-psyche", std::nullopt));
    if (GetParam().passed_over) {
        EXPECT_EQ(*read.mark, *mark_whole_journal("quarn-psyche", mark));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkTable,
    ::testing::Values(MarkCase{"unchanged", [](const fs::path&) {}, {}, true},
                      MarkCase{"appended_to", [](const fs::path&) { journal({{"bob", "second"}}); },
                               {{"bob", "second"}}, true},
                      MarkCase{"replaced",
                               [](const fs::path& p) {
                                   fs::remove(p);
                                   journal({{"carol", "other"}, {"bob", "second"}});
                               },
                               {{"carol", "other"}, {"bob", "second"}}, false},
                      MarkCase{"rewritten_in_place",
                               [](const fs::path& p) {
                                   auto fd = open_fd(p, O_WRONLY | O_TRUNC);
                                   ASSERT_TRUE(fd);
                                   ASSERT_TRUE(write_all(fd->get(), "{\"from\":\"alice\",\"body\":\"FIRST\"}\n"));
                                   journal({{"bob", "second"}});
                               },
                               {{"alice", "FIRST"}, {"bob", "second"}}, false},
                      MarkCase{"cut_shorter", [](const fs::path& p) { fs::resize_file(p, 3); }, {}, false}),
    test::CaseName{});

// The mark is kept beside the pid files, read back as written; what is no mark is said so.
TEST_F(Inflight, ItsMarkIsReadAsWrittenAndNothingElseIsTakenForIt) {
    const fs::path path = journal_mark_path("quarn-psyche");
    EXPECT_EQ(path, vykery_dir() / ".inflight-quarn-psyche.settled");
    ASSERT_TRUE(read_journal_mark("quarn-psyche"));
    EXPECT_FALSE(*read_journal_mark("quarn-psyche"));
    const JournalMark mark{2049, 1234567, 42, 0x0123456789abcdefULL};
    ASSERT_TRUE(write_journal_mark("quarn-psyche", mark));
    EXPECT_EQ(test::read_file(path), "{\"dev\":2049,\"ino\":1234567,\"settled\":42,\"fnv1a64\":\"0123456789abcdef\"}\n");
    EXPECT_EQ(read_journal_mark("quarn-psyche").value(), mark);
    for (const char* text : {"", "{\"dev\":1}", "{\"dev\":1,\"ino\":2,\"settled\":3,\"fnv1a64\":\"xyz\"}"}) {
        test::write_file(path, text);
        const auto read = read_journal_mark("quarn-psyche");
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), test::as_text(path).string() + ": not a settled mark");
    }
    fs::remove(path);
    fs::create_symlink(tmp() / "elsewhere", path);
    EXPECT_EQ(read_journal_mark("quarn-psyche").error(), test::as_text(path).string() + ": is a symbolic link");
    ASSERT_TRUE(remove_journal_mark("quarn-psyche"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(remove_journal_mark("quarn-psyche"));  // removed already
}

// A write cut short (here by a file size limit) takes its part-line back: the refused delivery
// leaves the journal as it was. Run in a child: the limit is for good.
TEST_F(Inflight, AWriteCutShortLeavesNoTornLine) {
    ASSERT_TRUE(journal_delivery("quarn-psyche", "alice", "first"));
    const auto before = fs::file_size(inflight_journal_path("quarn-psyche"));
    const auto cut_short = [before] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = before + 10;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool refused = !journal_delivery("quarn-psyche", "bob", std::string(1000, 'b'));
        ::_exit(refused && fs::file_size(inflight_journal_path("quarn-psyche")) == before ? 0 : 1);
    };
    EXPECT_EXIT(cut_short(), ::testing::ExitedWithCode(0), "");
    const std::vector<InflightEntry> want{{"alice", "first"}};
    EXPECT_EQ(read_inflight("quarn-psyche").entries, want);
    EXPECT_TRUE(read_inflight("quarn-psyche").settled_whole());
}

}  // namespace
}  // namespace vyk
