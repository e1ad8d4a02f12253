#pragma once
// The life of a psyche wrapper process around its loop: the one-wrapper-per-psyche lock and the
// signals that end it. Construction and the stale-signoff drain (WrapperState::create,
// drain_stale_init_signoffs) are defined in lifecycle.cpp as well.

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "sys/fd.h"
#include "sys/result.h"

namespace vyk {

// How long a successor waits for its predecessor to let go of the lock.
inline constexpr std::chrono::milliseconds kSuccessorLockWait = std::chrono::seconds(10);
// How long any other wrapper waits for it: a probe ("is a wrapper running?") holds it for a moment.
inline constexpr std::chrono::milliseconds kColdLockWait = std::chrono::milliseconds(500);

// Why a perch lock was not taken: `held` when another process holds it, else `text` says why.
struct PerchLockError {
    bool held = false;
    std::string text;
};
// Takes the close-on-exec flock on `file` in the perch directory of `perch_id` (created when
// missing), waiting at most `wait`: tried every 20 ms, and a stop signal ends the wait at once;
// held as long as the returned descriptor lives. One process per perch role (wrapper, Spine,
// Touch) holds it.
Result<Fd, PerchLockError> acquire_perch_lock(std::string_view perch_id, std::string_view file,
                                             std::chrono::milliseconds wait);
// What makes a process the one wrapper of its psyche, held as long as it lives: the psyche's
// directory, open, so that a lock file removed from it by hand still shows whose it was
// (`runs_our_wrapper_of`), and the flock on its "wrapper.lock".
struct WrapperLock {
    Fd dir;
    Fd lock;
};
// Takes the close-on-exec flock on "<psyche perch>/wrapper.lock" for the wrapper of `self_id`
// (perch directory created when missing), waiting at most `wait`: the file at that path, looked
// at again once it is locked (one removed meanwhile is opened anew), and had only while no other
// wrapper of `self_id` holds a lock file removed from the directory (one such runs as surely as a
// holder of the file; a predecessor that hands over to us ends within the wait). An error when
// another wrapper runs ("another wrapper runs for <psyche>", with " (pid N)" when its lock file
// was removed) or the lock cannot be opened.
Result<WrapperLock> acquire_wrapper_lock(std::string_view self_id, std::chrono::milliseconds wait);

// True when QEL_WRAPPER_HANDOFF is "1": we are a handoff successor.
bool started_by_handoff();

// Makes SIGTERM, SIGINT and SIGHUP raise the stop flag (a wait in progress returns at once) and
// ignores SIGPIPE.
void install_stop_signals();
// The flag those signals raise.
const volatile std::sig_atomic_t* wrapper_stop_flag();

}  // namespace vyk
