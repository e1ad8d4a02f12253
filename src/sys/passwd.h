#pragma once
// The user's home from the password file, read as text ourselves. The program is linked
// statically, and getpwuid there loads the NSS modules that nsswitch.conf names (systemd on
// Debian), which a static program cannot run: it died on a user the file does not list.

#include <cstdint>
#include <filesystem>
#include <optional>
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

}  // namespace vyk
