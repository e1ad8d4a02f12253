#include "sys/passwd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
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

// Calls `visit` with each line of the file at `path` (as `CLines` takes them) until it returns
// false, reading a chunk at a time: a long file is never held whole. The buffer starts small and
// is never cleared (a small file fits it in one read), and grows to a chunk for a long
// file and to a line longer than that. The errno of a failed open or read, else 0.
template <class Visit>
int each_line_of(const char* path, Visit&& visit) {
    auto fd = open_regular(path, O_RDONLY);
    if (!fd) return fd.error();
    constexpr size_t kFirst = 4 << 10, kChunk = 64 << 10;
    size_t cap = kFirst, have = 0;
    auto buf = std::make_unique_for_overwrite<char[]>(cap);
    const auto grow = [&](size_t to) {
        auto more = std::make_unique_for_overwrite<char[]>(to);
        std::memcpy(more.get(), buf.get(), have);
        buf = std::move(more);
        cap = to;
    };
    for (;;) {
        if (have == cap) grow(cap * 2);  // a line longer than the buffer
        const size_t room = cap - have;
        const ssize_t n = retry_eintr([&] { return ::read(fd->get(), buf.get() + have, room); });
        if (n < 0) return errno;
        if (n == 0) break;
        have += static_cast<size_t>(n);
        const size_t last = std::string_view(buf.get(), have).rfind('\n');
        if (last != std::string_view::npos) {
            for (CLines lines({buf.get(), last + 1}); const auto line = lines.next();)
                if (!visit(*line)) return 0;
            std::memmove(buf.get(), buf.get() + last + 1, have - last - 1);
            have -= last + 1;
        }
        if (static_cast<size_t>(n) == room && cap < kChunk) grow(kChunk);  // a long file
    }
    for (CLines lines({buf.get(), have}); const auto line = lines.next();)
        if (!visit(*line)) return 0;
    return 0;
}

// The same over a text.
template <class Visit>
void each_line_of_text(std::string_view text, Visit&& visit) {
    for (CLines lines(text); const auto line = lines.next();)
        if (!visit(*line)) return;
}

