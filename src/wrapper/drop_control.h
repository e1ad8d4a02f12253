#pragma once
// The file_drop control message: its parser and the arm that acts on it through a dispatcher.
// Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// The answer of the file-drop arm to the loop.
enum class FileDropOutcome { Miss, Continue, BreakLoop };

struct FileDrop {
    std::string kind;  // "commune" or "signoff"
    std::string path;  // attribute escapes undone
    bool operator==(const FileDrop&) const = default;
};

// The (kind, path) of the first `<event type="file_drop"` (any case) up to its closing tag: kind
// "commune" or "signoff", a path ending "-<kind>.md" and holding "/.claude/". Nothing otherwise.
std::optional<FileDrop> parse_file_drop_event(std::string_view message);

// The value of the first `key="…"` in `header` (key as written), its escapes undone ("&amp;" last);
// nothing when absent, unclosed or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key);

// What the file-drop arm acts through.
class FileDropDispatcher {
public:
    virtual ~FileDropDispatcher() = default;
    // Carries the drop out; never Miss.
    virtual FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) = 0;
    // Writes one line to the wrapper log.
    virtual void log_line(std::string_view line) = 0;
};

// The file-drop arm: Miss for a message without the file_drop opening, or one that does not parse
// (logged by its length only); else the dispatcher's outcome.
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view message);

}  // namespace vyk
