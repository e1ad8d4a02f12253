/*
 * Turns the argument matcher's matches into the command structs, and prints those structs in a
 * debug-style text form. Both directions walk each struct's fields() tuple. decode_level picks the
 * variant alternative whose name equals the matched subcommand. decode_fields fills its members
 * through the fill overload chosen by each member's type. describe_struct renders each member
 * through the show overload for its type. Decoding moves the subcommand out of the matches and
 * takes values from them. parse_arguments is the single entry: it matches, decodes, and attaches
 * the root usage to decoding errors.
 */
#include "cli/commands.h"

#include <utility>

#include "cli/help.h"

namespace vyk {
namespace {

// The usage is left empty here; parse_arguments fills it in before the error leaves this file.
ParseError decode_error(ParseErrorKind kind, std::string message) { return ParseError{kind, std::move(message), {}}; }

// ---- filling one field from the matches ----

using Missing = std::optional<ParseError>;

// Chosen for plain members: strings, integers and bools. If take yields nothing for the id, the
// error is missing_required, e.g. a Send with no value under target gets the message ending in ":
// target".
template <class T>
void fill(T& out, std::string_view name, Matches& m, Missing& error) {
    if (auto v = m.take<T>(name)) {
        out = std::move(*v);
    } else {
        error = decode_error(ParseErrorKind::missing_required,
                             "the following required argument was not provided: " + std::string(name));
    }
}
// More specialized than the plain overload, so every std::optional member lands here; an absent
// value leaves it empty and never sets an error.
template <class T>
void fill(std::optional<T>& out, std::string_view name, Matches& m, Missing&) {
    out = m.take<T>(name);
}
// A non-template overload, so it is preferred over both templates for word lists; an absent list
// becomes empty rather than an error.
void fill(std::vector<std::string>& out, std::string_view name, Matches& m, Missing&) {
    out = m.take<std::vector<std::string>>(name).value_or(std::vector<std::string>{});
}
// The Live member descends one level. decode_live_command takes the nested subcommand from the
// same matches, and its failure becomes this field's error.
void fill(LiveCommand& out, std::string_view, Matches& m, Missing& error) {
    auto live = decode_live_command(m);
    if (live) out = std::move(*live);
    else error = std::move(live.error());
}

// Fields in declaration order; the first missing one ends the decoding.
template <class S>
Result<S, ParseError> decode_fields(Matches& m) {
    S s;
    Missing error;
    // The comma fold visits fields in tuple order and turns every later step into void() once
    // error is set. So for Fork, a missing src stops decoding before new_id is looked up.
    std::apply([&](auto... f) { ((error ? void() : fill(s.*(f.member), f.name, m, error)), ...); }, S::fields());
    if (error) return fail(std::move(*error));
    return s;
}

// Takes the subcommand out of `m` and decodes it as the first alternative of V with that name.
template <class V>
Result<V, ParseError> decode_level(Matches& m) {
    // A level with no nested subcommand fails here before any alternative is tried.
    if (!m.subcommand)
        return fail(decode_error(ParseErrorKind::missing_subcommand, "a subcommand is required but one was not provided"));
    // Moving it out and resetting leaves the matches without a subcommand, so decoding the same
    // level again reports it missing.
    SubcommandMatch sub = std::move(*m.subcommand);
    m.subcommand.reset();
    std::optional<Result<V, ParseError>> out;
    // The first alternative whose name equals the subcommand decodes it and sets out; every later
    // alternative then returns at once. For send at the root, Setup and Poll are skipped and Send
    // is decoded.
    auto try_alternative = [&]<class S>() {
        if (out || sub.name != S::name) return;
        auto r = decode_fields<S>(*sub.matches);
        if (r) out.emplace(V(std::move(*r)));
        else out.emplace(fail(std::move(r.error())));
    };
    // Calls try_alternative for alternatives 0 to variant_size minus one in declaration order: 29
    // calls for Commands, 16 for LiveCommand.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (try_alternative.template operator()<std::variant_alternative_t<I, V>>(), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    // Reached only when no alternative carries the subcommand's name.
    if (!out)
        return fail(decode_error(ParseErrorKind::invalid_subcommand, "the subcommand '" + sub.name + "' wasn't recognized"));
    return std::move(*out);
}

// ---- the diagnostic text form ----

std::string show(const std::string& s) {
    // Escapes only double quotes and backslashes, so a"b prints as "a\"b"; other characters,
    // control bytes included, pass through unchanged.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(std::uint64_t n) { return std::to_string(n); }
std::string show(std::uint32_t n) { return std::to_string(n); }
std::string show(const std::filesystem::path& p) { return show(p.string()); }
std::string show(const LiveCommand& c) { return describe(c); }
std::string show(const std::vector<std::string>& words) {
    std::string out = "[";
    // Separates with a comma and a space, so the words x and y print as ["x", "y"] and an empty
    // list as [].
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + show(words[i]);
    return out + "]";
}
template <class T>
std::string show(const std::optional<T>& v) {
    // An unset period prints as None, a set one as Some(30).
    return v ? "Some(" + show(*v) + ")" : "None";
}

template <class S>
std::string describe_struct(const S& s) {
    // A struct with no fields prints only its type name, e.g. Whoami; otherwise it prints Name {
    // a: x, b: y } with fields in tuple order.
    std::string out(S::type_name);
    constexpr std::size_t count = std::tuple_size_v<decltype(S::fields())>;
    if constexpr (count > 0) {
        out += " {";
        bool first = true;
        // first turns false after the first field, so only later fields get the leading comma.
        std::apply(
            [&](auto... f) {
                ((out += std::string(first ? " " : ", ") + std::string(f.name) + ": " + show(s.*(f.member)),
                  first = false),
                 ...);
            },
            S::fields());
        out += " }";
    }
    return out;
}

}  // namespace

std::string describe(const LiveCommand& command) {
    // Each alternative prints under its type_name, so the live and top-level List print the same
    // text; only the nesting under Live tells them apart.
    return std::visit([](const auto& c) { return describe_struct(c); }, command);
}

std::string describe(const Commands& command) {
    return std::visit([](const auto& c) { return describe_struct(c); }, command);
}

std::string describe(const Cli& cli) {
    // Gives either Cli { command: Some(Whoami) } or Cli { command: None }.
    return "Cli { command: " + (cli.command ? "Some(" + describe(*cli.command) + ")" : std::string("None")) + " }";
}

// A linear scan of the root spec's subcommand names; it does not consult the Commands variant.
bool is_known_subcommand(std::string_view name) {
    for (const CommandSpec& sub : build_command_tree().subcommands())
        if (sub.name == name) return true;
    return false;
}

Result<Commands, ParseError> decode_commands(Matches& matches) { return decode_level<Commands>(matches); }

Result<LiveCommand, ParseError> decode_live_command(Matches& matches) { return decode_level<LiveCommand>(matches); }

// An absent or unknown root subcommand is not an error: the result is a Cli whose command is
// empty.
Result<Cli, ParseError> parse_command_line(Matches& matches) {
    Cli cli;
    if (matches.subcommand && is_known_subcommand(matches.subcommand->name)) {
        auto command = decode_commands(matches);
        if (!command) return fail(std::move(command.error()));
        cli.command = std::move(*command);
    }
    return cli;
}

Result<Cli, ParseError> parse_arguments(const std::vector<std::string>& args) {
    auto matches = match_arguments(build_command_tree(), args);
    // Matcher errors pass through unchanged; only decoding errors get the usage added below.
    if (!matches) return fail(std::move(matches.error()));
    auto cli = parse_command_line(*matches);
    if (cli) return cli;
    // A decoding error carries the root's usage, like the parser's own errors.
    ParseError error = std::move(cli.error());
    const CommandSpec& root = build_command_tree();
    error.usage = render_usage(root, root.name);
    return fail(std::move(error));
}

}  // namespace vyk
