/*
 * Reads a message body from standard input, then either only spools it or delivers it, and turns
 * each outcome into an exit code; handle checks the ids and picks the sender from the flags before
 * calling send_body.
 */
#include "commands/send.h"

#include <cstdio>
#include <string>

#include "commands/handlers.h"
#include "commands/id_check.h"
#include "commands/message_body.h"
#include "messaging/deliver.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "sys/trace.h"

namespace vyk {

int send_body(const std::string& target, const std::string& sender, bool deferred) {
    auto body = read_message_body();
    if (!body) {
        std::fprintf(stderr, "%s\n", body.error().c_str());
        return 1;
    }
    if (deferred) {
        // Spool only: no registry lookup, no connection, so a listener is not woken.
        if (auto s = spool_message_deferred(target, sender, *body, vykery_dir()); !s) {
            std::fprintf(stderr, "send to %s failed: %s\n", target.c_str(), s.error().c_str());
            return 1;
        }
        return 0;
    }
    const DeliveryOutcome out = deliver_body_reported(target, sender, *body);
    // Only the failed path is an error; a spooled message counts as success and is reported only
    // when tracing is on.
    if (out.path == DeliveryPath::failed) {
        std::fprintf(stderr, "send to %s failed: %s\n", target.c_str(), out.reason.c_str());
        return 1;
    }
    if (out.path == DeliveryPath::spooled && trace_enabled())
        std::fprintf(stderr, "[vyk] spooled for %s: %s\n", target.c_str(), out.reason.c_str());
    return 0;
}

int handle(const cmd::Send& c) {
    if (!ids_valid({&c.target}) || !ids_valid({&c.from, &c.reply_to})) return 1;
    // --reply-to wins over FROM, and with neither the sender is empty: `send a b --reply-to c`
    // sends as "c".
    const std::string sender = c.reply_to ? *c.reply_to : c.from.value_or("");
    return send_body(c.target, sender, c.deferred);
}

}  // namespace vyk
