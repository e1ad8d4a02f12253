#pragma once
// The user's home, and who is in a group, from the password and group files, read as text
// ourselves. The program is linked statically, and getpwuid or getgrgid there load the NSS
// modules that nsswitch.conf names (systemd on Debian), which a static program cannot run: it died
// on a user the file does not list.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// The home field of the first entry of `text` (passwd(5) lines) whose uid is `uid`; none when no
// entry has it, or its home is empty. Comment, empty and "+"/"-" lines are passed over.
std::optional<std::filesystem::path> home_from_passwd_text(std::string_view text, uint32_t uid);

// The same for the file at `file`, read whole within the bound of every read; none when it
// cannot be read.
std::optional<std::filesystem::path> home_from_passwd_file(const std::filesystem::path& file, uint32_t uid);

// Our effective user's home in /etc/passwd.
std::optional<std::filesystem::path> passwd_home();

// Whether the user `uid` is the one member of the group `gid`, by the texts of the password file
// (`passwd`) and the group file (`group`, group(5) lines): the group is listed, every name in its
// member list is the user's (the first passwd entry of `uid`), no entry of another uid has it as
// its primary group, and the user is in it (as primary group or listed). A user's private group,
// as useradd makes it, passes; a group with any other member, or one the group file does not
// list, does not (its members are then unknown). `why_not`, when given, says why not: "its group
// <name> has other members", "its group <name> is not the user's own" or "its group <gid> is not
// in /etc/group".
bool sole_member_of_group_text(std::string_view passwd, std::string_view group, uint32_t gid, uint32_t uid,
                               std::string* why_not = nullptr);

// The same for /etc/passwd and /etc/group; not when either cannot be read.
bool sole_member_of_group(uint32_t gid, uint32_t uid, std::string* why_not = nullptr);

}  // namespace vyk
