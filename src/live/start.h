#pragma once
// Starting a live agent: the files its start and its psyche wrapper share.

#include <filesystem>
#include <string_view>

namespace vyk {

// The wrapper pid file of Self `self_id`: ".psyche-wrapper-<id>.pid" in the vykery directory,
// holding the decimal pid of the process that runs the wrapper, without a newline.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

}  // namespace vyk
