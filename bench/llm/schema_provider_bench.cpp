// The schema-driven provider's per-call work (build_body, then reading the answer's message, usage
// and stop reason) beside the hand-written OpenAI path (OpenAIProvider::build_body over
// messages_to_json/tools_to_json, then parse_response_message and the usage members), on one
// conversation of 50 messages with 20 tools. "ratio" is the hand-written time over ours: 1 is as
// fast, 0.5 twice as slow. The argument picks the built-in schema; only "openai" writes the same
// bytes as the hand-written path, the others show what their layouts cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/background_load.hpp"
#include "zelvatro/llm/openai_codec.hpp"
#include "zelvatro/llm/openai_provider.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace {

using namespace zelvatro;

// The order must match the benchmark's DenseRange(0, 3): state.range(0) indexes this table, so
// argument 0 is "openai" and 3 is "gemini".
const char* const kSchemas[] = {"openai", "openai_responses", "claude", "gemini"};

// Every tool has the same parameter schema (query, limit, exact, with only query required). Only
// the number in the name and description differs, so tool 7 becomes "tool_7".
ChatTool make_tool(int i) {
    const std::string n = std::to_string(i);
    return ChatTool{"tool_" + n, "Tool number " + n + " looks something up and returns a short text",
                    json::parse(R"({"type":"object","properties":{"query":{"type":"string","description":"what to look up"},
                        "limit":{"type":"integer","minimum":1,"maximum":50},"exact":{"type":"boolean"}},
                        "required":["query"]})")};
}

// A system prompt, then rounds of user text, an assistant call and its result, and assistant text.
CompletionParams conversation() {
    // The same model, temperature and max_tokens are given to both providers, so any difference in
    // the body comes from the layout alone.
    CompletionParams p;
    p.model = "gpt-4o-mini";
    p.temperature = 0.2f;
    p.max_tokens = 1024;
    for (int i = 0; i < 20; ++i) p.tools.push_back(make_tool(i));
    // The returned reference points into p.messages. It must be used before the next add, because
    // push_back can reallocate and leave it dangling. The call and result references below are
    // used that way.
    auto add = [&](std::string role, std::string content) -> ChatMessage& {
        ChatMessage m;
        m.role = std::move(role);
        m.content = std::move(content);
        p.messages.push_back(std::move(m));
        return p.messages.back();
    };
    add("system", "You are a careful assistant. Use the tools when a lookup helps, and answer briefly.");
    // Each round adds four messages after the one system message. After rounds 0 to 11 there are
    // 49, so round 12 still runs and brings the count to 53.
    for (int round = 0; p.messages.size() < 50; ++round) {
        const std::string r = std::to_string(round);
        add("user", "Question " + r + ": what do the records say about item " + r + " and its neighbours?");
        // Odd rounds give the tool-calling assistant message empty content and even rounds give it
        // text, so both shapes are converted.
        ChatMessage& call = add("assistant", round % 2 ? "" : "Let me look that up.");
        call.tool_calls = {{"call_" + r, "tool_" + std::to_string(round % 20),
                            R"({"query":"item )" + r + R"(","limit":5,"exact":false})"}};
        // The tool result is tied to its call by the same "call_<round>" id and the same tool
        // name.
        ChatMessage& result = add("tool", R"({"items":[{"id":)" + r + R"(,"text":"a record of moderate length"}]})");
        result.tool_call_id = "call_" + r;
        result.tool_name = "tool_" + std::to_string(round % 20);
        add("assistant", "Item " + r + " appears in five records; the closest neighbours are listed above.");
    }
    // This trims 53 back to 50, dropping round 12's call, result and reply, so the conversation
    // ends on a user question.
    p.messages.resize(50);
    return p;
}

// One answer per schema, with text, two tool calls and usage.
json answer(const std::string& schema) {
    // Each layout carries the same text and the same two calls to tool_1 and tool_2. Only the
    // openai and gemini answers include a total token count.
    if (schema == "openai")
        return json::parse(R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o-mini",
            "choices":[{"index":0,"message":{"role":"assistant","content":"Checking two tools.","refusal":null,
            "tool_calls":[{"id":"call_a","type":"function","function":{"name":"tool_1","arguments":"{\"query\":\"a\"}"}},
            {"id":"call_b","type":"function","function":{"name":"tool_2","arguments":"{\"query\":\"b\"}"}}]},
            "logprobs":null,"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":2000,"completion_tokens":40,"total_tokens":2040}})");
    if (schema == "openai_responses")
        return json::parse(R"({"id":"resp_1","object":"response","status":"completed","incomplete_details":null,"output":[
            {"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[
              {"type":"output_text","text":"Checking two tools.","annotations":[]}]},
            {"type":"function_call","id":"fc_1","call_id":"call_a","name":"tool_1","arguments":"{\"query\":\"a\"}"},
            {"type":"function_call","id":"fc_2","call_id":"call_b","name":"tool_2","arguments":"{\"query\":\"b\"}"}],
            "usage":{"input_tokens":2000,"output_tokens":40,"total_tokens":2040}})");
    if (schema == "claude")
        return json::parse(R"({"id":"msg_1","type":"message","role":"assistant","content":[
            {"type":"text","text":"Checking two tools."},
            {"type":"tool_use","id":"toolu_a","name":"tool_1","input":{"query":"a"}},
            {"type":"tool_use","id":"toolu_b","name":"tool_2","input":{"query":"b"}}],
            "stop_reason":"tool_use","usage":{"input_tokens":2000,"output_tokens":40}})");
    // Any schema name not matched above gets the gemini layout.
    return json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Checking two tools."},
        {"functionCall":{"name":"tool_1","args":{"query":"a"}}},{"functionCall":{"name":"tool_2","args":{"query":"b"}}}]},
        "finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":2000,"candidatesTokenCount":40,"totalTokenCount":2040}})");
}

