#pragma once
// A POSIX record lock (fcntl) on a whole file, held by a process for its life: the kernel lets it
// go the moment the process dies, and names its holder to any process that asks (F_GETLK gives
// the holder's pid), so a process known by such a lock is known without a pid written anywhere,
// and no reused pid passes for it.
//
// Two rules of these locks shape every use. The lock is the process's, and the process lets it go
// when it closes ANY descriptor of the file, so a holder never opens the file a second time (nor
// asks `record_lock_holder` about it). And a child made by fork holds none of it. A lock on the
// open file description (F_OFD_SETLK) has neither rule, but the kernel names its holder as pid -1.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "sys/fd.h"
#include "sys/result.h"

namespace vyk {

class RecordLock {
public:
    // Opens the regular file at `path` (created for the user alone when missing, never through a
    // link), holding no lock yet. An error names the path and why.
    static Result<RecordLock> open(const std::filesystem::path& path);

    // Takes the write lock without waiting; whether this process holds it now.
    bool take();
    // Lets the lock go; the file stays open for a later `take`.
    void let_go();
    bool held() const { return held_; }
    // The pid of another process whose lock refuses ours (0 for one outside our pid namespace);
    // nothing when none holds one. Our own lock never counts.
    std::optional<pid_t> holder() const;

private:
    explicit RecordLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
    bool held_ = false;
};

// The pid of the process that holds a record lock on the file at `path`, as `holder` gives it;
// nothing when none does or there is no regular file there. Not for the holder itself: the
// descriptor it opens and closes would let its own lock go.
std::optional<pid_t> record_lock_holder(const std::filesystem::path& path);

}  // namespace vyk
