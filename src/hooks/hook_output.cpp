#include "hooks/hook_output.h"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "hooks/hook_input.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "perch/session_index.h"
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

// Where an escaped text stands: an attribute value also needs its quote escaped, or a sender's
// text could close the value and add attributes of its own.
enum class XmlPlace { text, attribute };

// The entity that stands for `c` in XML at `place`, or nothing when `c` stands for itself.
std::string_view xml_entity(char c, XmlPlace place = XmlPlace::text) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return place == XmlPlace::attribute ? "&quot;" : std::string_view{};
        default: return {};
    }
}

size_t escaped_size(std::string_view text, XmlPlace place = XmlPlace::text) {
    size_t n = 0;
    for (char c : text) n += std::max<size_t>(xml_entity(c, place).size(), 1);
    return n;
}

std::string escape_xml_at(std::string_view text, XmlPlace place) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (const std::string_view entity = xml_entity(c, place); !entity.empty()) out += entity;
        else out += c;
    }
    return out;
}

// An element's fixed parts.
constexpr std::string_view kElementOpen = "<vyk_message from=\"";
constexpr std::string_view kElementPriority = "\" priority=\"";
constexpr std::string_view kPriorityInfo = "info", kPriorityHigh = "high";
static_assert(kPriorityInfo.size() == kPriorityHigh.size());
constexpr std::string_view kElementBody = "\">";
constexpr std::string_view kElementClose = "</vyk_message>\n";

// The bytes of `element(m)`, without building it: a body can be megabytes. The block is filled
// by this count, so it must match `element` byte for byte, or a block would be cut.
size_t element_size(const MessagePair& m) {
    return kElementOpen.size() + escaped_size(m.from, XmlPlace::attribute) + kElementPriority.size() +
           kPriorityHigh.size() + kElementBody.size() + escaped_size(m.body) + kElementClose.size();
}

std::string element(const MessagePair& m) {
    std::string out(kElementOpen);
    out += escape_xml_at(m.from, XmlPlace::attribute);
    out += kElementPriority;
    out += is_informational(m.body) ? kPriorityInfo : kPriorityHigh;
    out += kElementBody;
    out += escape_xml(m.body);
    out += kElementClose;
    return out;
}

bool is_companion(PerchState s) { return !is_self_state(s); }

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

std::optional<std::vector<SelfPerch>>& kept_listing() {
    static std::optional<std::vector<SelfPerch>> kept;
    return kept;
}

// The self perch whose directory is `dir`, when it is one.
std::optional<SelfPerch> self_perch_in(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir / "ready", ec)) return std::nullopt;
    auto info = read_info_file(dir / "info.json");
    if (!info || is_companion(info->state)) return std::nullopt;
    // The id comes from files anyone can copy: it must name this very directory.
    std::string name = dir.filename().native();
    if (info->vyk_id != name || !validate_id(name)) return std::nullopt;
    return SelfPerch{std::move(name), std::move(*info)};
}

}  // namespace

std::string escape_xml(std::string_view text) { return escape_xml_at(text, XmlPlace::text); }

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
    // Made once while records are remembered (a hook): its lookups would each walk again.
    auto& kept = kept_listing();
    if (kept && records_remembered()) return kept;
    std::error_code ec;
    fs::directory_iterator it(vykery_dir(), ec), end;
    if (ec) return std::nullopt;
    std::vector<SelfPerch> out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (!it->is_directory(dec)) continue;
        if (auto p = self_perch_in(it->path())) out.push_back(std::move(*p));
    }
    if (records_remembered()) kept = out;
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
    const auto bound = [&](const SelfPerch& p) { return p.info.session_id == session_id; };
    // The index names the session's perches; only those whose records agree count.
    std::vector<SelfPerch> indexed;
    for (const std::string& id : indexed_perches(session_id))
        if (auto p = self_perch_in(perch_dir(id)); p && bound(*p)) indexed.push_back(std::move(*p));
    // A session's own perch outranks its workers; when the index holds only workers, the walk
    // looks for a main perch bound before the index knew it.
    if (std::any_of(indexed.begin(), indexed.end(), [](const SelfPerch& p) { return p.info.state != PerchState::Working; }))
        return best_self_perch(indexed, bound);
    const auto perches = list_self_perches();
    if (!perches) return std::nullopt;
    auto id = best_self_perch(*perches, bound);
    // A binding the index lacks (a record written before it, or by hand) is added once found.
    if (id) index_session(*id, session_id);
    return id;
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
    // A hook that cannot have the lock in its time leaves the record for a later hook.
    const auto lock = FileLock::for_file(file);
    if (!lock) return;
    const FileRead text = read_info_bytes(file);
    if (text.error || !is_valid_utf8(text.bytes)) return;
    auto j = parse_json_strict(text.bytes);
    if (!j) return;
    const auto info = InfoJson::from_json(*j);
    if (!info) return;
    Json& record = *j;
    const std::optional<std::string> old_session = json_string(record, "session_id");
    if (old_session == session_id) return;
    // Assigning in place keeps the key's position and every key this version does not know.
    record["session_id"] = std::string(session_id);
    forget_record(file);
    kept_listing().reset();
    if (!atomic_write_string(file, dump_compact(record))) return;
    if (is_self_state(info->state)) rebind_session_index(id, old_session, session_id);
}

}  // namespace vyk
