// Blocking streams of the schema-driven provider against a local service: each built-in schema,
// HTTP errors, broken and held connections, cancellation, timeouts and headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fake_openai.hpp"
#include "llm_test_util.hpp"
#include "raw_heads.hpp"
#include "schema_cases.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/llm/builtin_schemas.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/test_ca.hpp"

namespace zelvatro::llm {
namespace {

using test::FakeOpenAI;
using test::FakeReply;
using Clock = std::chrono::steady_clock;

// Wraps the text as an SSE reply made of the pieces test::pieces builds from it, by default with a
// piece size of 7, so the provider reads the stream in several parts rather than in one.
FakeReply sse(const std::string& text, std::size_t piece = 7) { return FakeOpenAI::sse_reply(test::pieces(text, piece)); }

// Takes the name by value so it can be lowercased in place. The cast through unsigned char keeps
// std::tolower defined for bytes above 127. HTTP header names match in any letter case.
bool is_content_type(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "content-type";
}

// Counts the recorded headers named Content-Type in any letter case. The tests expect exactly 1,
// which shows that no second Content-Type was sent next to the first.
std::size_t content_type_headers(const test::RecordedRequest& r) {
    return static_cast<std::size_t>(
        std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return is_content_type(h.first); }));
}

// Returns the value of the first Content-Type header. It returns an empty string when there is
// none, so a missing header fails the later comparison instead of throwing.
std::string content_type(const test::RecordedRequest& r) {
    for (const auto& [name, value] : r.headers)
        if (is_content_type(name)) return value;
    return {};
}

// Streams one fixture through each built-in schema. It checks the text, the tool calls, the
// request path, the streaming fields in the body and the Content-Type.
TEST(SchemaStreamCall, EachBuiltInSchema) {
    // content is the expected final text and the text streamed to on_chunk. stream_field and
    // stream_options say whether the request body carries those keys.
    struct Case {
        const char* schema;
        const char* fixture;
        const char* path;
        const char* content;
        bool stream_field;
        bool stream_options;
    };
    // The openai fixture carries only tool calls, so its expected content is empty. Gemini expects
    // no "stream" key, and its path names the streaming method instead.
    const Case cases[] = {
        {"openai", "tool_calls.sse", "/v1/chat/completions", "", true, true},
        {"openai_responses", "schema_sse/responses_text_tool.sse", "/v1/responses",
         "Let me look that up \xE2\x80\x94 one moment.", true, false},
        {"claude", "schema_sse/claude_text_tool.sse", "/v1/messages",
         "Okay, let me check the weather in caf\xC3\xA9 town.", true, false},
        {"gemini", "schema_sse/gemini_tool.sse", "/v1beta/models/m-1:streamGenerateContent", "Checking both.",
         false, false},
    };
    // One service is shared by all cases, so each check reads the newest recorded request with
    // requests().back().
    FakeOpenAI service;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.schema);
        auto provider = SchemaProvider::create(test::local_config(k.schema, service.url()));
        service.push(sse(test::llm_fixture(k.fixture)));
        std::string streamed;
        // The callback appends every chunk, so the streamed text can be compared with the
        // assembled message content.
        ChatCompletion c = provider->complete_stream(test::user_params("hi"), [&](const std::string& s) { streamed += s; });
        EXPECT_EQ(c.message.content, k.content);
        EXPECT_EQ(streamed, k.content);
        EXPECT_FALSE(c.message.tool_calls.empty());
        const test::RecordedRequest r = service.requests().back();
        EXPECT_EQ(r.path, k.path);
        const json body = json::parse(r.body);
        EXPECT_EQ(body.contains("stream"), k.stream_field);
        if (k.stream_field) {
            EXPECT_EQ(body["stream"], json(true));
        }
        EXPECT_EQ(body.contains("stream_options"), k.stream_options);
        if (k.stream_options) {
            // Compares the serialized text, so the object must hold include_usage alone with the
            // value true.
            EXPECT_EQ(body["stream_options"].dump(), R"({"include_usage":true})");
        }
        EXPECT_EQ(content_type_headers(r), 1u);
        EXPECT_EQ(content_type(r), "application/json");
    }
}

