/*
 * Holds the one process-wide stop mark that signal handlers set and waits read.
 */
#include "sys/stop_signal.h"

#include <csignal>

namespace vyk {
namespace {

volatile std::sig_atomic_t g_stop_seen = 0;

}  // namespace

void note_stop_signal() noexcept { g_stop_seen = 1; }

bool stop_signal_seen() noexcept { return g_stop_seen != 0; }

}  // namespace vyk
