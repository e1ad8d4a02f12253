/*
 * Runs the built vyk and checks on processes for tests. run_vyk wraps run_process with a default
 * 60 s deadline and passes each completed run's arguments, duration and stderr to note_vyk_run.
 * pid_running, which kill_started polls after SIGKILL, reads liveness from kill and /proc.
 */
#include "support/process_helpers.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "support/load_miss.h"
#include "support/support.h"

namespace vyk::test {

const char* vyk_binary() { return VYK_BINARY; }

Result<RunOutcome> run_vyk(const std::vector<std::string>& args, RunOptions options) {
    std::vector<std::string> argv{VYK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!options.timeout) options.timeout = std::chrono::seconds(60);
    const auto begun = std::chrono::steady_clock::now();
    auto r = run_process(argv, options);
    if (r)
        note_vyk_run(args, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun),
                     r->std_err);
    return r;
}

bool pid_running(pid_t pid) {
    if (pid <= 1) return false;
    // EPERM still means the pid exists under another user, so it counts as present.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter comes just after the last ')' and a space, because the command name in
    // parentheses may itself hold ')' or spaces. For example, "42 (a) b) S ..." gives 'S'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

void kill_started(pid_t pid) {
    if (pid <= 1) return;
    ::kill(pid, SIGKILL);
    wait_for([&] { return !pid_running(pid); }, std::chrono::seconds(5));
}

bool strace_can_trace() {
    if (!program_on_path("strace")) return false;
    RunOptions bounded;
    bounded.timeout = std::chrono::seconds(60);
    const auto probe = run_process({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, bounded);
    return probe && probe->exit_code == 0;
}

}  // namespace vyk::test
