#include "sys/passwd.h"

#include <unistd.h>

#include <charconv>
#include <functional>

#include "sys/fd.h"

namespace vyk {
namespace {

// Field `n` (0-based) of a ':'-separated line; none when the line has fewer.
std::optional<std::string_view> field(std::string_view line, int n) {
    for (int i = 0; i < n; ++i) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        line.remove_prefix(colon + 1);
    }
    return line.substr(0, line.find(':'));
}

std::optional<uint32_t> decimal_id(std::string_view s) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Calls `visit` with each entry line of a passwd(5) or group(5) text until it returns false:
// comment, empty and "+"/"-" (NIS) lines are passed over.
void for_each_line(std::string_view text, const std::function<bool(std::string_view)>& visit) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
        if (!visit(line)) return;
    }
}

std::optional<std::string> read_system_file(const char* path) {
    FileRead r = read_whole_file(path, {.follow_links = true});  // the system's file
    if (r.error) return std::nullopt;
    return std::move(r.bytes);
}

}  // namespace

std::optional<std::filesystem::path> home_from_passwd_text(std::string_view text, uint32_t uid) {
    std::optional<std::filesystem::path> home;
    for_each_line(text, [&](std::string_view line) {
        const auto id = field(line, 2);
        const auto dir = field(line, 5);
        if (!id || !dir || decimal_id(*id) != uid) return true;
        // The first entry of the uid is the user, as getpwuid's "files" source reads it.
        if (!dir->empty()) home = std::filesystem::path(std::string(*dir));
        return false;
    });
    return home;
}

std::optional<std::filesystem::path> home_from_passwd_file(const std::filesystem::path& file, uint32_t uid) {
    const auto text = read_system_file(file.c_str());
    if (!text) return std::nullopt;
    return home_from_passwd_text(*text, uid);
}

std::optional<std::filesystem::path> passwd_home() {
    return home_from_passwd_file("/etc/passwd", static_cast<uint32_t>(::geteuid()));
}

bool sole_member_of_group_text(std::string_view passwd, std::string_view group, uint32_t gid, uint32_t uid,
                               std::string* why_not) {
    const auto say = [&](std::string why) {
        if (why_not) *why_not = std::move(why);
        return false;
    };
    // The user: the first entry of its uid, as for the home.
    std::optional<std::string_view> name;
    std::optional<uint32_t> primary;
    bool others_primary = false;
    for_each_line(passwd, [&](std::string_view line) {
        const auto user = field(line, 0);
        const auto id = field(line, 2);
        const auto g = field(line, 3);
        if (!user || !id || !g) return true;
        const auto u = decimal_id(*id);
        if (!u) return true;
        if (*u == uid && !name) {
            name = *user;
            primary = decimal_id(*g);
        } else if (*u != uid && decimal_id(*g) == gid) {
            others_primary = true;
        }
        return true;
    });
    // Every entry of the gid: a second line for it may list more members.
    bool listed = false, others_listed = false, user_listed = false;
    std::string group_name = std::to_string(gid);
    for_each_line(group, [&](std::string_view line) {
        const auto g = field(line, 2);
        const auto members = field(line, 3);
        if (!g || !members || decimal_id(*g) != gid) return true;
        if (!listed) group_name = std::string(*field(line, 0));
        listed = true;
        for (std::string_view rest = *members; !rest.empty();) {
            const size_t comma = rest.find(',');
            const std::string_view member = rest.substr(0, comma);
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            if (member.empty()) continue;
            if (name && member == *name) user_listed = true;
            else others_listed = true;
        }
        return true;
    });
    if (!listed) return say("its group " + std::to_string(gid) + " is not in /etc/group");
    if (others_primary || others_listed) return say("its group " + group_name + " has other members");
    // A group the files give nobody may still be given to processes (a set-gid program): not the
    // user's alone.
    if (primary != gid && !user_listed) return say("its group " + group_name + " is not the user's own");
    return true;
}

bool sole_member_of_group(uint32_t gid, uint32_t uid, std::string* why_not) {
    const auto passwd = read_system_file("/etc/passwd");
    const auto group = read_system_file("/etc/group");
    if (!passwd || !group) {
        if (why_not) *why_not = "its members cannot be read from /etc/passwd and /etc/group";
        return false;
    }
    return sole_member_of_group_text(*passwd, *group, gid, uid, why_not);
}

}  // namespace vyk
