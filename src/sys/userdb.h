#pragma once
// systemd's user database as its NSS module (nss-systemd) reads it when login asks for a user or
// a user's groups: the drop-in records of the folders below, and the services under
// /run/systemd/userdb that it asks. Only what can give a process a group is kept.
//
// What the module does, checked with id(1) and su(1) on Debian 12 (systemd 252):
// - The drop-in folders, first one first: /etc/userdb, /run/userdb, /run/host/userdb,
//   /usr/local/lib/userdb, /usr/lib/userdb. A name in an earlier folder hides the same name in a
//   later one; an empty file (or a device, such as a link to /dev/null) there masks it. Hidden
//   names (a leading '.') and entries that are not regular files are passed over.
// - "<user>:<group>.membership" puts the user in the group named so: its name says it all, what it
//   holds is never read (any bytes will do, but an empty one is a mask). The group name is
//   resolved as a group record or a line of /etc/group names it.
// - "<name>.user" (JSON) is a user whose primary group is its "gid" (its "uid" without one); a
//   "perMachine" entry or a "binding" of this machine changes it. Its "memberOf" gives nothing.
// - "<name>.group" (JSON): its "members" may take the group with sg(1) and no password.
// - The services: every socket in /run/systemd/userdb is asked for memberships and records but
//   io.systemd.Multiplexer and io.systemd.NameServiceSwitch (which serve what the module reads
//   itself: the drop-ins and the classic files) and io.systemd.DropIn (which serves the drop-ins).
//   io.systemd.DynamicUser, systemd's own, gives no memberships, and its users' groups are their
//   own, numbered in 61184-65519.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk {

struct UserDbMembership {
    std::string user, group;
    std::string path;  // the record that says so
};
struct UserDbUser {
    std::string name;
    std::optional<uint32_t> uid;
    std::vector<uint32_t> gids;  // every primary group it may have: its own, per machine, bound
    std::string path;
};
struct UserDbGroup {
    std::string name;
    std::optional<uint32_t> gid;
    std::vector<std::string> members;
    std::string path;
};
struct UserDb {
    std::vector<UserDbMembership> memberships;
    std::vector<UserDbUser> users;
    std::vector<UserDbGroup> groups;
    std::vector<std::string> services;  // the sockets the module asks whose answers are not read here
    std::string services_dir;           // the folder they are in
    // A folder that could not be listed or a record that could not be read, and why, as a refusal
    // says it: "/etc/userdb/x.user, which does not parse"; empty when there is none.
    std::string unreadable;
    // Every entry whose kind, size or content the reading took: what a later look compares.
    std::vector<std::string> entries;
};

// Where the database lies: the drop-in folders, first one first, and the services' folder.
struct UserDbPlaces {
    std::vector<std::string> dropins;
    std::string services;
};
const UserDbPlaces& system_userdb_places();

// The records and services at `places`, read as the module reads them (above). A folder that is
// missing holds nothing.
UserDb read_userdb(const UserDbPlaces& places);

// The user record in the JSON `text`; none when it is not a JSON object. Its name is "userName".
std::optional<UserDbUser> user_record_from_json(std::string_view text);
// The group record in the JSON `text`; none when it is not a JSON object. Its name is "groupName".
std::optional<UserDbGroup> group_record_from_json(std::string_view text);

// Whether the service `name` (a socket of `UserDb::services`) may give a member to the group
// `gid`: any service may but io.systemd.DynamicUser, whose users have groups of their own only.
bool userdb_service_may_give(std::string_view name, uint32_t gid);

}  // namespace vyk
