#include "hooks/hook_output.h"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "hooks/hook_input.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/json.h"
#include "sys/proc.h"
#include "sys/utf8.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpen = "<vyk_messages>\n";
constexpr std::string_view kClose = "</vyk_messages>\n\n";
constexpr std::string_view kHighBanner =
    "[VYK SYSTEM - HIGHEST PRIORITY] You have received vyk messages above. STOP your current task and "
    "acknowledge each message BEFORE continuing with any tool use. If you are about to spawn subagent(s), run "
    "them in the background so you remain available for incoming messages.";
constexpr std::string_view kInfoBanner =
    "[VYK SYSTEM] Informational vyk messages above \xE2\x80\x94 no acknowledgment needed. Continue your current "
    "task.";
constexpr std::string_view kTruncated = "\n[Messages truncated. Run $VYK poll to see remaining.]";

// The longest head of `text` of at most `max` bytes that ends on a character boundary.
std::string_view utf8_head(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string_view banner(bool high) { return high ? kHighBanner : kInfoBanner; }

size_t escaped_size(std::string_view text) {
    size_t n = text.size();
    for (char c : text) n += c == '&' ? 4 : (c == '<' || c == '>') ? 3 : 0;
    return n;
}

// The bytes of `element(m)`, without building it: a body can be megabytes.
size_t element_size(const MessagePair& m) {
    constexpr size_t kFrame = std::string_view("<vyk_message from=\"\" priority=\"high\"></vyk_message>\n").size();
    return kFrame + escaped_size(m.from) + escaped_size(m.body);
}

std::string element(const MessagePair& m) {
    std::string out = "<vyk_message from=\"";
    out += escape_xml(m.from);
    out += "\" priority=\"";
    out += is_informational(m.body) ? "info" : "high";
    out += "\">";
    out += escape_xml(m.body);
    out += "</vyk_message>\n";
    return out;
}

bool is_companion(PerchState s) { return s == PerchState::Psyche || s == PerchState::Spine || s == PerchState::Touch; }

// The best of the perches that `match`: a non-working one before a sub-agent's working perch,
// then the smallest id, so the answer never depends on directory order.
template <class Match>
std::optional<std::string> best_self_perch(const std::vector<SelfPerch>& perches, Match match) {
    const SelfPerch* found = nullptr;
    auto rank = [](const SelfPerch& p) { return std::tuple(p.info.state == PerchState::Working, std::string_view(p.id)); };
    for (const SelfPerch& p : perches)
        if (match(p) && (found == nullptr || rank(p) < rank(*found))) found = &p;
    if (found == nullptr) return std::nullopt;
    return found->id;
}

}  // namespace

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

bool is_informational(std::string_view body) {
    return body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos ||
           body.find("<qel-version-changelog>") != std::string_view::npos;
}

std::string format_vyk_messages(const std::vector<MessagePair>& messages) {
    std::string out(kOpen);
    bool high = false;
    for (const MessagePair& m : messages) {
        if (!is_informational(m.body)) high = true;
        out += element(m);
    }
    out += kClose;
    out += banner(high);
    if (out.size() > VYK_MESSAGES_CAP) {
        out.resize(utf8_head(out, VYK_MESSAGES_CAP).size());
        out += kTruncated;
    }
    return out;
}

std::string waiting_message_notice(size_t bytes, std::string_view perch_id) {
    return fmt::format(
        "[Not shown: this message is {} bytes, too long for this block. It waits in the spool: run $VYK poll {} "
        "--once to read it.]",
        bytes, perch_id);
}

VykMessagesFill::VykMessagesFill(std::string perch_id, size_t room)
    : perch_id_(std::move(perch_id)), room_(room), size_(kOpen.size() + kClose.size()) {}

bool VykMessagesFill::fits(size_t element_bytes, bool high) const {
    return size_ + element_bytes + banner(high_ || high).size() <= room_;
}

BlockFit VykMessagesFill::add(const MessagePair& message) {
    const bool high = !is_informational(message.body);
    const size_t bytes = element_size(message);
    BlockFit fit = BlockFit::whole;
    MessagePair shown;
    if (fits(bytes, high)) {
        shown = message;
    } else if (kOpen.size() + kClose.size() + bytes + banner(high).size() > VYK_MESSAGES_CAP) {
        // No block holds it whole: it stays pending for a poll, and the notice says so.
        // A sender is an id of at most 64 bytes; one longer (a raw frame's) is cut here, so that
        // an empty block always holds the notice and the hooks never stall on this row.
        shown = {std::string(utf8_head(message.from, 64)), waiting_message_notice(message.body.size(), perch_id_)};
        fit = BlockFit::notice;
        if (!fits(element_size(shown), true)) return BlockFit::full;
    } else {
        return BlockFit::full;
    }
    size_ += element_size(shown);
    high_ = high_ || !is_informational(shown.body);
    pairs_.push_back(std::move(shown));
    return fit;
}

std::optional<std::vector<SelfPerch>> list_self_perches() {
    std::error_code ec;
    fs::directory_iterator it(vykery_dir(), ec), end;
    if (ec) return std::nullopt;
    std::vector<SelfPerch> out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (!it->is_directory(dec)) continue;
        const fs::path dir = it->path();
        if (!fs::exists(dir / "ready", dec)) continue;
        auto info = read_info_file(dir / "info.json");
        if (!info || is_companion(info->state)) continue;
        // The id comes from files anyone can copy: it must name this very directory.
        const std::string name = dir.filename().native();
        if (info->vyk_id != name || !validate_id(name)) continue;
        out.push_back({name, std::move(*info)});
    }
    return out;
}

fs::path session_cache_path() { return vykery_dir() / ".session-cache"; }

void clear_session_cache() {
    std::error_code ec;
    fs::remove(session_cache_path(), ec);
}

std::optional<uint32_t> host_pid() {
    static const std::optional<uint32_t> host = get_parent_pid();
    return host;
}

std::optional<std::string> find_perch_by_parent_pid() {
    const auto perches = list_self_perches();
    if (!perches || perches->empty()) return std::nullopt;  // spares the walk over /proc
    const auto host = host_pid();
    if (!host) return std::nullopt;
    return best_self_perch(*perches, [&](const SelfPerch& p) { return p.info.parent_pid == host; });
}

std::optional<std::string> lookup_perch_by_session(std::string_view session_id) {
    if (session_id.empty()) return std::nullopt;
    const auto perches = list_self_perches();
    if (!perches) return std::nullopt;
    return best_self_perch(*perches, [&](const SelfPerch& p) { return p.info.session_id == session_id; });
}

std::optional<std::string> lookup_session_perch_of_input(const HookInput& input) {
    if (const auto session = input.session_id())
        if (auto id = lookup_perch_by_session(*session)) return id;
    return find_perch_by_parent_pid();
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
    if (auto id = lookup_perch_by_session(session_id)) return id;
    auto id = find_perch_by_parent_pid();
    if (id) patch_session_id(*id, session_id);
    return id;
}

void patch_session_id(std::string_view id, std::string_view session_id) {
    const fs::path file = info_file(id);
    const FileLock lock = FileLock::for_file(file);
    const FileRead text = read_info_bytes(file);
    if (text.error || !is_valid_utf8(text.bytes)) return;
    auto j = parse_json_strict(text.bytes);
    if (!j || !InfoJson::from_json(*j)) return;
    Json& record = *j;
    if (json_string(record, "session_id") == session_id) return;
    // Assigning in place keeps the key's position and every key this version does not know.
    record["session_id"] = std::string(session_id);
    (void)atomic_write_string(file, dump_compact(record));
}

}  // namespace vyk
