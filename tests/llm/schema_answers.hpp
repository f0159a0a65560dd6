/*
 * Holds canned response bodies for each built-in schema key, each paired with the ExpectedAnswer
 * that a provider using that schema should read from it. schema_answers() builds the list once in
 * a function-local static and hands out a reference. Every test and the writer program therefore
 * walk the same entries in the same order, grouped by schema key. Entries whose service_form is
 * false cover forms the parsers must tolerate, and they are kept out of the SDK checks.
 */
#pragma once
// Answers of each service, written from its API reference, with what the built-in schema reads from
// them; shared by the response tests and the program that writes them for the SDK type checks.

#include <string>
#include <utility>
#include <vector>

#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::test {

// What reading one response body must yield. It is aggregate-initialized positionally in the
// table, so trailing members left out take the defaults given here: no generated ids and no ids.
struct ExpectedAnswer {
    // Text parts are joined in order with a newline and other blocks are skipped. The claude "tool
    // use" body has text "A", a thinking block, a tool_use and text "B", which gives "A\nB".
    // Gemini parts marked thought and the responses refusal part are left out too.
    std::string content;
    // Arguments stay a string: an object form such as {"tz":"UTC"} is expected serialized, and a
    // gemini functionCall without args yields an empty string rather than "{}".
    std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
    // Reasons are normalized across services. "stop" and "STOP" give "end_turn"; "length",
    // "max_output_tokens" and "MAX_TOKENS" give "max_tokens"; "SAFETY" and any prompt blockReason
    // give "content_filter"; an unlisted value gives "unknown"; a null reason gives an empty
    // string.
    std::string stop;                                       // before the caller's completion
    // In the table, {9, 3, 12} stands for prompt_tokens 9, completion_tokens 3 and total_tokens
    // 12. Where the body has no total, as in the claude cases, the expected third value is the
    // sum, 10 + 5 = 15. Where the body has a total it is taken as given, so the gemini thought
    // case expects 61 although 9 + 12 is 21.
    llm::TokenUsage usage;
    // True for the gemini entries, whose function calls carry no id, so the provider is expected
    // to make ids up and ids stays empty.
    bool generated_ids = false;
    // Call ids in call order, taken from the body: in the responses case that is call_id "call_9",
    // not the item id "fc_1".
    std::vector<std::string> ids = {};
};

// One test entry: the schema key to parse with, a label for failure messages, and the raw body as
// a service would send it.
struct SchemaAnswer {
    // Key into the built-in schema table, such as "openai_responses".
    const char* schema;
    const char* what;
    // Raw string literal; JSON escapes inside it, such as the \" in arguments, stay for the JSON
    // parser to undo.
    const char* response;
    ExpectedAnswer expected;
    // False for answers no service sends (an unlisted reason, arguments as an object): they are
    // left out of the SDK type checks.
    bool service_form = true;
};

