/*
 * Tests the decoders that turn parsed `Matches` into command values, using hand-built `Matches`
 * and full argument lists. They cover the error kinds and their messages: a missing subcommand, an
 * unrecognised one, and a missing required argument. They also cover defaults for optional fields,
 * `parse_command_line` on an unknown top-level name, the count of known subcommands, and the
 * `describe` text form. A final check walks the command table and confirms each entry decodes to
 * the variant alternative at the same position with the same name.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vyk {
namespace {

// Matches built by hand, as the parser would never yield them.
Matches level(std::string sub, Matches inner) {
    Matches m;
    // `sub` and `inner` are both consumed; the inner level is owned through the `unique_ptr`, so a
    // `Matches` can nest to any depth.
    m.subcommand = SubcommandMatch{std::move(sub), std::make_unique<Matches>(std::move(inner))};
    return m;
}

TEST(Decode, MissingSubcommand) {
    Matches empty;
    auto live = decode_live_command(empty);
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().kind, ParseErrorKind::missing_subcommand);
    EXPECT_EQ(live.error().message, "a subcommand is required but one was not provided");
    auto top = decode_commands(empty);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().message, "a subcommand is required but one was not provided");
}

TEST(Decode, UnrecognisedSubcommand) {
    Matches m = level("timed-pulse", {});
    // Decoding moves the subcommand out of `m` even when the name is rejected, as the last check
    // shows.
    auto r = decode_live_command(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseErrorKind::invalid_subcommand);
    EXPECT_EQ(r.error().message, "the subcommand 'timed-pulse' wasn't recognized");
    EXPECT_FALSE(m.subcommand);  // taken out of its level
}

TEST(Decode, MissingRequiredNamesTheFieldFirstMissing) {
    Matches start = level("start", {});
    auto r = decode_live_command(start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseErrorKind::missing_required);
    EXPECT_EQ(r.error().message, "the following required argument was not provided: id");

    // `list` is decoded through the top-level `decode_commands`; its first required argument is
    // `all`.
    Matches list = level("list", {});
    EXPECT_EQ(decode_commands(list).error().message, "the following required argument was not provided: all");

    Matches fork = level("fork", {});
    EXPECT_EQ(decode_live_command(fork).error().message, "the following required argument was not provided: src");

    // `self_id` is supplied here, so the message names the next missing field, `time_spec`, rather
    // than `self_id`.
    Matches inner;
    inner.values.emplace("self_id", std::string("quarn"));
    Matches alarm = level("new-alarm", std::move(inner));
    EXPECT_EQ(decode_commands(alarm).error().message,
              "the following required argument was not provided: time_spec");
}

TEST(Decode, OptionalAndListFieldsNeverFail) {
    Matches inner;
    inner.values.emplace("self_id", std::string("q"));
    Matches m = level("context-save", std::move(inner));
    // Only `self_id` is given; `summary` is a list field, so it decodes as empty instead of
    // failing.
    auto r = decode_live_command(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<live_cmd::ContextSave>(*r), (live_cmd::ContextSave{"q", {}}));
}

TEST(Decode, ParseCommandLine) {
    Matches unknown = level("not-a-command", {});
    // An unknown top-level name is not an error here: it succeeds with an empty `command`, unlike
    // `decode_live_command`.
    auto none = parse_command_line(unknown);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->command);

    Matches live = level("live", {});
    auto r = parse_command_line(live);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");
}

TEST(Decode, KnownSubcommandsAreTheTwentyNine) {
    int known = 0;
    // Each `bool` from `is_known_subcommand` adds 0 or 1, so the sum counts the table entries
    // recognised.
    for (const CommandSpec& c : build_command_tree().subcommands()) known += is_known_subcommand(c.name);
    EXPECT_EQ(known, 29);
    // Matching is exact: the capitalised "Send" and the empty string are both rejected.
    for (const char* no : {"deliver", "ask", "help", "Send", "", "timed-pulse"}) EXPECT_FALSE(is_known_subcommand(no));
    EXPECT_EQ(std::variant_size_v<Commands>, 29u);
    EXPECT_EQ(std::variant_size_v<LiveCommand>, 16u);
}

TEST(Decode, DiagnosticTextForm) {
    auto cli = parse_arguments({"vyk", "send", "quarn", "--reply-to", "me\"x"});
    ASSERT_TRUE(cli);
    // The embedded quote in `me"x` comes out escaped as `\"`; absent options print as None and
    // unset flags as false.
    EXPECT_EQ(describe(*cli),
              "Cli { command: Some(Send { target: \"quarn\", from: None, reply_to: Some(\"me\\\"x\"), deferred: false }) }");
    auto live = parse_arguments({"vyk", "live", "context-save", "q", "a", "b"});
    ASSERT_TRUE(live);
    EXPECT_EQ(describe(*live->command), "Live { command: ContextSave { self_id: \"q\", summary: [\"a\", \"b\"] } }");
    EXPECT_EQ(describe(Commands(cmd::Whoami{})), "Whoami");
}

// Every subcommand in the table decodes to the variant of the same name, so the table and the
// value types cannot drift apart.
TEST(Decode, TableAndVariantsAgree) {
    auto check = [](const CommandSpec& parent, std::vector<std::string> prefix, auto variant_tag) {
        using V = decltype(variant_tag);
        std::size_t index = 0;
        for (const CommandSpec& c : parent.subcommands()) {
            std::vector<std::string> args = prefix;
            args.push_back(std::string(c.name));
            if (c.has_subcommands()) {  // `live`, checked on its own below
                // The index still advances past a nested entry, so later entries stay aligned with
                // their variant positions.
                ++index;
                continue;
            }
            // fill every required positional with a number, which suits text and number fields alike
            for (const ArgSpec& a : c.args)
                if (a.required) args.push_back("7");
            auto r = parse_arguments(args);
            ASSERT_TRUE(r) << c.name << ": " << render_parse_error(r.error());
            const V* v = nullptr;
            // At the top level the variant is `Commands` itself; for `live` it is the `command`
            // inside `cmd::Live`.
            if constexpr (std::is_same_v<V, Commands>) v = &*r->command;
            else v = &std::get<cmd::Live>(*r->command).command;
            // The table order must match the alternative order: entry n decodes to alternative n.
            EXPECT_EQ(v->index(), index) << c.name;
            std::visit([&](const auto& x) { EXPECT_EQ(x.name, c.name); }, *v);
            ++index;
        }
    };
    check(build_command_tree(), {"vyk"}, Commands{});
    const CommandSpec* live = find_subcommand(build_command_tree(), "live");
    ASSERT_NE(live, nullptr);
    check(*live, {"vyk", "live"}, LiveCommand{});
}

}  // namespace
}  // namespace vyk
