// The OpenAI-compatible provider without its coroutine path: configuration, request bodies and
// the blocking stream against the in-process fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "fake_openai.hpp"
#include "llm_test_util.hpp"
#include "raw_heads.hpp"
#include "zelvatro/llm/openai_provider.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/test_ca.hpp"

namespace zelvatro::llm {
namespace {

using test::expect_error;
using test::FakeOpenAI;
using test::FakeReply;
using test::provider_config;
using test::user_params;

const std::string kTlsText =
    "credentialed provider endpoint requires TLS; plaintext is allowed only for explicit loopback development";

TEST(OpenAIProviderConfig, RefusesBadLimitsAndEndpoints) {
    const std::string limits = "OpenAIProvider stream limits must be nonzero and line <= response";
    struct Case {
        std::size_t line;
        std::size_t response;
        std::string url;
        std::string key;
        std::string error;
    };
    const Case cases[] = {
        {0, 100, "http://127.0.0.1:1", "k", limits},
        {100, 0, "http://127.0.0.1:1", "k", limits},
        {101, 100, "http://127.0.0.1:1", "k", limits},
        {0, 100, "ftp://bad", "k", limits},  // limits are checked first
        {100, 100, "http://10.0.0.1", "k", kTlsText},
        {100, 100, "10.0.0.1/v1", "k",
         "credentialed provider endpoint requires an explicit http:// or https:// scheme"},
        {100, 100, "https://h?x", "k", "HTTP endpoint base URL must not contain a query or fragment"},
    };
    for (const Case& c : cases) {
        // Starting from provider_config keeps every field except the four under test at known
        // values.
        auto config = provider_config(c.url);
        config.api_key = c.key;
        config.max_sse_line_bytes = c.line;
        config.max_stream_response_bytes = c.response;
        // The provider is built inside the lambda so that construction itself is the call expected
        // to throw.
        expect_error<std::invalid_argument>([&] { OpenAIProvider p(config); }, c.error);
    }
    // Without a key plaintext to any host is allowed; nothing connects at construction.
    auto open = provider_config("http://10.0.0.1");
    // With the key cleared, the same non-loopback plaintext URL that failed with kTlsText is
    // accepted by both factories.
    open.api_key.clear();
    EXPECT_EQ(OpenAIProvider::create(open)->get_name(), "openai");
    EXPECT_EQ(OpenAIProvider::create_shared(open)->get_name(), "openai");
}

// The expected strings rely on dump(-1) giving compact output with keys in sorted order. The cases
// show that a non-empty call model beats the default model and that temperature is dropped for
// gpt-5-mini and gpt-5 but kept for Gpt-5 and gpt-. Negative and NaN temperatures are dropped and
// 0.0 is kept. max_tokens of 0 or below is omitted, and a positive value appears as
// max_completion_tokens.
TEST(OpenAIProviderBody, ModelTemperatureAndTokenRules) {
    struct Case {
        std::string call_model;
        std::string default_model;
        float temperature;
        int max_tokens;
        std::string expected;
    };
    const Case cases[] = {
        {"gpt-5-mini", "x", 0.2f, -1, R"({"messages":[],"model":"gpt-5-mini"})"},
        {"Gpt-5", "x", 0.5f, -1, R"({"messages":[],"model":"Gpt-5","temperature":0.5})"},
        {"gpt-4o", "x", 0.5f, 256, R"({"max_completion_tokens":256,"messages":[],"model":"gpt-4o","temperature":0.5})"},
        {"", "gpt-5", 0.5f, 0, R"({"messages":[],"model":"gpt-5"})"},
        {"", "gpt-", 0.25f, 1, R"({"max_completion_tokens":1,"messages":[],"model":"gpt-","temperature":0.25})"},
        {"m", "x", -1.0f, -1, R"({"messages":[],"model":"m"})"},
        {"m", "x", std::nanf(""), -1, R"({"messages":[],"model":"m"})"},
        {"m", "x", 0.0f, -1, R"({"messages":[],"model":"m","temperature":0.0})"},
    };
    for (const Case& c : cases) {
        auto config = provider_config("http://127.0.0.1:1");
        config.default_model = c.default_model;
        // A new provider per case, because default_model is part of the configuration.
        OpenAIProvider p(config);
        CompletionParams params;
        params.model = c.call_model;
        params.temperature = c.temperature;
        params.max_tokens = c.max_tokens;
        // The streamed model and temperature name the failing case in the test output.
        EXPECT_EQ(p.build_body(params).dump(-1), c.expected) << c.call_model << " " << c.temperature;
    }
}

TEST(OpenAIProviderBody, ToolsAndProviderRouting) {
    auto config = provider_config("http://127.0.0.1:1");
    // Config-level routing appears in the body under the key "provider".
    config.provider_routing = json::parse(R"({"order":["a"],"allow_fallbacks":false})");
    OpenAIProvider p(config);
    CompletionParams params = user_params("hi");
    params.temperature = -1;
    // A non-empty tool list adds tool_choice "auto" and wraps each tool as a "function" entry. The
    // empty description still appears.
    params.tools = {{"lookup", "", json::parse(R"({"type":"object"})")}};
    EXPECT_EQ(p.build_body(params).dump(-1),
              R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o-mini",)"
              R"("provider":{"allow_fallbacks":false,"order":["a"]},"tool_choice":"auto",)"
              R"("tools":[{"function":{"description":"","name":"lookup","parameters":{"type":"object"}},"type":"function"}]})");

    params.tools.clear();
    // The provider object from extra_fields replaces the configured routing, and the other extra
    // key, "ignored", does not reach the body.
    params.extra_fields = json::parse(R"({"provider":{"only":["b"]},"ignored":1})");
    EXPECT_EQ(p.build_body(params).dump(-1),
              R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o-mini","provider":{"only":["b"]}})");

    // A string or null in extra_fields.provider is refused when the body is built.
    params.extra_fields = json::parse(R"({"provider":"b"})");
    expect_error<std::invalid_argument>([&] { p.build_body(params); },
                                        "OpenAIProvider extra_fields.provider must be an object");
    params.extra_fields = json::parse(R"({"provider":null})");
    expect_error<std::invalid_argument>([&] { p.build_body(params); },
                                        "OpenAIProvider extra_fields.provider must be an object");

    // A non-object routing value is accepted by the constructor and refused only by build_body.
    // extra_fields is reset to a null json so that only the configured routing is examined.
    config.provider_routing = json::parse(R"(["a"])");
    OpenAIProvider bad(config);
    params.extra_fields = json();
    expect_error<std::invalid_argument>([&] { bad.build_body(params); },
                                        "OpenAIProvider Config::provider_routing must be an object");
}

// Holds the final completion and every string passed to on_chunk, in call order.
struct StreamOutcome {
    ChatCompletion completion;
    std::vector<std::string> chunks;
};

class OpenAIStream : public ::testing::Test {
protected:
    // Queues the reply on the fake before any request. An empty base_url means "use the fake at
    // /v1", so callers pass a config only to change other fields. A fresh provider serves each
    // call.
    StreamOutcome stream(FakeReply reply, CompletionParams params = user_params("hi"),
                         OpenAIProvider::Config config = {}) {
        service.push(std::move(reply));
        if (config.base_url.empty()) config = provider_config(service.url("/v1"));
        OpenAIProvider provider(config);
        StreamOutcome out;
        // on_chunk appends to out by reference, so the chunks are complete once complete_stream
        // returns.
        out.completion = provider.complete_stream(params, [&](const std::string& c) { out.chunks.push_back(c); });
        return out;
    }
    template <class E>
    void expect_stream_error(FakeReply reply, const std::string& what, OpenAIProvider::Config config = {}) {
        service.push(std::move(reply));
        if (config.base_url.empty()) config = provider_config(service.url("/v1"));
        OpenAIProvider provider(config);
        expect_error<E>([&] { provider.complete_stream(user_params("hi"), {}); }, what);
    }
    // One fake per test. Its recorded requests accumulate across calls, so later checks index by
    // position or use back().
    FakeOpenAI service;
};

TEST_F(OpenAIStream, SendsTheStreamingRequest) {
    StreamOutcome out = stream(FakeOpenAI::sse_reply({test::llm_fixture("plain.sse")}));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The body is parsed rather than compared as text, so only these fields are checked, not their
    // order.
    json body = json::parse(requests[0].body);
    EXPECT_EQ(body["stream"], json(true));
    EXPECT_EQ(body["stream_options"].dump(-1), R"({"include_usage":true})");
    EXPECT_EQ(body["model"], json("gpt-4o-mini"));
    EXPECT_EQ(body["messages"].dump(-1), R"([{"content":"hi","role":"user"}])");

    // Without a key no Authorization header is sent.
    auto config = provider_config(service.url());
    config.api_key.clear();
    stream(FakeOpenAI::sse_reply({test::llm_fixture("plain.sse")}), user_params("x"), config);
    requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].has_header("Authorization"));
    EXPECT_EQ(requests[1].path, "/v1/chat/completions");
}

