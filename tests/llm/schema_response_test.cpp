#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "llm_test_util.hpp"
#include "schema_cases.hpp"
#include "zelvatro/llm/openai_codec.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm {
namespace {

using test::builtin;
using test::from_text;

struct Expected {
    std::string content;
    std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
    std::string stop;                                       // before the caller's completion
    TokenUsage usage;
    bool generated_ids = false;
    std::vector<std::string> ids = {};
};

struct Fixture {
    const char* schema;
    const char* what;
    const char* response;
    Expected expected;
};

// Answers written from each service's API reference.
const Fixture fixtures[] = {
    {"openai", "text", R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o",
        "choices":[{"index":0,"message":{"role":"assistant","content":"Hello!","refusal":null},"logprobs":null,
        "finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})",
     {"Hello!", {}, "end_turn", {9, 3, 12}}},
    {"openai", "tool calls", R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[
        {"id":"call_a","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
        {"id":"call_b","type":"function","function":{"name":"get_time","arguments":{"tz":"UTC"}}}]},
        "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":10,"total_tokens":30}})",
     {"", {{"get_weather", R"({"city":"Paris"})"}, {"get_time", R"({"tz":"UTC"})"}}, "tool_use", {20, 10, 30}, false,
      {"call_a", "call_b"}}},
    {"openai", "length", R"({"choices":[{"message":{"role":"assistant","content":"cut"},"finish_reason":"length"}]})",
     {"cut", {}, "max_tokens", {0, 0, 0}}},
    {"openai", "content filter",
     R"({"choices":[{"message":{"role":"assistant","content":""},"finish_reason":"content_filter"}]})",
     {"", {}, "content_filter", {}}},
    {"openai", "unlisted reason", R"({"choices":[{"message":{"content":"x"},"finish_reason":"weird"}]})",
     {"x", {}, "unknown", {}}},
    {"openai", "null reason", R"({"choices":[{"message":{"content":"x"},"finish_reason":null}]})", {"x", {}, "", {}}},

    {"openai_responses", "text and call", R"({"id":"resp_1","object":"response","status":"completed",
        "incomplete_details":null,"output":[
        {"type":"reasoning","id":"rs_1","summary":[]},
        {"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[
          {"type":"output_text","text":"Let me check.","annotations":[]},{"type":"refusal","refusal":"no"}]},
        {"type":"function_call","id":"fc_1","call_id":"call_9","name":"get_weather","arguments":"{\"city\":\"Rome\"}",
         "status":"completed"}],
        "usage":{"input_tokens":31,"output_tokens":12,"total_tokens":43}})",
     {"Let me check.", {{"get_weather", R"({"city":"Rome"})"}}, "", {31, 12, 43}, false, {"call_9"}}},
    {"openai_responses", "incomplete", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},
        "output":[{"type":"message","content":[{"type":"output_text","text":"par"}]}]})",
     {"par", {}, "max_tokens", {}}},
    {"openai_responses", "incomplete without reason", R"({"status":"incomplete","output":[]})", {"", {}, "unknown", {}}},
    {"openai_responses", "filtered", R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[]})",
     {"", {}, "content_filter", {}}},

    {"claude", "text", R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",
        "content":[{"type":"text","text":"Hi there"}],"stop_reason":"end_turn","stop_sequence":null,
        "usage":{"input_tokens":10,"output_tokens":5}})",
     {"Hi there", {}, "end_turn", {10, 5, 15}}},
    {"claude", "tool use", R"({"type":"message","role":"assistant","content":[
        {"type":"text","text":"A"},{"type":"thinking","thinking":"hm"},
        {"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Oslo"}},{"type":"text","text":"B"}],
        "stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":8}})",
     {"A\nB", {{"get_weather", R"({"city":"Oslo"})"}}, "tool_use", {7, 8, 15}, false, {"toolu_1"}}},
    {"claude", "max tokens", R"({"content":[{"type":"text","text":"x"}],"stop_reason":"max_tokens"})",
     {"x", {}, "max_tokens", {}}},
    {"claude", "stop sequence", R"({"content":[],"stop_reason":"stop_sequence"})", {"", {}, "stop_sequence", {}}},
    {"claude", "refusal", R"({"content":[],"stop_reason":"refusal"})", {"", {}, "refusal", {}}},

    {"gemini", "text", R"({"candidates":[{"content":{"parts":[{"text":"Bonjour"}],"role":"model"},
        "finishReason":"STOP","index":0}],
        "usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6},"modelVersion":"g"})",
     {"Bonjour", {}, "end_turn", {4, 2, 6}}},
    {"gemini", "function calls", R"({"candidates":[{"content":{"role":"model","parts":[
        {"text":"checking"},{"functionCall":{"name":"get_weather","args":{"city":"Paris"}}},
        {"functionCall":{"name":"get_time"}}]},"finishReason":"STOP"}]})",
     {"checking", {{"get_weather", R"({"city":"Paris"})"}, {"get_time", ""}}, "end_turn", {}, true}},
    {"gemini", "max tokens", R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}]})",
     {"a", {}, "max_tokens", {}}},
    {"gemini", "safety", R"({"candidates":[{"content":{"parts":[]},"finishReason":"SAFETY"}]})",
     {"", {}, "content_filter", {}}},
    {"gemini", "blocked prompt", R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]},
        "usageMetadata":{"promptTokenCount":8,"totalTokenCount":8}})",
     {"", {}, "content_filter", {8, 0, 8}}},
    {"gemini", "blocked for another reason", R"({"promptFeedback":{"blockReason":"NEW_REASON"}})",
     {"", {}, "content_filter", {}}},
};

