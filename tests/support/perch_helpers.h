#pragma once
// Perches made by hand for end-to-end tests: a record in "info.json" and, when online, "ready".

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "perch/paths.h"
#include "perch/record.h"
#include "support/support.h"
#include "sys/time.h"

namespace vyk::test {

// A pid that passes the guard but names no process.
inline constexpr uint32_t kDeadPid = 2147483647;

struct PerchSpec {
    std::string id{};
    bool online = true;  // "ready" present and the pid is this test's own, else no "ready" and a dead pid
    PerchState state = PerchState::Listener;
    std::string session_id = "s";
    std::optional<uint32_t> parent_pid{};
    std::optional<std::string> parent_id{};
    std::optional<std::string> cwd{};
    std::vector<std::string> history{};
    int64_t age_secs = 0;
    std::optional<uint32_t> pid{};  // overrides the pid chosen by `online`
    bool busy = false;              // the pid is the text "BUSY" (online without a process check)
};

inline fs::path make_perch(const PerchSpec& s) {
    const uint32_t pid = s.pid ? *s.pid : s.online ? static_cast<uint32_t>(::getpid()) : kDeadPid;
    InfoJson info = InfoJson::make(s.id, "listen", pid, s.session_id, s.state, s.parent_pid, s.cwd);
    info.started = format_timestamp(now_epoch_secs() - s.age_secs);
    info.parent_id = s.parent_id;
    info.project_history = s.history;
    if (s.busy) info.pid = PidValue::text(std::string(kBusyPid));
    const fs::path dir = vykery_dir() / s.id;
    write_file(dir / "info.json", info.dump());
    if (s.online) write_file(dir / "ready", "");
    return dir;
}

}  // namespace vyk::test
