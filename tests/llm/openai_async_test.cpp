// The OpenAI-compatible provider's coroutine path, TLS on both paths, cancellation, and the agent
// end to end, all against the in-process fake service.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_openai.hpp"
#include "llm_test_util.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/llm/agent.hpp"
#include "zelvatro/llm/openai_provider.hpp"
#include "zelvatro/llm/rate_limited_provider.hpp"
#include "zelvatro/test/test_ca.hpp"

namespace zelvatro::llm {
namespace {

using test::expect_error;
using test::FakeOpenAI;
using test::FakeReply;
using test::provider_config;
using test::user_params;

// A complete unstreamed answer: text Hi there, finish stop, 9 + 3 = 12 tokens; many tests and the
// agent round trip reuse it.
const char* kPlainAnswer = R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o-mini",
  "choices":[{"index":0,"message":{"role":"assistant","content":"Hi there"},"finish_reason":"stop"}],
  "usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})";

// One blocking complete: stop maps to end_turn and usage is copied as given. The request goes to
// the base path plus /chat/completions with a bearer key and exactly the body build_body produces,
// which has no stream field.
TEST(OpenAIComplete, SendsTheRequestAndReadsTheAnswer) {
    FakeOpenAI service;
    service.push(FakeOpenAI::json_reply(kPlainAnswer));
    OpenAIProvider provider(provider_config(service.url("/v1")));
    CompletionParams params = user_params("hello");
    params.max_tokens = 64;
    params.tools = {{"lookup", "finds", json::parse(R"({"type":"object"})")}};
    ChatCompletion r = provider.complete(params);
    EXPECT_EQ(r.message.role, "assistant");
    EXPECT_EQ(r.message.content, "Hi there");
    EXPECT_EQ(r.stop_reason, "end_turn");
    EXPECT_EQ(r.prompt_tokens, 9);
    EXPECT_EQ(r.completion_tokens, 3);
    EXPECT_EQ(r.total_tokens, 12);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, provider.build_body(params).dump(-1));
    EXPECT_FALSE(json::parse(requests[0].body).contains("stream"));

    // Without a key no Authorization header is sent. A base ending in /v1 is used as is, while
    // /proxy/ gets v1 added: the path becomes /proxy/v1/chat/completions.
    auto open = provider_config(service.url("/proxy/"));
    open.api_key.clear();
    service.push(FakeOpenAI::json_reply(kPlainAnswer));
    OpenAIProvider keyless(open);
    keyless.complete(user_params("x"));
    EXPECT_FALSE(service.requests().back().has_header("Authorization"));
    EXPECT_EQ(service.requests().back().path, "/proxy/v1/chat/completions");
}

// Finish reasons map as listed: null with tool calls present gives tool_use, none gives end_turn,
// length gives max_tokens, function_call gives tool_use, a number gives unknown. A missing total
// stays 0 rather than being summed, usage null gives zeros, and a second empty choice is ignored.
TEST(OpenAIComplete, AnswerShapes) {
    struct Case {
        const char* body;
        const char* stop;
        std::size_t calls;
        int prompt, completion, total;
    };
    const Case cases[] = {
        {R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c","type":"function",
            "function":{"name":"f","arguments":"{}"}}]},"finish_reason":null}]})",
         "tool_use", 1, 0, 0, 0},
        {R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})", "end_turn",
         0, 4, 2, 0},
        {R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}],"usage":null})", "max_tokens", 0, 0, 0, 0},
        {R"({"choices":[{"message":{"content":"x"},"finish_reason":"function_call"},{"message":{}}]})", "tool_use", 0,
         0, 0, 0},
        {R"({"choices":[{"message":{"content":"x"},"finish_reason":7}]})", "unknown", 0, 0, 0, 0},
    };
    FakeOpenAI service;
    OpenAIProvider provider(provider_config(service.url()));
    for (const Case& c : cases) {
        service.push(FakeOpenAI::json_reply(c.body));
        ChatCompletion r = provider.complete(user_params("x"));
        EXPECT_EQ(r.stop_reason, c.stop) << c.body;
        EXPECT_EQ(r.message.tool_calls.size(), c.calls) << c.body;
        EXPECT_EQ(r.prompt_tokens, c.prompt) << c.body;
        EXPECT_EQ(r.completion_tokens, c.completion) << c.body;
        EXPECT_EQ(r.total_tokens, c.total) << c.body;
    }
}

