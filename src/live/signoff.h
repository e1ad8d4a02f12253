#pragma once
// Signoff: Self asks its psyche for a last run with an init_signoff envelope (optionally carrying a
// final commune), records the "signoff" row of the psyche's session, ends Self's poll and
// soft-stops Self's perch.

#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"
#include "tracked/stamp.h"

namespace vyk {

// <EVENT type="init_signoff" timestamp="{}"{}>{}</EVENT> with the body "Signoff initiated by Self",
// followed by "<br><br>FINAL COMMUNE:<br>" and the message as it is when there is one. The one
// composer of the envelope.
std::string compose_init_signoff_payload(std::string_view timestamp, const Stamp& stamp,
                                         const std::optional<std::string>& final_message);

// Appends the "signoff" row of the psyche's published session to Self's sessions log; prints one
// WARNING line on stderr when there is no session or the append fails.
void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id);

struct SignoffOutcome {
    bool signed_off = true;
    bool has_psyche = false;
};

// Signs Self `id` (validated by the caller) off. With `has_psyche` and a ready psyche whose wrapper
// runs the envelope is delivered and, once it is sent or spooled, the cursor and the "signoff" row
// follow (a lost envelope prints a WARNING instead); a final message for a psyche that is not
// ready, or whose wrapper is gone, is reported by a WARNING. Then, whatever happened: Self's
// poll is ended (`end_perch_poll`: never this process, never another program) and Self's perch
// soft-stopped. Always the outcome.
Result<SignoffOutcome> signoff_result(std::string_view id, bool has_psyche,
                                      const std::optional<std::string>& final_message);

}  // namespace vyk