// The first half must succeed over TLS with the test authority trusted. The second half must fail
// against a server whose certificate that authority did not issue.
TEST(SchemaStreamCall, OverTls) {
    test::TestCa ca;
    test::ScopedCertFile trust(ca.ca_file());
    FakeOpenAI service(ca.server_cert(), ca.server_key());
    auto config = test::local_config("claude", service.url());
    // Turning this off keeps the loopback service from being accepted as plaintext, so the call
    // has to go over TLS.
    config.allow_plaintext_loopback = false;
    auto provider = SchemaProvider::create(config);
    service.push(sse(test::llm_fixture("schema_sse/claude_max_tokens.sse")));
    ChatCompletion c = provider->complete_stream(test::user_params("hi"), {});
    EXPECT_EQ(c.message.content, "Hello!");
    EXPECT_EQ(c.stop_reason, "max_tokens");

    // The rogue service shows its own certificate. The provider must reject it at the connection,
    // before any SSE is read.
    FakeOpenAI rogue(ca.rogue_cert(), ca.rogue_key());
    auto untrusted = SchemaProvider::create(test::local_config("claude", rogue.url()));
    rogue.push(sse(test::llm_fixture("schema_sse/claude_max_tokens.sse")));
    try {
        untrusted->complete_stream(test::user_params("hi"), {});
        ADD_FAILURE() << "an unknown authority was accepted";
    } catch (const std::runtime_error& e) {
        // rfind with a start of 0 is a starts-with check. The error has to begin with the
        // transport-failure prefix.
        EXPECT_EQ(std::string(e.what()).rfind("HTTP request failed: ", 0), 0u) << e.what();
    }
}

// Shows how Retry-After becomes retry_after_seconds. The leading digits are read ("12abc" gives
// 12, "1e3" gives 1), and a leading space or '+' is accepted. Values are capped at 600, so "9000"
// and "700" both give 600. A "-5", "soon" or missing header gives -1.
TEST(SchemaStreamCall, RateLimitsWithRetryAfter) {
    struct Case {
        const char* header;  // nullptr: none
        int seconds;
    };
    const Case cases[] = {{"30", 30}, {"9000", 600}, {"12abc", 12}, {" 30", 30}, {"+30", 30}, {"700", 600},
                          {"0", 0},   {"-5", -1},    {"soon", -1},  {"1e3", 1},  {nullptr, -1}};
    FakeOpenAI service;
    auto provider = SchemaProvider::create(test::local_config("openai", service.url()));
    for (const Case& k : cases) {
        // The reply is built fresh each time, because headers are set only when the case has one.
        FakeReply limited = FakeOpenAI::json_reply(R"({"error":{"message":"slow down"}})", 429);
        if (k.header) limited.headers = {{"Retry-After", k.header}};
        service.push(limited);
        try {
            provider->complete_stream(test::user_params("hi"), {});
            ADD_FAILURE() << "no rate-limit error";
        } catch (const RateLimitError& e) {
            EXPECT_EQ(std::string(e.what()), R"(API error (HTTP 429): {"error":{"message":"slow down"}})");
            EXPECT_EQ(e.retry_after_seconds, k.seconds) << (k.header ? k.header : "(none)");
        }
    }
}

// A 65536-byte error body is reported in full. One byte more raises std::length_error instead of
// the API error, so the bound here is exactly 65536.
TEST(SchemaStreamCall, ErrorBodies) {
    FakeOpenAI service;
    auto provider = SchemaProvider::create(test::local_config("gemini", service.url()));
    const std::string body(65536, 'x');
    service.push(FakeOpenAI::json_reply(body, 500));
    test::expect_error<std::runtime_error>([&] { provider->complete_stream(test::user_params("hi"), {}); },
                                           "API error (HTTP 500): " + body);
    service.push(FakeOpenAI::json_reply(body + "x", 503));
    test::expect_error<std::length_error>([&] { provider->complete_stream(test::user_params("hi"), {}); },
                                          "SchemaProvider error response exceeds configured limit");
}