TEST(OpenAIComplete, ErrorStatusesAndBadBodies) {
    FakeOpenAI service;
    OpenAIProvider provider(provider_config(service.url()));
    struct RetryCase {
        const char* header;  // nullptr: no Retry-After
        std::int32_t expected;
    };
    // Retry-After is read only as a plain non-negative whole number of seconds that fits an int32.
    // Fractions, signs, HTTP dates, overflow and absence all give -1.
    for (const RetryCase& c : {RetryCase{"30", 30}, RetryCase{"30.5", -1}, RetryCase{"-1", -1}, RetryCase{"+30", -1},
                               RetryCase{"Wed, 21 Oct 2015 07:28:00 GMT", -1}, RetryCase{"601", 601},
                               RetryCase{"0", 0}, RetryCase{"99999999999", -1}, RetryCase{nullptr, -1}}) {
        FakeReply reply = FakeOpenAI::json_reply(R"({"error":{"message":"rate limited"}})", 429);
        if (c.header) reply.headers = {{"Retry-After", c.header}};
        service.push(reply);
        try {
            provider.complete(user_params("x"));
            ADD_FAILURE() << "no error";
        } catch (const RateLimitError& e) {
            // The 429 becomes a RateLimitError whose text is the status plus the raw body, in the
            // same form as other errors.
            EXPECT_STREQ(e.what(), R"(API error (HTTP 429): {"error":{"message":"rate limited"}})");
            EXPECT_EQ(e.retry_after_seconds, c.expected) << (c.header ? c.header : "none");
        }
    }
    // Other failing statuses raise runtime_error carrying the body verbatim, even when it is
    // empty.
    service.push(FakeOpenAI::json_reply("upstream exploded", 500));
    expect_error<std::runtime_error>([&] { provider.complete(user_params("x")); },
                                     "API error (HTTP 500): upstream exploded");
    service.push(FakeOpenAI::json_reply("", 404));
    expect_error<std::runtime_error>([&] { provider.complete(user_params("x")); }, "API error (HTTP 404): ");

    // Unparsable JSON, missing or empty choices, a choice without a message, and non-string
    // content all raise json::exception rather than giving an empty answer.
    for (const char* body : {"not json", R"({"choices":[]})", "{}", R"({"choices":[{}]})",
                             R"({"choices":[{"message":{"content":[1]}}]})"}) {
        service.push(FakeOpenAI::json_reply(body));
        EXPECT_THROW(provider.complete(user_params("x")), json::exception) << body;
    }
}

// Eight threads call one provider at once, each receiving one of the eight scripted answers.
TEST(OpenAIComplete, ConcurrentCallsShareThePool) {
    FakeOpenAI service;
    for (int i = 0; i < 8; ++i) service.push(FakeOpenAI::json_reply(kPlainAnswer));
    OpenAIProvider provider(provider_config(service.url()));
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(std::async(std::launch::async, [&] { return provider.complete(user_params("x")).message.content; }));
    for (auto& r : results) EXPECT_EQ(r.get(), "Hi there");
}

// held hangs until release, so the one-second timeout fires first and surfaces as a system_error
// with asio's timed_out code.
TEST(OpenAIComplete, TimeoutAndCancellation) {
    FakeOpenAI service;
    FakeReply held = FakeOpenAI::json_reply(kPlainAnswer);
    held.hang = true;
    service.push(held);
    OpenAIProvider provider(provider_config(service.url()));

    CompletionParams timed = user_params("x");
    timed.timeout_seconds = 1;
    try {
        provider.complete(timed);
        ADD_FAILURE() << "no timeout";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::make_error_code(asio::error::timed_out)) << e.what();
    }

    // A token cancelled before the call stops it at entry.
    CompletionParams early = user_params("x");
    early.cancel_token = std::make_shared<graph::CancelToken>();
    early.cancel_token->cancel();
    // The expected text is built from a CancelledException with the same label, so the check
    // follows that class's wording.
    expect_error<graph::CancelledException>([&] { provider.complete(early); },
                                            graph::CancelledException("OpenAIProvider completion entry").what());

    // Cancelling from another thread aborts the pending exchange promptly.
    service.push(held);
    CompletionParams pending = user_params("x");
    pending.cancel_token = std::make_shared<graph::CancelToken>();
    auto call = std::async(std::launch::async, [&] {
        try {
            provider.complete(pending);
            return std::string("completed");
        } catch (const std::system_error& e) {
            // The pool's own report of the abort passes unchanged.
            return e.code() == asio::error::make_error_code(asio::error::operation_aborted)
                       ? std::string("aborted")
                       : std::string("other system error: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("other error: ") + e.what();
        }
    });
    // Declared after call, so it is destroyed first on exit. The future from std::async blocks in
    // its destructor until the task ends, and releasing the held request lets that happen even
    // when an ASSERT returns early.
    struct ReleaseOnExit {
        FakeOpenAI& service;
        ~ReleaseOnExit() { service.release(); }
    } release_on_exit{service};
    // Waiting for the second request ensures the exchange is in flight before the cancel.
    ASSERT_TRUE(service.wait_for_requests(2));
    auto cancelled_at = std::chrono::steady_clock::now();
    pending.cancel_token->cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto latency = std::chrono::steady_clock::now() - cancelled_at;
    EXPECT_EQ(call.get(), "aborted");
    EXPECT_LT(latency, std::chrono::seconds(20));  // the held request never ends by itself
}

