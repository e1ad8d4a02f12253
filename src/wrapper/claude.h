#pragma once
// Runs of the host program for a psyche's own session: the command lines, one bounded run (its result
// read by host_result), the text a fresh session starts with, the markers of an answer, and the
// boot row of a fresh session. The WrapperState operations built on these are in claude.cpp too.

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wrapper/host_result.h"

namespace vyk {

// How long one psyche host run may take before its process group is ended.
inline constexpr std::chrono::milliseconds kHostRunBound = std::chrono::minutes(30);

// "-p", "--session-id", `uuid`, "--output-format", "json": a fresh session of that id.
std::vector<std::string> init_args(std::string_view uuid);
// "-p", "--resume", `uuid`, "--output-format", "json".
std::vector<std::string> resume_args(std::string_view uuid);

struct HostRequest {
    std::string program;                 // found on PATH when it holds no "/"
    std::vector<std::string> args;
    std::string input;                   // the whole standard input
    std::chrono::milliseconds bound = kHostRunBound;
    const volatile std::sig_atomic_t* stop = nullptr;  // raised: the run is ended early
};

// Runs `request` in the tracked root with VYK_SKIP_RESUME=1 and reads its result.
HostRun run_host(const HostRequest& request);
// One line for the log: "code=1", "timed out", "could not start: …", "code=0 is_error", …
std::string describe_failure(const HostRun& run);

// A new random (version 4) UUID in lower case.
std::string new_session_uuid();

// What a fresh psyche session of `self_id` reads first: the psyche instructions, then Self's stored
// "memformat.xml" and "live_context.md" (front matter and pulse log left out), each when present.
std::string compose_init_input(std::string_view self_id);

struct Marker {
    std::string type;
    std::string content;
    bool operator==(const Marker&) const = default;
};
// The markers `[NAME]content[/NAME]` of `answer` in order, NAME being A-Z and "_": the first
// matching closing tag ends one, its content is trimmed; empty and unclosed ones are dropped.
std::vector<Marker> parse_markers(std::string_view answer);

}  // namespace vyk
