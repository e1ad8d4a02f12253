#include "hooks/message_hook.h"

#include <system_error>
#include <vector>

#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "sys/env.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// The perch whose messages this session sees, found without rewriting any record.
std::optional<std::string> session_perch(std::string_view input) {
    const auto session = read_step_fields(input, {"session_id"})[0];
    if (session)
        if (auto id = lookup_perch_by_session(*session)) return id;
    return find_perch_by_parent_pid();
}

}  // namespace

std::string run_message_hook(MessageHookForm form) {
    const std::string input = read_hook_input();
    // A sub-agent's tool calls and the echo commune's own run must not take the session's messages.
    if (input_has_key(input, "agent_type") || env_nonempty("VYK_ECHO_COMMUNE")) return {};
    const auto id = session_perch(input);
    if (!id) return {};
    const fs::path base = vykery_dir();
    std::error_code ec;
    if (!fs::exists(base / *id / "spool.db", ec)) return {};
    const auto take = [&](const std::vector<SpoolRow>& rows) -> size_t {
        std::vector<MessagePair> pairs;
        pairs.reserve(rows.size());
        for (const SpoolRow& r : rows) pairs.push_back({r.from_id, r.body});
        pairs.resize(vyk_messages_fitting(pairs));
        const std::string block = format_vyk_messages(pairs);
        const std::string text =
            form == MessageHookForm::pre_tool_use ? hook_specific_output("PreToolUse", block) : block;
        return write_hook_stdout(text) ? pairs.size() : 0;
    };
    (void)claim_pending(*id, take, base);
    return {};
}

}  // namespace vyk