// Retry-After 0 lets the wrapper retry at once, and the second request gets the real answer, so
// two requests reach the service.
TEST(OpenAIComplete, RateLimitedWrapperRetriesTheCoroutineCall) {
    FakeOpenAI service;
    FakeReply limited = FakeOpenAI::json_reply("slow", 429);
    limited.headers = {{"Retry-After", "0"}};
    service.push(limited);
    service.push(FakeOpenAI::json_reply(kPlainAnswer));
    auto wrapped = RateLimitedProvider::create(OpenAIProvider::create_shared(provider_config(service.url())),
                                               {2, -1, 10, 0});
    EXPECT_EQ(wrapped->complete(user_params("x")).message.content, "Hi there");
    EXPECT_EQ(service.requests().size(), 2u);
}

// trust is built from ca, which is declared first, so ca already exists when trust is initialised.
class OpenAITls : public ::testing::Test {
protected:
    test::TestCa ca;
    test::ScopedCertFile trust{ca.ca_file()};
};

// A server certificate signed by the test CA is accepted by both the blocking complete and
// complete_stream, with plaintext loopback turned off.
TEST_F(OpenAITls, VerifiedServiceOnBothPaths) {
    FakeOpenAI service(ca.server_cert(), ca.server_key());
    const std::string origin = "127.0.0.1:" + std::to_string(service.port());
    auto config = provider_config("https://" + origin);
    config.allow_plaintext_loopback = false;
    OpenAIProvider provider(config);
    service.push(FakeOpenAI::json_reply(kPlainAnswer));
    EXPECT_EQ(provider.complete(user_params("x")).message.content, "Hi there");
    service.push(FakeOpenAI::sse_reply({test::llm_fixture("plain.sse")}));
    EXPECT_EQ(provider.complete_stream(user_params("x"), {}).total_tokens, 16);

    // A scheme in capitals still means TLS for the blocking client.
    config.base_url = "HTTPS://" + origin + "/v1";
    OpenAIProvider upper(config);
    service.push(FakeOpenAI::sse_reply({test::llm_fixture("length.sse")}));
    EXPECT_EQ(upper.complete_stream(user_params("x"), {}).message.content, "Once upon a time");
    EXPECT_EQ(service.requests().back().path, "/v1/chat/completions");
}

// A certificate from an unrecognised authority fails on both paths: complete throws a
// system_error, and complete_stream throws a runtime_error starting with HTTP request failed. No
// request is recorded, since none got past the handshake.
TEST_F(OpenAITls, UnknownAuthorityFailsOnBothPaths) {
    FakeOpenAI rogue(ca.rogue_cert(), ca.rogue_key());
    rogue.push(FakeOpenAI::json_reply(kPlainAnswer));
    rogue.push(FakeOpenAI::sse_reply({test::llm_fixture("plain.sse")}));
    OpenAIProvider provider(provider_config(rogue.url()));
    EXPECT_THROW(provider.complete(user_params("x")), std::system_error);
    try {
        provider.complete_stream(user_params("x"), {});
        ADD_FAILURE() << "accepted an unknown authority";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("HTTP request failed: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(rogue.requests().empty());
}

// A local tool for the end-to-end agent runs.
class WeatherTool : public Tool {
public:
    ChatTool get_definition() const override {
        return {"weather", "current weather of a city",
                json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")};
    }
    // Reads arguments["city"] as a string; the schema marks it as required.
    std::string execute(json arguments) override { return "sunny in " + arguments["city"].get<std::string>(); }
    std::string get_name() const override { return "weather"; }
};

std::vector<std::unique_ptr<Tool>> weather_tools() {
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::make_unique<WeatherTool>());
    return tools;
}

// A tool-call answer asking weather for Paris, 20 + 5 = 25 tokens.
const char* kToolCallAnswer = R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,
  "tool_calls":[{"id":"call_1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Paris\"}"}}]},
  "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25}})";

