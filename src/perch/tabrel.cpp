#include "perch/tabrel.h"

#include "perch/paths.h"
#include "sys/text.h"
#include <fmt/format.h>


namespace vyk {

Result<Tabrel> Tabrel::make() {
    fs::path p = bin_dir() / "tabrel";
    std::error_code ec;
    // symlink_status: a dangling link is still an entry of that name.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) return Tabrel(std::move(p));
    return fail(fmt::format("tabrel not found at {}", printable(p.native())));
}

std::string frame_message(std::string_view from, std::string_view body) {
    std::string out = "--- [INCOMING] message from ";
    out.append(from);
    out += " ---\n";
    out.append(body);
    return out;
}

}  // namespace vyk
