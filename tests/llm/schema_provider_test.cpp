/*
 * Tests the strategy registry, which maps schema strategy names to built-in primitives per family,
 * and the dotted-path helpers that read and write nested JSON. error_of turns an invalid_argument
 * into its message so that expected errors compare as plain strings. The registry tests cover the
 * standard lists, aliases, name length and NUL limits, and an enum value outside every family. The
 * path tests cover splitting, reading members and array indices, and writing that creates objects.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zelvatro/llm/schema_provider/json_path.hpp"
#include "zelvatro/llm/schema_provider/strategy_registry.hpp"

namespace zelvatro::llm {
namespace {

using F = SchemaStrategyFamily;
using Names = std::vector<std::string>;

// Catches only invalid_argument, so any other exception escapes and fails the test. A call that
// does not throw gives "<no error>", which then shows up in the comparison.
template <class Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no error>";
}

// names lists each family's primitives in sorted order. contains and resolve match
// case-sensitively within one family, and an empty name is unknown like any other.
TEST(SchemaStrategyRegistry, DefaultRegistryListsEveryPrimitiveSorted) {
    SchemaStrategyRegistry r = SchemaStrategyRegistry::standard();
    EXPECT_EQ(r.names(F::SystemPrompt), (Names{"in_messages", "top_level", "top_level_parts"}));
    EXPECT_EQ(r.names(F::ToolCall), (Names{"content_array", "flat_items", "parts_array", "tool_calls_array"}));
    EXPECT_EQ(r.names(F::ToolResult), (Names{"content_array", "flat", "flat_item", "parts_array"}));
    EXPECT_EQ(r.names(F::ToolDefinition), (Names{"flat_function", "function", "function_declarations", "none"}));
    EXPECT_EQ(r.names(F::Response), (Names{"candidates_parts", "choices_message", "content_array", "output_array"}));
    EXPECT_EQ(r.names(F::Stream), (Names{"sse_data", "sse_events"}));

    EXPECT_TRUE(r.contains(F::ToolCall, "flat_items"));
    EXPECT_FALSE(r.contains(F::ToolResult, "flat_items"));
    EXPECT_EQ(r.resolve(F::Stream, "sse_events"), "sse_events");
    // Only the case differs, so resolution fails, and the message repeats the name exactly as
    // given.
    EXPECT_EQ(error_of([&] { r.resolve(F::Stream, "SSE_EVENTS"); }), "unknown stream schema strategy: SSE_EVENTS");
    EXPECT_EQ(error_of([&] { r.resolve(F::ToolCall, ""); }), "unknown tool_call schema strategy: ");
}

// A default-constructed registry already holds the primitives. An alias resolves to a primitive
// and appears in names in sorted position. It may not reuse a name already taken by an alias or a
// primitive, and it must point to a primitive of the same family.
TEST(SchemaStrategyRegistry, AliasesResolveAndNeverReplaceEntries) {
    SchemaStrategyRegistry r;
    r.register_alias(F::Response, "my_blocks", "content_array");
    EXPECT_EQ(r.resolve(F::Response, "my_blocks"), "content_array");
    EXPECT_EQ(r.names(F::Response),
              (Names{"candidates_parts", "choices_message", "content_array", "my_blocks", "output_array"}));
    EXPECT_FALSE(r.contains(F::ToolResult, "my_blocks"));

    EXPECT_EQ(error_of([&] { r.register_alias(F::Response, "my_blocks", "output_array"); }),
              "schema strategy alias already registered for response: my_blocks");
    // content_array is already a ToolCall primitive, so it cannot be rebound as an alias.
    EXPECT_EQ(error_of([&] { r.register_alias(F::ToolCall, "content_array", "parts_array"); }),
              "schema strategy alias already registered for tool_call: content_array");
    // flat_items is a ToolCall primitive, not a ToolResult one, so the target check is done per
    // family.
    EXPECT_EQ(error_of([&] { r.register_alias(F::ToolResult, "my_items", "flat_items"); }),
              "unknown tool_result schema strategy primitive: flat_items");
    r.register_alias(F::ToolResult, "my_other_alias", "flat");
    // An alias cannot point to another alias, so lookup never has to follow a chain.
    EXPECT_EQ(error_of([&] { r.register_alias(F::ToolResult, "my_alias", "my_other_alias"); }),
              "unknown tool_result schema strategy primitive: my_other_alias");
    EXPECT_EQ(r.resolve(F::Response, "my_blocks"), "content_array");  // failures changed nothing
    // Four primitives plus my_other_alias; the refused my_alias was never added.
    EXPECT_EQ(r.names(F::ToolResult).size(), 5u);

    // A copy is independent of later registrations.
    SchemaStrategyRegistry copy = r;
    r.register_alias(F::Stream, "events", "sse_events");
    EXPECT_FALSE(copy.contains(F::Stream, "events"));
}

// Both names must be 1 to 128 bytes with no NUL. The alias is checked first, so when both are
// empty the alias message is the one reported.
TEST(SchemaStrategyRegistry, NameRules) {
    const std::string alias_text = "schema strategy alias must be 1..128 bytes and contain no NUL bytes";
    const std::string primitive_text = "schema strategy primitive must be 1..128 bytes and contain no NUL bytes";
    SchemaStrategyRegistry r;
    // 128 bytes is the longest name accepted.
    r.register_alias(F::Stream, std::string(128, 'a'), "sse_data");
    EXPECT_TRUE(r.contains(F::Stream, std::string(128, 'a')));
    EXPECT_EQ(error_of([&] { r.register_alias(F::Stream, std::string(129, 'a'), "sse_data"); }), alias_text);
    EXPECT_EQ(error_of([&] { r.register_alias(F::Stream, "", "sse_data"); }), alias_text);
    EXPECT_EQ(error_of([&] { r.register_alias(F::Stream, std::string("a\0b", 3), "sse_data"); }), alias_text);
    EXPECT_EQ(error_of([&] { r.register_alias(F::Stream, "ok", ""); }), primitive_text);
    EXPECT_EQ(error_of([&] { r.register_alias(F::Stream, "", ""); }), alias_text);
    // A trailing NUL is refused even though the text before it is a real primitive.
    EXPECT_EQ(error_of([&] { r.register_alias(F::Stream, "ok", std::string("sse_data\0", 9)); }), primitive_text);
    EXPECT_EQ(error_of([&] { r.register_alias(F::Stream, "ok", std::string(129, 'a')); }), primitive_text);
}

// The cast gives an enum value that belongs to no family. family_name reports unknown for it, it
// has no built-ins or names, and messages use unknown as the family word, hence the doubled word.
TEST(SchemaStrategyRegistry, ValueWithoutFamily) {
    const auto bad = static_cast<F>(6);
    SchemaStrategyRegistry r;
    EXPECT_STREQ(SchemaStrategyRegistry::family_name(bad), "unknown");
    EXPECT_STREQ(SchemaStrategyRegistry::family_name(F::ToolDefinition), "tool_definition");
    EXPECT_FALSE(SchemaStrategyRegistry::is_builtin(bad, "sse_data"));
    // is_builtin is per family: flat is a ToolResult primitive but not a ToolCall one.
    EXPECT_FALSE(SchemaStrategyRegistry::is_builtin(F::ToolCall, "flat"));
    EXPECT_TRUE(SchemaStrategyRegistry::is_builtin(F::ToolResult, "flat"));
    EXPECT_EQ(error_of([&] { r.resolve(bad, "x"); }), "unknown unknown schema strategy: x");
    EXPECT_EQ(error_of([&] { r.register_alias(bad, "x", "sse_data"); }),
              "unknown unknown schema strategy primitive: sse_data");
    EXPECT_TRUE(r.names(bad).empty());
    EXPECT_FALSE(r.contains(bad, "x"));
}

// split_path splits at each dot and keeps empty parts before the first dot or between two dots. A
// final empty part is dropped, and an empty string gives no parts.
TEST(JsonPath, SplitsOnEveryDot) {
    using json_path::split_path;
    EXPECT_EQ(split_path(""), Names{});
    EXPECT_EQ(split_path("a.b"), (Names{"a", "b"}));
    EXPECT_EQ(split_path("a..b"), (Names{"a", "", "b"}));
    EXPECT_EQ(split_path(".a"), (Names{"", "a"}));
    EXPECT_EQ(split_path("a."), (Names{"a"}));
    EXPECT_EQ(split_path("."), (Names{""}));
    EXPECT_EQ(split_path("a.b."), (Names{"a", "b"}));
}

// at_path follows the parts in order. A part made of digits indexes an array, and any part names a
// member of an object. It returns nullopt when a step is missing, out of range, or applied to a
// scalar. Leading zeros are accepted in an index, but a sign is not.
TEST(JsonPath, ReadsMembersAndIndices) {
    const json doc = json::parse(R"({"choices":[{"message":{"content":"hi"}},{"n":2}],"a":null,"":{"x":1},
                                     "obj":{"0":"member"}})");
    struct Case {
        const char* path;
        std::optional<std::string> dumped;
    };
    const Case cases[] = {
        {"choices.0.message.content", "\"hi\""},
        {"choices.1.n", "2"},
        {"choices.00", R"({"message":{"content":"hi"}})"},
        {"choices.2", std::nullopt},
        {"choices.x", std::nullopt},
        {"choices.-1", std::nullopt},
        {"choices.+1", std::nullopt},
        {"choices.", std::nullopt},  // "choices" then nothing: the array itself
        {"choices..", std::nullopt},
        {"choices.0.message.content.more", std::nullopt},
        {"a", "null"},
        {"a.b", std::nullopt},
        {"missing", std::nullopt},
        {".x", "1"},
        {"obj.0", "\"member\""},
    };
    for (const Case& c : cases) {
        std::optional<json> got = json_path::at_path(doc, c.path);
        // Handled apart because the expected value is the whole array, which the table has no text
        // for.
        if (std::string(c.path) == "choices.") {
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(got->is_array());
            continue;
        }
        ASSERT_EQ(got.has_value(), c.dumped.has_value()) << c.path;
        if (got) EXPECT_EQ(got->dump(-1), *c.dumped) << c.path;
    }
    // An empty path has no parts, so the whole document comes back.
    EXPECT_EQ(json_path::at_path(doc, "")->dump(-1), doc.dump(-1));
    // An index too large for the integer type throws out_of_range instead of giving nullopt.
    EXPECT_THROW(json_path::at_path(doc, "choices.99999999999999999999999"), std::out_of_range);
}

// set_path creates missing objects along the path, replaces the final value, and leaves sibling
// members alone. A numeric part creates an object member, not an array element.
TEST(JsonPath, WritesCreateObjectsAndKeepSiblings) {
    json body = json::object();
    json_path::set_path(body, "generationConfig.maxOutputTokens", 256);
    EXPECT_EQ(body.dump(-1), R"({"generationConfig":{"maxOutputTokens":256}})");
    json_path::set_path(body, "generationConfig.temperature", 0.5);
    json_path::set_path(body, "items.0", "x");
    json_path::set_path(body, "top", true);
    json_path::set_path(body, "a.b.c.d", nullptr);
    EXPECT_EQ(body.dump(-1),
              R"({"a":{"b":{"c":{"d":null}}},"generationConfig":{"maxOutputTokens":256,"temperature":0.5},)"
              R"("items":{"0":"x"},"top":true})");
    json_path::set_path(body, "generationConfig.maxOutputTokens", "replaced");
    EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], json("replaced"));

    // A value taken from the document itself.
    json_path::set_path(body, "copy.inner", body["generationConfig"]);
    // Writing a value taken from the same document leaves an equal copy at the new path.
    EXPECT_EQ(body["copy"]["inner"], body["generationConfig"]);
    // An empty path replaces the root itself with the value, even though that value was read from
    // inside the root.
    json_path::set_path(body, "", body["generationConfig"]);
    EXPECT_EQ(body.dump(-1), R"({"maxOutputTokens":"replaced","temperature":0.5})");

    // A null root is turned into an object before the path is written.
    json null_root;
    json_path::set_path(null_root, "x.y", 1);
    EXPECT_EQ(null_root.dump(-1), R"({"x":{"y":1}})");

    json through_string = json::parse(R"({"s":"text"})");
    // A part that lands on a string cannot become an object, so the JSON library's type_error
    // escapes.
    EXPECT_THROW(json_path::set_path(through_string, "s.x", 1), json::type_error);
}

}  // namespace
}  // namespace zelvatro::llm
