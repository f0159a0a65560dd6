// Every recorded stream of each built-in schema, read by us and by the official SDK stream helper
// of that format (tests/peers/llm/schema_stream_digest.mjs): text, tool calls, stop reason and
// usage must agree, on each of our transports and on seeded re-chunkings of the same bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_openai.hpp"
#include "llm_test_util.hpp"
#include "schema_cases.hpp"
#include "schema_provider/sse_parser.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace zelvatro::llm {
namespace {

struct Format {
    const char* schema;  // built-in key
    const char* helper;  // the digest's name for the SDK helper
    std::vector<std::string> files;  // below tests/llm/fixtures
};

// no_blank.sse is left out: its data lines have no blank after "data:", which the event-stream
// syntax allows and the SDKs read, while the schemas' prefix is "data: " to the letter and such
// lines are skipped.
const std::vector<Format>& formats() {
    static const std::vector<Format> all = {
        {"openai", "chat",
         {"plain.sse", "crlf.sse", "tool_calls.sse", "length.sse", "schema_sse/chat_text_tools.sse",
          "schema_sse/chat_no_usage.sse", "schema_sse/chat_no_arguments.sse"}},
        {"openai_responses", "responses",
         {"schema_sse/responses_text_tool.sse", "schema_sse/responses_two_tools.sse",
          "schema_sse/responses_incomplete.sse", "schema_sse/responses_failed.sse", "schema_sse/responses_error.sse",
          "schema_sse/responses_no_arguments.sse", "schema_sse/responses_quota_error.sse"}},
        {"claude", "claude",
         {"schema_sse/claude_text_tool.sse", "schema_sse/claude_thinking_tool.sse", "schema_sse/claude_max_tokens.sse",
          "schema_sse/claude_error.sse", "schema_sse/claude_no_arguments.sse", "schema_sse/claude_cumulative_usage.sse",
          "schema_sse/claude_block_input.sse", "schema_sse/claude_start_content.sse"}},
        {"gemini", "gemini",
         {"schema_sse/gemini_text.sse", "schema_sse/gemini_tool.sse", "schema_sse/gemini_max_tokens.sse",
          "schema_sse/gemini_no_arguments.sse", "schema_sse/gemini_thoughts.sse"}},
    };
    return all;
}

std::string stem(const std::string& file) {
    std::string name = file.substr(file.rfind('/') + 1);
    return name.substr(0, name.rfind('.'));
}

// The WebSocket peer's scenarios from recorded Responses streams: one message per data line, in
// <dir>/<stem>.jsonl.
void write_ws_scenarios(const std::vector<std::string>& files, const test::TempDir& dir) {
    for (const auto& file : files) {
        std::istringstream lines(test::llm_fixture(file));
        std::ofstream out(dir.file(stem(file) + ".jsonl"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("data: ", 0) == 0) out << line.substr(6) << "\n";
    }
}

// What one of our paths made of a stream.
struct Ours {
    ChatCompletion result;
    std::string streamed;  // the concatenated on_chunk texts
    std::string error;     // the failure's text, empty on success
};

template <class Call>
Ours capture(Call&& call) {
    Ours out;
    SchemaProvider::ChunkCallback on_chunk = [&out](const std::string& c) { out.streamed += c; };
    try {
        out.result = call(on_chunk);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

// The SDKs report the service's raw stop reason; we report the schema's mapped one (the maps of
// the built-in schemas, from each API's documented values). Without a reason (Responses'
// "completed", or no reason at all) we fall back to "tool_use" with calls, else "end_turn".
std::string mapped_stop(const std::string& schema, const json& sdk, bool has_calls) {
    static const std::map<std::string, std::map<std::string, std::string>> reasons = {
        {"openai",
         {{"stop", "end_turn"}, {"length", "max_tokens"}, {"tool_calls", "tool_use"}, {"function_call", "tool_use"},
          {"content_filter", "content_filter"}}},
        {"openai_responses", {{"max_output_tokens", "max_tokens"}, {"content_filter", "content_filter"}}},
        {"claude",
         {{"end_turn", "end_turn"}, {"max_tokens", "max_tokens"}, {"stop_sequence", "stop_sequence"},
          {"tool_use", "tool_use"}, {"refusal", "refusal"}}},
        {"gemini",
         {{"STOP", "end_turn"}, {"MAX_TOKENS", "max_tokens"}, {"SAFETY", "content_filter"},
          {"RECITATION", "content_filter"}, {"BLOCKLIST", "content_filter"}, {"PROHIBITED_CONTENT", "content_filter"},
          {"SPII", "content_filter"}}},
    };
    if (sdk["stop"].is_string()) {
        const auto& table = reasons.at(schema);
        auto it = table.find(sdk["stop"].as_string());
        return it == table.end() ? "unknown" : it->second;
    }
    if (schema == std::string("openai_responses") && sdk["status"] == json("incomplete")) return "unknown";
    return has_calls ? "tool_use" : "end_turn";
}

// Argument texts agree as JSON values: Claude's helper parses the streamed partial_json and
// prints it again without blanks, while we keep the text as the service streamed it.
void expect_same_arguments(const std::string& ours, const std::string& sdk) {
    try {
        EXPECT_EQ(json::parse(ours), json::parse(sdk)) << ours << " vs " << sdk;
    } catch (const json::exception&) {
        EXPECT_EQ(ours, sdk);
    }
}

// `error_prefix` is our transport's prefix for a failure the stream itself reported.
void expect_agrees(const Format& format, const json& sdk, const Ours& ours, const std::string& error_prefix) {
    if (sdk.contains("error")) {
        // Our text is the event's message; Anthropic's helper appends the request path and the
        // error type to it.
        ASSERT_EQ(ours.error.rfind(error_prefix, 0), 0u) << "ours: " << ours.error;
        const std::string message = ours.error.substr(error_prefix.size());
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(sdk["error"].as_string().rfind(message, 0), 0u) << sdk["error"].as_string() << " vs " << message;
        return;
    }
    ASSERT_EQ(ours.error, "");
    EXPECT_EQ(ours.streamed, sdk["content"].as_string());
    EXPECT_EQ(ours.result.message.content, sdk["content"].as_string());
    const auto& calls = sdk["tool_calls"].as_array();
    ASSERT_EQ(ours.result.message.tool_calls.size(), calls.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("tool call " + std::to_string(i));
        const ToolCall& call = ours.result.message.tool_calls[i];
        // Gemini streams no call ids: its helper has none, we generate one per call.
        if (calls[i]["id"].as_string().empty())
            EXPECT_FALSE(call.id.empty());
        else
            EXPECT_EQ(call.id, calls[i]["id"].as_string());
        ids.insert(call.id);
        EXPECT_EQ(call.name, calls[i]["name"].as_string());
        expect_same_arguments(call.arguments, calls[i]["arguments"].as_string());
    }
    EXPECT_EQ(ids.size(), calls.size());
    EXPECT_EQ(ours.result.stop_reason, mapped_stop(format.schema, sdk, !calls.empty()));
    EXPECT_EQ(ours.result.prompt_tokens, sdk["prompt"].get<std::int32_t>());
    EXPECT_EQ(ours.result.completion_tokens, sdk["completion"].get<std::int32_t>());
    // Anthropic's helper has no total: ours is prompt + completion, as a whole answer's.
    if (sdk["total"].is_null())
        EXPECT_EQ(ours.result.total_tokens, ours.result.prompt_tokens + ours.result.completion_tokens);
    else
        EXPECT_EQ(ours.result.total_tokens, sdk["total"].get<std::int32_t>());
}

class SchemaStreamDifferential : public ::testing::Test {
protected:
    // The SDKs' digests of every fixture, keyed by fixture path; one node process per format,
    // all four running at once.
    static void SetUpTestSuite() {
        std::vector<std::unique_ptr<test::ChildProcess>> helpers;
        for (const Format& f : formats()) {
            std::vector<std::string> argv{test::node22_binary(), test::peers_dir() + "/llm/schema_stream_digest.mjs",
                                          f.helper};
            for (const auto& file : f.files) argv.push_back(test::tests_dir() + "/llm/fixtures/" + file);
            helpers.push_back(std::make_unique<test::ChildProcess>(argv));
        }
        for (std::size_t i = 0; i < helpers.size(); ++i) {
            for (const auto& file : formats()[i].files) {
                auto line = helpers[i]->wait_for_line("RESULT ", std::chrono::seconds(60));
                ASSERT_TRUE(line.has_value()) << formats()[i].helper << ": " << helpers[i]->output();
                const std::string prefix = "RESULT " + file.substr(file.rfind('/') + 1) + " ";
                ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
                digests()[file] = json::parse(line->substr(prefix.size()));
            }
        }
    }

    static std::map<std::string, json>& digests() {
        static std::map<std::string, json> all;
        return all;
    }

    static const json& sdk(const std::string& file) {
        static const json missing = json::object({{"error", "no digest"}});
        auto it = digests().find(file);
        return it == digests().end() ? missing : it->second;
    }
};

constexpr char kHttpError[] = "SchemaProvider stream error: ";

TEST_F(SchemaStreamDifferential, BlockingAndCoroutineHttpStreams) {
    test::FakeOpenAI service;
    for (const Format& f : formats()) {
        auto provider = SchemaProvider::create(test::local_config(f.schema, service.url()));
        for (const auto& file : f.files) {
            SCOPED_TRACE(file);
            const std::string text = test::llm_fixture(file);
            service.push(test::FakeOpenAI::sse_reply(test::pieces(text, 5)));
            expect_agrees(f, sdk(file), capture([&](const SchemaProvider::ChunkCallback& on_chunk) {
                              return provider->complete_stream(test::user_params("x"), on_chunk);
                          }),
                          kHttpError);
            service.push(test::FakeOpenAI::sse_reply(test::pieces(text, 11)));
            expect_agrees(f, sdk(file), capture([&](const SchemaProvider::ChunkCallback& on_chunk) {
                              return async::run_sync(provider->complete_stream_async(test::user_params("x"), on_chunk));
                          }),
                          kHttpError);
        }
    }
}

// The receiver alone, fed the bytes at seeded split points (a line, a CRLF or a UTF-8 sequence
// may be cut anywhere).
TEST_F(SchemaStreamDifferential, RechunkedBytes) {
    for (const Format& f : formats()) {
        auto provider = SchemaProvider::create(test::local_config(f.schema, "http://127.0.0.1:9"));
        for (const auto& file : f.files) {
            SCOPED_TRACE(file);
            const std::string text = test::llm_fixture(file);
            for (unsigned seed = 1; seed <= 25; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                expect_agrees(f, sdk(file), capture([&](const SchemaProvider::ChunkCallback& on_chunk) {
                                  schema_stream::SseParser parser(*provider, on_chunk, nullptr, nullptr);
                                  parser.set_status(200);
                                  for (const std::string& block : test::rechunk(text, seed))
                                      if (!parser.feed(block.data(), block.size())) break;
                                  if (parser.error()) std::rethrow_exception(parser.error());
                                  return parser.result();
                              }),
                              kHttpError);
            }
        }
    }
}

// The Responses streams again over WebSocket: each event of the recorded stream is one message.
TEST_F(SchemaStreamDifferential, ResponsesOverWebSocket) {
    const Format& f = formats()[1];
    test::TempDir dir;
    write_ws_scenarios(f.files, dir);
    test::NodePeer peer("llm/ws_responses_server.js", {dir.path()});
    SchemaProvider::Config c = test::local_config(f.schema, peer.base_url());
    c.use_websocket = true;
    auto provider = SchemaProvider::create(c);
    for (const auto& file : f.files) {
        SCOPED_TRACE(file);
        CompletionParams params = test::user_params("x");
        params.model = stem(file);  // the peer's scenario
        expect_agrees(f, sdk(file), capture([&](const SchemaProvider::ChunkCallback& on_chunk) {
                          return async::run_sync(provider->complete_stream_async(params, on_chunk));
                      }),
                      "openai-responses ws error: ");
    }
}

// The same two calls, one without arguments and one with, answered whole and streamed: every
// built-in schema and every transport give the tool calls that the whole answer gives.
TEST(SchemaStreamAndAnswer, StreamedAndWholeAnswersGiveTheSameToolCalls) {
    struct Case {
        const char* schema;
        const char* stream;  // below tests/llm/fixtures
        const char* answer;
        const char* no_arguments;  // what the call without arguments reads as
        bool generated_ids;
    };
    const Case cases[] = {
        {"openai", "schema_sse/chat_no_arguments.sse",
         R"({"id":"chatcmpl-9","object":"chat.completion","created":1700000200,"model":"gpt-4o-2024-08-06",
            "choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":null,"tool_calls":[
            {"id":"call_t4","type":"function","function":{"name":"get_time","arguments":""}},
            {"id":"call_w5","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
            "logprobs":null,"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":40,"completion_tokens":22,"total_tokens":62}})",
         "", false},
        {"openai_responses", "schema_sse/responses_no_arguments.sse",
         R"({"id":"resp_4","object":"response","created_at":1741291000,"status":"completed","error":null,
            "incomplete_details":null,"model":"gpt-4.1-2025-04-14","output":[
            {"id":"fc_4","type":"function_call","status":"completed","arguments":"","call_id":"call_time_4","name":"get_time"},
            {"id":"fc_5","type":"function_call","status":"completed","arguments":"{\"city\":\"Paris\"}",
             "call_id":"call_weather_5","name":"get_weather"}],
            "usage":{"input_tokens":25,"output_tokens":18,"total_tokens":43}})",
         "", false},
        {"claude", "schema_sse/claude_no_arguments.sse",
         R"({"id":"msg_04","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[
            {"type":"tool_use","id":"toolu_04","name":"get_time","input":{}},
            {"type":"tool_use","id":"toolu_05","name":"get_weather","input":{"city":"Paris"}}],
            "stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":120,"output_tokens":40}})",
         "{}", false},
        {"gemini", "schema_sse/gemini_no_arguments.sse",
         R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"get_time","args":{}}},
            {"functionCall":{"name":"get_weather","args":{"city":"Paris"}}}],"role":"model"},"finishReason":"STOP",
            "index":0}],"usageMetadata":{"promptTokenCount":22,"candidatesTokenCount":9,"totalTokenCount":31}})",
         "{}", true},
    };

    test::FakeOpenAI service;
    test::TempDir dir;
    write_ws_scenarios({"schema_sse/responses_no_arguments.sse"}, dir);
    test::NodePeer peer("llm/ws_responses_server.js", {dir.path()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        auto provider = SchemaProvider::create(test::local_config(c.schema, service.url()));
        service.push(test::FakeOpenAI::json_reply(c.answer));
        const std::vector<ToolCall> whole =
            async::run_sync(provider->complete_async(test::user_params("x"))).message.tool_calls;
        ASSERT_EQ(whole.size(), 2u);
        EXPECT_EQ(whole[0].name, "get_time");
        EXPECT_EQ(whole[0].arguments, c.no_arguments);
        EXPECT_EQ(whole[1].arguments, R"({"city":"Paris"})");

        std::vector<std::pair<std::string, std::vector<ToolCall>>> streamed;
        const std::string text = test::llm_fixture(c.stream);
        service.push(test::FakeOpenAI::sse_reply(test::pieces(text, 7)));
        streamed.emplace_back("blocking HTTP", provider->complete_stream(test::user_params("x"), {}).message.tool_calls);
        service.push(test::FakeOpenAI::sse_reply(test::pieces(text, 13)));
        streamed.emplace_back(
            "coroutine HTTP",
            async::run_sync(provider->complete_stream_async(test::user_params("x"), {})).message.tool_calls);
        if (c.schema == std::string("openai_responses")) {
            SchemaProvider::Config ws = test::local_config(c.schema, peer.base_url());
            ws.use_websocket = true;
            CompletionParams params = test::user_params("x");
            params.model = stem(c.stream);  // the peer's scenario
            streamed.emplace_back(
                "WebSocket",
                async::run_sync(SchemaProvider::create(ws)->complete_stream_async(params, {})).message.tool_calls);
        }
        for (const auto& [transport, calls] : streamed) {
            SCOPED_TRACE(transport);
            ASSERT_EQ(calls.size(), whole.size());
            for (std::size_t i = 0; i < calls.size(); ++i) {
                if (!c.generated_ids) {
                    EXPECT_EQ(calls[i].id, whole[i].id);
                }
                EXPECT_EQ(calls[i].name, whole[i].name);
                EXPECT_EQ(calls[i].arguments, whole[i].arguments) << calls[i].name;
            }
        }
    }
}