// Being inline, its function-local static is one object shared by every translation unit that
// includes this header. It is initialized on the first call, thread-safely under C++11 rules, and
// the returned reference stays valid for the life of the program.
inline const std::vector<SchemaAnswer>& schema_answers() {
    // The openai "length" answer has no usage and expects zeros. "null reason" expects an empty
    // stop, while "unlisted reason" expects "unknown". The responses "text and call" body reports
    // status completed yet expects no stop reason, and "incomplete without reason" expects
    // "unknown". The gemini "blocked prompt" body has no candidates and no candidatesTokenCount,
    // so it expects content_filter and {8, 0, 8}.
    static const std::vector<SchemaAnswer> answers{
        {"openai", "text", R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o",
            "choices":[{"index":0,"message":{"role":"assistant","content":"Hello!","refusal":null,"annotations":[]},
            "logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12},
            "system_fingerprint":"fp_1"})",
         {"Hello!", {}, "end_turn", {9, 3, 12}}},
        {"openai", "tool calls", R"({"id":"chatcmpl-2","object":"chat.completion","created":2,"model":"gpt-4o",
            "choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":null,"tool_calls":[
            {"id":"call_a","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
            {"id":"call_b","type":"function","function":{"name":"get_time","arguments":"{}"}}]},
            "logprobs":null,"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":10,"total_tokens":30}})",
         {"", {{"get_weather", R"({"city":"Paris"})"}, {"get_time", "{}"}}, "tool_use", {20, 10, 30}, false,
          {"call_a", "call_b"}}},
        {"openai", "length", R"({"id":"chatcmpl-3","object":"chat.completion","created":3,"model":"gpt-4o",
            "choices":[{"index":0,"message":{"role":"assistant","content":"cut","refusal":null},"logprobs":null,
            "finish_reason":"length"}]})",
         {"cut", {}, "max_tokens", {0, 0, 0}}},
        {"openai", "content filter", R"({"id":"chatcmpl-4","object":"chat.completion","created":4,"model":"gpt-4o",
            "choices":[{"index":0,"message":{"role":"assistant","content":"","refusal":null},"logprobs":null,
            "finish_reason":"content_filter"}]})",
         {"", {}, "content_filter", {}}},
        {"openai", "arguments as an object", R"({"choices":[{"message":{"role":"assistant","tool_calls":[
            {"id":"call_c","type":"function","function":{"name":"get_time","arguments":{"tz":"UTC"}}}]}}]})",
         {"", {{"get_time", R"({"tz":"UTC"})"}}, "", {}, false, {"call_c"}}, false},
        {"openai", "unlisted reason", R"({"choices":[{"message":{"content":"x"},"finish_reason":"weird"}]})",
         {"x", {}, "unknown", {}}, false},
        {"openai", "null reason", R"({"choices":[{"message":{"content":"x"},"finish_reason":null}]})", {"x", {}, "", {}},
         false},

        {"openai_responses", "text and call", R"({"id":"resp_1","object":"response","created_at":1,"status":"completed",
            "error":null,"incomplete_details":null,"instructions":null,"metadata":{},"model":"gpt-4.1",
            "parallel_tool_calls":true,"temperature":1,"tool_choice":"auto","tools":[],"top_p":1,"access_programs":null,
            "output":[
            {"type":"reasoning","id":"rs_1","summary":[]},
            {"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[
              {"type":"output_text","text":"Let me check.","annotations":[]},{"type":"refusal","refusal":"no"}]},
            {"type":"function_call","id":"fc_1","call_id":"call_9","name":"get_weather","arguments":"{\"city\":\"Rome\"}",
             "status":"completed"}],
            "usage":{"input_tokens":31,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"output_tokens":12,
             "output_tokens_details":{"reasoning_tokens":0},"total_tokens":43}})",
         {"Let me check.", {{"get_weather", R"({"city":"Rome"})"}}, "", {31, 12, 43}, false, {"call_9"}}},
        {"openai_responses", "incomplete", R"({"id":"resp_2","object":"response","created_at":2,"status":"incomplete",
            "error":null,"incomplete_details":{"reason":"max_output_tokens"},"instructions":null,"metadata":{},
            "model":"gpt-4.1","parallel_tool_calls":true,"temperature":1,"tool_choice":"auto","tools":[],"top_p":1,
            "access_programs":null,"output":[{"type":"message","id":"msg_2","status":"incomplete","role":"assistant",
            "content":[{"type":"output_text","text":"par","annotations":[]}]}]})",
         {"par", {}, "max_tokens", {}}},
        {"openai_responses", "filtered", R"({"id":"resp_3","object":"response","created_at":3,"status":"incomplete",
            "error":null,"incomplete_details":{"reason":"content_filter"},"instructions":null,"metadata":{},
            "model":"gpt-4.1","parallel_tool_calls":true,"temperature":1,"tool_choice":"auto","tools":[],"top_p":1,
            "access_programs":null,"output":[]})",
         {"", {}, "content_filter", {}}},
        {"openai_responses", "incomplete without reason", R"({"status":"incomplete","output":[]})", {"", {}, "unknown", {}},
         false},

        {"claude", "text", R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5",
            "content":[{"type":"text","text":"Hi there","citations":null}],"stop_reason":"end_turn","stop_sequence":null,
            "container":null,"diagnostics":null,"stop_details":null,
            "usage":{"input_tokens":10,"output_tokens":5,"cache_creation":null,"cache_creation_input_tokens":null,
             "cache_read_input_tokens":null,"inference_geo":null,"output_tokens_details":null,"server_tool_use":null,
             "service_tier":"standard","speed":null}})",
         {"Hi there", {}, "end_turn", {10, 5, 15}}},
        {"claude", "tool use", R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-sonnet-4-5",
            "content":[{"type":"text","text":"A","citations":null},{"type":"thinking","thinking":"hm","signature":"sig"},
            {"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Oslo"},"caller":{"type":"direct"}},
            {"type":"text","text":"B","citations":null}],
            "stop_reason":"tool_use","stop_sequence":null,"container":null,"diagnostics":null,"stop_details":null,
            "usage":{"input_tokens":7,"output_tokens":8,"cache_creation":null,"cache_creation_input_tokens":null,
             "cache_read_input_tokens":null,"inference_geo":null,"output_tokens_details":null,"server_tool_use":null,
             "service_tier":"standard","speed":null}})",
         {"A\nB", {{"get_weather", R"({"city":"Oslo"})"}}, "tool_use", {7, 8, 15}, false, {"toolu_1"}}},
        {"claude", "max tokens", R"({"id":"msg_3","type":"message","role":"assistant","model":"claude-sonnet-4-5",
            "content":[{"type":"text","text":"x","citations":null}],"stop_reason":"max_tokens","stop_sequence":null,
            "container":null,"diagnostics":null,"stop_details":null,
            "usage":{"input_tokens":3,"output_tokens":1,"cache_creation":null,"cache_creation_input_tokens":null,
             "cache_read_input_tokens":null,"inference_geo":null,"output_tokens_details":null,"server_tool_use":null,
             "service_tier":null,"speed":null}})",
         {"x", {}, "max_tokens", {3, 1, 4}}},
        {"claude", "stop sequence", R"({"id":"msg_4","type":"message","role":"assistant","model":"claude-sonnet-4-5",
            "content":[],"stop_reason":"stop_sequence","stop_sequence":"END","container":null,"diagnostics":null,
            "stop_details":null,
            "usage":{"input_tokens":3,"output_tokens":0,"cache_creation":null,"cache_creation_input_tokens":null,
             "cache_read_input_tokens":null,"inference_geo":null,"output_tokens_details":null,"server_tool_use":null,
             "service_tier":null,"speed":null}})",
         {"", {}, "stop_sequence", {3, 0, 3}}},
        {"claude", "refusal", R"({"id":"msg_5","type":"message","role":"assistant","model":"claude-sonnet-4-5",
            "content":[],"stop_reason":"refusal","stop_sequence":null,"container":null,"diagnostics":null,
            "stop_details":null,
            "usage":{"input_tokens":3,"output_tokens":0,"cache_creation":null,"cache_creation_input_tokens":null,
             "cache_read_input_tokens":null,"inference_geo":null,"output_tokens_details":null,"server_tool_use":null,
             "service_tier":null,"speed":null}})",
         {"", {}, "refusal", {3, 0, 3}}},

        {"gemini", "text", R"({"candidates":[{"content":{"parts":[{"text":"Bonjour"}],"role":"model"},
            "finishReason":"STOP","index":0}],
            "usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6},"modelVersion":"g"})",
         {"Bonjour", {}, "end_turn", {4, 2, 6}}},
        {"gemini", "function calls", R"({"candidates":[{"content":{"role":"model","parts":[
            {"text":"checking"},{"functionCall":{"name":"get_weather","args":{"city":"Paris"}}},
            {"functionCall":{"name":"get_time"}}]},"finishReason":"STOP"}]})",
         {"checking", {{"get_weather", R"({"city":"Paris"})"}, {"get_time", ""}}, "end_turn", {}, true}},
        // Asked for with thinkingConfig.includeThoughts: the thinking comes as parts marked "thought".
        {"gemini", "thought parts", R"({"candidates":[{"content":{"role":"model","parts":[
            {"text":"**Planning**\n\nLook up the city first.","thought":true},{"text":"Checking Paris."},
            {"functionCall":{"name":"get_weather","args":{"city":"Paris"}},"thoughtSignature":"c2ln"},
            {"text":"**Done**","thought":true}]},"finishReason":"STOP","index":0}],
            "usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":12,"totalTokenCount":61,"thoughtsTokenCount":40}})",
         {"Checking Paris.", {{"get_weather", R"({"city":"Paris"})"}}, "end_turn", {9, 12, 61}, true}},
        {"gemini", "max tokens", R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}]})",
         {"a", {}, "max_tokens", {}}},
        {"gemini", "safety", R"({"candidates":[{"content":{"parts":[]},"finishReason":"SAFETY"}]})",
         {"", {}, "content_filter", {}}},
        {"gemini", "blocked prompt", R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]},
            "usageMetadata":{"promptTokenCount":8,"totalTokenCount":8}})",
         {"", {}, "content_filter", {8, 0, 8}}},
        {"gemini", "blocked for another reason", R"({"promptFeedback":{"blockReason":"NEW_REASON"}})",
         {"", {}, "content_filter", {}}, false},
    };
    return answers;
}

}  // namespace zelvatro::test
