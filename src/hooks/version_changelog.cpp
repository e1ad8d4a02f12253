/*
 * Detects that the plugin version changed since the last session and queues a changelog prompt for
 * the model. `version_prompt` compares `current_version` (an environment override, else the build
 * constant) with the version stored in the sentinel file. On the first run it only stores the
 * current version. On a change it reads the plugin's CHANGELOG.md, parses the "## [X.Y.Z] -
 * YYYY-MM-DD" headings, and counts the sections in the range (old, new]. It then stores the new
 * version before building the XML block and spooling it as a deferred message from
 * "version-change". `run_version_remind` stores an older version so that the next session prompts
 * again.
 */
#include "hooks/version_changelog.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "messaging/spool.h"
#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/text.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// The UTF-8 byte order mark. It is stripped from the whole changelog and again from each heading
// line.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr const char* kSender = "version-change";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view without_bom(std::string_view s) {
    if (s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());
    return s;
}

// A part of a plain semver: one or more ASCII digits, as a number when it fits 32 bits.
std::optional<uint32_t> part_value(std::string_view part) {
    // Callers pass only digit strings, since `is_plain_semver` has already run. Overflow is
    // checked after each digit, and v is at most UINT32_MAX before each step, so the 64-bit
    // arithmetic cannot wrap. For example, "4294967295" fits, while "4294967296" returns nothing.
    uint64_t v = 0;
    for (char c : part) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// Checks only the shape: four digits, "-", two digits, "-", two digits. The month and day ranges
// are not checked.
bool is_date(std::string_view s) {
    if (s.size() != 10) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (i == 4 || i == 7 ? s[i] != '-' : !is_digit(s[i])) return false;
    return true;
}

std::string question_text(std::string_view old_version, std::string_view new_version, uint64_t step_count) {
    // A single step omits the count, so a jump over several versions reads "(3 versions)" while a
    // one-version step does not.
    if (step_count == 1) return fmt::format("QEL plugin updated v{} \u2192 v{}. Print changelog?", old_version, new_version);
    return fmt::format("QEL plugin updated v{} \u2192 v{} ({} versions). Print changelog?", old_version, new_version,
                       step_count);
}

std::string date_suffix(std::string_view old_date, std::string_view new_date) {
    // A released-date suffix is shown only when both dates were found in the changelog. With
    // either one missing, the suffix is empty.
    if (old_date.empty() || new_date.empty()) return {};
    return fmt::format(" (released {} \u2192 released {})", old_date, new_date);
}

std::string resolved_instructions(std::string_view question, std::string_view suffix, std::string_view old_version,
                                  std::string_view new_version) {
    // Arguments: {0} is the example question, {1} is the date suffix, and {2} and {3} are the
    // range bounds the model is told to apply to the changelog headings.
    return fmt::format(
        "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this QEL plugin "
        "update.\n\n"
        "Before invoking AskUserQuestion, write one short pre-question line that names the version transition (and "
        "dates if both <old_date> and <new_date> are non-empty), e.g. \"{0}\"{1}.\n\n"
        "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n\n"
        "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 "
        "section where {2} < version <= {3}, verbatim markdown (preserve the original H2 lines, bullet structure, and "
        "any H3 subsections). Render in the order they appear in the file (newest first). Do not summarize, do not "
        "paraphrase.\n\n"
        "  2. \"Yes, highlights only\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 "
        "highlight bullets across the H2 sections where {2} < version <= {3}. Pick 2-5 most impactful feature adds "
        "and fixes across the range. Prefer items that change user-facing behavior. Skip purely-internal refactors and "
        "test-only changes. Append exactly this pointer at the end: \"See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full "
        "detail.\"\n\n"
        "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue with "
        "the user's prior intent.\n\n"
        "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
        "(later / not now / ignore / stop asking / no) as \"Skip\".\n\n"
        "When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering "
        "applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the endpoints).\n\n"
        "After completing the user's choice, return control to whatever the user was working on before this prompt.",
        question, suffix, old_version, new_version);
}

std::string unresolved_instructions(std::string_view old_version, std::string_view new_version) {
    return fmt::format(
        "Render an AskUserQuestion to confirm whether the user wants to acknowledge the QEL plugin update.\n\n"
        "The detailed changelog is NOT available right now \u2014 $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable "
        "at hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.\n\n"
        "Before invoking AskUserQuestion, write one short pre-question line such as: \"QEL plugin updated v{} \u2192 "
        "v{}. Detailed changelog not available right now.\"\n\n"
        "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n\n"
        "  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog file is not available "
        "right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt "
        "to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n\n"
        "  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog file is not available "
        "right now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md directly. Do NOT "
        "attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n\n"
        "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue with "
        "the user's prior intent.\n\n"
        "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
        "(later / not now / ignore / stop asking / no) as \"Skip\".\n\n"
        "After completing the user's choice, return control to whatever the user was working on before this prompt.",
        old_version, new_version);
}

// The wrapper takes a message holding this opening (in any letter case) for a signoff.
bool looks_like_init_signoff(std::string_view text) {
    // The opening is all lower case and only the scanned text is folded, so the match ignores
    // ASCII letter case.
    constexpr std::string_view opening = "<event type=\"init_signoff\"";
    for (size_t i = 0; i + opening.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < opening.size()) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != opening[k]) break;
            ++k;
        }
        if (k == opening.size()) return true;
    }
    return false;
}

