#include "live/start.h"

#include <string>

#include "perch/paths.h"

namespace vyk {

std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id) {
    return vykery_dir() / (".psyche-wrapper-" + std::string(self_id) + ".pid");
}

}  // namespace vyk
