#include "live/context.h"

#include "common/vykery.h"
#include "live/context_text.h"

namespace vyk {

namespace {

constexpr std::string_view kOpenFence = "---\n";
constexpr std::string_view kCloseFence = "\n---\n";
constexpr size_t kMaxBlockLines = 10;

// The head block between the fences, and where the text after the closing fence begins.
struct HeadBlock {
    std::string_view block;
    size_t rest = 0;
};

std::optional<HeadBlock> find_head_block(std::string_view text) {
    if (!text.starts_with(kOpenFence)) return std::nullopt;
    const size_t close = text.find(kCloseFence, kOpenFence.size());
    if (close == std::string_view::npos) return std::nullopt;
    HeadBlock h{text.substr(kOpenFence.size(), close - kOpenFence.size()), close + kCloseFence.size()};
    size_t pieces = 1;
    for (char c : h.block) pieces += c == '\n';
    if (pieces > kMaxBlockLines) return std::nullopt;
    return h;
}

bool is_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

}  // namespace

std::filesystem::path ctx_md_path(std::string_view id) { return agent_worktree_path(id) / "live_context.md"; }

std::optional<Stamp> parse_yaml_frontmatter(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return std::nullopt;
    return parse_yaml_frontmatter_text(*text);
}

std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text) {
    const auto head = find_head_block(text);
    if (!head) return std::nullopt;
    std::optional<std::string> machine, project;
    Stamp s;
    std::string_view block = head->block;
    for (;;) {
        const size_t nl = block.find('\n');
        const std::string_view line = block.substr(0, nl);
        if (!line.empty()) {
            const size_t sep = line.find(": ");
            if (sep == std::string_view::npos) return std::nullopt;
            const std::string_view key = line.substr(0, sep);
            if (!is_key(key)) return std::nullopt;
            std::string value = unescape_frontmatter_value(line.substr(sep + 2));
            if (key == "machine") machine = std::move(value);
            else if (key == "project") project = std::move(value);
            else if (key == "branch") s.branch = std::move(value);
            else if (key == "head_sha") s.head_sha = std::move(value);
            else if (key == "head_subject") s.head_subject = std::move(value);
        }
        if (nl == std::string_view::npos) break;
        block.remove_prefix(nl + 1);
    }
    if (!machine || !project) return std::nullopt;
    s.machine = std::move(*machine);
    s.project = std::move(*project);
    return s;
}

std::string unescape_frontmatter_value(std::string_view raw) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::string(raw);
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    // Pairs of backslashes first (from the left), then backslash-quote; a NUL stands in for an
    // escaped backslash in between, so one already in the value comes out as a backslash too.
    std::string pass1;
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\\') {
            pass1 += '\0';
            ++i;
        } else {
            pass1 += inner[i];
        }
    }
    std::string out;
    for (size_t i = 0; i < pass1.size(); ++i) {
        if (pass1[i] == '\\' && i + 1 < pass1.size() && pass1[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            out += pass1[i] == '\0' ? '\\' : pass1[i];
        }
    }
    return out;
}

std::string_view strip_frontmatter(std::string_view text) {
    const auto head = find_head_block(text);
    return head ? text.substr(head->rest) : text;
}

std::string strip_pulse_log(std::string_view text) {
    constexpr std::string_view kHeading = "## Pulse Log (gen";
    size_t start = 0;
    while (start < text.size()) {
        if (text.substr(start).starts_with(kHeading)) {
            std::string kept(trim_ws_end(text.substr(0, start)));
            kept += '\n';
            return kept;
        }
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return std::string(text);
}

}  // namespace vyk
