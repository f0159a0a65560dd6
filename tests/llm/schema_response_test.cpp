/*
 * Checks how schema-driven providers read a service's answer into a chat message, token usage and
 * a stop reason. One test walks every recorded answer of each built-in schema. Others probe edge
 * cases one rule at a time: a missing message, malformed layouts, how text blocks join, how token
 * counts overflow, and how the stop reason falls back to a status. Providers come either from a
 * built-in schema key (builtin) or from schema JSON given as text (from_text). The last test holds
 * the built-in "openai" schema against the hand-written OpenAI codec on the same requests and
 * answers.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "llm_test_util.hpp"
#include "schema_answers.hpp"
#include "schema_cases.hpp"
#include "zelvatro/llm/openai_codec.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm {
namespace {

using test::builtin;
using test::from_text;

// Each recorded answer carries its schema key and its expected result; SCOPED_TRACE names both, so
// a failure inside the loop points at the answer that caused it.
TEST(SchemaResponse, RecordedAnswersOfEachServiceReadAsMessageUsageAndStopReason) {
    // Ids the provider makes up when a service sends none must be "call_" followed by exactly 24
    // ASCII letters or digits.
    const std::regex generated("call_[0-9a-zA-Z]{24}");
    for (const test::SchemaAnswer& f : test::schema_answers()) {
        SCOPED_TRACE(std::string(f.schema) + " / " + f.what);
        auto p = builtin(f.schema);
        const json response = json::parse(f.response);
        ChatMessage m = p->parse_response(response);
        EXPECT_EQ(m.role, "assistant");
        EXPECT_EQ(m.content, f.expected.content);
        // ASSERT rather than EXPECT, so the loop below never indexes past the expected calls when
        // the counts differ.
        ASSERT_EQ(m.tool_calls.size(), f.expected.calls.size());
        for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
            EXPECT_EQ(m.tool_calls[i].name, f.expected.calls[i].first);
            EXPECT_EQ(m.tool_calls[i].arguments, f.expected.calls[i].second);
            // generated_ids marks answers whose calls carry no id of their own; otherwise each id
            // must match the recorded one at the same position.
            if (f.expected.generated_ids)
                EXPECT_TRUE(std::regex_match(m.tool_calls[i].id, generated)) << m.tool_calls[i].id;
            else
                EXPECT_EQ(m.tool_calls[i].id, f.expected.ids.at(i));
        }
        // Stop reason and usage are read from the same parsed document as the message, each by its
        // own call.
        EXPECT_EQ(p->parse_stop_reason(response), f.expected.stop);
        TokenUsage u = p->parse_usage(response);
        EXPECT_EQ(u.prompt_tokens, f.expected.usage.prompt_tokens);
        EXPECT_EQ(u.completion_tokens, f.expected.usage.completion_tokens);
        EXPECT_EQ(u.total_tokens, f.expected.usage.total_tokens);
    }
}

// The openai layout needs choices.0.message: without it parse_response throws with the path in the
// message, while a null content in a present message reads as an empty string.
TEST(SchemaResponse, ChoicesMessageNeedsItsMessage) {
    auto p = builtin("openai");
    test::expect_error<std::runtime_error>([&] { p->parse_response(json::parse(R"({"error":"x"})")); },
                                           "SchemaProvider: cannot find message at path: choices.0.message");
    EXPECT_EQ(p->parse_response(json::parse(R"({"choices":[{"message":{"role":"assistant","content":null}}]})")).content, "");
}

// The claude, gemini and openai_responses layouts never throw here. Non-object roots, "output"
// that is no array, "parts" that is no array and items that are no text block all give empty
// content and no tool calls.
TEST(SchemaResponse, OtherLayoutsReturnWhatTheyFindWithoutFailing) {
    for (const char* key : {"claude", "gemini", "openai_responses"}) {
        auto p = builtin(key);
        for (const char* text : {"{}", "[]", "null", R"({"content":"x","output":{},"candidates":[{"content":{"parts":7}}]})",
                                 R"({"content":[1,"a",null],"output":[1,null,{"type":"message","content":5}]})"}) {
            ChatMessage m = p->parse_response(json::parse(text));
            EXPECT_EQ(m.content, "") << key << " " << text;
            EXPECT_TRUE(m.tool_calls.empty()) << key << " " << text;
        }
    }
}

// With the content_array strategy, pieces are joined with "\n" once the text so far is non-empty.
// So "","a" gives "a", but "a","","b" gives "a" then "a\n" then "a\n\nb". A block with no text, or
// a non-string text, adds nothing at all.
TEST(SchemaResponse, TextPiecesJoinWithNewlinesCountingEmptyOnes) {
    auto p = from_text(R"({"response":{"strategy":"content_array"}})");
    const struct {
        const char* blocks;
        const char* expected;
    } cases[] = {{R"([{"type":"text","text":""},{"type":"text","text":"a"}])", "a"},
                 {R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}])", "a\n\nb"},
                 {R"([{"type":"text"},{"type":"text","text":5},{"type":"text","text":"b"}])", "b"}};
    for (const auto& c : cases)
        EXPECT_EQ(p->parse_response(json::parse(std::string(R"({"content":)") + c.blocks + "}")).content, c.expected);
}

// An empty total_tokens_field makes the total prompt plus completion, capped at 2147483647; the
// default schema reads the total from the answer instead. Any count outside 0..2147483647,
// fractional, negative or not a number reads as 0. Traced: 2147483647+2147483647 caps at
// 2147483647, and prompt 2147483648 becomes 0, so the sum is 0+1=1.
TEST(SchemaResponse, UsageSumsAndSaturatesAndOutOfRangeCountsReadAsZero) {
    auto summed = from_text(R"({"response":{"total_tokens_field":""}})");
    auto given = from_text(R"({"response":{}})");
    const struct {
        const char* usage;
        TokenUsage summed, given;
    } cases[] = {
        {R"({"prompt_tokens":10,"completion_tokens":5})", {10, 5, 15}, {10, 5, 0}},
        {R"({"prompt_tokens":2147483647,"completion_tokens":2147483647})", {2147483647, 2147483647, 2147483647},
         {2147483647, 2147483647, 0}},
        {R"({"prompt_tokens":2147483648,"completion_tokens":1,"total_tokens":99999999999})", {0, 1, 1}, {0, 1, 0}},
        {R"({"prompt_tokens":-3,"completion_tokens":1.5,"total_tokens":"7"})", {0, 0, 0}, {0, 0, 0}},
        {R"("not an object")", {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const json response = json::parse(std::string(R"({"usage":)") + c.usage + "}");
        // Both providers read the same response, each compared with its own column of the case.
        for (auto [p, want] : {std::pair{summed.get(), c.summed}, std::pair{given.get(), c.given}}) {
            TokenUsage u = p->parse_usage(response);
            EXPECT_EQ(u.prompt_tokens, want.prompt_tokens) << c.usage;
            EXPECT_EQ(u.completion_tokens, want.completion_tokens) << c.usage;
            EXPECT_EQ(u.total_tokens, want.total_tokens) << c.usage;
        }
    }
}

// A string reason found in stop_reason_map wins, even when it maps to "". A string reason not in
// the map gives "unknown". A missing or non-string reason falls to the status map, where an
// unmapped or non-string status gives "". The streaming paths sit one level deeper, under
// "response".
TEST(SchemaResponse, StopReasonFallsThroughToTheStatusMap) {
    auto p = from_text(R"({"response":{"stop_reason_path":"incomplete_details.reason",
        "stop_reason_map":{"max_output_tokens":"max_tokens","empty":""},
        "stop_reason_status_path":"status","stop_reason_status_map":{"incomplete":"unknown"}},
        "streaming":{"stop_reason_path":"response.incomplete_details.reason","stop_reason_status_path":"response.status"}})");
    const std::pair<const char*, const char*> cases[] = {
        {R"({"incomplete_details":{"reason":"max_output_tokens"},"status":"incomplete"})", "max_tokens"},
        {R"({"status":"completed"})", ""},
        {R"({"status":"incomplete"})", "unknown"},
        {R"({"incomplete_details":{"reason":"other"}})", "unknown"},
        {R"({"incomplete_details":{"reason":7},"status":"incomplete"})", "unknown"},
        {R"({"incomplete_details":{"reason":"empty"},"status":"completed"})", ""},
        {R"({"incomplete_details":{"reason":null},"status":5})", ""},
    };
    for (auto [doc, want] : cases) {
        EXPECT_EQ(p->parse_stop_reason(json::parse(doc)), want) << doc;
        // Wrapping the document under "response" lets the streaming paths reach the same values,
        // so both readers must agree case by case.
        EXPECT_EQ(p->parse_stream_stop_reason(json::parse(std::string(R"({"response":)") + doc + "}")), want) << doc;
    }
}

// The schema path of the built-in "openai" schema and the hand-written codec see the same wire.
TEST(SchemaResponse, OpenAISchemaAgreesWithTheOpenAICodec) {
    // Requests are compared first, on the messages array only, then the recorded openai answers.
    auto p = builtin("openai");
    for (const auto& c : test::schema_cases()) {
        CompletionParams params = c.params;
        params.tools.clear();  // the codec's body adds tools separately
        // Only the messages member is compared, since the rest of the body is built differently on
        // each side.
        EXPECT_EQ(p->build_body(params)["messages"], messages_to_json(params.messages)) << c.name;
        if (!c.params.tools.empty()) {
            EXPECT_EQ(p->serialize_tools(c.params.tools), tools_to_json(c.params.tools));
        }
    }
    for (const test::SchemaAnswer& f : test::schema_answers()) {
        // Only openai answers have a codec counterpart.
        if (std::string(f.schema) != "openai") continue;
        const json response = json::parse(f.response);
        ChatMessage ours = p->parse_response(response);
        // The codec is handed the first choice, whereas the provider takes the whole response and
        // finds choices.0.message itself.
        ChatMessage theirs = parse_response_message(response["choices"][0]);
        EXPECT_EQ(ours.role, theirs.role) << f.what;
        EXPECT_EQ(ours.content, theirs.content) << f.what;
        ASSERT_EQ(ours.tool_calls.size(), theirs.tool_calls.size()) << f.what;
        for (std::size_t i = 0; i < ours.tool_calls.size(); ++i) {
            EXPECT_EQ(ours.tool_calls[i].id, theirs.tool_calls[i].id);
            EXPECT_EQ(ours.tool_calls[i].name, theirs.tool_calls[i].name);
            // The codec reads only string arguments (the service's form); the schema path also keeps
            // an object's text.
            if (response["choices"][0]["message"]["tool_calls"][i]["function"]["arguments"].is_string()) {
                EXPECT_EQ(ours.tool_calls[i].arguments, theirs.tool_calls[i].arguments);
            }
        }
    }
}

}  // namespace
}  // namespace zelvatro::llm