TEST_F(OpenAIStream, LineBreaksInTheKeyOrUrlAreRefusedBeforeAnythingIsSent) {
    const std::pair<std::string, std::string> keys[] = {
        {"sk\r\nX-Injected: yes", "request header value contains CR, LF or NUL"},
        {"sk\nX", "request header value contains CR, LF or NUL"},
        {std::string("sk\0x", 4), "request header value contains CR, LF or NUL"},
    };
    for (const auto& [key, what] : keys) {
        auto config = provider_config(service.url("/v1"));
        config.api_key = key;
        // Construction succeeds with such a key; the refusal comes when the request headers are
        // built.
        OpenAIProvider provider(config);
        test::expect_error<std::invalid_argument>([&] { provider.complete_stream(user_params("hi"), {}); }, what);
    }
    test::expect_error<std::invalid_argument>([&] { OpenAIProvider p(provider_config(service.url("/v1\r\nX: y"))); },
                                              "HTTP endpoint base URL contains a control character");
    // An empty log proves that neither refusal reached the network.
    EXPECT_TRUE(service.requests().empty());
}

// Each recorded fixture is replayed whole and cut into 1- and 7-byte pieces. The parser must
// therefore carry partial lines and split multibyte UTF-8 across reads. The expected stop reasons
// show the mapping to end_turn, tool_use and max_tokens.
TEST_F(OpenAIStream, RecordedFixturesSplitAcrossReads) {
    struct Case {
        std::string fixture;
        std::string content;
        std::string stop;
        std::vector<ToolCall> calls;
        int prompt, completion, total;
    };
    const Case cases[] = {
        {"plain.sse", "Hello, world \xC3\xA9\xE2\x9C\x93", "end_turn", {}, 12, 4, 16},
        {"crlf.sse", "Hello, world \xC3\xA9\xE2\x9C\x93", "end_turn", {}, 12, 4, 16},
        {"no_blank.sse", "Hello, world \xC3\xA9\xE2\x9C\x93", "end_turn", {}, 12, 4, 16},
        {"tool_calls.sse", "", "tool_use", {{"call_a", "f", R"({"city":"Paris"})"}, {"call_b", "g", "{}"}}, 30, 20, 50},
        {"length.sse", "Once upon a time", "max_tokens", {}, 5, 3, 8},
    };
    for (const Case& c : cases) {
        // Pieces of one byte split every line and every multibyte character; 100000 sends each
        // fixture in as few pieces as its length allows.
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(100000)}) {
            SCOPED_TRACE(c.fixture + " in pieces of " + std::to_string(piece));
            StreamOutcome out = stream(FakeOpenAI::sse_reply(test::pieces(test::llm_fixture(c.fixture), piece)));
            const ChatCompletion& r = out.completion;
            EXPECT_EQ(r.message.role, "assistant");
            EXPECT_EQ(r.message.content, c.content);
            std::string joined;
            // The joined chunks must equal the final content, so no text may be lost or duplicated
            // between the callback and the result.
            for (const auto& chunk : out.chunks) joined += chunk;
            EXPECT_EQ(joined, c.content);
            EXPECT_EQ(r.stop_reason, c.stop);
            ASSERT_EQ(r.message.tool_calls.size(), c.calls.size());
            for (std::size_t i = 0; i < c.calls.size(); ++i) {
                EXPECT_EQ(r.message.tool_calls[i].id, c.calls[i].id);
                EXPECT_EQ(r.message.tool_calls[i].name, c.calls[i].name);
                EXPECT_EQ(r.message.tool_calls[i].arguments, c.calls[i].arguments);
            }
            EXPECT_EQ(r.prompt_tokens, c.prompt);
            EXPECT_EQ(r.completion_tokens, c.completion);
            EXPECT_EQ(r.total_tokens, c.total);
        }
    }
}

