/*
 * Gathers where a directory's work comes from and renders it for three consumers: EVENT
 * attributes, commit trailers and YAML front matter. The machine name comes from the environment
 * or `hostname`. The project and the HEAD id, branch and subject come from separate git queries.
 * Any query that fails only leaves its field absent, so a stamp always has a machine and a
 * project. The file also counts commits in a range through one strictly parsed `rev-list --count`
 * query. The variants without a directory use the current one, or "." when it cannot be read.
 */
#include "tracked/stamp.h"

#include <atomic>
#include <cstdlib>
#include <limits>

#include "messaging/event.h"
#include "sys/env.h"
#include "sys/output.h"
#include "sys/spawn.h"
#include "sys/text.h"
#include "sys/utf8.h"
#include "tracked/git.h"

namespace vyk {
namespace {

// The first warning swaps this flag with exchange, so concurrent stamps in one process print at
// most one line.
std::atomic<bool> g_stamp_warned{false};

// A failed current_path yields "" rather than an error, which keeps stamping from ever failing.
std::filesystem::path current_dir_or_dot() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : dir;
}

// The last "/"- or "\"-separated component of `path`, when it has one.
std::optional<std::string> last_component(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    // Trailing separators were stripped above, so "/work/repo/" yields "repo", while "/" alone is
    // left empty and yields nothing.
    const size_t cut = path.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    // Refusing invalid UTF-8 here makes the caller fall back to the directory name or "unknown",
    // so the project is always valid text.
    if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return std::nullopt;
    return std::string(last);
}

// Digits with at most one leading "+", within 64 bits.
std::optional<uint64_t> parse_count(std::string_view text) {
    // A lone "+" is empty after this strip and is rejected on the next line.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // This guarantees n*10+d fits: with d=5, n may be at most (2^64-1-5)/10 =
        // 1844674407370955161, which gives exactly 2^64-1. One more returns nothing.
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<uint64_t> count_query(const std::filesystem::path& dir, std::string range) {
    // The "--" ends the revision arguments, so the range is always read as a revision and never as
    // a path.
    auto out = git_output_in(dir, {"rev-list", "--count", std::move(range), "--"});
    if (!out) return std::nullopt;
    // Any character other than digits and one leading plus makes the count absent rather than
    // partial.
    return parse_count(*out);
}

// A line break in a host or directory name must not end a YAML line or an EVENT line.
std::string single_line_name(std::string s) {
    // Each CR or LF becomes a space, so "host\nname" renders as "host name" and the length is
    // unchanged.
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

// Appends ` name="escaped"` with its leading space, so successive calls concatenate straight after
// an element name.
void attr(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += event_attr_escape(value);
    out += '"';
}

}  // namespace

Stamp stamp(StampWarning warning) { return stamp_for_dir(current_dir_or_dot(), warning); }

Stamp stamp_for_dir(const std::filesystem::path& dir, StampWarning warning) {
    Stamp s;
    s.machine = machine_name();
    // Inside a repository every subdirectory stamps the top level's name. Outside one, the
    // directory's own last component is used, then "unknown".
    if (auto base = repo_basename(dir)) s.project = *base;
    else s.project = last_component(dir.native()).value_or("unknown");
    // The three queries are independent, so any one of them may be present while the others are
    // absent.
    s.head_sha = git_output_in(dir, {"rev-parse", "HEAD"});
    s.branch = git_output_in(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (auto subject = git_output_in(dir, {"log", "-1", "--pretty=%s"})) s.head_subject = cap_subject_72(*subject);
    // Only a missing HEAD id triggers the warning. The exchange is evaluated last, so the flag is
    // used up only when the line is actually printed, and never under StampWarning::none.
    if (!s.head_sha && warning == StampWarning::once && !g_stamp_warned.exchange(true))
        write_stderr("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");
    return s;
}

std::string machine_name() {
    if (auto name = env_nonempty("COMPUTERNAME")) return *name;
    // A non-zero exit or blank output falls through to "unknown". Output is made valid UTF-8
    // before trimming.
    if (auto run = run_process({"hostname"}); run && run->exit_code == 0) {
        std::string name = trim_white_space(to_valid_utf8(run->std_out));
        if (!name.empty()) return name;
    }
    return "unknown";
}

std::optional<std::string> repo_basename(const std::filesystem::path& dir) {
    auto top = git_output_in(dir, {"rev-parse", "--show-toplevel"});
    if (!top) return std::nullopt;
    return last_component(*top);
}

std::string cap_subject_72(std::string_view s) { return cap_chars(trim_white_space(first_line(s)), 72); }

// Only the first line is kept, so a value cannot start a further trailer line. Leading white space
// is kept.
std::string trailer_value(std::string_view s) { return trim_white_space_end(first_line(s)); }

// A 64-character limit covers a full SHA-256 object id and 40 a SHA-1 one. Accepting hex only
// keeps text such as "--all" or "HEAD~1" from reaching git.
bool is_commit_id_text(std::string_view sha) {
    if (sha.size() < 4 || sha.size() > 64) return false;
    for (const char c : sha)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::optional<uint64_t> commits_since(std::string_view sha) { return commits_since_in(current_dir_or_dot(), sha); }

std::optional<uint64_t> commits_since_in(const std::filesystem::path& dir, std::string_view sha) {
    // A stored id comes from a file anyone may edit: only a plain commit id reaches git.
    if (!is_commit_id_text(sha)) return std::nullopt;
    // "abc1..HEAD" counts the commits reachable from HEAD but not from abc1.
    return count_query(dir, std::string(sha) + "..HEAD");
}

std::optional<uint64_t> commits_unpulled() { return commits_unpulled_in(current_dir_or_dot()); }

std::optional<uint64_t> commits_unpulled_in(const std::filesystem::path& dir) {
    // Git fails when no upstream is configured, which yields an absent count.
    return count_query(dir, "HEAD..@{upstream}");
}

std::string event_attrs(const Stamp& s) {
    std::string out;
    // Machine and project are flattened to one line. The subject already holds a single line
    // through cap_subject_72.
    attr(out, "machine", single_line_name(s.machine));
    attr(out, "project", single_line_name(s.project));
    if (s.branch) attr(out, "branch", *s.branch);
    if (s.head_sha) attr(out, "head_sha", *s.head_sha);
    if (s.head_subject) attr(out, "head_subject", *s.head_subject);
    return out;
}

std::string commit_trailers(const Stamp& s, TrailerScope scope) {
    // Machine always comes first, and no line feed follows the last trailer.
    std::string out = "Machine: " + trailer_value(s.machine);
    if (scope == TrailerScope::Agent) out += "\nProject: " + trailer_value(s.project);
    if (s.branch) out += "\nBranch: " + trailer_value(*s.branch);
    if (s.head_sha) out += "\nHead-SHA: " + trailer_value(*s.head_sha);
    if (s.head_subject) out += "\nHead-Subject: " + trailer_value(*s.head_subject);
    return out;
}

std::string yaml_frontmatter(const Stamp& s) {
    std::string out = "---\n";
    out += "machine: " + yaml_quote(single_line_name(s.machine)) + "\n";
    out += "project: " + yaml_quote(single_line_name(s.project)) + "\n";
    if (s.branch) out += "branch: " + yaml_quote(*s.branch) + "\n";
    if (s.head_sha) out += "head_sha: " + yaml_quote(*s.head_sha) + "\n";
    if (s.head_subject) out += "head_subject: " + yaml_quote(*s.head_subject) + "\n";
    out += "---\n";
    return out;
}

std::string yaml_quote(std::string_view v) {
    // Quoting is triggered by ':', '#', '"' or an edge space, and a lone backslash alone stays
    // raw. For example, `C:\dir` contains ':' and becomes `"C:\\dir"` with the backslash doubled.
    const bool needs = v.find_first_of(":#\"") != std::string_view::npos ||
                       (!v.empty() && (v.front() == ' ' || v.back() == ' '));
    if (!needs) return std::string(v);
    std::string out = "\"";
    for (const char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace vyk
