#include "wrapper/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "live/running_wrapper.h"
#include "messaging/handoff.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "sys/dirs.h"
#include "sys/env.h"
#include "sys/stop_signal.h"
#include "wrapper/control.h"
#include "wrapper/log.h"
#include "perch/wrapper_state.h"
#include "wrapper/wrapper.h"
#include "sys/text.h"

namespace vyk {
namespace fs = std::filesystem;
namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_wrapper_stop_signal(int) {
    g_stop = 1;
    note_stop_signal();
}

}  // namespace

Result<Fd, PerchLockError> acquire_perch_lock(std::string_view perch_id, std::string_view file,
                                             std::chrono::milliseconds wait) {
    const fs::path dir = perch_dir(perch_id);
    (void)make_dirs(dir);  // a failure shows as a lock file that cannot be opened
    const fs::path path = dir / std::string(file);
    auto fd = open_fd(path, O_RDWR | O_CREAT);
    if (!fd) return fail(PerchLockError{false, fd.error()});
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (retry_eintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) == 0) return std::move(*fd);
        if (errno != EWOULDBLOCK)
            return fail(PerchLockError{false, fmt::format("cannot lock {}: {}", printable(path.native()), std::strerror(errno))});
        // A stop ends the wait: the process is to end, not to take over.
        if (stop_signal_seen())
            return fail(PerchLockError{false, fmt::format("cannot lock {}: a stop signal ended the wait", printable(path.native()))});
        if (std::chrono::steady_clock::now() >= deadline) return fail(PerchLockError{true, "held by another process"});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// Whether the open file `fd` is still the file at `path` (not removed, not replaced).
bool still_at_path(int fd, const fs::path& path) {
    struct stat held {}, there {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
           held.st_ino == there.st_ino;
}

}  // namespace

Result<WrapperLock> acquire_wrapper_lock(std::string_view self_id, std::chrono::milliseconds wait) {
    const std::string psyche_id = std::string(self_id) + "-psyche";
    const fs::path dir = perch_dir(psyche_id);
    (void)make_dirs(dir);  // a failure shows as a directory that cannot be opened
    // Opened first and held for our life: a lock file someone removes still names us.
    auto held_dir = open_regular(dir, O_RDONLY | O_DIRECTORY);
    if (!held_dir) return fail(fmt::format("cannot open {}: {}", printable(dir.native()), std::strerror(held_dir.error())));
    const fs::path path = dir / "wrapper.lock";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    };
    for (;;) {
        auto fd = acquire_perch_lock(psyche_id, "wrapper.lock", left());
        if (!fd) {
            if (fd.error().held) return fail(fmt::format("another wrapper runs for {}", psyche_id));
            return fail(fd.error().text);
        }
        // Removed or replaced between our open and our lock: the lock is the file at the path.
        if (!still_at_path(fd->get(), path)) {
            if (left().count() == 0)
                return fail(fmt::format("cannot lock {}: it was removed while it was being locked", printable(path.native())));
            continue;
        }
        // A wrapper whose lock file was removed still runs; we hold the new one while it may end.
        for (;;) {
            const auto other = find_wrapper_holding_removed_lock(self_id);
            if (!other) return WrapperLock{std::move(*held_dir), std::move(*fd)};
            if (stop_signal_seen())
                return fail(fmt::format("cannot lock {}: a stop signal ended the wait", printable(path.native())));
            if (left().count() == 0) return fail(fmt::format("another wrapper runs for {} (pid {})", psyche_id, *other));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

bool started_by_handoff() { return env_nonempty(WRAPPER_HANDOFF_ENV).value_or("") == "1"; }

void install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_wrapper_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait in progress returns and looks at the flag
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

const volatile std::sig_atomic_t* wrapper_stop_flag() { return &g_stop; }

WrapperState WrapperState::create(std::string self_id, uint64_t period, uint32_t gen, std::string session_name) {
    WrapperState w(std::move(self_id), period, gen, std::move(session_name));
    w.stop = wrapper_stop_flag();
    const bool handoff = started_by_handoff();
    // Nothing we start may carry Self's session id (the psyche session's hooks would take Self's
    // perch for theirs), nor pass the handoff mark on.
    ::unsetenv(WRAPPER_HANDOFF_ENV);
    ::unsetenv("VYK_SESSION_ID");
    if (!handoff) return w;

    // Read, not consumed: `live signoff` must find the session at every moment of the take-over.
    const fs::path path = wrapper_state_path(w.psyche_id);
    const StateFileRead read = inspect_wrapper_state(path);
    if (read.kind == StateFileKind::valid) {
        w.session_uuid = read.state->session_uuid;
        w.gen = read.state->gen;
        w.last_fresh_launch = epoch_to_instant(read.state->last_fresh_launch_epoch);
        w.hydrated_from_handoff = true;
        w.publish_state();
    } else if (read.kind == StateFileKind::malformed) {
        std::error_code ec;
        fs::remove(path, ec);
        w.log("HANDOFF: wrapper-state.json malformed, removed; starting cold");
    }
    return w;
}

void WrapperState::drain_stale_init_signoffs() {
    // After a take-over a waiting signoff was sent to the session we continue: it must reach it.
    if (hydrated_from_handoff) return;
    const auto rows = peek_all(psyche_id, vykery_dir());
    if (!rows) return;
    std::vector<int64_t> ids;
    for (const SpoolRow& row : *rows)
        if (row.created_at < constructed_epoch && is_init_signoff_envelope(row.body)) ids.push_back(row.id);
    if (ids.empty()) return;
    (void)mark_delivered(psyche_id, ids, vykery_dir());
    log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", ids.size(), psyche_id));
}

}  // namespace vyk