bool one_of(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The judgement of `sole_member_of_group_text`, taken in one pass over the password file, then
// one over the group file: of each only what the gid needs is kept.
class GroupJudgement {
public:
    GroupJudgement(uint32_t gid, uint32_t uid) : gid_(gid), uid_(uid), gid_text_(std::to_string(gid)) {}

    bool passwd_line(std::string_view line) {
        const auto u = parse_user_line(line);
        if (!u) return true;
        // Ours: the user's entries and root's (root may write anything anyway).
        if (u->uid == uid_ || u->uid == 0) {
            ours_.emplace_back(u->name);
            ours_in_ = ours_in_ || u->gid == gid_;
        } else if (u->gid == gid_ && !by_passwd_) {
            by_passwd_ = std::string(u->name);
        }
        return true;
    }

    bool group_line(std::string_view line) {
        if (!may_be_the_gid(line)) return true;
        const auto g = parse_group_line(line);
        if (!g || g->gid != gid_) return true;
        if (!shown_ && plain(line)) shown_ = std::string(g->name);
        names_.emplace_back(g->name);
        each_member(g->members, [&](std::string_view m) {
            if (one_of(ours_, m)) ours_in_ = true;
            else if (!by_group_) by_group_ = std::string(m);
        });
        return true;
    }

    bool conclude(const Sources& sources, const UserDb* userdb, std::string* why_not) {
        const auto say = [&](std::string why) {
            if (why_not) *why_not = std::move(why);
            return false;
        };
        // The name getgrgid gives the group: that of its first plain line.
        const std::string name = shown_.value_or(gid_text_);
        if (!sources.foreign.empty())
            return say("its group " + name + " may have members from " + sources.foreign + ", by /etc/nsswitch.conf");
        if (names_.empty()) return say("its group " + gid_text_ + " is not in /etc/group");
        const auto member = [&](std::string_view m, const std::string& by) {
            return say("its group " + name + " has another member, " + std::string(m) + ", by " + by);
        };
        if (by_group_) return member(*by_group_, "/etc/group");
        if (by_passwd_) return member(*by_passwd_, "/etc/passwd");
        if (sources.systemd && userdb) {
            const UserDb& db = *userdb;
            if (!db.unreadable.empty()) return say("its group " + name + " may have members from " + db.unreadable);
            const auto names_the_group = [&](std::string_view group) {
                if (one_of(names_, group)) return true;
                return std::any_of(db.groups.begin(), db.groups.end(),
                                   [&](const UserDbGroup& g) { return g.name == group && g.gid == gid_; });
            };
            for (const UserDbMembership& m : db.memberships) {
                if (!names_the_group(m.group)) continue;
                if (!one_of(ours_, m.user)) return member(m.user, m.path);
                ours_in_ = true;
            }
            for (const UserDbUser& u : db.users) {
                if (std::find(u.gids.begin(), u.gids.end(), gid_) == u.gids.end()) continue;
                if (u.uid != uid_ && u.uid != 0 && !one_of(ours_, u.name)) return member(u.name, u.path);
                ours_in_ = true;
            }
            for (const UserDbGroup& g : db.groups) {
                if (g.gid != gid_) continue;
                for (const std::string& m : g.members)
                    if (!one_of(ours_, m)) return member(m, g.path);
            }
            for (const std::string& s : db.services)
                if (userdb_service_may_give(s, gid_))
                    return say("its group " + name + " may have members from " + s + ", by " + db.services_dir);
        }
        // A group the files give nobody may still be given to processes (a set-gid program): not
        // the user's alone.
        if (!ours_in_) return say("its group " + name + " is not the user's own");
        return true;
    }

private:
    // Whether the line's gid field may read as our gid: the usual form (decimal digits, no sign,
    // blank or leading zero, too short to be cut to 32 bits) is compared as text, and any other is
    // parsed in full.
    bool may_be_the_gid(std::string_view line) const {
        const size_t a = line.find(':');
        const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) return true;
        size_t i = b + 1;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        const size_t digits = i - (b + 1);
        const bool usual = digits > 0 && digits < 10 && (line[b + 1] != '0' || digits == 1) &&
                           (i == line.size() || line[i] == ':');
        return !usual || line.substr(b + 1, digits) == gid_text_;
    }

    uint32_t gid_, uid_;
    std::string gid_text_;
    std::vector<std::string> ours_;
    bool ours_in_ = false;  // one of ours has the group
    std::optional<std::string> by_passwd_, by_group_, shown_;
    std::vector<std::string> names_;  // every name a line of the gid has
};

// The name getpwuid gives the user: that of the first entry of its uid.
struct FirstUserName {
    uint32_t uid;
    std::optional<std::string> name;
    bool operator()(std::string_view line) {
        const auto u = parse_user_line(line);
        if (!u || u->uid != uid || plus_or_minus(u->name)) return true;
        if (!u->name.empty()) name = std::string(u->name);
        return false;
    }
};

// The name getgrgid gives the group: that of the first plain line of its gid.
struct FirstGroupName {
    uint32_t gid;
    std::optional<std::string> name;
    bool operator()(std::string_view line) {
        const auto g = parse_group_line(line);
        if (!g || g->gid != gid || !plain(line)) return true;
        name = std::string(g->name);
        return false;
    }
};

// What a process keeps of its reading of the accounts: each verdict and name it asked for, not
// the files (a 100,000-line /etc/group is megabytes, and a table of its lines cost more than the
// passes over it). Once a process watches its sources (`reread_accounts_if_changed`), `stamps`,
// taken before the first read since, are what it compares; an ordinary command never stats them.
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
    bool watched = false;
};
std::mutex kept_mutex;
KeptAccounts kept;

Stamp stamp_of(const std::string& path) { return {path, file_stamp(path, FollowLink::yes)}; }

constexpr const char* kPasswdFile = "/etc/passwd";
constexpr const char* kGroupFile = "/etc/group";
constexpr const char* kNsswitchFile = "/etc/nsswitch.conf";

