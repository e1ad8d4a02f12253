// `reply SENDER [MY_ID]`, deprecated: `send SENDER --reply-to MY_ID` under its old name.

#include <cstdio>

#include "commands/handlers.h"
#include "commands/id_check.h"
#include "commands/send.h"

namespace vyk {

int handle(const cmd::Reply& c) {
    if (!ids_valid({&c.sender}) || !ids_valid({&c.my_id})) return 1;
    std::fputs("reply is deprecated: use `send SENDER --reply-to MY_ID` instead\n", stderr);
    return send_body(c.sender, c.my_id.value_or(""), false);
}

}  // namespace vyk