TEST_F(OpenAIStream, LineFormsAndUsageRules) {
    // Empty data lines are skipped, an empty content delta still reaches on_chunk, a usage without a
    // total sums the two counts, and a stream ending without [DONE] is accepted.
    StreamOutcome out = stream(FakeOpenAI::sse_reply(
        {"data:\n", "data: \n\n", "data: 7\n", "data: [1,2]\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n",
         "data:{\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":null}]}\n",
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"look\"}},7]},"
         "\"finish_reason\":\"STOP\"}]}\n",
         "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2},\"choices\":[]}\n"}));
    // "data: 7" and "data: [1,2]" are valid JSON but not objects, and they yield no chunk. The
    // empty content delta still yields "".
    EXPECT_EQ(out.chunks, (std::vector<std::string>{"", "a"}));
    EXPECT_EQ(out.completion.message.content, "a");
    // The entry 7 in the tool_calls array is not an object and is dropped, leaving only "look".
    ASSERT_EQ(out.completion.message.tool_calls.size(), 1u);
    EXPECT_EQ(out.completion.message.tool_calls[0].name, "look");
    // Upper-case "STOP" does not map to a known reason, so the reason is "unknown" rather than
    // end_turn.
    EXPECT_EQ(out.completion.stop_reason, "unknown");
    // The usage has no total, so the total is derived as 7 + 2 = 9.
    EXPECT_EQ(out.completion.total_tokens, 9);

    // A later usage replaces an earlier one; a stop reason stays once given; nothing after [DONE] is read.
    out = stream(FakeOpenAI::sse_reply(
        {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"total_tokens\":2}}\n",
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"content_filter\"}]}\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}],\"usage\":null}\n",
         "data: {\"usage\":{\"total_tokens\":5}}\n", "data: [DONE]\n", "data: {broken\n"}));
    // A later chunk without finish_reason leaves content_filter in place, and "usage": null does
    // not clear the earlier usage.
    EXPECT_EQ(out.completion.stop_reason, "content_filter");
    EXPECT_EQ(out.completion.message.content, "b");
    // The last usage, holding only total_tokens 5, replaces the whole earlier one, so
    // prompt_tokens falls from 1 to 0. The "{broken" line after [DONE] would otherwise fail as
    // malformed JSON.
    EXPECT_EQ(out.completion.prompt_tokens, 0);
    EXPECT_EQ(out.completion.total_tokens, 5);

    // Tool calls without a stop reason infer tool_use; a stream with no usage reports zeros.
    out = stream(FakeOpenAI::sse_reply(
        {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":3,\"id\":\"x\"}]}}]}\n\n"}));
    // This stream has a tool call and no finish_reason, so tool_use is inferred.
    EXPECT_EQ(out.completion.stop_reason, "tool_use");
    // The call that carries index 3 is reached at position 0 of tool_calls.
    EXPECT_EQ(out.completion.message.tool_calls[0].id, "x");
    // No usage chunk arrives, so all three counts are expected to add up to 0.
    EXPECT_EQ(out.completion.prompt_tokens + out.completion.completion_tokens + out.completion.total_tokens, 0);
}