TEST(SchemaResponse, RecordedAnswersOfEachServiceReadAsMessageUsageAndStopReason) {
    const std::regex generated("call_[0-9a-zA-Z]{24}");
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(std::string(f.schema) + " / " + f.what);
        auto p = builtin(f.schema);
        const json response = json::parse(f.response);
        ChatMessage m = p->parse_response(response);
        EXPECT_EQ(m.role, "assistant");
        EXPECT_EQ(m.content, f.expected.content);
        ASSERT_EQ(m.tool_calls.size(), f.expected.calls.size());
        for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
            EXPECT_EQ(m.tool_calls[i].name, f.expected.calls[i].first);
            EXPECT_EQ(m.tool_calls[i].arguments, f.expected.calls[i].second);
            if (f.expected.generated_ids)
                EXPECT_TRUE(std::regex_match(m.tool_calls[i].id, generated)) << m.tool_calls[i].id;
            else
                EXPECT_EQ(m.tool_calls[i].id, f.expected.ids.at(i));
        }
        EXPECT_EQ(p->parse_stop_reason(response), f.expected.stop);
        TokenUsage u = p->parse_usage(response);
        EXPECT_EQ(u.prompt_tokens, f.expected.usage.prompt_tokens);
        EXPECT_EQ(u.completion_tokens, f.expected.usage.completion_tokens);
        EXPECT_EQ(u.total_tokens, f.expected.usage.total_tokens);
    }
}

TEST(SchemaResponse, ChoicesMessageNeedsItsMessage) {
    auto p = builtin("openai");
    test::expect_error<std::runtime_error>([&] { p->parse_response(json::parse(R"({"error":"x"})")); },
                                           "SchemaProvider: cannot find message at path: choices.0.message");
    EXPECT_EQ(p->parse_response(json::parse(R"({"choices":[{"message":{"role":"assistant","content":null}}]})")).content, "");
}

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
        {R"({"prompt_tokens":-3,"completion_tokens":1.5,"total_tokens":"7"})", {-3, 0, -3}, {-3, 0, 0}},
        {R"("not an object")", {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const json response = json::parse(std::string(R"({"usage":)") + c.usage + "}");
        for (auto [p, want] : {std::pair{summed.get(), c.summed}, std::pair{given.get(), c.given}}) {
            TokenUsage u = p->parse_usage(response);
            EXPECT_EQ(u.prompt_tokens, want.prompt_tokens) << c.usage;
            EXPECT_EQ(u.completion_tokens, want.completion_tokens) << c.usage;
            EXPECT_EQ(u.total_tokens, want.total_tokens) << c.usage;
        }
    }
}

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
        EXPECT_EQ(p->parse_stream_stop_reason(json::parse(std::string(R"({"response":)") + doc + "}")), want) << doc;
    }
}

// The schema path of the built-in "openai" schema and the hand-written codec see the same wire.
TEST(SchemaResponse, OpenAISchemaAgreesWithTheOpenAICodec) {
    auto p = builtin("openai");
    for (const auto& c : test::schema_cases()) {
        CompletionParams params = c.params;
        params.tools.clear();  // the codec's body adds tools separately
        EXPECT_EQ(p->build_body(params)["messages"], messages_to_json(params.messages)) << c.name;
        if (!c.params.tools.empty()) {
            EXPECT_EQ(p->serialize_tools(c.params.tools), tools_to_json(c.params.tools));
        }
    }
    for (const Fixture& f : fixtures) {
        if (std::string(f.schema) != "openai") continue;
        const json response = json::parse(f.response);
        ChatMessage ours = p->parse_response(response);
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
