// `new-alarm SELF_ID TIME [MESSAGE...] [--message-file PATH]`: checks the id, the time and the
// text, stores the reminder. Prints nothing on success (0); every refusal is one line on stderr (1).

#include <cstdio>

#include "commands/handlers.h"
#include "messaging/alarm_time.h"
#include "messaging/pulse.h"
#include "perch/id_validate.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<fs::path>& message_file, const std::vector<std::string>& message) {
    if (auto v = validate_id(self_id); !v) {
        std::fprintf(stderr, "%s\n", v.error().token().c_str());
        return 1;
    }
    const auto epoch = parse_time_spec(time_spec);
    if (!epoch) {
        std::fprintf(stderr, "%s\n", epoch.error().c_str());
        return 1;
    }
    const auto body = resolve_body(message, message_file);
    if (!body) {
        std::fprintf(stderr, "%s\n", body.error().c_str());
        return 1;
    }
    if (is_msys_mangled(*body)) {
        std::fprintf(stderr,
                     "NEW-ALARM-INVALID: message looks rewritten into a path by the shell: %s "
                     "(pass it with --message-file or on stdin)\n",
                     body->c_str());
        return 1;
    }
    if (auto st = append_alarm(self_id, *epoch, *body); !st) {
        std::fprintf(stderr, "NEW-ALARM-INVALID: cannot store the reminder: %s\n", st.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int handle(const cmd::NewAlarm& c) { return run_new_alarm(c.self_id, c.time_spec, c.message_file, c.message); }

}  // namespace vyk
