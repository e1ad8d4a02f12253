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

#include "sys/userdb.h"

namespace vyk {

// The home field of the first entry of `text` (passwd(5) lines) whose uid is `uid`; none when no
// entry has it, or its home is empty. Comment, empty and "+"/"-" lines are passed over.
std::optional<std::filesystem::path> home_from_passwd_text(std::string_view text, uint32_t uid);

// The same for the file at `file`, read whole within the bound of every read; none when it
// cannot be read.
std::optional<std::filesystem::path> home_from_passwd_file(const std::filesystem::path& file, uint32_t uid);

// Our effective user's home in /etc/passwd.
std::optional<std::filesystem::path> passwd_home();

// The account files as the group judgement reads them: /etc/passwd, /etc/group, and
// /etc/nsswitch.conf (none when there is no such file: every database then reads files alone),
// and systemd's user database (`sys/userdb`), read only where nsswitch.conf names systemd.
struct AccountTexts {
    std::string_view passwd;
    std::string_view group;
    std::optional<std::string_view> nsswitch;
    const UserDb* userdb = nullptr;
};

// Whether the user `uid` is the one member of the group `gid`, read as login reads the files to
// give a process its groups (glibc's initgroups and getpwnam): every line of the group file is a
// group line (a comment or a "+"/"-" line too), ids read as strtoul reads them (" 1001", "+1001").
// Root counts as ours: it may write anything anyway. The group is the user's alone when it is
// listed, no line of that gid names a member that is not one of ours (the entries of `uid` and of
// root), no entry of another uid has it as its primary group, nsswitch.conf takes the passwd,
// group and initgroups databases from files and systemd alone (another source may add members),
// where it names systemd no record of its user database gives it to another (a membership, a
// user's primary group, a group record's members) and no service of it may, and one of ours is in
// it (as primary group or listed). A user's private group, as useradd makes it, passes. Each gid
// read costs one pass over each file, keeping only that gid's lines. `why_not`, when given, says
// why not: "its group <name> has another member, <member>, by /etc/group" (or "by /etc/passwd",
// or by the record's path), "its group <name> may have members from <source>, by
// /etc/nsswitch.conf" (or "from <service>, by /run/systemd/userdb", or "from <record>, which does
// not parse"), "its group <name> is not the user's own" or "its group <gid> is not in
// /etc/group"; names are as the files hold them.
bool sole_member_of_group_text(const AccountTexts& files, uint32_t gid, uint32_t uid, std::string* why_not = nullptr);

// The same for the machine's files and user database, each gid's verdict kept for the process;
// not when one of the files cannot be read.
bool sole_member_of_group(uint32_t gid, uint32_t uid, std::string* why_not = nullptr);

// For a long-lived process: whether /etc/passwd, /etc/group, /etc/nsswitch.conf or the folders
// and records of systemd's user database changed since this process read them; when they did,
// every verdict and name kept is dropped, so that the next judgement reads them afresh. The first
// call starts the watch (from then on each read stamps its sources first) and drops what was read
// before it. One stat of each source (nine when there are no records); never on an ordinary
// command's path, which so never stats them.
bool reread_accounts_if_changed();

// The name of the user `uid` or the group `gid` in the machine's files (the first entry of the id,
// as getpwuid and getgrgid read them), kept for the process; none when no entry has it.
std::optional<std::string> user_name(uint32_t uid);
std::optional<std::string> group_name(uint32_t gid);

// The name of the user `uid` by the text of a password file, read as `user_name` reads it (a
// comment or a "+"/"-" entry names nobody); none when no entry has it or its name is empty.
std::optional<std::string> user_name_from_passwd_text(std::string_view text, uint32_t uid);

// `user_name`, `printable`, else `uid` in decimal: for lines that say whose a folder is and as whom
// to run.
std::string shown_user_name(uint32_t uid);

}  // namespace vyk