TEST(SchemaStreamCall, EndsOfTheConnection) {
    FakeOpenAI service;
    auto provider = SchemaProvider::create(test::local_config("openai", service.url()));
    // One complete event carrying "par" is followed by a second event that is cut off mid-JSON.
    const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\ndata: {\"choices\":[{\"del";

    // Closed cleanly before the end signal, mid-line: a success with what came, the cut line ignored.
    service.push(sse(first));
    EXPECT_EQ(provider->complete_stream(test::user_params("hi"), {}).message.content, "par");

    // Broken off: no response at all.
    FakeReply broken = sse(first);
    // The fake breaks the connection instead of closing it. The call must then fail with a
    // transport error rather than return the partial "par".
    broken.drop = true;
    service.push(broken);
    try {
        provider->complete_stream(test::user_params("hi"), {});
        ADD_FAILURE() << "a broken stream succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("HTTP request failed: ", 0), 0u) << e.what();
    }

    // An error event ends the call, also when the server would keep the stream open.
    auto claude = SchemaProvider::create(test::local_config("claude", service.url()));
    FakeReply failing = sse(test::llm_fixture("schema_sse/claude_error.sse"));
    // With the connection held open, only the parsed error event can end this call. Waiting for
    // the server to close would hang.
    failing.hold_open = true;
    service.push(failing);
    test::expect_error<std::runtime_error>([&] { claude->complete_stream(test::user_params("hi"), {}); },
                                           "SchemaProvider stream error: Overloaded");

    // on_chunk's own failure reaches the caller and stops the transfer.
    FakeReply held = sse(test::llm_fixture("crlf.sse"));
    held.hold_open = true;
    service.push(held);
    // The callback's own exception type and message must reach the caller unchanged, even though
    // the server keeps the stream open.
    test::expect_error<std::invalid_argument>(
        [&] { provider->complete_stream(test::user_params("hi"), [](const std::string&) {
                  throw std::invalid_argument("stop reading");
              }); },
        "stop reading");
}

// Each case's answer from the hand-made peer, to the blocking stream and to its coroutine form (on
// the provider's stream thread).
void expect_raw_outcomes(const std::vector<test::HeadCase>& cases) {
    // Starts the Node script as a child peer that writes hand-made responses for each case.
    test::NodePeer peer("llm/raw_head_server.js");
    const CompletionParams params = test::user_params("hi");
    const SchemaProvider::ChunkCallback none;
    for (const test::HeadCase& c : cases) {
        // The case's segment is added to the base URL so the peer serves that case's response.
        auto provider = SchemaProvider::create(test::local_config("openai", peer.base_url() + "/" + c.segment));
        // The same outcome is expected from the blocking call and from the async form driven to
        // completion by run_sync.
        test::expect_head_outcome(c, [&] { return provider->complete_stream(params, none).message.content; });
        test::expect_head_outcome(
            c, [&] { return async::run_sync(provider->complete_stream_async(params, none)).message.content; });
    }
}

// A response head past its bound is refused, however it grows.
TEST(SchemaStreamCall, TheResponseHeadIsBounded) { expect_raw_outcomes(test::head_cases()); }

// Framing past its bound in a chunked body is refused, wherever it grows; real bodies stream whole.
TEST(SchemaStreamCall, TheChunkFramingIsBounded) { expect_raw_outcomes(test::framing_cases()); }

TEST(SchemaStreamCall, WebSocketOnlyForResponses) {
    // The URL is never contacted. The schema check must refuse use_websocket for claude before any
    // connection is made.
    auto config = test::local_config("claude", "http://127.0.0.1:9");
    config.use_websocket = true;
    auto provider = SchemaProvider::create(config);
    test::expect_error<std::runtime_error>(
        [&] { provider->complete_stream(test::user_params("hi"), {}); },
        "SchemaProvider: use_websocket is only supported for the openai-responses schema (got: claude)");
}

TEST(SchemaStreamCall, CancelledBeforeSending) {
    FakeOpenAI service;
    auto provider = SchemaProvider::create(test::local_config("openai", service.url()));
    CompletionParams params = test::user_params("hi");
    params.cancel_token = std::make_shared<graph::CancelToken>();
    // The token is cancelled before the call, so the provider must throw at entry.
    params.cancel_token->cancel();
    // The expected text comes from constructing the same exception, so the test does not depend on
    // how CancelledException formats its message.
    test::expect_error<graph::CancelledException>([&] { provider->complete_stream(params, {}); },
                                                  graph::CancelledException("SchemaProvider stream entry").what());

    auto control = std::make_shared<SchemaProvider::StreamCancelControl>();
    // Only the first cancel reports true. A repeated cancel returns false.
    EXPECT_TRUE(control->cancel());
    EXPECT_FALSE(control->cancel());
    test::expect_error<graph::CancelledException>(
        [&] { provider->complete_stream_http(test::user_params("hi"), {}, control); },
        graph::CancelledException("SchemaProvider stream entry").what());
    // Neither refusal sent a request, and the control never got a target.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(control->target, nullptr);
}

// A held stream is stopped from another thread: through the control at once, through the token
// when the next block arrives. The next call on the same provider goes through.
TEST(SchemaStreamCall, CancelledMidStream) {
    // An output item followed by a text delta, so on_chunk fires once with "so far" while the
    // stream stays held.
    const std::string opening = "event: response.output_item.added\n"
                                "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"message\"}}\n\n"
                                "data: {\"type\":\"response.output_text.delta\",\"delta\":\"so far\"}\n\n";
    for (bool by_control : {true, false}) {
        SCOPED_TRACE(by_control ? "control" : "token");
        FakeOpenAI service;
        auto provider = SchemaProvider::create(test::local_config("openai_responses", service.url()));
        FakeReply held = sse(opening);
        held.hold_open = true;
        service.push(held);
        auto control = std::make_shared<SchemaProvider::StreamCancelControl>();
        CompletionParams params = test::user_params("hi");
        params.cancel_token = std::make_shared<graph::CancelToken>();
        // seen is set by the first chunk. The canceller spins on it so the cancel lands
        // mid-stream, never before the request.
        std::atomic<bool> seen{false};
        // Written by the canceller thread and read only after join, which orders the write before
        // the read.
        Clock::time_point cancelled_at;
        std::thread canceller([&] {
            while (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cancelled_at = Clock::now();
            if (by_control)
                control->cancel();
            else
                params.cancel_token->cancel();
        });
        try {
            provider->complete_stream_http(params, [&](const std::string&) { seen = true; },
                                           by_control ? control : nullptr);
            ADD_FAILURE() << "not cancelled";
        } catch (const graph::CancelledException& e) {
            EXPECT_EQ(std::string(e.what()), graph::CancelledException("SchemaProvider stream aborted").what());
        }
        const auto returned_at = Clock::now();
        canceller.join();
        const auto took = returned_at - cancelled_at;
        // The held stream never ends by itself, so a bound generous enough for a loaded machine (and
        // for TSan, whose stop through the uninstrumented HTTP library takes up to seconds) still
        // shows a stop that does not work.
        EXPECT_LT(took, std::chrono::seconds(20));
        // After the abort the control must hold no target and no stop still running.
        EXPECT_EQ(control->target, nullptr);
        EXPECT_EQ(control->stops_in_flight, 0u);
        // Frees the held reply, then a second call on the same provider must stream a fresh
        // fixture normally.
        service.release();
        service.push(sse(test::llm_fixture("schema_sse/responses_incomplete.sse")));
        EXPECT_EQ(provider->complete_stream(test::user_params("hi"), {}).message.content, "Once upon a time");
    }
}

// A read timeout of 0 means none (the library's 0 would fail at once).
TEST(SchemaStreamCall, ZeroTimeoutMeansNone) {
    FakeOpenAI service;
    auto config = test::local_config("openai", service.url());
    // A zero timeout must leave reads without a limit.
    config.timeout_seconds = 0;
    auto provider = SchemaProvider::create(config);
    FakeReply late = sse(test::llm_fixture("crlf.sse"));
    // hang makes the fake hold back the reply until release() is called.
    late.hang = true;
    service.push(late);
    std::thread releaser([&] {
        // Waits until the request has arrived, then delays the reply by 1200 ms, which is more
        // than a whole second.
        service.wait_for_requests(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        service.release();
    });
    // The 16 total tokens come from the usage in the crlf fixture, reached only if the wait was
    // not cut short.
    EXPECT_EQ(provider->complete_stream(test::user_params("hi"), {}).total_tokens, 16);
    releaser.join();
}

// A Content-Type of the schema's, in any letter case, is the only one sent.
TEST(SchemaStreamCall, SchemaContentTypeIsKept) {
    FakeOpenAI service;
    for (const char* name : {"content-type", "CONTENT-TYPE", "Content-Type"}) {
        SCOPED_TRACE(name);
        // Starts from the built-in openai schema and adds one extra Content-Type header, written
        // in the letter case under test.
        json schema = json::parse(builtin::schemas().at("openai"));
        schema["connection"]["extra_headers"] = json::object({{name, "application/vnd.test+json"}});
        // Builds the provider directly from the edited schema, with an empty schema name in the
        // config.
        auto provider = std::make_unique<SchemaProvider>(test::local_config("", service.url()), schema);
        service.push(sse(test::llm_fixture("crlf.sse")));
        provider->complete_stream(test::user_params("hi"), {});
        const test::RecordedRequest r = service.requests().back();
        // Exactly one Content-Type, holding the schema's value, shows the default application/json
        // was not also sent.
        EXPECT_EQ(content_type_headers(r), 1u);
        EXPECT_EQ(content_type(r), "application/vnd.test+json");
    }
}

}  // namespace
}  // namespace zelvatro::llm
