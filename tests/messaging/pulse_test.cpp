
/*
 * Tests for the reminder ("pulse") code: parsing relative and absolute time specs, rendering alarm
 * times, choosing a reminder's text from words, a file or stdin, and spotting path-rewritten text.
 * Further tests cover the JSON pulse file's exact written form and reading rules, setting damaged
 * files aside, and how an AlarmWatch reloads a file replaced under it. The rest cover firing due
 * entries into the spool under the file's lock with a retry backoff, and the event loop's
 * deadline. Fixtures that touch files derive from HomeTest, so paths come from home() and
 * vykery_dir(). Error texts are compared exactly, so their wording is part of what is tested.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "messaging/alarm_time.h"
#include "messaging/pulse.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "support/case_name.h"
#include "support/support.h"
#include "sys/file_lock.h"
#include "sys/time.h"

namespace vyk {
namespace {

using test::HomeTest;
using test::ScopedEnv;
namespace fs = std::filesystem;

// ---- time specifications ----

struct SpecCase {
    // Text handed unchanged to parse_time_spec.
    std::string spec;
    // When set, the case must succeed and the result must lie between before+offset and
    // after+offset; when empty, the case must fail.
    std::optional<int64_t> offset;  // seconds from now when accepted
    // Only checked when offset is empty.
    std::string error;              // exact text when refused
};
// Lets gtest name a failing case by its spec text.
void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.spec; }

class TimeSpec : public ::testing::TestWithParam<SpecCase> {};

// The clock is read before and after the parse, so a second boundary crossed during the call
// cannot flake. For example, "+30m" with before=1000 and after=1001 accepts 2800 or 2801.
TEST_P(TimeSpec, RelativeFormsAndTheirErrors) {
    const auto& c = GetParam();
    const int64_t before = now_epoch_secs();
    const auto r = parse_time_spec(c.spec);
    const int64_t after = now_epoch_secs();
    if (c.offset) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_GE(*r, before + *c.offset);
        EXPECT_LE(*r, after + *c.offset);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// REL is the suffix for refused specs that start with '+'. ABS is the suffix for every other
// refused spec, as the "bad" and "+xyz" rows show.
const std::string REL = ": expected +Nm, +Nh, or +NhMm";
const std::string ABS = ": expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

// Minutes may exceed 59 and add to hours: "+1h90m" is 3600+5400 = 9000. A sign may follow the '+':
// "+-30m" is -1800 and "++5m" is 300. The suffix is case-sensitive, so "+30M" is refused. Some
// errors quote the whole spec and others only the text after '+'. A count that parses but
// overflows once turned into seconds is "out of range"; one too large to parse at all is reported
// as invalid minutes. An absolute form needs the 'T', a real calendar day and no trailing space.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeSpec,
    ::testing::Values(SpecCase{"+30m", 1800, ""}, SpecCase{"+1h30m", 5400, ""}, SpecCase{"+2h", 7200, ""},
                      SpecCase{"+90m", 5400, ""}, SpecCase{"+1h90m", 9000, ""}, SpecCase{"+-30m", -1800, ""},
                      SpecCase{"+0m", 0, ""}, SpecCase{"++5m", 300, ""}, SpecCase{"+-1h-30m", -5400, ""},
                      SpecCase{"bad", std::nullopt, "unrecognized time spec 'bad'" + ABS},
                      SpecCase{"+xyz", std::nullopt, "unrecognized time spec '+xyz'" + REL},
                      SpecCase{"+1h30x", std::nullopt, "unrecognized time spec '1h30x'" + REL},
                      SpecCase{"+30", std::nullopt, "unrecognized time spec '+30'" + REL},
                      SpecCase{"+", std::nullopt, "unrecognized time spec '+'" + REL},
                      SpecCase{"+m", std::nullopt, "invalid minutes in 'm'"},
                      SpecCase{"+1hm", std::nullopt, "invalid minutes in '1hm'"},
                      SpecCase{"+ 5m", std::nullopt, "invalid minutes in ' 5m'"},
                      SpecCase{"+h", std::nullopt, "invalid hours in 'h'"},
                      SpecCase{"+1x2h", std::nullopt, "invalid hours in '1x2h'"},
                      SpecCase{"+30M", std::nullopt, "unrecognized time spec '+30M'" + REL},
                      SpecCase{"+9223372036854775807m", std::nullopt,
                               "time spec '+9223372036854775807m' is out of range"},
                      SpecCase{"+99999999999999999999m", std::nullopt, "invalid minutes in '99999999999999999999m'"},
                      SpecCase{"+2562047788015215h", std::nullopt, "time spec '+2562047788015215h' is out of range"},
                      SpecCase{"2026-03-29 15:30:00", std::nullopt, "unrecognized time spec '2026-03-29 15:30:00'" + ABS},
                      SpecCase{"2026-02-30T10:00:00", std::nullopt, "unrecognized time spec '2026-02-30T10:00:00'" + ABS},
                      SpecCase{"2026-03-29T15:30:00 ", std::nullopt, "unrecognized time spec '2026-03-29T15:30:00 '" + ABS}));

// TZ is set to a zone with clock changes, so any use of the local zone would show. All four
// spellings name one instant, and the ".987" fraction is dropped rather than rounded up.
TEST(AbsoluteSpec, ZonedInstantsIgnoreTheLocalZone) {
    // Stays in force for the rest of this test.
    ScopedEnv tz("TZ", "PST8PDT,M3.2.0,M11.1.0");
    EXPECT_EQ(*parse_time_spec("2026-03-29T15:30:00Z"), 1774798200);
    EXPECT_EQ(*parse_time_spec("2026-03-29T15:30:00.987Z"), 1774798200);
    EXPECT_EQ(*parse_time_spec("2026-03-29T08:30:00-07:00"), 1774798200);
    EXPECT_EQ(*parse_time_spec("2026-03-29T17:30:00+02:00"), 1774798200);
}

// Times without an offset are read in TZ. A local time that falls in the skipped hour, or in the
// hour that repeats, is refused with the same "ambiguous" text. A time after the repeated hour is
// unique again and parses.
TEST(AbsoluteSpec, LocalTimesAndClockChanges) {
    {
        // Confined to the inner braces, so the zone below applies on its own.
        ScopedEnv tz("TZ", "UTC");
        EXPECT_EQ(*parse_time_spec("2026-03-29T15:30:00"), 1774798200);
    }
    ScopedEnv tz("TZ", "PST8PDT,M3.2.0,M11.1.0");
    EXPECT_EQ(*parse_time_spec("2026-03-29T08:30:00"), 1774798200);  // PDT, 7 h behind
    EXPECT_EQ(*parse_time_spec("2026-01-10T12:00:00"), 1768075200);  // PST, 8 h behind
    // 02:30 does not exist on 2026-03-08; 01:30 happens twice on 2026-11-01.
    EXPECT_EQ(parse_time_spec("2026-03-08T02:30:00").error(), "ambiguous local datetime '2026-03-08T02:30:00'");
    // The repeated hour has two instants, so no single answer exists.
    EXPECT_EQ(parse_time_spec("2026-11-01T01:30:00").error(), "ambiguous local datetime '2026-11-01T01:30:00'");
    EXPECT_TRUE(parse_time_spec("2026-11-01T02:30:00"));
}

// Local time is rendered with a numeric offset, and UTC renders as "+00:00" rather than "Z". The
// second ScopedEnv overrides the first while both are alive.
TEST(AlarmTimeText, LocalWithOffset) {
    ScopedEnv tz("TZ", "PST8PDT,M3.2.0,M11.1.0");
    EXPECT_EQ(alarm_time_text(1774798200), "2026-03-29T08:30:00-07:00");
    ScopedEnv utc("TZ", "UTC");
    EXPECT_EQ(alarm_time_text(1774798200), "2026-03-29T15:30:00+00:00");
}

// ---- reminder text ----

TEST(ResolveBody, WordsWinThenFileThenStdin) {
    // Words are joined with single spaces and win whenever any word is non-blank. Otherwise the
    // file is used: trailing CR and LF are stripped, but inner newlines and blanks are kept. A
    // file holding only line endings is an error, as are a missing file and bytes that are not
    // UTF-8, each carrying the NEW-ALARM-INVALID prefix.
    test::TempDir t;
    const fs::path f = t.path() / "msg.txt";
    test::write_file(f, "from file\r\n\n");
    EXPECT_EQ(*resolve_body({"hello", "world"}, f), "hello world");
    EXPECT_EQ(*resolve_body({"  spaced  "}, f), "  spaced  ");  // untrimmed once judged non-blank
    EXPECT_EQ(*resolve_body({}, f), "from file");
    // Every word is blank, so the words do not count and the file wins.
    EXPECT_EQ(*resolve_body({" ", ""}, f), "from file");
    test::write_file(f, "line one\nline two\n");
    EXPECT_EQ(*resolve_body({}, f), "line one\nline two");
    test::write_file(f, "   \n");
    EXPECT_EQ(*resolve_body({}, f), "   ");  // a file of blanks is a text
    test::write_file(f, "\r\n\n");
    // "\r\n\n" strips down to nothing, which counts as empty, unlike the "   " file above.
    EXPECT_EQ(resolve_body({}, f).error(), "NEW-ALARM-INVALID: message file " + f.string() + " is empty");
    const fs::path missing = t.path() / "nope.txt";
    EXPECT_EQ(resolve_body({}, missing).error(),
              "NEW-ALARM-INVALID: cannot read message file " + missing.string() + ": No such file or directory");
    // The byte 0xff never appears in valid UTF-8, so reading the file fails.
    test::write_file(f, "bad \xff byte");
    EXPECT_EQ(resolve_body({}, f).error(), "NEW-ALARM-INVALID: cannot read message file " + f.string() +
                                               ": stream did not contain valid UTF-8");
}

// Points file descriptor 0 at a file for the object's lifetime, then puts the previous stdin back.
class StdinFrom {
public:
    // The original stdin is duplicated first so it can be restored. After dup2 the opened
    // descriptor is closed, because fd 0 now refers to the file on its own.
    explicit StdinFrom(const fs::path& p) : saved_(::dup(0)) {
        const int fd = ::open(p.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        ::close(fd);
    }
    // Restores fd 0 and then closes the saved copy, so no descriptor outlives the redirect.
    ~StdinFrom() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

private:
    // Duplicate of the stdin in place before the redirect.
    int saved_;
};

// A nullopt file means the text comes from stdin. The first redirect's scope ends before the file
// is rewritten, so the second redirect reads the new content. Stdin holding only a newline is
// treated as no body, and the error names all three sources.
TEST(ResolveBody, StandardInput) {
    test::TempDir t;
    const fs::path in = t.path() / "in";
    test::write_file(in, "piped text\n");
    {
        StdinFrom s(in);
        EXPECT_EQ(*resolve_body({}, std::nullopt), "piped text");
    }
    test::write_file(in, "\n");
    StdinFrom s(in);
    EXPECT_EQ(resolve_body({}, std::nullopt).error(),
              "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.");
}

// A text and whether is_msys_mangled must flag it.
struct MangleCase {
    std::string text;
    bool mangled;
};
// Names each case by its text through the shared helper, which also covers the empty text.
void PrintTo(const MangleCase& c, std::ostream* os) { test::print_case_text(c.text, os); }
class Mangled : public ::testing::TestWithParam<MangleCase> {};
TEST_P(Mangled, Detects) { EXPECT_EQ(is_msys_mangled(GetParam().text), GetParam().mangled); }
// Flagged: paths under /usr, /mingw64 and /mingw32, and lowercase one-letter drive directories
// like /c and /d. Drive-letter paths with forward slashes are flagged only when they hold one of
// the fragments in these rows: "C:/Users/me/notes" passes while "C:/Users/me/vqd-audit-uat" is
// flagged. Plain sentences, backslash paths, "/C/x", a digit instead of a drive letter, and the
// empty text are not flagged.
INSTANTIATE_TEST_SUITE_P(
    Table, Mangled,
    ::testing::Values(MangleCase{"/usr/local/bin/foo", true}, MangleCase{"/mingw64/bin/bar", true},
                      MangleCase{"/mingw32/x", true}, MangleCase{"/c/Users/x", true}, MangleCase{"/d/x", true},
                      MangleCase{"C:/Program Files/Git/vqd-plan-phase 19", true},
                      MangleCase{"D:/Program Files/Git/foo", true}, MangleCase{"C:/Users/me/vqd-audit-uat", true},
                      MangleCase{"C:/tmp/qel:live-foo", true}, MangleCase{"c:/x/CLAUDE/y", true},
                      MangleCase{"Check if CI pipeline finished", false}, MangleCase{"Review PR #42 before EOD", false},
                      MangleCase{"/vqd-plan-phase 19 --research", false}, MangleCase{"//vqd-plan-phase 19", false},
                      MangleCase{"C:\\Program Files\\Git\\vqd-x", false}, MangleCase{"/C/x", false},
                      MangleCase{"C:/Users/me/notes", false}, MangleCase{"1:/vqd-x", false}, MangleCase{"", false}));

// ---- the pulse file ----

class PulseFile : public HomeTest {};

TEST_F(PulseFile, WrittenFormIsExact) {
    const fs::path f = pulse_file_for("alpha");
    EXPECT_EQ(test::as_text(f), home() / "pulses" / "alpha.json");
    write_back(f, {});
    EXPECT_EQ(test::read_file(f), "[]");
    write_back(f, {{1700000000, "first"}, {1700000100, "sec\"ond\n\x01 ü"}});
    EXPECT_EQ(test::read_file(f),
              "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n  {\n    \"epoch\": 1700000100,\n"
              "    \"message\": \"sec\\\"ond\\n\\u0001 ü\"\n  }\n]");
    const auto loaded = load_with_mtime(f);
    ASSERT_TRUE(loaded.mtime);
    EXPECT_EQ(loaded.entries, (std::vector<AlarmEntry>{{1700000000, "first"}, {1700000100, "sec\"ond\n\x01 ü"}}));
    // No temporary is left behind.
    size_t files = 0;
    // Each .tmp name adds one through the bool. The write-back must not leave its temporary file
    // behind.
    for (const auto& e : fs::directory_iterator(home() / "pulses")) files += e.path().extension() == ".tmp";
    EXPECT_EQ(files, 0u);
}

// A missing file gives no entries and no mtime. An element is skipped when its epoch is a string,
// a fraction or too large, when it lacks a message, or when it is not an object. Extra keys are
// allowed, key order is free, and a negative epoch is kept. A top-level object yields nothing, but
// its mtime is still reported because the file exists.
TEST_F(PulseFile, ReadingRuleSkipsMalformedElements) {
    const fs::path f = pulse_file_for("alpha");
    const auto none = load_with_mtime(f);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_FALSE(none.mtime);
    test::write_file(f, R"([{"epoch":"1","message":"a"},{"epoch":5},{"epoch":6,"message":"ok","extra":1},7,
        {"epoch":1.5,"message":"x"},{"epoch":18446744073709551615,"message":"big"},{"message":"m","epoch":-3}])");
    EXPECT_EQ(load_with_mtime(f).entries, (std::vector<AlarmEntry>{{6, "ok"}, {-3, "m"}}));
    test::write_file(f, R"({"epoch":1,"message":"a"})");
    const auto obj = load_with_mtime(f);
    EXPECT_TRUE(obj.entries.empty());
    EXPECT_TRUE(obj.mtime);
}

// Each element is judged on its own: a doubled key spoils only its own element, at any depth.
TEST_F(PulseFile, DoubledKeySkipsOnlyItsElement) {
    const fs::path f = pulse_file_for("alpha");
    test::write_file(f, R"([{"epoch":1,"message":"a"},{"epoch":2,"epoch":3,"message":"dup"},
        {"epoch":4,"message":{"x":1,"x":2}},[{"k":1,"k":1}],{"epoch":5,"message":"b","extra":{"y":0}}])");
    // The duplicate "epoch", the duplicate key inside "message", and the inner array each drop
    // only their own element. A nested object under an extra key is fine.
    EXPECT_EQ(load_with_mtime(f).entries, (std::vector<AlarmEntry>{{1, "a"}, {5, "b"}}));
    // Still not an array at all, or not JSON: nothing.
    for (const char* text : {R"({"epoch":1,"epoch":1})", R"([{"epoch":1,"message":"a"}] x)", "[{\"epoch\":"}) {
        test::write_file(f, text);
        EXPECT_TRUE(load_with_mtime(f).entries.empty()) << text;
    }
}

// The next reminder keeps the file's good entries, leaves the bad one out and sets nothing aside;
// a drain fires the good due entry and writes back without the bad one.
TEST_F(PulseFile, AppendAndDrainKeepTheGoodEntriesOfAFileWithOneBadElement) {
    // A single element with a duplicate key is skipped quietly rather than treated as damage. The
    // append keeps both good entries and adds the new one after them, and no .corrupt- copy
    // appears.
    const int64_t now = now_epoch_secs();
    const fs::path f = pulse_file_for("alpha");
    // Doubled braces are fmt's escape for a literal '{' or '}' in the JSON.
    test::write_file(f, fmt::format(R"([{{"epoch":{},"message":"later"}},{{"epoch":1,"message":"x","message":"y"}},
        {{"epoch":{},"message":"due"}}])",
                                    now + 3600, now - 5));
    ASSERT_TRUE(append_alarm("alpha", now + 7200, "new"));
    EXPECT_EQ(load_with_mtime(f).entries,
              (std::vector<AlarmEntry>{{now + 3600, "later"}, {now - 5, "due"}, {now + 7200, "new"}}));
    for (const auto& e : fs::directory_iterator(home() / "pulses"))
        EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << "set aside: " << e.path();

    test::write_file(f, fmt::format(R"([{{"epoch":{},"message":"due"}},{{"epoch":1,"epoch":1,"message":"bad"}}])",
                                    now - 5));
    std::vector<AlarmEntry> cache = load_with_mtime(f).entries;
    // The bad element never reached the cache, so after the due entry fires the write-back leaves
    // "[]".
    EXPECT_TRUE(drain_due_into_cache(cache, "alpha", f));
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(test::read_file(f), "[]");
    auto fired = peek_all("alpha", vykery_dir());
    ASSERT_TRUE(fired);
    ASSERT_EQ(fired->size(), 1u);
    // A fired body ends with "): " followed by the message; the prefix format is checked in the
    // Firing tests.
    EXPECT_TRUE(fired->front().body.ends_with("): due")) << fired->front().body;
}

// Picks the least epoch that is still ahead of now, whatever the input order. Returns nullopt when
// every entry is past or the list is empty.
TEST(NextPulse, SmallestFutureEpoch) {
    const int64_t now = now_epoch_secs();
    EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now + 9999, "c"}, {now + 500, "b"}}), now + 500);
    EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now - 5, "b"}}), std::nullopt);
    EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

TEST_F(PulseFile, AppendKeepsWhatIsThereAndSetsCorruptFilesAside) {
    // Entries stay in the order they were appended, not sorted: 10 comes before 5.
    ASSERT_TRUE(append_alarm("alpha", 10, "one"));
    ASSERT_TRUE(append_alarm("alpha", 5, "two"));
    EXPECT_EQ(load_with_mtime(pulse_file_for("alpha")).entries, (std::vector<AlarmEntry>{{10, "one"}, {5, "two"}}));
    // Truncated JSON counts as damage. The next append moves the file aside as
    // alpha.json.corrupt-<suffix>, keeping its bytes, and the new entry starts a fresh list.
    test::write_file(pulse_file_for("alpha"), "[{\"epoch\": 1, \"mess");
    ASSERT_TRUE(append_alarm("alpha", 7, "three"));
    EXPECT_EQ(load_with_mtime(pulse_file_for("alpha")).entries, (std::vector<AlarmEntry>{{7, "three"}}));
    bool aside = false;
    for (const auto& e : fs::directory_iterator(home() / "pulses"))
        aside = aside || (e.path().filename().string().rfind("alpha.json.corrupt-", 0) == 0 &&
                          test::read_file(e.path()) == "[{\"epoch\": 1, \"mess");
    EXPECT_TRUE(aside);
}

// A pulse file cut short or damaged: the reminders read whole before the fault are kept and fire,
// and the file is set aside whole with one line, whichever reader meets it: new-alarm's store,
// the poll's load, its load of a file damaged after it held reminders, the poll's write-back.
enum class DamageReader { new_alarm, poll_load, poll_reload, write_back };

// One damaged file text, the messages expected to survive it, the reason expected inside the
// stderr line's parentheses, and the reader that meets it.
struct DamageCase {
    std::string name;
    std::string text;               // "{p}" stands for a past epoch
    std::vector<std::string> kept;  // the messages read whole from it
    // The reason's count agrees with its noun: "the 1 whole reminder ... is kept" but "the 2 whole
    // reminders ... are kept".
    std::string why;
    DamageReader reader = DamageReader::new_alarm;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Six damaged texts times four readers give 24 cases. Damage covers a cut inside a string
// (including a lone UTF-8 lead byte), junk between elements (the element after the junk is lost),
// text after the closing bracket, and a top-level object. Only elements read whole before the
// fault are kept.
std::vector<DamageCase> damage_cases() {
    const std::string k1 = R"({"epoch": {p}, "message": "keep-1"})";
    const std::string k2 = R"({"epoch": {p}, "message": "keep-2"})";
    const std::vector<DamageCase> files{
        {"cut_short", "[" + k1 + ", " + k2 + R"(, {"epoch": 17)", {"keep-1", "keep-2"},
         "it is cut short or damaged; the 2 whole reminders before that are kept"},
        {"cut_in_a_character", "[" + k1 + R"(, {"epoch": {p}, "message": "caf)" + std::string("\xC3"), {"keep-1"},
         "it is cut short or damaged; the 1 whole reminder before that is kept"},
        {"damaged_between", "[" + k1 + R"(, nonsense, {"epoch": {p}, "message": "after"}])", {"keep-1"},
         "it is cut short or damaged; the 1 whole reminder before that is kept"},
        {"trailing_text", "[" + k1 + ", " + k2 + "] and more", {"keep-1", "keep-2"},
         "it is cut short or damaged; the 2 whole reminders before that are kept"},
        {"cut_before_any", R"([{"epoch": 1, "mess)", {}, "it is cut short or damaged before its first whole reminder"},
        {"not_an_array", k1, {}, "it is not a JSON array of reminders"},
    };
    std::vector<DamageCase> out;
    for (const auto& [reader, label] : {std::pair{DamageReader::new_alarm, "new_alarm"},
                                        std::pair{DamageReader::poll_load, "poll_load"},
                                        std::pair{DamageReader::poll_reload, "poll_reload"},
                                        std::pair{DamageReader::write_back, "write_back"}})
        for (DamageCase c : files) {
            // The reader label makes each generated test name unique.
            c.name = c.name + "_" + label;
            c.reader = reader;
            out.push_back(std::move(c));
        }
    return out;
}

// aside() lists the quarn set-aside copies, and fired() lists the messages spooled for quarn.
class DamagedPulseFile : public HomeTest, public ::testing::WithParamInterface<DamageCase> {
protected:
    std::vector<fs::path> aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(home() / "pulses"))
            if (e.path().filename().string().rfind("quarn.json.corrupt-", 0) == 0) out.push_back(e.path());
        return out;
    }
    std::vector<std::string> fired() const {
        std::vector<std::string> out;
        // Without a spool database nothing has fired, so the spool is not read at all.
        if (!fs::exists(vykery_dir() / "quarn" / "spool.db")) return out;
        const auto rows = peek_all("quarn", vykery_dir());
        // The message is everything after the first "): ", where the firing prefix ends.
        for (const auto& row : rows.value()) out.push_back(row.body.substr(row.body.find("): ") + 3));
        return out;
    }
};

// Placeholders are set to a minute ago, so every kept reminder is already due. For poll_reload the
// watch first loads a good file holding "keep-1" plus a far "held" entry. The damaged file is then
// renamed into place, and one reader meets it with stderr captured. Every reader must give exactly
// one line, one set-aside copy with the damaged bytes, and the expected stored and fired messages.
TEST_P(DamagedPulseFile, KeepsTheWholeRemindersAndSetsTheFileAsideWithOneLine) {
    const DamageCase& c = GetParam();
    const int64_t now = now_epoch_secs();
    const fs::path f = pulse_file_for("quarn");
    fs::create_directories(f.parent_path());
    std::string text = c.text;
    // Repeats until no placeholder is left, putting now-60 in decimal in place of each "{p}".
    for (size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, std::to_string(now - 60));
    // The poll that held reminders before the damage: one of them is also whole in the file.
    std::optional<AlarmWatch> held;
    if (c.reader == DamageReader::poll_reload) {
        ASSERT_TRUE(write_pulse_file(f, {{now - 60, "keep-1"}, {now + 7200, "held"}}));
        held.emplace(f);
        ASSERT_EQ(held->entries().size(), 2u);
    }
    // Replaced whole, as a writer would: the poll sees a new file.
    test::write_file(f.string() + ".new", text);
    fs::rename(f.string() + ".new", f);

    std::vector<std::string> want_stored = c.kept, want_fired;
    testing::internal::CaptureStderr();
    // The append keeps the whole reminders from the damaged file and adds "later" after them.
    if (c.reader == DamageReader::new_alarm) {
        EXPECT_TRUE(append_alarm("quarn", now + 7200, "later"));
        want_stored.push_back("later");
    } else if (c.reader == DamageReader::poll_load) {
        // A fresh watch loads the whole reminders. The damage is reported only by the stderr line,
        // and fault() stays empty.
        AlarmWatch watch(f);
        std::vector<std::string> loaded;
        for (const auto& e : watch.entries()) loaded.push_back(e.message);
        EXPECT_EQ(loaded, c.kept);
        EXPECT_TRUE(watch.fault().empty()) << watch.fault();
    } else if (c.reader == DamageReader::poll_reload) {
        // What it held is kept with the file's whole reminders (each once), and written anew.
        for (const char* m : {"keep-1", "held"})
            if (std::find(want_stored.begin(), want_stored.end(), m) == want_stored.end()) want_stored.push_back(m);
        std::vector<std::string> loaded;
        for (const auto& e : held->entries()) loaded.push_back(e.message);
        EXPECT_EQ(loaded, want_stored);
        EXPECT_TRUE(held->fault().empty()) << held->fault();
    } else {
        // The poll's cache from before the damage holds one more: it is not lost either.
        std::vector<AlarmEntry> cache{{now - 1, "from-cache"}};
        EXPECT_TRUE(drain_due_into_cache(cache, "quarn", f));
        EXPECT_TRUE(cache.empty());
        want_fired = c.kept;
        want_fired.push_back("from-cache");
        want_stored.clear();
    }
    const std::string err = testing::internal::GetCapturedStderr();

    // The copy's suffix after ".corrupt-" varies, so only the start of the line is compared.
    const std::string head =
        "reminders: the pulse file " + test::as_text(f).string() + " cannot be read (" + c.why + "); set aside as " +
        test::as_text(f).string() + ".corrupt-";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    // One newline means one line, whichever reader met the damage.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const auto moved = aside();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(test::read_file(moved[0]), text);  // kept whole for the user
    std::vector<std::string> stored;
    // Checking existence first lets a path with no file count as storing nothing.
    if (fs::exists(f))
        for (const auto& e : load_with_mtime(f).entries) stored.push_back(e.message);
    EXPECT_EQ(stored, want_stored);
    EXPECT_EQ(fired(), want_fired);
}

// Case names are letters and underscores only, which gtest accepts as test names.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedPulseFile, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return info.param.name; });

// A poll's watch holds a due reminder and a far one when the file is damaged and at once replaced
// by new-alarm, which reads nothing whole from it: the watch never sees the damage, only a whole
// file holding new-alarm's reminder and a set-aside copy it has not seen. Whether its reload, its
// drain (the replacement falling between the two in one pass) or, once the lock is free, its
// drain after a reload without the lock meets it, the due one fires once and the far one is
// stored beside new-alarm's.
enum class MetBy { reload, drain, reload_without_the_lock };
// The name of a test case and the path by which the watch first meets the replaced file.
struct ReplacedCase {
    const char* name;
    MetBy met_by;
};
void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

// Every test here works on quarn's pulse file.
class PulseWatch : public HomeTest {
protected:
    static fs::path file() { return pulse_file_for("quarn"); }
    // Puts `text` in the file's place in one step, as a writer replaces it.
    void replace_with(const std::string& text) const {
        // Writes under tmp() and then renames, so the pulse file changes in one step.
        test::write_file(tmp() / "next", text);
        fs::rename(tmp() / "next", file());
    }
    static std::vector<std::string> messages(const std::vector<AlarmEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.message);
        return out;
    }
    // Like the damage fixture's helper, except that a failed spool read also fails the test
    // instead of returning early unnoticed.
    std::vector<std::string> fired() const {
        std::vector<std::string> out;
        if (!fs::exists(vykery_dir() / "quarn" / "spool.db")) return out;
        const auto rows = peek_all("quarn", vykery_dir());
        EXPECT_TRUE(rows) << rows.error();
        if (!rows) return out;
        for (const auto& row : *rows) out.push_back(row.body.substr(row.body.find("): ") + 3));
        return out;
    }
};

class ReplacedUnderWatch : public PulseWatch, public ::testing::WithParamInterface<ReplacedCase> {};

// The watch holds "due" and "far" when the file becomes junk. append_alarm reads nothing whole
// from the junk, sets it aside and writes a file holding only "mid". However the watch meets this
// new file, it must keep what it held alongside "mid". It fires "due" once and ends with "mid" and
// "far" both in the file and in memory.
TEST_P(ReplacedUnderWatch, KeepsWhatItHoldsWithTheNewFile) {
    const int64_t now = now_epoch_secs();
    ASSERT_TRUE(write_pulse_file(file(), {{now - 1, "due"}, {now + 7200, "far"}}));
    AlarmWatch watch(file());
    ASSERT_EQ(messages(watch.entries()), (std::vector<std::string>{"due", "far"}));
    // Doubled braces are literal here, because this is not a format string.
    replace_with("zz{{ not json");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(append_alarm("quarn", now + 3600, "mid"));
    (void)testing::internal::GetCapturedStderr();  // its one line on the set-aside
    ASSERT_EQ(messages(load_with_mtime(file()).entries), (std::vector<std::string>{"mid"}));

    // A single FireBackoff is shared by both drains, as one poll would use it.
    FireBackoff backoff;
    // For the drain case, entries() is not called before the drain, so the drain is the first to
    // meet the replacement.
    if (GetParam().met_by == MetBy::reload) {
        EXPECT_EQ(messages(watch.entries()), (std::vector<std::string>{"mid", "due", "far"}));
        EXPECT_EQ(messages(load_with_mtime(file()).entries), (std::vector<std::string>{"mid", "due", "far"}));
    } else if (GetParam().met_by == MetBy::reload_without_the_lock) {
        {
            // The lock is held only inside this block, so the watch's reload can merge in memory
            // but cannot write. It reports "cannot lock" in fault(), and the file still holds only
            // "mid".
            const auto held = FileLock::for_file(file());
            ASSERT_TRUE(held) << held.error();
            EXPECT_EQ(messages(watch.entries()), (std::vector<std::string>{"mid", "due", "far"}));
            EXPECT_NE(watch.fault().find("cannot lock "), std::string::npos) << watch.fault();
            EXPECT_EQ(messages(load_with_mtime(file()).entries), (std::vector<std::string>{"mid"}));
        }
    }
    // With the lock free, the drain fires "due" and writes back what stays.
    EXPECT_TRUE(watch.drain_due("quarn", backoff));
    EXPECT_EQ(fired(), (std::vector<std::string>{"due"}));
    EXPECT_EQ(messages(load_with_mtime(file()).entries), (std::vector<std::string>{"mid", "far"}));
    EXPECT_EQ(messages(watch.entries()), (std::vector<std::string>{"mid", "far"}));
    // "due" has already left both the file and the watch, so this second drain adds nothing to the
    // spool.
    EXPECT_TRUE(watch.drain_due("quarn", backoff));
    EXPECT_EQ(fired(), (std::vector<std::string>{"due"}));  // once
}

// Converts each case's name to a gtest test name.
INSTANTIATE_TEST_SUITE_P(Cases, ReplacedUnderWatch,
                         ::testing::Values(ReplacedCase{"met_by_its_reload", MetBy::reload},
                                           ReplacedCase{"met_by_its_drain", MetBy::drain},
                                           ReplacedCase{"met_by_its_drain_after_a_reload_without_the_lock",
                                                        MetBy::reload_without_the_lock}),
                         [](const auto& info) { return std::string(info.param.name); });

// Set-aside copies that stood there before the watch's load, and the one it made itself, are no
// other writer's: a whole list the user writes stays the truth, and a removed file holds nothing.
TEST_F(PulseWatch, AWholeListOrARemovalStaysTheTruthBesideOldAndOwnCopies) {
    const int64_t now = now_epoch_secs();
    test::write_file(file().string() + ".corrupt-1", "damaged long ago");
    ASSERT_TRUE(write_pulse_file(file(), {{now + 7200, "a"}, {now + 7300, "b"}}));
    AlarmWatch watch(file());
    ASSERT_EQ(messages(watch.entries()), (std::vector<std::string>{"a", "b"}));
    replace_with(render_pulse_file({{now + 7300, "b"}}));
    // "a" is dropped because the user's list replaced it.
    EXPECT_EQ(messages(watch.entries()), (std::vector<std::string>{"b"}));

    replace_with("zz{{ not json");
    testing::internal::CaptureStderr();
    // The watch meets the junk, sets it aside with one stderr line and keeps "b".
    EXPECT_EQ(messages(watch.entries()), (std::vector<std::string>{"b"}));  // set aside by the watch
    EXPECT_NE(testing::internal::GetCapturedStderr().find("set aside as"), std::string::npos);
    replace_with("[]");
    EXPECT_EQ(messages(watch.entries()), (std::vector<std::string>{}));

    replace_with(render_pulse_file({{now + 7400, "c"}}));
    EXPECT_EQ(messages(watch.entries()), (std::vector<std::string>{"c"}));
    fs::remove(file());
    // Removal reads as no reminders, and the watch does not recreate the file.
    EXPECT_EQ(messages(watch.entries()), (std::vector<std::string>{}));
    EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace vyk

namespace vyk {
namespace {

// ---- firing ----

class Firing : public HomeTest {
protected:
    // On a spool read error the test is marked failed and an empty list is returned.
    std::vector<SpoolRow> rows(const std::string& id) {
        auto r = peek_all(id, vykery_dir());
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::vector<SpoolRow>{};
    }
};

// An entry is due when its epoch is not after now, so the one at exactly now fires. Bodies start
// with "TIMED PULSE (target=" plus the rendered target time, and from_id is the perch itself. TZ
// is fixed so the rendered target cannot depend on the machine's zone.
TEST_F(Firing, DueEntriesGoToTheOwnSpoolInOrder) {
    ScopedEnv tz("TZ", "UTC");
    const int64_t now = now_epoch_secs();
    const auto r = fire_expired_inline({{now - 60, "first"}, {now + 3600, "later"}, {now, "second"}}, "quarn");
    EXPECT_EQ(r.fired, 2u);
    EXPECT_EQ(r.remaining, (std::vector<AlarmEntry>{{now + 3600, "later"}}));
    const auto got = rows("quarn");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].from_id, "quarn");
    EXPECT_EQ(got[0].body.rfind("TIMED PULSE (target=" + alarm_time_text(now - 60) + "; fired=", 0), 0u) << got[0].body;
    EXPECT_TRUE(got[0].body.ends_with("): first"));
    EXPECT_TRUE(got[1].body.ends_with("): second"));
}

// The drain writes back only what stays in the cache. When nothing is due, or the cache is empty,
// the file is not written, which the removed file staying absent shows. When the last entry fires,
// the file holds "[]".
TEST_F(Firing, DrainWritesBackOnlyWhatStays) {
    const int64_t now = now_epoch_secs();
    const fs::path f = pulse_file_for("quarn");
    std::vector<AlarmEntry> cache{{now - 5, "fire-me"}, {now + 7200, "stay"}};
    EXPECT_TRUE(drain_due_into_cache(cache, "quarn", f));
    EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "stay"}}));
    EXPECT_EQ(load_with_mtime(f).entries, cache);
    EXPECT_EQ(rows("quarn").size(), 1u);
    // Nothing due, and an empty cache: the file is not touched.
    fs::remove(f);
    EXPECT_TRUE(drain_due_into_cache(cache, "quarn", f));
    std::vector<AlarmEntry> empty;
    EXPECT_TRUE(drain_due_into_cache(empty, "quarn", f));
    EXPECT_FALSE(fs::exists(f));
    // The last entry fired leaves "[]".
    std::vector<AlarmEntry> last{{now - 1, "bye"}};
    EXPECT_TRUE(drain_due_into_cache(last, "quarn", f));
    EXPECT_TRUE(last.empty());
    EXPECT_EQ(test::read_file(f), "[]");
}

// The drain also reads the file: "also due", appended after the cache was loaded, fires too, and
// the cache becomes the file's remainder. Two rows result, one for "due" and one for "also due".
// An entry missing from the file counts as already fired, so the stale cache's "due" is not
// spooled again.
TEST_F(Firing, DrainKeepsEntriesAddedSinceTheCacheWasLoaded) {
    const int64_t now = now_epoch_secs();
    const fs::path f = pulse_file_for("quarn");
    ASSERT_TRUE(append_alarm("quarn", now - 1, "due"));
    std::vector<AlarmEntry> cache = load_with_mtime(f).entries;
    ASSERT_TRUE(append_alarm("quarn", now + 600, "added meanwhile"));
    ASSERT_TRUE(append_alarm("quarn", now - 2, "also due"));
    EXPECT_TRUE(drain_due_into_cache(cache, "quarn", f));
    EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 600, "added meanwhile"}}));
    EXPECT_EQ(load_with_mtime(f).entries, cache);
    EXPECT_EQ(rows("quarn").size(), 2u);
    // A stale cache entry that another drain already fired is not fired again.
    std::vector<AlarmEntry> stale{{now - 1, "due"}, {now + 600, "added meanwhile"}};
    EXPECT_TRUE(drain_due_into_cache(stale, "quarn", f));
    EXPECT_EQ(rows("quarn").size(), 2u);
    EXPECT_EQ(stale, cache);
}

TEST_F(Firing, FailedSpoolWriteKeepsTheEntryAndReportsOnce) {
    const int64_t now = now_epoch_secs();
    const fs::path f = pulse_file_for("quarn");
    // A file where the perch directory should be makes every spool write fail.
    test::write_file(home() / "vykery" / "quarn", "in the way");
    ASSERT_TRUE(append_alarm("quarn", now - 1, "keep me"));
    std::vector<AlarmEntry> cache = load_with_mtime(f).entries;
    FireBackoff backoff;
    testing::internal::CaptureStderr();
    // Only the first failure prints a line. The second drain falls inside the backoff and does not
    // retry.
    EXPECT_TRUE(drain_due_into_cache(cache, "quarn", f, backoff));
    EXPECT_TRUE(drain_due_into_cache(cache, "quarn", f, backoff));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[FIRE-ERROR] spool write failed for quarn: ", 0), 0u) << err;
    // Searching from position 1 finds any second "[FIRE-ERROR]" after the first.
    EXPECT_EQ(err.find("[FIRE-ERROR]", 1), std::string::npos) << err;
    EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now - 1, "keep me"}}));
    EXPECT_EQ(load_with_mtime(f).entries, cache);
    // Retried once a minute has passed since the failure; a success clears the record.
    const AlarmEntry e{now - 1, "keep me"};
    // The failure was recorded near now, so 30 s later is too soon and 61 s later may retry.
    EXPECT_FALSE(backoff.may_try(e, now + 30));
    EXPECT_TRUE(backoff.may_try(e, now + 61));
    fs::remove(home() / "vykery" / "quarn");
    FireBackoff later;  // as if the minute had passed
    // Recording the failure two minutes back lets this drain retry at once. Its success clears the
    // record.
    later.failed(e, now - 120);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(drain_due_into_cache(cache, "quarn", f, later));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(rows("quarn").size(), 1u);
    EXPECT_FALSE(later.has_failed(e));
}

// The write-back needs the pulse file's lock: without it nothing fires, the file and the cache
// stay as they were, and the next pass that has the lock fires the reminder once.
TEST_F(Firing, NothingFiresWithoutTheLockAndALaterPassFiresItOnce) {
    const int64_t now = now_epoch_secs();
    const fs::path f = pulse_file_for("quarn");
    const fs::path lock = fs::path(f.string() + ".lock");
    ASSERT_TRUE(append_alarm("quarn", now - 1, "keep me"));
    const std::string before = test::read_file(f);
    std::vector<AlarmEntry> cache = load_with_mtime(f).entries;
    FireBackoff backoff;
    for (const bool directory : {false, true}) {
        // Wraps the live holder; it goes out of scope at the end of each loop pass.
        std::optional<Result<FileLock>> held;
        if (directory) {
            fs::remove(lock);
            fs::create_directory(lock);
        } else {
            held.emplace(FileLock::at(lock));
            ASSERT_TRUE(*held) << held->error();
        }
        // The last argument is how long to wait for the lock.
        const auto st = drain_due_into_cache(cache, "quarn", f, backoff, std::chrono::milliseconds(50));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "cannot lock " + test::as_text(lock).string() + ": " +
                                  (directory ? "Is a directory" : "it is held by another process (waited 50 ms)"));
        EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now - 1, "keep me"}}));
        EXPECT_EQ(test::read_file(f), before);
        EXPECT_TRUE(rows("quarn").empty());
        // Removed so the next pass can create the lock file.
        if (directory) fs::remove(lock);
    }
    // Uses the default wait, with the lock now free.
    EXPECT_TRUE(drain_due_into_cache(cache, "quarn", f, backoff));
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(test::read_file(f), "[]");
    EXPECT_EQ(rows("quarn").size(), 1u);
}

// With QEL_TRACE set, an empty cache prints two lines and returns early. Otherwise the drain
// prints the entries it was called with, a [FIRE] line per due entry with its target in
// alarm_time_text form, a spooled line, and a fired/remaining summary. TZ is UTC so the target
// text is fixed.
TEST_F(Firing, TraceLines) {
    ScopedEnv trace("QEL_TRACE", "1");
    ScopedEnv tz("TZ", "UTC");
    const fs::path f = pulse_file_for("quarn");
    std::vector<AlarmEntry> empty;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(drain_due_into_cache(empty, "quarn", f));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");
    std::vector<AlarmEntry> cache{{1700000000, "fire-me"}, {4102444800, "stay"}};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(drain_due_into_cache(cache, "quarn", f));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[DRAIN-DEBUG] called with 2 entries\n[DRAIN-DEBUG] now_secs()="), std::string::npos) << err;
    EXPECT_NE(err.find(", entries: [(1700000000, \"fire-me\"), (4102444800, \"stay\")]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[FIRE] epoch=1700000000 target=2023-11-14T22:13:20+00:00 message=fire-me\n"
                       "[FIRE] spooled to quarn\n[DRAIN-DEBUG] fired=1, remaining=1\n"),
              std::string::npos)
        << err;
}

// compute_loop_deadline waits the smaller of pulse_ms and the time left until the next reminder. A
// past reminder gives no wait, and no reminder gives the full pulse.
TEST(LoopDeadline, EarlierOfPulseAndReminder) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // The deadline is `wait` after a moment of the call: between the clock readings around it,
    // however long the call took. Reminder times are whole seconds read afresh for each call.
    const auto is = [](uint64_t pulse_ms, const std::function<std::optional<int64_t>()>& next, std::chrono::milliseconds wait) {
        const auto before = Clock::now();
        const auto got = compute_loop_deadline(pulse_ms, next());
        const auto after = Clock::now();
        // The result must fall between before+wait and after+wait.
        return got >= before + wait && got <= after + wait;
    };
    // A reminder 10 whole seconds ahead is still at least 9 s away, so the 500 ms pulse comes
    // first.
    EXPECT_TRUE(is(500, [] { return now_epoch_secs() + 10; }, 500ms));
    EXPECT_TRUE(is(5000, [] { return now_epoch_secs(); }, 0ms));
    EXPECT_TRUE(is(1000, [] { return std::nullopt; }, 1000ms));
    // A reminder 100 s in the past gives a deadline of now, not a negative wait.
    EXPECT_TRUE(is(1000, [] { return now_epoch_secs() - 100; }, 0ms));
    // Saturation at both ends.
    EXPECT_TRUE(is(1000, [] { return INT64_MIN; }, 0ms));
    // A pulse of UINT64_MAX milliseconds clamps to the latest time point instead of wrapping.
    EXPECT_EQ(compute_loop_deadline(UINT64_MAX, std::nullopt), std::chrono::steady_clock::time_point::max());
    // The largest possible reminder epoch also clamps to the latest time point rather than
    // overflowing.
    EXPECT_EQ(compute_loop_deadline(UINT64_MAX, INT64_MAX), std::chrono::steady_clock::time_point::max());
}

}  // namespace
}  // namespace vyk
