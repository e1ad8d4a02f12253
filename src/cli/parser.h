#pragma once
// The parser: matches an argument list against the command tree and yields one level of matches
// per command, values already converted to their declared types. Help and version requests come
// back as errors of a display kind carrying the text to print.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/tree.h"
#include "sys/result.h"

namespace vyk {

using MatchValue = std::variant<std::string, std::uint64_t, std::uint32_t, std::filesystem::path, bool,
                                std::vector<std::string>>;

struct Matches;

struct SubcommandMatch {
    std::string name;  // the subcommand's own name, also when an alias was typed
    std::unique_ptr<Matches> matches;
};

struct Matches {
    std::optional<SubcommandMatch> subcommand;
    std::map<std::string, MatchValue, std::less<>> values;  // by argument id

    // Takes the value of `id` out; none when absent. Reading a value under another type than its
    // argument declares is a programming fault and aborts.
    template <class T>
    std::optional<T> take(std::string_view id) {
        auto it = values.find(id);
        if (it == values.end()) return std::nullopt;
        T* v = std::get_if<T>(&it->second);
        if (v == nullptr) wrong_type(id);
        std::optional<T> out(std::move(*v));
        values.erase(it);
        return out;
    }

private:
    [[noreturn]] static void wrong_type(std::string_view id);
};

enum class ParseErrorKind {
    // Display requests: `message` is the text to print on stdout.
    help,
    version,
    // Usage errors.
    unknown_argument,
    invalid_subcommand,
    invalid_value,
    missing_value,
    unexpected_value,
    conflict,
    repeated_argument,
    invalid_utf8,
    missing_required,
    missing_subcommand,
};

struct ParseError {
    ParseErrorKind kind;
    std::string message;
    std::string usage;  // "Usage: vyk send [OPTIONS] <TARGET> [FROM]" of the command concerned
};

bool is_display_request(const ParseError& error);
// The whole text as printed: a help or version text, or "error: ..." with the usage line.
std::string render_parse_error(const ParseError& error);
// Prints the error (help and version on stdout, usage errors on stderr); returns the exit code.
int print_parse_error(const ParseError& error);

// Matches `args` (program name first, not matched) against `root`.
Result<Matches, ParseError> match_arguments(const CommandSpec& root, const std::vector<std::string>& args);

// The unsigned decimal number in `word`, at most `max`; else the reason it is not one.
Result<std::uint64_t> parse_decimal(std::string_view word, std::uint64_t max);

}  // namespace vyk
