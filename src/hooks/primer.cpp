/*
 * Builds the one-time primer block and claims the marker that keeps it to one showing per home.
 * The block is fixed instruction text for the model; only the running version is inserted into it.
 * A caller claims first and builds only after the claim succeeds, so a home whose marker already
 * exists, or cannot be created, never gets the block again.
 */
#include "hooks/primer.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "hooks/version_changelog.h"
#include "perch/paths.h"
#include "sys/fd.h"

namespace vyk {

std::string build_primer_body() {
    return fmt::format(
        "<qel-primer>\n"
        "  <version>{}</version>\n"
        "  <instructions>\n"
        "The QEL plugin was just installed on this machine. This is a one-time primer prompt.\n"
        "\n"
        "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not paraphrase):\n"
        "  1. \"Yes\" \u2014 show the primer\n"
        "  2. \"Skip\" \u2014 skip the primer\n"
        "\n"
        "Question wording (verbatim): \"The QEL plugin is installed! Do you want a brief primer?\"\n"
        "\n"
        "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced ``` code block to "
        "preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do NOT renumber the "
        "steps, do NOT change the slash command names:\n"
        "\n"
        "--- QEL Getting Started ---\n"
        "1. Start a live agent: Call `/live` in any session\n"
        "2. `/clear` whenever you want: Your live agent will retain the important details across sessions.\n"
        "3. Capture context: if you want to make sure an agent remembers something, use `/commune`. This happens "
        "routinely in the background, too\n"
        "4. Message other agents: check availability with `/list-agents`, and message with `/send`. Or simply have "
        "your live agent do it!\n"
        "5. End the session. You can call `/signoff` for a clean finish, or just close out. If your PC is running, "
        "the live agent's background \"psyche\" will capture everything from before the session ended\n"
        "\n"
        "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) and continue with "
        "whatever the user does next.\n"
        "\n"
        "Either way, do NOT re-prompt the primer in this or any future session \u2014 the primer is suppressed forever "
        "after this invocation.\n"
        "  </instructions>\n"
        "</qel-primer>",
        current_version());
}

// The marker file is only created, never written to. With O_EXCL the open fails when the file
// already exists, and any other open failure also counts as not claimed.
bool claim_primer() {
    // Created exclusively: of two prompts racing, only one shows the primer.
    return open_fd(qel_home() / "primer-shown", O_WRONLY | O_CREAT | O_EXCL).has_value();
}

}  // namespace vyk
