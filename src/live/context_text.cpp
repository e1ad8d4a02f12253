/*
 * Reads a whole file and accepts it only as valid UTF-8, giving the strerror text of a failed read
 * as its error.
 */
#include "live/context_text.h"

#include <cstring>
#include <utility>

#include "common/fd.h"
#include "common/utf8.h"

namespace vyk {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    FileRead r = read_whole_file(path.c_str());
    if (r.error) return fail(std::string(std::strerror(r.error)));
    if (!is_valid_utf8(r.bytes)) return fail("stream did not contain valid UTF-8");
    return std::move(r.bytes);
}

}  // namespace vyk