// The date of the first entry of `version`.
std::optional<std::string> date_of(const std::vector<ChangelogEntry>& entries, VersionTriple version) {
    // A changelog may repeat a heading; only the first matching entry's date is used.
    for (const ChangelogEntry& e : entries)
        if (e.version == version) return e.date;
    return std::nullopt;
}

}  // namespace

std::string current_version() {
    // An empty override is ignored, so the build version applies.
    if (auto v = env_nonempty("QEL_OVERRIDE_PKG_VERSION")) return *v;
    return VYK_VERSION;
}

bool is_plain_semver(std::string_view text) {
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!is_digit(c)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

// A text can be plain semver and still be rejected here when a part overflows 32 bits. For
// example, "4294967296.0.0" fails.
std::optional<VersionTriple> parse_semver_tuple(std::string_view text) {
    if (!is_plain_semver(text)) return std::nullopt;
    // Both dots are known to exist because `is_plain_semver` guaranteed three parts.
    const size_t a = text.find('.');
    const size_t b = text.find('.', a + 1);
    const auto major = part_value(text.substr(0, a));
    const auto minor = part_value(text.substr(a + 1, b - a - 1));
    const auto patch = part_value(text.substr(b + 1));
    if (!major || !minor || !patch) return std::nullopt;
    return VersionTriple{*major, *minor, *patch};
}

// A sentinel that is unreadable, malformed, or holds a non-semver version yields nothing.
// `version_prompt` then treats the session as a first run and overwrites it.
std::optional<std::string> read_sentinel() {
    const auto text = read_utf8_file(last_seen_version_path(), {.limit = 64u << 10});
    if (!text) return std::nullopt;
    const auto j = parse_json_strict(*text);
    if (!j) return std::nullopt;
    auto version = json_string(*j, "version");
    if (!version || !is_plain_semver(*version)) return std::nullopt;
    return version;
}

Status write_sentinel(std::string_view version) {
    return atomic_write_string(last_seen_version_path(), fmt::format("{{\"version\":\"{}\"}}", version));
}

std::optional<fs::path> resolve_changelog_path() {
    const auto root = env_nonempty("CLAUDE_PLUGIN_ROOT");
    if (!root) return std::nullopt;
    fs::path p = fs::path(*root) / "CHANGELOG.md";
    std::error_code ec;
    // A missing root, a missing file, or a non-regular file all yield nothing, which selects the
    // "unresolved" instructions.
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

std::optional<std::string> read_changelog() {
    const auto path = resolve_changelog_path();
    if (!path) return std::nullopt;
    // Reads at most 4 MiB and follows symlinks.
    auto text = read_utf8_file(*path, {.limit = 4u << 20, .follow_links = true});  // the plugin's own file
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::pair<VersionTriple, std::string>> parse_h2(std::string_view raw) {
    // The BOM and trailing white space are removed first, so a heading with trailing spaces or a
    // "\r" still matches.
    const std::string line = trim_white_space_end(without_bom(raw));
    const std::string_view s(line);
    constexpr std::string_view open = "## [";
    if (s.substr(0, open.size()) != open) return std::nullopt;
    const size_t close = s.find(']', open.size());
    if (close == std::string_view::npos) return std::nullopt;
    const auto version = parse_semver_tuple(s.substr(open.size(), close - open.size()));
    if (!version) return std::nullopt;
    const std::string_view rest = s.substr(close + 1);
    constexpr std::string_view dash = " - ";
    // The separator must be exactly " - ", and after trimming the date must be the rest of the
    // line. Any text after the date rejects the heading.
    if (rest.substr(0, dash.size()) != dash) return std::nullopt;
    const std::string_view date = rest.substr(dash.size());
    if (!is_date(date)) return std::nullopt;
    return std::pair{*version, std::string(date)};
}

// Splits the text into lines, dropping "\r" before each "\n". A final "\n" adds no empty line.
std::vector<ChangelogEntry> parse_changelog(std::string_view raw) {
    const std::string_view text = without_bom(raw);
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    std::vector<ChangelogEntry> entries;
    // This flag resets at each heading, so a body is joined with "\n" without a leading or
    // trailing newline, and blank lines inside it are kept.
    bool first_body_line = true;
    for (std::string_view line : lines) {
        if (auto h = parse_h2(line)) {
            entries.push_back({h->first, std::move(h->second), {}});
            first_body_line = true;
            continue;
        }
        // Lines before the first heading belong to no entry and are dropped.
        if (entries.empty()) continue;
        std::string& body = entries.back().body;
        if (!first_body_line) body += '\n';
        body += line;
        first_body_line = false;
    }
    return entries;
}

std::vector<ChangelogEntry> sections_between(const std::vector<ChangelogEntry>& entries, VersionTriple old_version,
                                             VersionTriple new_version) {
    std::vector<ChangelogEntry> out;
    for (const ChangelogEntry& e : entries)
        if (old_version < e.version && e.version <= new_version) out.push_back(e);
    return out;
}

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               uint64_t step_count, bool changelog_read) {
    // Missing dates become empty strings, which `date_suffix` turns into no suffix and which leave
    // the date tags empty.
    const std::string od = old_date.value_or(std::string());
    const std::string nd = new_date.value_or(std::string());
    const std::string instructions =
        changelog_read ? resolved_instructions(question_text(old_version, new_version, step_count), date_suffix(od, nd),
                                               old_version, new_version)
                       : unresolved_instructions(old_version, new_version);
    return fmt::format(
        "<qel-version-changelog>\n"
        "  <old>{}</old>\n"
        "  <new>{}</new>\n"
        "  <old_date>{}</old_date>\n"
        "  <new_date>{}</new_date>\n"
        "  <step_count>{}</step_count>\n"
        "  <changelog_path>{}</changelog_path>\n"
        "  <instructions>\n"
        "{}\n"
        "  </instructions>\n"
        "</qel-version-changelog>",
        old_version, new_version, od, nd, step_count,
        changelog_read ? "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" : "NOT_RESOLVED", instructions);
}

bool version_prompt(std::string_view perch_id) {
    const std::string current = current_version();
    const auto seen = read_sentinel();
    // On the first run, or after an unreadable sentinel, the current version is stored and nothing
    // is asked. Failing to store it is ignored.
    if (!seen) {
        (void)write_sentinel(current);
        return true;
    }
    if (*seen == current) return true;
    // An override that is not plain semver skips the prompt and leaves the sentinel unchanged.
    if (!is_plain_semver(*seen) || !is_plain_semver(current)) return true;

    std::optional<std::string> old_date, new_date;
    uint64_t steps = 1;
    const auto changelog = read_changelog();
    // Both texts are plain semver here. The fallback to a default triple is reached only when a
    // part overflows 32 bits.
    const VersionTriple old_triple = parse_semver_tuple(*seen).value_or(VersionTriple{});
    const VersionTriple new_triple = parse_semver_tuple(current).value_or(VersionTriple{});
    if (changelog) {
        const auto entries = parse_changelog(*changelog);
        // Counts changelog sections in the range (old, new]. When the changelog has no matching
        // headings, or the version went down, the count is 0, which is raised to 1 below.
        steps = sections_between(entries, old_triple, new_triple).size();
        old_date = date_of(entries, old_triple);
        new_date = date_of(entries, new_triple);
    } else {
        const auto o = parse_semver_tuple(*seen);
        const auto n = parse_semver_tuple(current);
        // Without a changelog, the step count is estimated only for an upgrade within the same
        // major version, as the difference in minor versions. For example, 1.2.5 to 1.5.0 gives 3,
        // and 1.5.0 to 1.5.3 gives 0, which becomes 1. Since n > o with an equal major, the
        // unsigned subtraction cannot wrap.
        if (o && n && *n > *o && n->major == o->major) steps = n->minor - o->minor;
    }
    if (steps == 0) steps = 1;

    // Moved on before anything is composed: each change is offered once, even if storing fails.
    if (!write_sentinel(current)) return true;
    // Whether the changelog was read picks between the instructions that quote the file and the
    // ones that say it is unavailable.
    const std::string block = build_block_reason(*seen, current, old_date, new_date, steps, changelog.has_value());
    // Only plain versions and checked dates go in, so this cannot happen; a signoff must never be faked.
    if (looks_like_init_signoff(block)) return true;
    // The message is spooled as deferred, addressed to the perch, with sender "version-change". A
    // failure is reported, and the version change is not offered again.
    if (auto s = spool_message_deferred(perch_id, kSender, block, vykery_dir()); !s) {
        std::fprintf(stderr, "version-change: failed to enqueue vyk message: %s\n", s.error().c_str());
        return true;
    }
    // Returns false only when the block was actually queued; every other path returns true.
    return false;
}

// Stores `old_version` as the last seen version, so that the next `version_prompt` sees a change
// from it to the current version. Returns 1 when the version is not X.Y.Z or the write fails, and
// 0 otherwise.
int run_version_remind(std::string_view old_version) {
    if (!is_plain_semver(old_version)) {
        std::fputs("error: <old version> must match X.Y.Z semver\n", stderr);
        return 1;
    }
    if (auto s = write_sentinel(old_version); !s) {
        std::fprintf(stderr, "error: write sentinel: %s\n", s.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace vyk