void expect_same_answer(const ChatCompletion& whole, const Ours& ours, bool same_ids) {
    ASSERT_EQ(ours.error, "");
    EXPECT_EQ(ours.streamed, whole.message.content);
    EXPECT_EQ(ours.result.message.content, whole.message.content);
    const auto& calls = ours.result.message.tool_calls;
    ASSERT_EQ(calls.size(), whole.message.tool_calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (same_ids) {
            EXPECT_EQ(calls[i].id, whole.message.tool_calls[i].id);
        }
        EXPECT_EQ(calls[i].name, whole.message.tool_calls[i].name);
        expect_same_arguments(calls[i].arguments, whole.message.tool_calls[i].arguments);
    }
    EXPECT_EQ(ours.result.stop_reason, whole.stop_reason);
    EXPECT_EQ(ours.result.prompt_tokens, whole.prompt_tokens);
    EXPECT_EQ(ours.result.completion_tokens, whole.completion_tokens);
    EXPECT_EQ(ours.result.total_tokens, whole.total_tokens);
}

// Streams whose whole answers name the same things: every HTTP transport reads the stream as
// complete_async reads the answer. Claude's last cumulative input count and its total (the sum, as
// the answer has no total), calls whose input comes whole with their block or in the message's
// first event, and Gemini's thought parts, which are no answer text.
TEST(SchemaStreamAndAnswer, StreamedAndWholeAnswersAgree) {
    struct Case {
        const char* schema;
        const char* stream;  // below tests/llm/fixtures
        const char* answer;
    };
    const Case cases[] = {
        {"claude", "schema_sse/claude_cumulative_usage.sse",
         R"({"id":"msg_06","type":"message","role":"assistant","model":"claude-sonnet-4-5",
            "content":[{"type":"text","text":"Paris is the capital of France."}],"stop_reason":"end_turn",
            "stop_sequence":null,"usage":{"input_tokens":61,"cache_creation_input_tokens":0,
            "cache_read_input_tokens":0,"output_tokens":12}})"},
        {"claude", "schema_sse/claude_block_input.sse",
         R"({"id":"msg_07","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[
            {"type":"tool_use","id":"toolu_07","name":"roll_dice","input":{"sides":6,"count":2}},
            {"type":"tool_use","id":"toolu_08","name":"get_weather","input":{"city":"Lyon"}}],
            "stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":310,"output_tokens":57}})"},
        {"claude", "schema_sse/claude_start_content.sse",
         R"({"id":"msg_09","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[
            {"type":"tool_use","id":"toolu_09","name":"lookup_order","input":{"order_id":"A-1001"}},
            {"type":"tool_use","id":"toolu_10","name":"lookup_order","input":{"order_id":"A-1002"}}],
            "stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":512,"output_tokens":48}})"},
        {"gemini", "schema_sse/gemini_thoughts.sse",
         R"({"candidates":[{"content":{"parts":[
            {"text":"**Recalling the boiling point**\n\nAt sea level it is 100 degrees Celsius.","thought":true},
            {"text":"**Adding the altitude**\n\nMention that it drops higher up.","thought":true},
            {"text":"Water boils at 100 \u00b0C at sea level."}],"role":"model"},"finishReason":"STOP","index":0}],
            "usageMetadata":{"promptTokenCount":11,"candidatesTokenCount":10,"totalTokenCount":96,"thoughtsTokenCount":75},
            "modelVersion":"gemini-2.5-flash"})"},
    };
    test::FakeOpenAI service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        auto provider = SchemaProvider::create(test::local_config(c.schema, service.url()));
        service.push(test::FakeOpenAI::json_reply(c.answer));
        const ChatCompletion whole = async::run_sync(provider->complete_async(test::user_params("x")));
        ASSERT_FALSE(whole.message.content.empty() && whole.message.tool_calls.empty());

        const std::string text = test::llm_fixture(c.stream);
        std::vector<std::pair<std::string, Ours>> streamed;
        service.push(test::FakeOpenAI::sse_reply(test::pieces(text, 7)));
        streamed.emplace_back("blocking", capture([&](const SchemaProvider::ChunkCallback& on_chunk) {
                                  return provider->complete_stream(test::user_params("x"), on_chunk);
                              }));
        service.push(test::FakeOpenAI::sse_reply(test::pieces(text, 13)));
        streamed.emplace_back("coroutine", capture([&](const SchemaProvider::ChunkCallback& on_chunk) {
                                  return async::run_sync(provider->complete_stream_async(test::user_params("x"), on_chunk));
                              }));
        for (const auto& [transport, ours] : streamed) {
            SCOPED_TRACE(transport);
            expect_same_answer(whole, ours, c.schema == std::string("claude"));
        }
    }
}

}  // namespace
}  // namespace zelvatro::llm