TEST_F(OpenAIStream, Failures) {
    using R = std::runtime_error;
    // A last line without a newline fails even after valid content, and the message quotes the
    // partial line.
    expect_stream_error<R>(FakeOpenAI::sse_reply({"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n",
                                                  "data: [DO"}),
                           "Malformed SSE stream: unterminated line: data: [DO");
    expect_stream_error<R>(FakeOpenAI::sse_reply({"data: {\"choices\":[]}\n", "data: {\"ch"}),
                           "Malformed SSE stream: unterminated line: data: {\"ch");
    // A data object with an "error" key raises runtime_error carrying the raw data text.
    expect_stream_error<R>(FakeOpenAI::sse_reply({"data: {\"error\":{\"message\":\"overloaded\"}}\n"}),
                           "API stream error: {\"error\":{\"message\":\"overloaded\"}}");
    // A content field of the wrong JSON type surfaces as the JSON library's own type_error, not as
    // a wrapped runtime_error.
    expect_stream_error<json::type_error>(
        FakeOpenAI::sse_reply({"data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n"}),
        "json: type must be string, but is number");
    // The same holds for a numeric tool-call id.
    expect_stream_error<json::type_error>(
        FakeOpenAI::sse_reply({"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":1}]}}]}\n"}),
        "json: type must be string, but is number");

    FakeReply not_json = FakeOpenAI::sse_reply({"data: {nope}\n"});
    service.push(not_json);
    // One provider serves the rest of this test; each call consumes the next reply queued on the
    // fake.
    OpenAIProvider provider(provider_config(service.url()));
    try {
        provider.complete_stream(user_params("hi"), {});
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        // Only the prefix is compared, because the text in parentheses comes from the JSON parser.
        EXPECT_EQ(std::string(e.what()).rfind("Malformed SSE data JSON: {nope} (", 0), 0u) << e.what();
    }

    // Every status but 200 is an API error, 429 included; never RateLimitError here.
    FakeReply limited = FakeOpenAI::json_reply(R"({"error":"slow down"})", 429);
    limited.headers = {{"Retry-After", "3"}};
    service.push(limited);
    try {
        provider.complete_stream(user_params("hi"), {});
        ADD_FAILURE() << "accepted";
    } catch (const RateLimitError&) {
        ADD_FAILURE() << "a stream must not report RateLimitError";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "API error (HTTP 429): {\"error\":\"slow down\"}");
    }
    // The error text is the status followed by the raw response body.
    expect_stream_error<R>(FakeOpenAI::json_reply("upstream broke", 500), "API error (HTTP 500): upstream broke");

    // An exception from on_chunk stops the transfer and reaches the caller unchanged.
    service.push(FakeOpenAI::sse_reply({test::llm_fixture("plain.sse")}));
    // Stop does not derive from std::exception, so the check also proves that an arbitrary thrown
    // type passes through without being wrapped.
    struct Stop {};
    int calls = 0;
    EXPECT_THROW(provider.complete_stream(user_params("hi"),
                                          [&](const std::string&) {
                                              ++calls;
                                              throw Stop{};
                                          }),
                 Stop);
    // Exactly one call means the callback was not invoked again after it threw.
    EXPECT_EQ(calls, 1);
}

