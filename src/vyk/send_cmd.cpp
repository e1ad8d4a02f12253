// The `send` command, minimal form: the body is standard input to its end with one trailing
// newline removed; it goes out through `deliver_body`, or into the spool alone with --deferred.

#include <cstdio>

#include "common/id_validate.h"
#include "common/spool.h"
#include "common/vykery.h"
#include "vyk/handlers.h"
#include "vyk/send.h"

namespace vyk {

int handle(const cmd::Send& c) {
    const std::string from = c.from.value_or("");
    for (const std::string* id : {&c.target, c.from ? &from : nullptr}) {
        if (!id) continue;
        if (auto v = validate_id(*id); !v) {
            std::fprintf(stderr, "%s\n", v.error().token().c_str());
            return 1;
        }
    }
    std::string body = read_all_stdin();
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (c.deferred) {
        if (auto st = spool_message_deferred(c.target, from, body, vykery_dir()); !st) {
            std::fprintf(stderr, "send: spool write failed for %s: %s\n", c.target.c_str(), st.error().c_str());
            return 1;
        }
        return 0;
    }
    deliver_body(c.target, from, body);
    return 0;
}

}  // namespace vyk
