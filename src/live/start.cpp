#include "live/start.h"

#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "live/psyche_status.h"
#include "messaging/handoff.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "perch/wrapper_state.h"
#include "sys/atomic_file.h"
#include "sys/cmdline.h"
#include "sys/fd.h"
#include "sys/file_lock.h"
#include "sys/proc.h"
#include "sys/spawn.h"
#include "sys/text.h"
#include "sys/time.h"
#include "tracked/sessions_log.h"

namespace vyk {
namespace fs = std::filesystem;

std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id) {
    return vykery_dir() / (".psyche-wrapper-" + std::string(self_id) + ".pid");
}

bool argv_runs_psyche_wrapper_of(const std::vector<std::string>& argv, std::string_view self_id) {
    return argv.size() >= 3 && argv[1] == "_psyche-wrapper" && argv[2] == self_id;
}

std::optional<uint32_t> running_wrapper_pid(std::string_view self_id) {
    const FileRead file = read_whole_file(psyche_wrapper_pid_file(self_id).c_str());
    if (file.error) return std::nullopt;
    const std::string text = trim_white_space(file.bytes);
    uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || !is_process_alive(pid)) return std::nullopt;
    const auto argv = read_cmdline(pid);
    if (!argv || !argv_runs_psyche_wrapper_of(*argv, self_id)) return std::nullopt;
    return pid;
}

std::string psyche_session_name(std::string_view self_id, uint32_t generation, int64_t epoch) {
    return fmt::format("{}-psyche-{}-{}", self_id, generation, format_local(epoch, "%H-%M"));
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir, std::string_view file_name) {
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    if (ec || size == 0) return;
    fs::create_directories(dest_dir, ec);
    fs::copy_file(source, dest_dir / file_name, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    fs::resize_file(source, 0, ec);
}

void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id) {
    constexpr int kReads = 8;
    constexpr auto kGap = std::chrono::milliseconds(250);
    const auto status = read_psyche_status(self_id);
    const uint32_t generation = status ? status->generation : 1;
    const std::string self(self_id);
    if (auto r = seal_and_rotate(self_id, generation); !r)
        std::fprintf(stderr, "WARNING: sessions log seal failed for %s gen %u: %s (continuing)\n", self.c_str(),
                     generation, r.error().text().c_str());
    for (int attempt = 1;; ++attempt) {
        // Only this generation's wrapper names the boot session: a state left by an earlier one
        // would give the new generation the old session's row.
        const auto state = read_wrapper_state(psyche_id);
        if (state && !state->session_uuid.empty() && state->gen == generation) {
            if (auto r = append_session_entry(self_id, state->session_uuid, "boot"); !r)
                std::fprintf(stderr, "WARNING: sessions log boot append failed for %s: %s (continuing)\n",
                             self.c_str(), r.error().text().c_str());
            return;
        }
        if (attempt == kReads) {
            std::fprintf(stderr,
                         "WARNING: wrapper-state.json missing or empty session_uuid for %s after %dms; skipping boot "
                         "row\n",
                         self.c_str(), 2000);
            return;
        }
        std::this_thread::sleep_for(kGap);
    }
}

namespace {

// The psyche's record as a start leaves it: state psyche, pid "BUSY" (online with no process of
// its own until the wrapper's first poll), the other fields of a readable record kept.
Status prepare_psyche_record(const std::string& psyche) {
    const fs::path file = info_file(psyche);
    const auto lock = FileLock::for_file(file);
    std::error_code ec;
    InfoJson info;
    if (auto old = read_info_file(file)) {
        info = std::move(*old);
    } else {
        if (fs::exists(file, ec)) (void)set_aside_corrupt(file);
        info = InfoJson::make(psyche, "listen", 0, fallback_session_id(), PerchState::Psyche, std::nullopt,
                              std::nullopt);
    }
    info.state = PerchState::Psyche;
    info.pid = PidValue::text(std::string(kBusyPid));
    return write_info_file(file, info);
}

// The caller's environment without the variables that would make the wrapper a handoff successor
// or its polls defer to one.
EnvList wrapper_environment() {
    EnvList env;
    for (auto& [name, value] : current_environment())
        if (name != WRAPPER_HANDOFF_ENV && name != UNDER_WRAPPER_ENV) env.emplace_back(name, value);
    // An empty list would inherit everything, the removed variables included; empty counts as unset.
    if (env.empty()) env.emplace_back(UNDER_WRAPPER_ENV, "");
    return env;
}

}  // namespace

Result<StartOutcome> start_live_agent(std::string_view self_id, uint64_t period, BumpKind kind) {
    const std::string self(self_id);
    const std::string psyche = self + "-psyche";
    const fs::path perch = perch_dir(psyche);
    std::error_code ec;
    fs::create_directories(perch, ec);
    uint32_t pid = 0;
    uint32_t generation = 0;
    {
        // Two starts at once would each clear what the other's wrapper has published.
        const auto lock = FileLock::for_file(perch / "start");
        if (const auto running = running_wrapper_pid(self)) return StartOutcome{psyche, *running, 0, true};

        const auto status = read_psyche_status(self);
        generation = status && status->generation < UINT32_MAX ? status->generation + 1 : status ? UINT32_MAX : 1;
        const int64_t now = now_epoch_secs();
        const std::string name = psyche_session_name(self, generation, now);
        write_psyche_status(self, PsycheStatus{generation, name, format_local_rfc3339(now)});

        if (auto st = prepare_psyche_record(psyche); !st)
            return fail(fmt::format("cannot write the perch record of {}: {}", psyche, st.error()));
        if (auto st = atomic_write_string(ready_file(psyche), ""); !st)
            return fail(fmt::format("cannot mark {} ready: {}", psyche, st.error()));
        fs::remove(wrapper_state_path(psyche), ec);
        relocate_log_file(perch / "wrapper.log", perch / "logs", fmt::format("wrapper-{}.log", now));
        agent_ids::bump(self, kind);

        const fs::path exe = current_exe();
        Result<uint32_t> spawned = fail(std::string("the running executable is unknown"));
        if (!exe.empty())
            spawned = spawn_detached_no_inherit(
                exe.string(), {"_psyche-wrapper", self, std::to_string(period), std::to_string(generation), name},
                wrapper_environment());
        if (!spawned) {
            fs::remove(ready_file(psyche), ec);
            return fail(fmt::format("cannot start the wrapper of {}: {}", self, spawned.error()));
        }
        pid = *spawned;
        if (auto st = atomic_write_string(psyche_wrapper_pid_file(self), std::to_string(pid)); !st)
            std::fprintf(stderr, "WARNING: wrapper pid file of %s not written: %s\n", self.c_str(), st.error().c_str());
    }
    emit_boot_trigger_after_spawn(self, psyche);
    return StartOutcome{psyche, pid, generation, false};
}

}  // namespace vyk
