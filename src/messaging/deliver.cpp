/*
 * Sends a message to a perch's registered loopback listener as one frame or, whenever that road is
 * closed, writes it to the perch's spool, and reports which happened and why. The checks run in
 * order: the body's size, the registry row, its address, whether the listener's process is alive,
 * the encoded frame's size, then the send. Each one that fails on the TCP road hands its reason to
 * `spool_instead`. Two small queries also answer whether a perch's info file exists and whether
 * the perch can be reached.
 */
#include "messaging/deliver.h"

#include <optional>

#include <fmt/format.h>

#include "messaging/client.h"
#include "messaging/frame.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "perch/record.h"
#include "perch/registry.h"
#include "sys/proc.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// The reason is kept in the outcome either way; a spool that fails too appends its own error, e.g.
// "no listener registered; spool failed: <error>", and the path becomes failed.
DeliveryOutcome spool_instead(std::string_view target, std::string_view from, std::string_view body,
                              const fs::path& dir, std::string reason) {
    if (auto s = spool_message(target, from, body, dir); !s)
        return {DeliveryPath::failed, fmt::format("{}; spool failed: {}", reason, s.error())};
    return {DeliveryPath::spooled, std::move(reason)};
}

}  // namespace

DeliveryOutcome deliver_body_reported(std::string_view target, std::string_view from, std::string_view body) {
    // The raw body is checked before any lookup, and one over the limit is neither sent nor
    // spooled.
    if (body.size() > kMaxFrameBytes) return {DeliveryPath::failed, fmt::format("Message too large: {} bytes", body.size())};
    const fs::path dir = vykery_dir();
    const auto reg = lookup_registration(target, dir);
    if (!reg) return spool_instead(target, from, body, dir, "no listener registered");
    const std::string& address = reg->address;
    const auto addr = parse_loopback_address(address);
    if (!addr) return spool_instead(target, from, body, dir, fmt::format("unusable address {}", address));
    // A dead listener's port may since belong to another perch: never connect to it. A pid we
    // cannot read is unknown, not dead.
    const auto pid = reg->pid;
    // A row without a pid skips this check and the connect goes ahead. The result of the
    // withdrawal is ignored: the message is spooled whatever it returns.
    if (pid && !is_process_alive(*pid)) {
        (void)unregister_if_pid(target, *pid, dir);
        return spool_instead(target, from, body, dir, fmt::format("listener process {} is gone", *pid));
    }
    // A body within the limit can still exceed it once the reply-to line and the trailing line
    // feed are counted; that message goes to the spool instead of being refused.
    if (encoded_payload_size(from, body) > kMaxFrameBytes)
        return spool_instead(target, from, body, dir, "frame too large for the listener");
    // The send's error text becomes the spool reason, and a successful send returns sent with an
    // empty reason.
    if (auto s = send_frame(*addr, address, from, body); !s) {
        // A listener that died meanwhile leaves its row: withdraw it so the next sender spools at once.
        if (pid && !is_process_alive(*pid)) (void)unregister_if_pid(target, *pid, dir);
        return spool_instead(target, from, body, dir, s.error());
    }
    return {DeliveryPath::sent, ""};
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
    (void)deliver_body_reported(target, from, body);
}

// An empty sender makes the frame carry no reply-to line.
void deliver_body_anonymous(std::string_view target, std::string_view body) { deliver_body(target, "", body); }

bool info_json_exists(std::string_view id) {
    std::error_code ec;
    return fs::exists(info_file(id), ec);
}

// The "ready" marker is required. After that, a pid that cannot be read counts as reachable, a
// live pid counts as reachable, and only a dead pid falls back to the recorded parent.
bool is_perch_reachable(std::string_view id) {
    std::error_code ec;
    if (!fs::exists(ready_file(id), ec)) return false;
    const fs::path dir = perch_dir(id);
    const auto pid = get_pid_from_info(dir);
    if (!pid || is_process_alive(*pid)) return true;
    const auto parent = get_parent_pid_from_info(dir);
    return parent && is_process_alive(*parent);
}

}  // namespace vyk
