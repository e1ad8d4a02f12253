#include "sys/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace vyk {
namespace {

int g_raw_failure = 0;  // errno of the first failed raw write
bool g_ignored = false;

// The holds this thread has open, and what they keep (made at the first line held): trivial
// thread-locals, so no thread pays for them at its start or end.
thread_local unsigned t_holds = 0;
thread_local std::string* t_held = nullptr;

void write_to_stderr(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

void note_stdout_failure(int err) {
    if (g_raw_failure == 0) g_raw_failure = err != 0 ? err : EIO;
}

StoppableWrite write_stdout(std::string_view data, WhileBlocked* side) {
    const StoppableWrite w = write_all_unless_stopped(STDOUT_FILENO, data, side);
    if (w.error != 0) note_stdout_failure(w.error);
    return w;
}

bool flush_stdout() {
    errno = 0;
    if (std::fflush(stdout) != 0) {
        note_stdout_failure(errno);
        return false;
    }
    return std::ferror(stdout) == 0;
}

void ignore_stdout_failures() { g_ignored = true; }

int finish_stdout(int code) {
    int err = g_raw_failure;
    bool failed = err != 0;
    errno = 0;
    if (std::fflush(stdout) != 0) {
        failed = true;
        if (errno != 0) err = errno;
    }
    // An earlier failed write or flush leaves the stream's error mark; its errno is gone by now.
    failed = failed || std::ferror(stdout) != 0;
    if (!failed || g_ignored) return code;
    if (err != 0) std::fprintf(stderr, "cannot write to standard output: %s\n", std::strerror(err));
    else std::fprintf(stderr, "cannot write to standard output\n");
    return code != 0 ? code : 1;
}

void write_stderr(std::string_view text) {
    if (t_holds == 0) return write_to_stderr(text);
    if (t_held == nullptr) t_held = new std::string;
    t_held->append(text);
}

StderrHold::StderrHold() { ++t_holds; }

StderrHold::StderrHold(StderrHold&& o) noexcept : counted_(std::exchange(o.counted_, false)) {}

StderrHold::~StderrHold() {
    if (!counted_ || --t_holds > 0 || t_held == nullptr) return;
    const std::unique_ptr<std::string> held(std::exchange(t_held, nullptr));
    write_to_stderr(*held);
}

}  // namespace vyk
