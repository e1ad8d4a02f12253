#pragma once
// File drops: a live agent's commune or signoff text left as a file in its project's ".claude"
// folder, read by the psyche wrapper and handed to the psyche's host session.

#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"
#include "tracked/stamp.h"

namespace vyk {

// <EVENT type="commune" timestamp="{}"{stamp attributes}>{escaped body}</EVENT>, the envelope of a
// `live commune` with the same values; the body goes in untrimmed, an empty one too.
std::string compose_commune_payload(std::string_view timestamp, const Stamp& stamp, std::string_view body);

// The UTF-8 text of the drop file `path`, read only when `path` is absolute with no ".", ".." or
// empty component, its folder is a ".claude" reached through no symbolic link, that folder lies
// directly in `self_cwd` (canonicalised; none or empty refuses every drop), and the file itself is
// a regular file and no symbolic link. The error says which rule failed or why the read did.
Result<std::string> read_drop_file(std::string_view path, const std::optional<std::string>& self_cwd);

}  // namespace vyk
