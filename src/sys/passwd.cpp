#include "sys/passwd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/fd.h"
#include "sys/file_time.h"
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

// Calls `visit` with each entry line of a passwd(5) text until it returns false, as the home's
// lookup reads them: comment, empty and "+"/"-" (NIS) lines are passed over.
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

namespace {

bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The lines of a text as glibc's readers take them: each up to its line feed, and cut at a NUL,
// where a C string of it ends. The next NUL is looked for once, not on every line.
class CLines {
public:
    explicit CLines(std::string_view text) : text_(text), nul_(text.find('\0')) {}
    std::optional<std::string_view> next() {
        if (at_ >= text_.size()) return std::nullopt;
        size_t nl = text_.find('\n', at_);
        if (nl == std::string_view::npos) nl = text_.size();
        if (nul_ != std::string_view::npos && nul_ < at_) nul_ = text_.find('\0', at_);
        const std::string_view line = text_.substr(at_, std::min(nl, nul_) - at_);
        at_ = nl + 1;
        return line;
    }

private:
    std::string_view text_;
    size_t at_ = 0;
    size_t nul_;
};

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

// A group line as glibc's group parser reads it, its member list left unread; none when it does
// not parse.
struct GroupLine {
    std::string_view name;
    uint32_t gid = 0;
    std::string_view members;
};
std::optional<GroupLine> parse_group_line(std::string_view line) {
    GroupLine g;
    g.name = take_field(line);
    if (line.empty() && plus_or_minus(g.name)) return g;
    (void)take_field(line);
    const auto gid = take_id(line, plus_or_minus(g.name));
    if (!gid) return std::nullopt;
    g.gid = *gid;
    g.members = line;
    return g;
}

// Calls `visit` with each member of a member list: ',' between members, blanks before each
// passed over, empty ones left out.
template <class Visit>
void each_member(std::string_view rest, Visit&& visit) {
    while (!rest.empty()) {
        size_t at = 0;
        while (at < rest.size() && c_space(rest[at])) ++at;
        rest.remove_prefix(at);
        const size_t comma = rest.find(',');
        const std::string_view member = rest.substr(0, comma);
        if (!member.empty()) visit(member);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
}

// A line getgrgid and getgrnam read too: no comment, no leading blank.
bool plain(std::string_view line) { return !line.empty() && !c_space(line.front()) && line.front() != '#'; }

// A passwd line as getpwnam reads it (blanks before it passed over, comments and empty lines
// left out); none when it does not parse.
struct UserEntry {
    std::string_view name;
    uint32_t uid = 0;
    uint32_t gid = 0;
};
std::optional<UserEntry> parse_user_line(std::string_view rest) {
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

// What nsswitch.conf says of the passwd, group and initgroups databases: the first source it
// names besides files and systemd (whose users and groups come from the files or from systemd's
// own records), "" when there is none, and whether it names systemd.
struct Sources {
    std::string foreign;
    bool systemd = false;
};
Sources sources_of(std::string_view nsswitch) {
    Sources found;
    for (CLines lines(nsswitch); const auto whole = lines.next();) {
        const std::string_view line = whole->substr(0, whole->find('#'));
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string db;
        for (const char c : line.substr(0, colon))
            if (!c_space(c)) db += char(std::tolower(static_cast<unsigned char>(c)));
        if (db != "passwd" && db != "group" && db != "initgroups") continue;
        bool in_action = false;
        std::string word;
        const auto end_word = [&] {
            if (word == "systemd") found.systemd = true;
            else if (!word.empty() && word != "files" && found.foreign.empty()) found.foreign = word;
            word.clear();
        };
        for (const char c : line.substr(colon + 1)) {
            if (in_action) in_action = c != ']';
            else if (c == '[') end_word(), in_action = true;
            else if (c_space(c)) end_word();
            else word += c;
        }
        end_word();
    }
    return found;
}

bool one_of(const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The judgement of `sole_member_of_group_text`, nsswitch.conf's sources read.
bool judge(const AccountTexts& files, const Sources& sources, uint32_t gid, uint32_t uid, std::string* why_not) {
    const auto say = [&](std::string why) {
        if (why_not) *why_not = std::move(why);
        return false;
    };
    // Ours: the user's entries and root's (root may write anything anyway).
    std::vector<std::string_view> ours;
    bool ours_in = false;  // one of ours has the group
    std::optional<std::string_view> by_passwd;
    for (CLines lines(files.passwd); const auto line = lines.next();) {
        const auto u = parse_user_line(*line);
        if (!u) continue;
        if (u->uid == uid || u->uid == 0) {
            ours.push_back(u->name);
            ours_in = ours_in || u->gid == gid;
        } else if (u->gid == gid && !by_passwd) {
            by_passwd = u->name;
        }
    }
    // Only the lines of the gid are kept: its names, and its first member not ours.
    std::optional<std::string_view> shown, by_group;
    std::vector<std::string_view> names;
    for (CLines lines(files.group); const auto line = lines.next();) {
        const auto g = parse_group_line(*line);
        if (!g || g->gid != gid) continue;
        if (!shown && plain(*line)) shown = g->name;
        names.push_back(g->name);
        each_member(g->members, [&](std::string_view m) {
            if (one_of(ours, m)) ours_in = true;
            else if (!by_group) by_group = m;
        });
    }
    // The name getgrgid gives the group: that of its first plain line.
    const std::string name = shown ? std::string(*shown) : std::to_string(gid);
    if (!sources.foreign.empty())
        return say("its group " + name + " may have members from " + sources.foreign + ", by /etc/nsswitch.conf");
    if (names.empty()) return say("its group " + std::to_string(gid) + " is not in /etc/group");
    const auto member = [&](std::string_view m, const std::string& by) {
        return say("its group " + name + " has another member, " + std::string(m) + ", by " + by);
    };
    if (by_group) return member(*by_group, "/etc/group");
    if (by_passwd) return member(*by_passwd, "/etc/passwd");
    if (sources.systemd && files.userdb) {
        const UserDb& db = *files.userdb;
        if (!db.unreadable.empty()) return say("its group " + name + " may have members from " + db.unreadable);
        const auto names_the_group = [&](std::string_view group) {
            if (one_of(names, group)) return true;
            return std::any_of(db.groups.begin(), db.groups.end(),
                               [&](const UserDbGroup& g) { return g.name == group && g.gid == gid; });
        };
        for (const UserDbMembership& m : db.memberships) {
            if (!names_the_group(m.group)) continue;
            if (!one_of(ours, m.user)) return member(m.user, m.path);
            ours_in = true;
        }
        for (const UserDbUser& u : db.users) {
            if (std::find(u.gids.begin(), u.gids.end(), gid) == u.gids.end()) continue;
            if (u.uid != uid && u.uid != 0 && !one_of(ours, u.name)) return member(u.name, u.path);
            ours_in = true;
        }
        for (const UserDbGroup& g : db.groups) {
            if (g.gid != gid) continue;
            for (const std::string& m : g.members)
                if (!one_of(ours, m)) return member(m, g.path);
        }
        for (const std::string& s : db.services)
            if (userdb_service_may_give(s, gid))
                return say("its group " + name + " may have members from " + s + ", by " + db.services_dir);
    }
    // A group the files give nobody may still be given to processes (a set-gid program): not the
    // user's alone.
    if (!ours_in) return say("its group " + name + " is not the user's own");
    return true;
}

// The name getpwuid gives the user: that of the first entry of its uid.
std::optional<std::string> first_user_name(std::string_view passwd, uint32_t uid) {
    for (CLines lines(passwd); const auto line = lines.next();) {
        const auto u = parse_user_line(*line);
        if (!u || u->uid != uid || plus_or_minus(u->name)) continue;
        if (u->name.empty()) return std::nullopt;
        return std::string(u->name);
    }
    return std::nullopt;
}

// The name getgrgid gives the group: that of the first plain line of its gid.
std::optional<std::string> first_group_name(std::string_view group, uint32_t gid) {
    for (CLines lines(group); const auto line = lines.next();) {
        const auto g = parse_group_line(*line);
        if (g && g->gid == gid && plain(*line)) return std::string(g->name);
    }
    return std::nullopt;
}

// What a process keeps of its reading of the accounts: each verdict and name it asked for, not
// the files (a 100,000-line /etc/group is megabytes, and a table of its lines cost more than the
// passes over it). `stamps`, taken before the first read, are what `reread_accounts_if_changed`
// compares.
struct Verdict {
    uint32_t gid = 0, uid = 0;
    bool sole = false;
    std::string why;
};
struct Stamp {
    std::string path;
    std::optional<FileStamp> stamp;
};
struct KeptAccounts {
    std::vector<Verdict> verdicts;
    std::vector<std::pair<uint32_t, std::optional<std::string>>> users, groups;
    std::vector<Stamp> stamps;
};
std::mutex kept_mutex;
KeptAccounts kept;

Stamp stamp_of(const std::string& path) { return {path, file_stamp(path, FollowLink::yes)}; }

constexpr const char* kPasswdFile = "/etc/passwd";
constexpr const char* kGroupFile = "/etc/group";
constexpr const char* kNsswitchFile = "/etc/nsswitch.conf";

// Under `kept_mutex`, before the first read: every source's stamp.
void stamp_sources() {
    if (!kept.stamps.empty()) return;
    for (const char* f : {kPasswdFile, kGroupFile, kNsswitchFile}) kept.stamps.push_back(stamp_of(f));
    const UserDbPlaces& places = system_userdb_places();
    for (const std::string& d : places.dropins) kept.stamps.push_back(stamp_of(d));
    kept.stamps.push_back(stamp_of(places.services));
}
void stamp_entries(const std::vector<std::string>& entries) {
    for (const std::string& e : entries)
        if (std::none_of(kept.stamps.begin(), kept.stamps.end(), [&](const Stamp& s) { return s.path == e; }))
            kept.stamps.push_back(stamp_of(e));
}

Verdict judge_system(uint32_t gid, uint32_t uid) {
    Verdict v{gid, uid, false, {}};
    const auto passwd = read_system_file(kPasswdFile);
    const auto group = read_system_file(kGroupFile);
    FileRead ns = read_whole_file(kNsswitchFile, {.follow_links = true});
    if (!passwd || !group || (ns.error && !(!ns.opened && ns.error == ENOENT))) {
        v.why = "its members cannot be read from /etc/passwd, /etc/group and /etc/nsswitch.conf";
        return v;
    }
    const std::optional<std::string_view> nsswitch = ns.error ? std::nullopt : std::optional<std::string_view>(ns.bytes);
    const Sources sources = nsswitch ? sources_of(*nsswitch) : Sources{};
    std::optional<UserDb> db;
    if (sources.systemd) {
        db = read_userdb(system_userdb_places());
        stamp_entries(db->entries);
    }
    v.sole = judge({*passwd, *group, nsswitch, db ? &*db : nullptr}, sources, gid, uid, &v.why);
    return v;
}

// Under `kept_mutex`: the kept name of `id` in `names`, else `read` of it, kept.
template <class Read>
std::optional<std::string> kept_name(std::vector<std::pair<uint32_t, std::optional<std::string>>>& names, uint32_t id,
                                     const char* file, Read&& read) {
    for (const auto& [known, name] : names)
        if (known == id) return name;
    stamp_sources();
    const auto text = read_system_file(file);
    names.emplace_back(id, text ? read(*text, id) : std::nullopt);
    return names.back().second;
}

}  // namespace

bool sole_member_of_group_text(const AccountTexts& files, uint32_t gid, uint32_t uid, std::string* why_not) {
    return judge(files, files.nsswitch ? sources_of(*files.nsswitch) : Sources{}, gid, uid, why_not);
}

bool sole_member_of_group(uint32_t gid, uint32_t uid, std::string* why_not) {
    const std::lock_guard lock(kept_mutex);
    auto it = std::find_if(kept.verdicts.begin(), kept.verdicts.end(),
                           [&](const Verdict& v) { return v.gid == gid && v.uid == uid; });
    if (it == kept.verdicts.end()) {
        stamp_sources();
        kept.verdicts.push_back(judge_system(gid, uid));
        it = kept.verdicts.end() - 1;
    }
    if (!it->sole && why_not) *why_not = it->why;
    return it->sole;
}

bool reread_accounts_if_changed() {
    const std::lock_guard lock(kept_mutex);
    if (kept.stamps.empty()) return false;
    for (const Stamp& s : kept.stamps)
        if (s.stamp != file_stamp(s.path, FollowLink::yes)) {
            kept = KeptAccounts{};
            return true;
        }
    return false;
}

std::optional<std::string> user_name(uint32_t uid) {
    const std::lock_guard lock(kept_mutex);
    return kept_name(kept.users, uid, kPasswdFile, first_user_name);
}

std::optional<std::string> user_name_from_passwd_text(std::string_view text, uint32_t uid) {
    return first_user_name(text, uid);
}

std::string shown_user_name(uint32_t uid) {
    const auto name = user_name(uid);
    return name ? printable(*name) : std::to_string(uid);
}

std::optional<std::string> group_name(uint32_t gid) {
    const std::lock_guard lock(kept_mutex);
    return kept_name(kept.groups, gid, kGroupFile, first_group_name);
}

}  // namespace vyk