TEST_F(OpenAIStream, SizeLimits) {
    using L = std::length_error;
    auto config = provider_config(service.url());
    config.max_sse_line_bytes = 64;
    config.max_stream_response_bytes = 1000;

    // A 64-byte line passes; 65 bytes, with or without its end seen, fail; the CR counts.
    const std::string line64 = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(20, 'x') + "\"}}]}";
    // The size is asserted so that the boundary case stays exact if the JSON text changes.
    ASSERT_EQ(line64.size(), 64u);
    stream(FakeOpenAI::sse_reply({line64 + "\n"}), user_params("x"), config);
    // Adding the CR makes 65 bytes, and the line is refused.
    expect_stream_error<L>(FakeOpenAI::sse_reply({line64 + "\r\n"}), "OpenAIProvider SSE line exceeds configured limit",
                           config);
    // 65 bytes with no newline at all are refused too; the limit does not wait for the line to
    // end.
    expect_stream_error<L>(FakeOpenAI::sse_reply({std::string(65, ':')}),
                           "OpenAIProvider SSE line exceeds configured limit", config);

    std::string many;
    while (many.size() <= 1000) many += ": keep-alive\n";
    expect_stream_error<L>(FakeOpenAI::sse_reply({many}), "OpenAIProvider stream exceeds configured response limit",
                           config);
    // A 1001-byte error body also counts against the stream response limit.
    expect_stream_error<L>(FakeOpenAI::json_reply(std::string(1001, 'e'), 500),
                           "OpenAIProvider stream exceeds configured response limit", config);

    // With default limits, error bodies have their own bound: 65537 bytes are refused, while 65536
    // bytes come back whole in the error text.
    auto roomy = provider_config(service.url());
    expect_stream_error<L>(FakeOpenAI::json_reply(std::string(65537, 'e'), 502),
                           "OpenAIProvider error response exceeds configured limit", roomy);
    expect_stream_error<std::runtime_error>(FakeOpenAI::json_reply(std::string(65536, 'e'), 502),
                                            "API error (HTTP 502): " + std::string(65536, 'e'), roomy);
}

