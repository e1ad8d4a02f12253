// `_psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME`: the supervisor of one live agent's psyche,
// started detached by `live start` and by a predecessor's handoff. Everything after the argument
// checks goes to the wrapper log.

#include <cstdio>

#include "commands/handlers.h"
#include "perch/home_watch.h"
#include "perch/id_validate.h"
#include "perch/paths.h"
#include "wrapper/lifecycle.h"
#include "wrapper/log.h"
#include "wrapper/wrapper.h"

namespace vyk {

int handle(const cmd::PsycheWrapper& c) {
    // Refused before anything touches the home: a bad id must not become a path.
    if (!validate_self_id(c.self_id)) {
        std::fprintf(stderr, "%s\n", invalid_id_line(c.self_id).c_str());
        return 2;
    }
    if (c.period == 0) {
        std::fputs("_psyche-wrapper: the pulse period must be at least 1 second\n", stderr);
        return 2;
    }
    install_stop_signals();
    const bool successor = started_by_handoff();
    auto lock = acquire_wrapper_lock(c.self_id, successor ? kSuccessorLockWait : kColdLockWait);
    if (!lock) {
        std::fprintf(stderr, "_psyche-wrapper: %s\n", lock.error().c_str());
        // Our stderr is nobody's when we run detached: the start that reports our end points here.
        append_log_line(perch_dir(c.self_id + "-psyche") / "wrapper.log",
                        "_psyche-wrapper: not started: " + lock.error());
        return 1;
    }
    WrapperState wrapper = WrapperState::create(c.self_id, c.period, c.gen, c.session_name);
    const std::filesystem::path log = perch_dir(c.self_id + "-psyche") / "wrapper.log";
    HomeWatch watch([&log](const FatalStop& refused) {
        append_log_line(log, refused.what());
        stop_this_process();
    });
    wrapper.home_watch = &watch;
    wrapper.run();
    return watch.refusal() ? 1 : 0;
}

}  // namespace vyk
