/*
 * Matches a word list against the command tree one level at a time. match_arguments starts a
 * LevelParser at the root, with the index just past the program name. Each LevelParser hands that
 * shared index to a child parser when it meets a subcommand. take_option looks up and converts
 * options, parse fills positionals, and finish then checks required arguments and fills flag and
 * default values. Every failure, and every help or version request, leaves as a ParseError, and
 * print_parse_error turns it into output and an exit code.
 */
#include "cli/parser.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cli/help.h"
#include "sys/utf8.h"

namespace vyk {

// Called from Matches::take when the stored variant alternative differs from the requested type.
// The id is printed with an explicit length because a string_view need not end in a null byte.
void Matches::wrong_type(std::string_view id) {
    std::fprintf(stderr, "internal error: argument '%.*s' read under the wrong type\n", static_cast<int>(id.size()),
                 id.data());
    std::abort();
}

// Accepts only ASCII digits: no sign and no blanks, though leading zeros are allowed. The overflow
// test runs before the multiplication, so value never wraps. With max 4294967295 and value
// 429496729, digit 6 gives (4294967295 - 6) / 10 = 429496728 and fails. Digit 5 passes and yields
// exactly 4294967295.
Result<std::uint64_t> parse_decimal(std::string_view word, std::uint64_t max) {
    if (word.empty()) return fail("cannot parse integer from empty string");
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return fail("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

namespace {


// Help and version results carry no usage line, because render_parse_error prints only their
// message.
ParseError display(ParseErrorKind kind, std::string text) { return ParseError{kind, std::move(text), {}}; }

// Passes the word through to_valid_utf8 before quoting, so input that does not decode can still
// appear in error text.
std::string in_quotes(std::string_view word) {
    std::string out = "'";
    out.append(to_valid_utf8(word)).append("'");
    return out;
}

using Step = Result<void, ParseError>;

// The words of one command level; a matched subcommand continues on the same word list.
class LevelParser {
public:
    // next is shared by reference: words consumed here, including by nested child parsers, advance
    // the caller's index too. words and command must outlive the parser.
    LevelParser(const std::vector<std::string>& words, std::size_t& next, const CommandSpec& command,
                std::string path)
        : words_(words), next_(next), command_(command), path_(std::move(path)) {}

    Result<Matches, ParseError> parse();

private:
    // Every usage error carries the synopsis of this level, so a mistake under live start shows
    // that command's own usage line.
    Failure<ParseError> error(ParseErrorKind kind, std::string message) const {
        return fail(ParseError{kind, std::move(message), render_usage(command_, path_)});
    }
    Result<MatchValue, ParseError> convert(const ArgSpec& arg, std::string_view word) const;
    Step take_option(const std::string& word);
    Result<Matches, ParseError> help_for_following_words();
    Step finish();

    const std::vector<std::string>& words_;
    std::size_t& next_;
    const CommandSpec& command_;
    std::string path_;
    Matches matches_;
};

// A text word that is not valid UTF-8 breaks out of the switch and reaches the shared invalid_utf8
// error at the end.
Result<MatchValue, ParseError> LevelParser::convert(const ArgSpec& arg, std::string_view word) const {
    switch (arg.type) {
    case ValueType::text:
        if (!is_valid_utf8(word)) break;
        return MatchValue(std::string(word));
    case ValueType::path:
        // A path is taken as the operating system gives it, valid UTF-8 or not.
        return MatchValue(std::filesystem::path(std::string(word)));
    case ValueType::u64:
    case ValueType::u32: {
        // u32 words are range-checked against the 32-bit maximum before the narrowing cast, so the
        // cast cannot truncate.
        const bool wide = arg.type == ValueType::u64;
        auto n = parse_decimal(word, wide ? std::numeric_limits<std::uint64_t>::max()
                                          : std::numeric_limits<std::uint32_t>::max());
        if (!n) {
            return error(ParseErrorKind::invalid_value,
                         "invalid value " + in_quotes(word) + " for '" + display_name(arg) + "': " + n.error());
        }
        return wide ? MatchValue(*n) : MatchValue(static_cast<std::uint32_t>(*n));
    }
    case ValueType::boolean:
    case ValueType::list:
        break;
    }
    return error(ParseErrorKind::invalid_utf8, "invalid UTF-8 was detected in one or more arguments");
}

// Handles "--name", "--name=value", "-x", "-xvalue" and "-x=value". Long forms are compared with
// long_name, so the id reply_to must be typed as --reply-to.
Step LevelParser::take_option(const std::string& word) {
    const std::string_view w = word;
    const ArgSpec* arg = nullptr;
    std::string_view name = w;
    std::optional<std::string_view> inline_value;
    if (w.starts_with("--")) {
        const auto eq = w.find('=');
        name = w.substr(0, eq);
        // Only the first '=' splits, so "--reply-to=a=b" gives the value "a=b". An empty text
        // after '=' still counts as a given value.
        if (eq != std::string_view::npos) inline_value = w.substr(eq + 1);
        for (const ArgSpec& a : command_.args)
            if (!a.is_positional() && long_name(a) == name) arg = &a;
    } else if (w.size() >= 2) {
        name = w.substr(0, 2);
        for (const ArgSpec& a : command_.args)
            if (!a.is_positional() && a.short_name != 0 && a.short_name == w[1]) arg = &a;
        // A single-dash word names one short option, and the rest of the word is its inline value.
        // So if a is a flag, "-ab" is read as -a with value "b" and fails as an unexpected value.
        if (arg != nullptr && w.size() > 2) inline_value = w.substr(w[2] == '=' ? 3 : 2);
    }
    // The name is checked before the lookup result, so an undecodable option name reports invalid
    // UTF-8 rather than an unknown argument.
    if (!is_valid_utf8(name))
        return error(ParseErrorKind::invalid_utf8, "invalid UTF-8 was detected in one or more arguments");
    if (arg == nullptr) return error(ParseErrorKind::unknown_argument, "unexpected argument " + in_quotes(w) + " found");

    const std::string shown = display_name(*arg);
    // Each argument may appear once. Defaults are only filled later in finish, so they never
    // trigger this check.
    if (matches_.values.contains(arg->id))
        return error(ParseErrorKind::repeated_argument, "the argument '" + shown + "' cannot be used multiple times");
    for (const ArgSpec& other : command_.args) {
        if (!matches_.values.contains(other.id)) continue;
        // Conflicts are checked in both directions. The offline flag names "all", so --all
        // followed by --offline fails, and so does --offline followed by --all.
        if (arg->conflicts_with == other.id || other.conflicts_with == arg->id)
            return error(ParseErrorKind::conflict,
                         "the argument '" + shown + "' cannot be used with '" + display_name(other) + "'");
    }

    if (arg->kind == ArgKind::flag) {
        if (inline_value)
            return error(ParseErrorKind::unexpected_value,
                         "unexpected value " + in_quotes(*inline_value) + " for '" + shown + "' found; no more were expected");
        matches_.values.emplace(std::string(arg->id), true);
        return {};
    }
    // A separate value word is consumed only when no inline value was given, so a value beginning
    // with "-" has to be written inline.
    std::string_view value;
    if (inline_value) {
        value = *inline_value;
    } else if (next_ < words_.size() && !words_[next_].starts_with('-')) {
        // A word beginning with "-" is always an option, never a value.
        value = words_[next_++];
    } else {
        return error(ParseErrorKind::missing_value, "a value is required for '" + shown + "' but none was supplied");
    }
    auto converted = convert(*arg, value);
    if (!converted) return fail(std::move(converted.error()));
    matches_.values.emplace(std::string(arg->id), std::move(*converted));
    return {};
}

// `help` followed by a path of subcommand names: the help of the command it names.
Result<Matches, ParseError> LevelParser::help_for_following_words() {
    // Errors here use the help command's own usage line, since the mistake lies in the words after
    // help.
    const CommandSpec& help = help_command();
    const std::string help_path = path_ + " help";
    const CommandSpec* target = &command_;
    std::string target_path = path_;
    auto help_error = [&](ParseErrorKind kind, std::string message) {
        return fail(ParseError{kind, std::move(message), render_usage(help, help_path)});
    };
    // Each following word walks one level down. For example, vyk help live start ends at the start
    // command under live, with the path "vyk live start".
    while (next_ < words_.size()) {
        const std::string& w = words_[next_++];
        // -h or --help anywhere after help shows the help of help itself.
        if (w == "-h" || w == "--help") return fail(display(ParseErrorKind::help, render_help(help, help_path)));
        if (w.starts_with('-')) return help_error(ParseErrorKind::unknown_argument, "unexpected argument " + in_quotes(w) + " found");
        if (!is_valid_utf8(w))
            return help_error(ParseErrorKind::invalid_utf8, "invalid UTF-8 was detected in one or more arguments");
        // At a command without subcommands find_subcommand returns null, so an extra word past a
        // leaf is reported as an unrecognized subcommand.
        const CommandSpec* sub = find_subcommand(*target, w);
        if (sub == nullptr) return help_error(ParseErrorKind::invalid_subcommand, "unrecognized subcommand " + in_quotes(w));
        target_path += " ";
        target_path += sub->name;
        target = sub;
    }
    // With no following words the target is still this level, so a bare help prints the current
    // command's help.
    return fail(display(ParseErrorKind::help, render_help(*target, target_path)));
}

Result<Matches, ParseError> LevelParser::parse() {
    // Recorded before any word is consumed, so only an empty remainder at this level can trigger
    // help_when_empty.
    const bool nothing_given = next_ >= words_.size();
    std::vector<const ArgSpec*> positionals;
    for (const ArgSpec& a : command_.args)
        if (a.is_positional()) positionals.push_back(&a);
    std::size_t filled = 0;
    bool options_ended = false;
    // Points into a std::map value. Map insertions do not move existing nodes, so the pointer
    // stays valid while later words are appended.
    std::vector<std::string>* list = nullptr;  // set once the trailing list has its first word

    while (next_ < words_.size()) {
        const std::string& w = words_[next_++];
        // Once the trailing list has started or "--" has been seen, words beginning with "-" are
        // no longer treated as options.
        if (list == nullptr && !options_ended && w.starts_with('-')) {
            if (w == "--") {
                options_ended = true;
                continue;
            }
            // Help and version are answered before option lookup and discard whatever was matched
            // so far; they leave as display errors.
            if (w == "-h" || w == "--help") return fail(display(ParseErrorKind::help, render_help(command_, path_)));
            if (!command_.version.empty() && (w == "-V" || w == "--version"))
                return fail(display(ParseErrorKind::version, path_ + " " + std::string(command_.version) + "\n"));
            if (auto taken = take_option(w); !taken) return fail(std::move(taken.error()));
            continue;
        }
        if (!is_valid_utf8(w))
            return error(ParseErrorKind::invalid_utf8, "invalid UTF-8 was detected in one or more arguments");
        if (list != nullptr) {
            list->push_back(w);
            continue;
        }
        if (command_.has_subcommands()) {
            // After "--" at a level with subcommands, a plain word has nothing it can fill.
            if (options_ended) return error(ParseErrorKind::unknown_argument, "unexpected argument " + in_quotes(w) + " found");
            const CommandSpec* sub = find_subcommand(command_, w);
            if (sub == nullptr) return error(ParseErrorKind::invalid_subcommand, "unrecognized subcommand " + in_quotes(w));
            // The help pseudo-command reads the rest of the words itself and always ends in a
            // display or usage error.
            if (sub == &help_command()) return help_for_following_words();
            // The child shares next_, so options typed after the subcommand name belong to the
            // subcommand, and options typed before it belong to this level.
            LevelParser child(words_, next_, *sub, path_ + " " + std::string(sub->name));
            auto sub_matches = child.parse();
            if (!sub_matches) return fail(std::move(sub_matches.error()));
            matches_.subcommand =
                SubcommandMatch{std::string(sub->name), std::make_unique<Matches>(std::move(*sub_matches))};
            break;  // the subcommand took every remaining word
        }
        if (filled >= positionals.size())
            return error(ParseErrorKind::unknown_argument, "unexpected argument " + in_quotes(w) + " found");
        const ArgSpec& arg = *positionals[filled];
        // A trailing argument takes this word and every word after it. filled is not advanced, so
        // any positional declared after it is never filled.
        if (arg.kind == ArgKind::trailing) {
            auto [it, inserted] = matches_.values.emplace(std::string(arg.id), std::vector<std::string>{w});
            list = &std::get<std::vector<std::string>>(it->second);
            continue;
        }
        auto converted = convert(arg, w);
        if (!converted) return fail(std::move(converted.error()));
        matches_.values.emplace(std::string(arg.id), std::move(*converted));
        ++filled;
    }

    // Only reached when this level consumed its words without meeting a subcommand; a matched
    // child has already run its own checks.
    if (command_.has_subcommands() && !matches_.subcommand) {
        if (nothing_given && command_.help_when_empty)
            return fail(display(ParseErrorKind::help, render_help(command_, path_)));
        if (command_.subcommand_required)
            return error(ParseErrorKind::missing_subcommand,
                         "'" + path_ + "' requires a subcommand but one was not provided");
    }
    if (auto done = finish(); !done) return fail(std::move(done.error()));
    return std::move(matches_);
}

// Required positionals present; absent flags false; absent defaulted arguments their default.
Step LevelParser::finish() {
    // Every missing required argument is collected first, so one error lists all of them, each on
    // its own indented line.
    std::string missing;
    for (const ArgSpec& a : command_.args)
        if (a.required && !matches_.values.contains(a.id)) missing += "\n  " + display_name(a);
    if (!missing.empty())
        return error(ParseErrorKind::missing_required, "the following required arguments were not provided:" + missing);
    for (const ArgSpec& a : command_.args) {
        if (matches_.values.contains(a.id)) continue;
        // Absent flags are stored as false, so take<bool> always finds a value for a declared
        // flag.
        if (a.kind == ArgKind::flag) {
            matches_.values.emplace(std::string(a.id), false);
        } else if (!a.default_value.empty()) {
            // Defaults are stored as text and go through the same conversion as typed words:
            // poll's timeout default "500" becomes the u64 500.
            auto converted = convert(a, a.default_value);
            if (!converted) return fail(std::move(converted.error()));
            matches_.values.emplace(std::string(a.id), std::move(*converted));
        }
    }
    return {};
}

}  // namespace

bool is_display_request(const ParseError& error) {
    return error.kind == ParseErrorKind::help || error.kind == ParseErrorKind::version;
}

std::string render_parse_error(const ParseError& error) {
    if (is_display_request(error)) return error.message;
    // Prints "error: " and the message, a blank line, the usage line, a blank line, then the
    // --help hint, ending in a line feed.
    return "error: " + error.message + "\n\n" + error.usage + "\n\nFor more information, try '--help'.\n";
}

int print_parse_error(const ParseError& error) {
    const std::string text = render_parse_error(error);
    std::FILE* out = is_display_request(error) ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), out);
    // Display requests exit with 0; every usage error exits with 2.
    return is_display_request(error) ? 0 : 2;
}

Result<Matches, ParseError> match_arguments(const CommandSpec& root, const std::vector<std::string>& args) {
    std::size_t next = 1;  // the program name is not matched
    // The root spec's name starts the path, so usage lines show that declared name rather than
    // args[0].
    LevelParser parser(args, next, root, std::string(root.name));
    return parser.parse();
}

}  // namespace vyk
