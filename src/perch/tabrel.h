#pragma once
// The terminal multiplexer we work beside: its executable "tabrel" in the home's bin folder, and
// the frame in which a message is shown as incoming.

#include <filesystem>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace vyk {

class Tabrel {
public:
    // Finds "tabrel" in `bin_dir` (creating the folder); any entry of that name counts. Fails with
    // "tabrel not found at <path>" when there is none.
    static Result<Tabrel> make();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit Tabrel(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// "--- [INCOMING] message from <from> ---", a line feed, and `body` unchanged.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace vyk