TEST_F(OpenAIStream, Timeouts) {
    auto config = provider_config(service.url());
    config.timeout_seconds = 0;  // no timeout, not an immediate one
    FakeReply late = FakeOpenAI::sse_reply({test::llm_fixture("plain.sse")});
    // hang makes the fake hold its reply until release() is called.
    late.hang = true;
    service.push(late);
    // The releaser waits until the request has arrived, then holds the reply 300 ms. A timeout of
    // 0 that meant "immediately" would fail within that window.
    std::thread releaser([&] {
        service.wait_for_requests(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        service.release();
    });
    {
        // The provider is scoped so that it is destroyed before the releaser thread is joined.
        OpenAIProvider provider(config);
        EXPECT_EQ(provider.complete_stream(user_params("hi"), {}).message.content, "Hello, world \xC3\xA9\xE2\x9C\x93");
    }
    releaser.join();

    // A call's own timeout applies; the fake holds its answer past it.
    FakeOpenAI slow;
    FakeReply held = FakeOpenAI::sse_reply({"data: [DONE]\n"});
    held.hang = true;
    slow.push(held);
    OpenAIProvider provider(provider_config(slow.url()));
    CompletionParams params = user_params("hi");
    // The per-call timeout of 1 s applies, and the held reply turns into a read failure.
    params.timeout_seconds = 1;
    auto start = std::chrono::steady_clock::now();
    expect_error<std::runtime_error>([&] { provider.complete_stream(params, {}); }, "HTTP request failed: Read");
    // The call must end long before 15 s, far short of a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// Each case's answer from the hand-made peer, plain and over TLS.
void expect_raw_outcomes(const std::vector<test::HeadCase>& cases) {
    // The same TestCa signs the TLS peer's certificate and, through ScopedCertFile, supplies the
    // trust file for the whole loop.
    test::TestCa ca;
    test::ScopedCertFile trust(ca.ca_file());
    const CompletionParams params = user_params("hi");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::vector<std::string> certificate;
        if (tls) certificate = {ca.server_cert(), ca.server_key()};
        // A new peer is started for each mode; in plain mode the certificate list stays empty.
        test::NodePeer peer("llm/raw_head_server.js", certificate);
        const std::string origin = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(peer.port);
        for (const test::HeadCase& c : cases) {
            // The first path segment selects the peer's canned answer, so each case gets its own
            // provider.
            OpenAIProvider provider(provider_config(origin + "/" + c.segment));
            test::expect_head_outcome(c, [&] { return provider.complete_stream(params, {}).message.content; });
        }
    }
}

// Endless header lines, a header line without end and endless "100 Continue" are refused at the
// head's bound, which whole answers reach exactly.
TEST(OpenAIStreamHead, TheResponseHeadIsBounded) { expect_raw_outcomes(test::head_cases()); }

// A chunk-size line, its extensions or a trailer line without end are refused at the framing's
// bound; bodies of any size and chunking stream whole.
TEST(OpenAIStreamHead, TheChunkFramingIsBounded) { expect_raw_outcomes(test::framing_cases()); }

TEST_F(OpenAIStream, EndpointFormsReachTheSameService) {
    struct Case {
        std::string url;
        bool key;
        std::string path;
    };
    // The origin has no scheme, so each case can supply its own scheme or none.
    const std::string origin = "127.0.0.1:" + std::to_string(service.port());
    // The observed paths: the scheme is matched without regard to case, trailing slashes are
    // dropped, a base already ending in /v1 is kept, and any other base gets /v1 appended.
    const Case cases[] = {
        {"HTTP://" + origin + "/v1/", true, "/v1/chat/completions"},
        {"http://" + origin + "/api/v1", true, "/api/v1/chat/completions"},
        {"http://" + origin + "/proxy//", true, "/proxy/v1/chat/completions"},
        {origin + "/openai", false, "/openai/v1/chat/completions"},  // scheme-less, no credential
        {"http://" + origin, true, "/v1/chat/completions"},
    };
    for (const Case& c : cases) {
        auto config = provider_config(c.url);
        // A scheme-less URL is usable only without a key; with one it is refused, as the config
        // test shows.
        if (!c.key) config.api_key.clear();
        StreamOutcome out = stream(FakeOpenAI::sse_reply({test::llm_fixture("length.sse")}), user_params("x"), config);
        EXPECT_EQ(out.completion.message.content, "Once upon a time") << c.url;
        // back() is the request this case just made, because requests accumulate on the shared
        // fake.
        EXPECT_EQ(service.requests().back().path, c.path) << c.url;
    }
    // The policy runs on every call, not only at construction.
    auto config = provider_config("http://" + origin);
    // Without a key, turning off the loopback allowance still lets this plaintext call through.
    config.allow_plaintext_loopback = false;
    config.api_key.clear();
    OpenAIProvider open(config);
    service.push(FakeOpenAI::sse_reply({"data: [DONE]\n"}));
    EXPECT_NO_THROW(open.complete_stream(user_params("x"), {}));
}

}  // namespace
}  // namespace zelvatro::llm
