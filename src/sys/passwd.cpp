#include "sys/passwd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sys/fd.h"
#include "sys/text.h"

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

// Calls `visit` with each line of `text` until it returns false.
void each_line(std::string_view text, const std::function<bool(std::string_view)>& visit) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!visit(line)) return;
    }
}

// The same for the entry lines of a passwd(5) text, as the home's lookup reads them: comment,
// empty and "+"/"-" (NIS) lines are passed over.
void for_each_line(std::string_view text, const std::function<bool(std::string_view)>& visit) {
    each_line(text, [&](std::string_view line) {
        return line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-' || visit(line);
    });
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

namespace {

// The accounts read as login reads them, for the group judgement.
struct UserEntry {
    std::string_view name;
    uint32_t uid = 0;
    uint32_t gid = 0;
};
struct GroupLine {
    std::string_view name;
    uint32_t gid = 0;
    std::vector<std::string_view> members;
    bool plain = false;  // a line getgrgid reads too: no comment, no leading blank
};
struct Accounts {
    std::vector<UserEntry> users;
    std::vector<GroupLine> groups;
    std::unordered_multimap<uint32_t, size_t> groups_of_gid;  // index into `groups`
    std::unordered_multimap<uint32_t, size_t> users_of_gid;   // index into `users`, by primary group
    std::string foreign_source;  // a source besides files and systemd that nsswitch.conf names
};

bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The line up to its line feed or NUL, as a C string of it ends.
std::string_view c_line(std::string_view line) { return line.substr(0, line.find_first_of(std::string_view("\n\0", 2))); }

// glibc's STRING_FIELD: up to the next ':' (taken) or the end.
std::string_view take_field(std::string_view& rest) {
    const size_t colon = rest.find(':');
    const std::string_view f = rest.substr(0, colon);
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    return f;
}

// What strtoul(s, &end, 10) reads at the start of `s`, cut to 32 bits as a uid_t or gid_t keeps
// it, and where it stopped; none when it read no digit.
std::optional<std::pair<uint32_t, size_t>> strtoul_id(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && c_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const size_t first = i;
    uint64_t v = 0;
    bool over = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const unsigned d = unsigned(s[i] - '0');
        if (v > (UINT64_MAX - d) / 10) over = true;
        else v = v * 10 + d;
    }
    if (i == first) return std::nullopt;
    if (over) v = UINT64_MAX;
    else if (negative) v = 0 - v;
    return std::pair{static_cast<uint32_t>(v), i};
}

// glibc's INT_FIELD (or, with `maybe_null`, INT_FIELD_MAYBE_NULL, which reads no digits as 0):
// the id and its ':' taken from `rest`; none when the line does not parse.
std::optional<uint32_t> take_id(std::string_view& rest, bool maybe_null) {
    if (maybe_null && rest.empty()) return std::nullopt;
    const auto read = strtoul_id(rest);
    if (!read && !maybe_null) return std::nullopt;
    const uint32_t id = read ? read->first : 0;
    const size_t end = read ? read->second : 0;
    if (end < rest.size() && rest[end] != ':') return std::nullopt;
    rest.remove_prefix(std::min(rest.size(), end + 1));
    return id;
}

bool plus_or_minus(std::string_view name) { return !name.empty() && (name[0] == '+' || name[0] == '-'); }

// A group line as glibc's group parser reads it; none when it does not parse.
std::optional<GroupLine> parse_group_line(std::string_view line) {
    std::string_view rest = c_line(line);
    GroupLine g;
    g.name = take_field(rest);
    if (rest.empty() && plus_or_minus(g.name)) return g;
    (void)take_field(rest);
    const auto gid = take_id(rest, plus_or_minus(g.name));
    if (!gid) return std::nullopt;
    g.gid = *gid;
    // The member list: ',' between members, blanks before each passed over, empty ones left out.
    while (!rest.empty()) {
        size_t at = 0;
        while (at < rest.size() && c_space(rest[at])) ++at;
        rest.remove_prefix(at);
        const size_t comma = rest.find(',');
        const std::string_view member = rest.substr(0, comma);
        if (!member.empty()) g.members.push_back(member);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    return g;
}

// A passwd line as getpwnam reads it (blanks before it passed over, comments and empty lines
// left out); none when it does not parse.
std::optional<UserEntry> parse_user_line(std::string_view line) {
    std::string_view rest = c_line(line);
    while (!rest.empty() && c_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '#') return std::nullopt;
    UserEntry u;
    u.name = take_field(rest);
    if (rest.empty() && plus_or_minus(u.name)) return u;
    (void)take_field(rest);
    const bool maybe_null = plus_or_minus(u.name);
    const auto uid = take_id(rest, maybe_null);
    if (!uid) return std::nullopt;
    const auto gid = take_id(rest, maybe_null);
    if (!gid) return std::nullopt;
    u.uid = *uid;
    u.gid = *gid;
    return u;
}

// The first source that nsswitch.conf names for the passwd, group or initgroups database besides
// files and systemd (whose users and groups come from the files or from systemd's own records);
// "" when there is none.
std::string foreign_source(std::string_view nsswitch) {
    std::string found;
    each_line(nsswitch, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string db;
        for (const char c : line.substr(0, colon))
            if (!c_space(c)) db += char(std::tolower(static_cast<unsigned char>(c)));
        if (db != "passwd" && db != "group" && db != "initgroups") return true;
        std::string_view rest = line.substr(colon + 1);
        bool in_action = false;
        std::string word;
        const auto end_word = [&] {
            if (!word.empty() && word != "files" && word != "systemd" && found.empty()) found = word;
            word.clear();
        };
        for (const char c : rest) {
            if (in_action) in_action = c != ']';
            else if (c == '[') end_word(), in_action = true;
            else if (c_space(c)) end_word();
            else word += c;
        }
        end_word();
        return found.empty();
    });
    return found;
}

Accounts read_accounts(const AccountTexts& files) {
    Accounts a;
    each_line(files.passwd, [&](std::string_view line) {
        if (auto u = parse_user_line(line)) {
            a.users_of_gid.emplace(u->gid, a.users.size());
            a.users.push_back(*u);
        }
        return true;
    });
    each_line(files.group, [&](std::string_view line) {
        if (auto g = parse_group_line(line)) {
            g->plain = !line.empty() && !c_space(line.front()) && line.front() != '#';
            a.groups_of_gid.emplace(g->gid, a.groups.size());
            a.groups.push_back(std::move(*g));
        }
        return true;
    });
    if (files.nsswitch) a.foreign_source = foreign_source(*files.nsswitch);
    return a;
}

// The name getgrgid gives the group: that of the first plain line of its gid.
std::optional<std::string_view> plain_group_name(const Accounts& a, uint32_t gid) {
    const auto [from, to] = a.groups_of_gid.equal_range(gid);
    std::optional<size_t> first;  // an unordered index: every line of the gid looked at
    for (auto it = from; it != to; ++it)
        if (a.groups[it->second].plain && (!first || it->second < *first)) first = it->second;
    if (!first) return std::nullopt;
    return a.groups[*first].name;
}
std::string shown_group(const Accounts& a, uint32_t gid) {
    const auto name = plain_group_name(a, gid);
    return name ? std::string(*name) : std::to_string(gid);
}

bool judge(const Accounts& a, uint32_t gid, uint32_t uid, std::string* why_not) {
    const auto say = [&](std::string why) {
        if (why_not) *why_not = std::move(why);
        return false;
    };
    const std::string name = shown_group(a, gid);
    if (!a.foreign_source.empty())
        return say("its group " + name + " may have members from " + a.foreign_source + ", by /etc/nsswitch.conf");
    std::vector<std::string_view> ours;
    bool primary = false;
    for (const UserEntry& u : a.users)
        if (u.uid == uid) {
            ours.push_back(u.name);
            primary = primary || u.gid == gid;
        }
    const auto [gfrom, gto] = a.groups_of_gid.equal_range(gid);
    if (gfrom == gto) return say("its group " + std::to_string(gid) + " is not in /etc/group");
    // The earliest line's member, so that the refusal names the same one each time.
    std::optional<std::pair<size_t, std::string_view>> other;
    bool listed = false;
    for (auto it = gfrom; it != gto; ++it)
        for (const std::string_view m : a.groups[it->second].members) {
            if (std::find(ours.begin(), ours.end(), m) != ours.end()) listed = true;
            else if (!other || it->second < other->first) other = std::pair{it->second, m};
        }
    if (other) return say("its group " + name + " has another member, " + std::string(other->second) + ", by /etc/group");
    const auto [ufrom, uto] = a.users_of_gid.equal_range(gid);
    std::optional<size_t> other_user;
    for (auto it = ufrom; it != uto; ++it)
        if (a.users[it->second].uid != uid && (!other_user || it->second < *other_user)) other_user = it->second;
    if (other_user)
        return say("its group " + name + " has another member, " + std::string(a.users[*other_user].name) +
                   ", by /etc/passwd");
    // A group the files give nobody may still be given to processes (a set-gid program): not the
    // user's alone.
    if (!primary && !listed) return say("its group " + name + " is not the user's own");
    return true;
}

// The machine's account files, read once a process (a long group file costs a read and a parse
// each time), kept with the accounts that point into them.
struct SystemAccounts {
    std::optional<std::string> passwd, group, nsswitch;
    bool nsswitch_unreadable = false;
    Accounts accounts;
};
const SystemAccounts& system_accounts() {
    static const SystemAccounts cached = [] {
        SystemAccounts s;
        s.passwd = read_system_file("/etc/passwd");
        s.group = read_system_file("/etc/group");
        FileRead ns = read_whole_file("/etc/nsswitch.conf", {.follow_links = true});
        if (!ns.error) s.nsswitch = std::move(ns.bytes);
        else s.nsswitch_unreadable = !(!ns.opened && ns.error == ENOENT);
        if (s.passwd && s.group)
            s.accounts = read_accounts({*s.passwd, *s.group,
                                        s.nsswitch ? std::optional<std::string_view>(*s.nsswitch) : std::nullopt});
        return s;
    }();
    return cached;
}

// The name getpwuid gives the user: that of the first entry of its uid.
std::optional<std::string> first_name(const Accounts& a, uint32_t uid) {
    for (const UserEntry& u : a.users)
        if (u.uid == uid && !plus_or_minus(u.name)) {
            if (u.name.empty()) return std::nullopt;
            return std::string(u.name);
        }
    return std::nullopt;
}

}  // namespace

bool sole_member_of_group_text(const AccountTexts& files, uint32_t gid, uint32_t uid, std::string* why_not) {
    return judge(read_accounts(files), gid, uid, why_not);
}

bool sole_member_of_group(uint32_t gid, uint32_t uid, std::string* why_not) {
    const SystemAccounts& s = system_accounts();
    if (!s.passwd || !s.group || s.nsswitch_unreadable) {
        if (why_not) *why_not = "its members cannot be read from /etc/passwd, /etc/group and /etc/nsswitch.conf";
        return false;
    }
    return judge(s.accounts, gid, uid, why_not);
}

std::optional<std::string> user_name(uint32_t uid) { return first_name(system_accounts().accounts, uid); }

std::optional<std::string> user_name_from_passwd_text(std::string_view text, uint32_t uid) {
    return first_name(read_accounts({text, {}, std::nullopt}), uid);
}

std::string shown_user_name(uint32_t uid) {
    const auto name = user_name(uid);
    return name ? printable(*name) : std::to_string(uid);
}

std::optional<std::string> group_name(uint32_t gid) {
    const auto name = plain_group_name(system_accounts().accounts, gid);
    if (!name) return std::nullopt;
    return std::string(*name);
}

}  // namespace vyk