// Under `kept_mutex`, before a read: every source's stamp, when the process watches them and has
// none.
void stamp_sources() {
    if (!kept.watched || !kept.stamps.empty()) return;
    for (const char* f : {kPasswdFile, kGroupFile, kNsswitchFile}) kept.stamps.push_back(stamp_of(f));
    const UserDbPlaces& places = system_userdb_places();
    for (const std::string& d : places.dropins) kept.stamps.push_back(stamp_of(d));
    kept.stamps.push_back(stamp_of(places.services));
}
void stamp_entries(const std::vector<std::string>& entries) {
    if (!kept.watched) return;
    for (const std::string& e : entries)
        if (std::none_of(kept.stamps.begin(), kept.stamps.end(), [&](const Stamp& s) { return s.path == e; }))
            kept.stamps.push_back(stamp_of(e));
}

Verdict judge_system(uint32_t gid, uint32_t uid) {
    Verdict v{gid, uid, false, {}};
    FileRead ns = read_whole_file(kNsswitchFile, {.follow_links = true});
    const bool ns_read = !ns.error || (!ns.opened && ns.error == ENOENT);
    const Sources sources = ns.error ? Sources{} : sources_of(ns.bytes);
    GroupJudgement j(gid, uid);
    if (!ns_read || each_line_of(kPasswdFile, [&](std::string_view l) { return j.passwd_line(l); }) != 0 ||
        each_line_of(kGroupFile, [&](std::string_view l) { return j.group_line(l); }) != 0) {
        v.why = "its members cannot be read from /etc/passwd, /etc/group and /etc/nsswitch.conf";
        return v;
    }
    std::optional<UserDb> db;
    if (sources.systemd) {
        db = read_userdb(system_userdb_places());
        stamp_entries(db->entries);
    }
    v.sole = j.conclude(sources, db ? &*db : nullptr, &v.why);
    return v;
}

// Under `kept_mutex`: the kept name of `id` in `names`, else the first name `Find` finds in
// `file`, kept.
template <class Find>
std::optional<std::string> kept_name(std::vector<std::pair<uint32_t, std::optional<std::string>>>& names, uint32_t id,
                                     const char* file) {
    for (const auto& [known, name] : names)
        if (known == id) return name;
    stamp_sources();
    Find find{id, std::nullopt};
    if (each_line_of(file, [&](std::string_view l) { return find(l); }) != 0) find.name.reset();
    names.emplace_back(id, find.name);
    return find.name;
}

}  // namespace

bool sole_member_of_group_text(const AccountTexts& files, uint32_t gid, uint32_t uid, std::string* why_not) {
    GroupJudgement j(gid, uid);
    each_line_of_text(files.passwd, [&](std::string_view l) { return j.passwd_line(l); });
    each_line_of_text(files.group, [&](std::string_view l) { return j.group_line(l); });
    return j.conclude(files.nsswitch ? sources_of(*files.nsswitch) : Sources{}, files.userdb, why_not);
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
    // The first call starts the watch: what was read before it has no stamps to compare.
    const bool first = !std::exchange(kept.watched, true);
    bool changed = first && !(kept.verdicts.empty() && kept.users.empty() && kept.groups.empty());
    for (const Stamp& s : kept.stamps) changed = changed || s.stamp != file_stamp(s.path, FollowLink::yes);
    if (changed) {
        kept = KeptAccounts{};
        kept.watched = true;
    }
    return changed;
}

std::optional<std::string> user_name(uint32_t uid) {
    const std::lock_guard lock(kept_mutex);
    return kept_name<FirstUserName>(kept.users, uid, kPasswdFile);
}

std::optional<std::string> user_name_from_passwd_text(std::string_view text, uint32_t uid) {
    FirstUserName find{uid, std::nullopt};
    each_line_of_text(text, find);
    return find.name;
}

std::string shown_user_name(uint32_t uid) {
    const auto name = user_name(uid);
    return name ? printable(*name) : std::to_string(uid);
}

std::optional<std::string> group_name(uint32_t gid) {
    const std::lock_guard lock(kept_mutex);
    return kept_name<FirstGroupName>(kept.groups, gid, kGroupFile);
}

}  // namespace vyk
