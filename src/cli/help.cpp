/*
 * Builds the plain-text usage and help screens from a CommandSpec. render_usage gives the one-line
 * synopsis, and render_help stacks the about text, that synopsis and up to three two-column
 * sections. display_name turns an argument into its shown form, and usage lines, help rows and the
 * parser's error messages all share it. Rows are gathered as (left, right) pairs and handed to
 * section, which pads them to a common column.
 */
#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vyk {
namespace {

using Row = std::pair<std::string, std::string>;


// Appends the declared default to the help text: help "Text" with default "500" gives "Text
// [default: 500]". With no help text the result is only "[default: 500]", with no leading space.
std::string with_default(const ArgSpec& a) {
    std::string text(a.help);
    if (!a.default_value.empty()) {
        if (!text.empty()) text += ' ';
        text += "[default: ";
        text += a.default_value;
        text += ']';
    }
    return text;
}

// One section: a heading and two aligned columns; no trailing blanks.
void section(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
    // An empty row list prints nothing, not even the heading, so a command without positionals
    // gets no Arguments section.
    if (rows.empty()) return;
    std::size_t width = 0;
    // The right column starts two spaces past the widest left cell. With lefts "start" (5) and
    // "pulse-wait" (10), "start" gets 10 - 5 + 2 = 7 spaces of padding.
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    // Blank line before the heading; the text before it already ends in a line feed.
    out += '\n';
    out += heading;
    out += ":\n";
    for (const auto& [left, right] : rows) {
        std::string line = "  " + left;
        // Padding is added only when a right cell exists, which is what keeps lines free of
        // trailing blanks.
        if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
        out += line;
        out += '\n';
    }
}

}  // namespace

// Value placeholders come from value_name (the upper-cased id) and option names from long_name
// (the dashed id). Short names never appear here; render_help adds them itself.
std::string display_name(const ArgSpec& arg) {
    std::string out;
    switch (arg.kind) {
    case ArgKind::positional:
        out.append(arg.required ? "<" : "[").append(value_name(arg)).append(arg.required ? ">" : "]");
        break;
    case ArgKind::trailing:
        out.append("[").append(value_name(arg)).append("]...");
        break;
    case ArgKind::flag:
        out = long_name(arg);
        break;
    case ArgKind::option:
        out.append(long_name(arg)).append(" <").append(value_name(arg)).append(">");
        break;
    }
    return out;
}

std::string render_usage(const CommandSpec& command, std::string_view path) {
    std::string out = "Usage: ";
    out += path;
    // The marker appears only when the command declares a flag or option; the built-in -h and -V
    // do not count.
    if (std::any_of(command.args.begin(), command.args.end(), [](const ArgSpec& a) { return !a.is_positional(); }))
        out += " [OPTIONS]";
    // Positionals follow in declaration order, the same order in which the parser fills them.
    for (const ArgSpec& a : command.args)
        if (a.is_positional()) out.append(" ").append(display_name(a));
    if (command.has_subcommands()) out += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

std::string render_help(const CommandSpec& command, std::string_view path) {
    std::string out(command.about);
    out += "\n\n";
    out += render_usage(command, path);
    out += '\n';

    if (command.has_subcommands()) {
        std::vector<Row> rows;
        for (const CommandSpec& sub : command.subcommands())
            if (!sub.hidden) rows.emplace_back(std::string(sub.name), std::string(sub.about));
        const CommandSpec& help = help_command();
        // The built-in help row is always listed last, because find_subcommand accepts it under
        // any command that has subcommands.
        rows.emplace_back(std::string(help.name), std::string(help.about));
        section(out, "Commands", rows);
    }

    std::vector<Row> positionals, options;
    for (const ArgSpec& a : command.args) {
        if (a.is_positional()) {
            positionals.emplace_back(display_name(a), with_default(a));
        } else {
            // Long-only entries are indented to line up with "-h, --help".
            std::string left = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
            options.emplace_back(left + display_name(a), with_default(a));
        }
    }
    // -h and -V are answered in the parser before option lookup, so they are listed here rather
    // than declared in the tree. -V is listed only when the command has a version.
    options.emplace_back("-h, --help", "Print help");
    if (!command.version.empty()) options.emplace_back("-V, --version", "Print version");
    section(out, "Arguments", positionals);
    section(out, "Options", options);
    return out;
}

}  // namespace vyk
