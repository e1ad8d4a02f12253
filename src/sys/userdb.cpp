/*
 * Walks the userdb drop-in folders in order, then the services folder, turning file names and JSON
 * bodies into membership, user and group records held in one UserDb. names_in lists a folder
 * sorted, entry_at sorts each candidate into mask, record or nothing, and the JSON helpers pull
 * names, ids and primary groups out of records. A set of decided names is carried across folders,
 * so the first folder to hold or mask a name wins. Only the first problem met is kept and the walk
 * goes on; every path looked at is appended to entries in walk order.
 */
#include "sys/userdb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "sys/fd.h"
#include "sys/json.h"

namespace vyk {
namespace {

// File suffixes that pick the kind of a record; a name that ends in none of them is passed over.
constexpr std::string_view kMembership = ".membership";
constexpr std::string_view kUser = ".user";
constexpr std::string_view kGroup = ".group";

// The names in the folder `dir` but hidden ones, sorted; none when it is missing, an error text
// when it cannot be listed.
Result<std::vector<std::string>, std::string> names_in(const std::string& dir) {
    // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR, which counts as missing
    // below; O_CLOEXEC keeps the descriptor out of spawned children.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    const int fd = retry_unless_stopped([&] { return ::open(dir.c_str(), flags); });
    if (fd < 0) {
        // A missing folder, or a path that is not a folder, gives an empty listing rather than an
        // error.
        if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
        return fail(std::string(std::strerror(errno)));
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        // errno is saved before close can change it; the descriptor is still owned here because
        // fdopendir failed.
        const int err = errno;
        ::close(fd);
        return fail(std::string(std::strerror(err)));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // to tell the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        errno = 0;
    }
    // closedir also closes `fd`, which fdopendir handed over to the stream.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(std::string(std::strerror(err)));
    // Sorting makes the order of records and entries within a folder independent of the order the
    // file system lists them in.
    std::sort(names.begin(), names.end());
    return names;
}

// An id missing or above UINT32_MAX counts as absent, so a larger value cannot be cut down to a
// small id.
std::optional<uint32_t> id_of(const Json& j, std::string_view key) {
    const auto v = json_uint(j, key);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// The primary group a part of a user record gives: its "gid", else its "uid" (systemd's rule).
void add_primary(const Json& part, std::vector<uint32_t>& gids) {
    // A part that is not an object adds nothing, and neither does one with no usable gid or uid.
    if (!part.is_object()) return;
    if (const auto g = id_of(part, "gid")) gids.push_back(*g);
    else if (const auto u = id_of(part, "uid")) gids.push_back(*u);
}

// The record in `text`, a JSON object, and its name (the string `name_key`, else ""); none when
// it is not an object.
struct Named {
    Json record;
    std::string name;
};
std::optional<Named> named_record(std::string_view text, std::string_view name_key) {
    auto j = parse_json_strict(text);
    if (!j || !j->is_object()) return std::nullopt;
    // Without a string under `name_key` the name is empty; read_userdb later names such a group
    // after its file.
    std::string name = json_string(*j, name_key).value_or("");
    return Named{std::move(*j), std::move(name)};
}

// A drop-in entry as the module takes it (its kind and size, links followed).
enum class Entry { none, mask, record };
Entry entry_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Entry::none;
    // stat follows links, so a link to /dev/null is a character device and masks; an empty regular
    // file masks too. Example: a 0-byte alice.user in /etc/userdb hides alice.user in every later
    // folder.
    if ((S_ISREG(st.st_mode) && st.st_size == 0) || S_ISCHR(st.st_mode)) return Entry::mask;
    // Folders, sockets and other kinds count as absent and do not hide the name in later folders.
    return S_ISREG(st.st_mode) ? Entry::record : Entry::none;
}

}  // namespace

// Built on the first call and shared afterwards; the drop-in order is the lookup order.
const UserDbPlaces& system_userdb_places() {
    static const UserDbPlaces places{
        {"/etc/userdb", "/run/userdb", "/run/host/userdb", "/usr/local/lib/userdb", "/usr/lib/userdb"},
        "/run/systemd/userdb"};
    return places;
}

std::optional<UserDbUser> user_record_from_json(std::string_view text) {
    const auto r = named_record(text, "userName");
    if (!r) return std::nullopt;
    const Json& j = r->record;
    // The user's own uid stays apart from gids; path is filled in by read_userdb.
    UserDbUser u{r->name, id_of(j, "uid"), {}, {}};
    add_primary(j, u.gids);
    // Each per-machine part and each binding, whatever machine it names, adds its primary group,
    // so gids may hold repeats.
    if (const auto pm = j.find("perMachine"); pm != j.end() && pm->is_array())
        for (const Json& part : *pm) add_primary(part, u.gids);
    if (const auto b = j.find("binding"); b != j.end() && b->is_object())
        for (const auto& [machine, part] : b->items()) add_primary(part, u.gids);
    return u;
}

std::optional<UserDbGroup> group_record_from_json(std::string_view text) {
    const auto r = named_record(text, "groupName");
    if (!r) return std::nullopt;
    UserDbGroup g{r->name, id_of(r->record, "gid"), {}, {}};
    // Non-string members are skipped; a missing or non-array "members" leaves the list empty.
    if (const auto m = r->record.find("members"); m != r->record.end() && m->is_array())
        for (const Json& member : *m)
            if (member.is_string()) g.members.push_back(member.get<std::string>());
    return g;
}

UserDb read_userdb(const UserDbPlaces& places) {
    UserDb db;
    // Only the first problem is kept, so the message names the earliest failing folder or record.
    const auto cannot = [&](const std::string& what) {
        if (db.unreadable.empty()) db.unreadable = what;
    };
    std::set<std::string> decided;  // names an earlier folder holds (or masks)
    for (const std::string& dir : places.dropins) {
        // The folder is recorded before it is listed, even when it turns out missing or
        // unlistable.
        db.entries.push_back(dir);
        auto names = names_in(dir);
        if (!names) {
            // An unlistable folder decides no names, so later folders still supply them.
            cannot(dir + ", which cannot be listed: " + names.error());
            continue;
        }
        for (const std::string& name : *names) {
            const std::string_view n = name;
            const bool membership = n.ends_with(kMembership), user = n.ends_with(kUser), group = n.ends_with(kGroup);
            // The first folder with a name decides it: /etc/userdb/alice.user hides
            // /usr/lib/userdb/alice.user.
            if ((!membership && !user && !group) || decided.count(name)) continue;
            const std::string path = dir + "/" + name;
            const Entry e = entry_at(path);
            if (e == Entry::none) continue;
            // The name is decided before its content is read, so an unreadable or malformed record
            // still hides later files of the same name.
            decided.insert(name);
            db.entries.push_back(path);
            // A mask only hides the name; it contributes no record.
            if (e == Entry::mask) continue;
            if (membership) {
                // "<user>:<group>.membership": the user ends at the first ':'.
                const std::string_view both = n.substr(0, n.size() - kMembership.size());
                const size_t colon = both.find(':');
                // Names with no ':' or an empty side are skipped but stay decided.
                // "bob:wheel.membership" gives user bob and group wheel; "a:b:c.membership" gives
                // user a and group "b:c".
                if (colon == std::string_view::npos || colon == 0 || colon + 1 == both.size()) continue;
                db.memberships.push_back(
                    {std::string(both.substr(0, colon)), std::string(both.substr(colon + 1)), path});
                continue;
            }
            const FileRead r = read_whole_file(path.c_str(), {.follow_links = true});  // root's records
            if (r.error) {
                cannot(path + ", which cannot be read: " + std::strerror(r.error));
                continue;
            }
            if (user) {
                auto u = user_record_from_json(r.bytes);
                if (!u) {
                    cannot(path + ", which does not parse");
                    continue;
                }
                u->path = path;
                db.users.push_back(std::move(*u));
            } else {
                auto g = group_record_from_json(r.bytes);
                if (!g) {
                    cannot(path + ", which does not parse");
                    continue;
                }
                // A group record without groupName takes its name from the file: "staff.group"
                // gives "staff". User records get no such fallback.
                if (g->name.empty()) g->name = name.substr(0, name.size() - kGroup.size());
                g->path = path;
                db.groups.push_back(std::move(*g));
            }
        }
    }
    // The services folder is recorded as an entry after all drop-ins, even when it is missing.
    db.services_dir = places.services;
    db.entries.push_back(places.services);
    auto services = names_in(places.services);
    if (!services) cannot(places.services + ", which cannot be listed: " + services.error());
    else
        for (const std::string& name : *services) {
            if (name == "io.systemd.Multiplexer" || name == "io.systemd.NameServiceSwitch" ||
                name == "io.systemd.DropIn")
                continue;
            struct stat st {};
            // What is not a socket cannot be connected to: the module gets nothing from it.
            if (::stat((places.services + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                db.services.push_back(name);
        }
    return db;
}

bool userdb_service_may_give(std::string_view name, uint32_t gid) {
    // Every other service may give any gid. io.systemd.DynamicUser may give only 61184 to 65519:
    // gid 61184 passes, 1000 does not.
    constexpr uint32_t kDynamicFirst = 61184, kDynamicLast = 65519;
    return name != "io.systemd.DynamicUser" || (gid >= kDynamicFirst && gid <= kDynamicLast);
}

}  // namespace vyk