// The return value sums the body's size, the number of tool calls and the total tokens.
// DoNotOptimize then keeps all the work reachable.
std::size_t schema_call(const llm::SchemaProvider& p, const CompletionParams& params, const json& response) {
    json body = p.build_body(params);
    ChatCompletion c;
    c.message = p.parse_response(response);
    const llm::TokenUsage u = p.parse_usage(response);
    c.prompt_tokens = u.prompt_tokens;
    c.completion_tokens = u.completion_tokens;
    c.total_tokens = u.total_tokens;
    c.stop_reason = p.parse_stop_reason(response);
    // An empty stop reason from the schema falls back to "tool_use" when the message has tool
    // calls. Otherwise it takes the schema's default_stop_reason.
    if (c.stop_reason.empty()) c.stop_reason = c.message.tool_calls.empty() ? p.response().default_stop_reason : "tool_use";
    return body.size() + c.message.tool_calls.size() + static_cast<std::size_t>(c.total_tokens);
}

// What OpenAIProvider::complete_async does around the network.
std::size_t codec_call(const llm::OpenAIProvider& p, const CompletionParams& params, const json& response) {
    json body = p.build_body(params);
    // at() throws if "choices" is missing or empty, so the answer must have at least one choice.
    const json& choice = response.at("choices").at(0);
    ChatCompletion c;
    c.message = parse_response_message(choice);
    // A missing finish_reason gives an empty string, which passes through the mapping below
    // unchanged.
    const std::string reason = choice.value<std::string>("finish_reason", std::string());
    // "stop" becomes "end_turn" and "tool_calls" becomes "tool_use". Any other reason is kept as
    // it is, so the openai answer ends as "tool_use".
    c.stop_reason = reason == "stop" ? "end_turn" : reason == "tool_calls" ? "tool_use" : reason;
    // Without "usage" the token counts keep ChatCompletion's defaults, and a missing field inside
    // it reads as 0.
    if (response.contains("usage")) {
        const json& usage = response["usage"];
        c.prompt_tokens = usage.value<std::int32_t>("prompt_tokens", 0);
        c.completion_tokens = usage.value<std::int32_t>("completion_tokens", 0);
        c.total_tokens = usage.value<std::int32_t>("total_tokens", 0);
    }
    return body.size() + c.message.tool_calls.size() + static_cast<std::size_t>(c.total_tokens);
}

// The result is the mean wall time per call over calls back-to-back calls. calls must be above
// zero, since it divides by it.
template <class Fn>
double microseconds_per_call(int calls, Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(fn());
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_SchemaCallVsOpenAICodec(benchmark::State& state) {
    const std::string schema = kSchemas[state.range(0)];
    llm::SchemaProvider::Config sc;
    sc.schema = schema;
    auto ours = llm::SchemaProvider::create(sc);
    llm::OpenAIProvider::Config oc;
    // The peer only builds bodies and never connects, so the URL is used just to construct it.
    oc.base_url = "https://api.openai.com/v1";
    llm::OpenAIProvider peer(oc);

    const CompletionParams params = conversation();
    const json ours_answer = answer(schema);
    // The hand-written path always parses the openai answer, whatever schema is being measured.
    const json peer_answer = answer("openai");
    // Only the openai schema must write the same body. A mismatch throws before any timing.
    if (schema == "openai" && ours->build_body(params) != peer.build_body(params))
        throw std::runtime_error("the openai schema and the codec disagree on the body");

    constexpr int kCalls = 200;
    double ours_us = 0;
    double peer_us = 0;
    for (auto _ : state) {
        // Interleaved, so that both see the same machine.
        ours_us += microseconds_per_call(kCalls, [&] { return schema_call(*ours, params, ours_answer); });
        peer_us += microseconds_per_call(kCalls, [&] { return codec_call(peer, params, peer_answer); });
    }
    // Each iteration adds one mean per side, so dividing by the iteration count gives the mean
    // microseconds per call. For the ratio, 30 µs for the codec and 40 µs for ours gives 0.75.
    const double n = static_cast<double>(state.iterations());
    state.SetLabel(schema);
    state.counters["ours_us"] = ours_us / n;
    state.counters["codec_us"] = peer_us / n;
    state.counters["ratio"] = peer_us / ours_us;
}
// Time is shown in milliseconds, but the counters are in microseconds per call.
BENCHMARK(BM_SchemaCallVsOpenAICodec)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

// Both benchmarks run through run_quiet_and_loaded, which takes the command-line arguments.
int main(int argc, char** argv) { return zelvatro::bench::run_quiet_and_loaded(argc, argv); }