// The first request carries the system prompt, the user text, the agent's model, tool_choice auto
// and the weather tool. The second adds the assistant turn with null content and the call, then
// the tool result keyed by call_1. Usage sums both answers: 20 + 9 = 29 prompt, 25 + 12 = 37
// total.
TEST(AgentOverService, ToolCallRoundTrip) {
    FakeOpenAI service;
    service.push(FakeOpenAI::json_reply(kToolCallAnswer));
    service.push(FakeOpenAI::json_reply(kPlainAnswer));
    Agent agent(OpenAIProvider::create_shared(provider_config(service.url())), weather_tools(), "be brief", "gpt-4o");
    std::vector<ChatMessage> messages{test::user_message("weather in Paris?")};
    EXPECT_EQ(agent.run(messages), "Hi there");

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    json first = json::parse(requests[0].body);
    EXPECT_EQ(first["model"], json("gpt-4o"));
    EXPECT_EQ(first["tool_choice"], json("auto"));
    EXPECT_EQ(first["tools"][0]["function"]["name"], json("weather"));
    EXPECT_EQ(first["messages"].dump(-1),
              R"([{"content":"be brief","role":"system"},{"content":"weather in Paris?","role":"user"}])");
    json second = json::parse(requests[1].body);
    EXPECT_EQ(second["messages"].dump(-1),
              R"([{"content":"be brief","role":"system"},{"content":"weather in Paris?","role":"user"},)"
              R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"city\":\"Paris\"}",)"
              R"("name":"weather"},"id":"call_1","type":"function"}]},)"
              R"({"content":"sunny in Paris","role":"tool","tool_call_id":"call_1"}])");
    EXPECT_EQ(agent.usage->prompt_tokens, 29);
    EXPECT_EQ(agent.usage->total_tokens, 37);
    // Five messages: system, user, assistant call, tool result, final answer.
    EXPECT_EQ(messages.size(), 5u);
}

// Over the real provider, detection goes out without a stream field and the answer with stream
// true; usage adds 25 from detection and 16 from the streamed fixture.
TEST(AgentOverService, RunStreamPhases) {
    FakeOpenAI service;
    // Tool detection without streaming, then the answer streamed.
    service.push(FakeOpenAI::json_reply(kToolCallAnswer));
    service.push(FakeOpenAI::sse_reply({test::llm_fixture("plain.sse")}));
    Agent agent(OpenAIProvider::create_shared(provider_config(service.url())), weather_tools(), "", "gpt-4o");
    std::vector<ChatMessage> messages{test::user_message("weather?")};
    std::string chunks;
    EXPECT_EQ(agent.run_stream(messages, [&](const std::string& c) { chunks += c; }),
              "Hello, world \xC3\xA9\xE2\x9C\x93");
    EXPECT_EQ(chunks, "Hello, world \xC3\xA9\xE2\x9C\x93");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(json::parse(requests[0].body).contains("stream"));
    EXPECT_EQ(json::parse(requests[1].body)["stream"], json(true));
    EXPECT_EQ(agent.usage->total_tokens, 25 + 16);

    // The detection phase's own timeout is reported as such.
    FakeReply held = FakeOpenAI::json_reply(kPlainAnswer);
    held.hang = true;
    service.push(held);
    // The detection call uses this one-second timeout, not the provider's 30 seconds, so the held
    // reply fails quickly.
    agent.tool_detection_timeout_seconds = 1;
    try {
        agent.run_stream(messages, {});
        ADD_FAILURE() << "no timeout";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::make_error_code(asio::error::timed_out));
        EXPECT_EQ(std::string(e.what()).rfind("Agent::run_stream tool-detection phase timed out: ", 0), 0u) << e.what();
    }
    // Frees the held handler now; the service destructor would do the same.
    service.release();
}

}  // namespace
}  // namespace zelvatro::llm
