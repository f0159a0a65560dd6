// The WebSocket mode of the "openai-responses" schema against a `ws` peer that replays recorded
// Responses event sequences (the model name picks the sequence).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>

#include "llm_test_util.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/llm/builtin_schemas.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace zelvatro::llm {
namespace {

using test::expect_error;
using test::user_params;
using Clock = std::chrono::steady_clock;

// Starts a Node peer script for each test, with the directory of recorded fixtures. It also gives
// the tests a config pointing at that peer and a way to read what the peer saw.
class WsStream : public ::testing::Test {
protected:
    WsStream() : peer_("llm/ws_responses_server.js", {test::tests_dir() + "/llm/fixtures/ws"}) {}

    // The "/prefix" on base_url shows up in the URL the peer logs. The schema argument can be a
    // built-in name or a file path.
    SchemaProvider::Config config(const std::string& schema = "openai_responses") const {
        SchemaProvider::Config c;
        c.schema = schema;
        c.api_key = "sk-ws";
        c.base_url = peer_.base_url() + "/prefix";
        c.allow_plaintext_loopback = true;
        c.use_websocket = true;
        c.timeout_seconds = 20;
        return c;
    }

    // The scenario name goes into the model field. The user message is the same in every scenario.
    static CompletionParams params_for(const std::string& scenario) {
        CompletionParams p = user_params("weather in Paris?");
        p.model = scenario;
        return p;
    }

    // Runs the async streaming call to completion on this thread. A null chunks pointer leaves the
    // callback empty.
    ChatCompletion stream(SchemaProvider& provider, const CompletionParams& params, std::vector<std::string>* chunks) {
        SchemaProvider::ChunkCallback on_chunk;
        if (chunks) on_chunk = [chunks](const std::string& c) { chunks->push_back(c); };
        return async::run_sync(provider.complete_stream_async(params, on_chunk));
    }

    // The next request the peer saw: {url, headers, message}.
    json next_request() {
        // Waits for the peer's next "REQUEST " line. It returns a null json when no such line
        // arrives, and substr(8) drops that 8-character prefix.
        auto line = peer_.process.wait_for_line("REQUEST ");
        if (!line) return json();
        return json::parse(line->substr(8));
    }

    test::NodePeer peer_;
};

TEST_F(WsStream, RecordedSequenceStreamsTextAndToolCallAndSendsOneResponseCreate) {
    test::TempDir dir;
    // The built-in schema, with one extra header added, is written to a temporary file. That
    // file's path is then passed as the schema.
    json schema = json::parse(builtin::schema_openai_responses);
    schema["connection"]["extra_headers"] = json::object({{"OpenAI-Beta", "responses=v1"}});
    const std::string file = dir.file("responses.json");
    std::ofstream(file) << schema.dump(2);
    auto provider = SchemaProvider::create(config(file));

    CompletionParams params = params_for("completed");
    params.temperature = 0.3f;
    std::vector<std::string> chunks;
    ChatCompletion r = stream(*provider, params, &chunks);

    EXPECT_EQ(chunks, (std::vector<std::string>{"Let me ", "check."}));
    EXPECT_EQ(r.message.role, "assistant");
    EXPECT_EQ(r.message.content, "Let me check.");
    ASSERT_EQ(r.message.tool_calls.size(), 1u);
    EXPECT_EQ(r.message.tool_calls[0].id, "call_w1");
    EXPECT_EQ(r.message.tool_calls[0].name, "get_weather");
    EXPECT_EQ(r.message.tool_calls[0].arguments, R"({"city":"Paris"})");
    EXPECT_EQ(r.stop_reason, "tool_use");
    EXPECT_EQ(r.prompt_tokens, 21);
    EXPECT_EQ(r.completion_tokens, 9);
    EXPECT_EQ(r.total_tokens, 30);  // no total in the answer: the sum

    json seen = next_request();
    EXPECT_EQ(seen["url"], json("/prefix/v1/responses"));
    EXPECT_EQ(seen["headers"]["authorization"], json("Bearer sk-ws"));
    EXPECT_EQ(seen["headers"]["openai-beta"], json("responses=v1"));
    // The peer logs the WebSocket message as a string, so it is parsed a second time before
    // comparing.
    json message = json::parse(seen["message"].get<std::string>());
    // The expected message is the body built with temperature -1 plus type "response.create". The
    // 0.3 that was set must not be sent.
    CompletionParams without_temperature = params;
    without_temperature.temperature = -1;
    json expected = provider->build_body(without_temperature);
    expected["type"] = "response.create";
    EXPECT_EQ(message, expected);
    EXPECT_FALSE(message.contains("temperature"));
    EXPECT_FALSE(message.contains("stream"));
    // After the answer, the peer logs a normal close with code 1000 and reason "done".
    EXPECT_EQ(peer_.process.wait_for_line("CLOSED "), std::optional<std::string>("CLOSED 1000 done"));
}

// Both the config key and the environment variable are cleared, so no key is available from either
// source.
TEST_F(WsStream, EmptyKeyStillSendsBearerAndStopReasonComesFromTheEvent) {
    SchemaProvider::Config c = config();
    c.api_key.clear();
    ::unsetenv("OPENAI_API_KEY");
    auto provider = SchemaProvider::create(c);
    std::vector<std::string> chunks;
    ChatCompletion r = stream(*provider, params_for("incomplete"), &chunks);
    EXPECT_EQ(chunks, std::vector<std::string>{"cut"});
    // The stop reason comes from the incomplete event in the recorded sequence.
    EXPECT_EQ(r.stop_reason, "max_tokens");
    EXPECT_EQ(r.total_tokens, 8);
    // HTTP drops the blank that ends a header value, so the peer sees the prefix alone.
    EXPECT_EQ(next_request()["headers"]["authorization"], json("Bearer"));
}

TEST_F(WsStream, FailuresEndTheCallWithTheirText) {
    const struct {
        const char* scenario;
        const char* text;
        std::vector<std::string> chunks;
    } cases[] = {
        {"failed", "openai-responses ws error: The model had an internal failure", {"partial"}},
        {"error", "openai-responses ws error: Rate limit reached for requests", {}},
        {"close", "openai-responses ws: server closed before response.completed (close=1000 reason=\"bye\")", {}},
    };
    // One provider serves all three cases, so a failed call must not spoil the next one.
    auto provider = SchemaProvider::create(config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        std::vector<std::string> chunks;
        // Chunks that arrived before the failure stay delivered. "failed" streams "partial" first.
        expect_error<std::runtime_error>([&] { stream(*provider, params_for(c.scenario), &chunks); }, c.text);
        EXPECT_EQ(chunks, c.chunks);
    }
}

TEST_F(WsStream, LimitsRefuseAnOversizedMessageAndAnOversizedResponse) {
    SchemaProvider::Config c = config();
    // The line limit also caps a single WebSocket message, as the error text shows.
    c.max_sse_line_bytes = 1024;
    auto small_lines = SchemaProvider::create(c);
    expect_error<std::runtime_error>([&] { stream(*small_lines, params_for("big"), nullptr); },
                                     "WebSocket message exceeds 1024 bytes");

    // c still holds the 1024 line limit when the 2048 total limit is added. The "completed"
    // sequence passes the first limit and trips the second.
    c.max_stream_response_bytes = 2048;
    auto small_total = SchemaProvider::create(c);
    expect_error<std::length_error>([&] { stream(*small_total, params_for("completed"), nullptr); },
                                    "SchemaProvider WebSocket response exceeds configured limit");
}

// A peer that never answers must be cut off by the call's own one-second timeout, well under the
// config's 20 seconds.
TEST_F(WsStream, SilentServerEndsTheCallAtTheCallTimeout) {
    auto provider = SchemaProvider::create(config());
    CompletionParams params = params_for("silent");
    params.timeout_seconds = 1;
    const auto start = Clock::now();
    try {
        stream(*provider, params, nullptr);
        ADD_FAILURE() << "a silent server must not give an answer";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::timed_out);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // The same provider answers normally after the timeout.
    EXPECT_EQ(stream(*provider, params_for("completed"), nullptr).message.content, "Let me check.");
}

// Pings are answered but end no silence: the call's timeout ends a call that the peer only pings,
// in both forms, long before the peer runs out of pings.
TEST_F(WsStream, PingsDoNotKeepTheCallPastItsTimeout) {
    auto provider = SchemaProvider::create(config());
    CompletionParams params = params_for("pings");
    params.timeout_seconds = 1;
    // Both the blocking and the async entry point must stop at the timeout.
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "complete_stream" : "complete_stream_async");
        try {
            if (blocking)
                provider->complete_stream(params, {});
            else
                stream(*provider, params, nullptr);
            ADD_FAILURE() << "a peer that only pings must not give an answer";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::timed_out);
            EXPECT_STREQ(e.what(), "WebSocket receive timed out: Connection timed out");
        }
        auto pinged = peer_.process.wait_for_line("PINGED ");
        ASSERT_TRUE(pinged.has_value());
        int sent = 0, answered = 0;
        // The peer reports how many pings it sent and how many were answered. Both numbers must be
        // read.
        ASSERT_EQ(std::sscanf(pinged->c_str(), "PINGED %d %d", &sent, &answered), 2) << *pinged;
        // Fewer than 200 pings sent shows the call ended at its timeout, long before the peer
        // would have run out.
        EXPECT_LT(sent, 200) << *pinged;
    }
}

TEST_F(WsStream, DebugVariableTracesEveryMessageButTheOneAfterTheClose) {
    auto provider = SchemaProvider::create(config());
    ::setenv("ZELVATRO_WS_DEBUG", "", 1);
    ::testing::internal::CaptureStderr();
    stream(*provider, params_for("completed"), nullptr);
    // The variable is set only around this one call, with an empty value.
    const std::string trace = ::testing::internal::GetCapturedStderr();
    ::unsetenv("ZELVATRO_WS_DEBUG");
    std::istringstream lines(trace);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // Seventeen lines, with no trace for the message that comes after the close.
    ASSERT_EQ(all.size(), 17u);  // one send, sixteen messages of the fixture
    EXPECT_EQ(all[0].rfind("[WS DEBUG] sending response.create bytes=", 0), 0u);
    EXPECT_EQ(all[6], "[WS DEBUG] recv op=1 bytes=15");  // the line that is not JSON
    // The API key never appears in the trace.
    EXPECT_EQ(trace.find("sk-ws"), std::string::npos);
}

TEST_F(WsStream, CancellationEndsTheStreamPromptlyAndTheNextCallSucceeds) {
    auto provider = SchemaProvider::create(config());
    auto token = std::make_shared<graph::CancelToken>();
    CompletionParams params = params_for("slow");
    params.cancel_token = token;
    std::promise<void> first;
    bool signalled = false;
    // The first chunk releases the canceller. The flag keeps set_value from running twice, which
    // would throw std::future_error.
    SchemaProvider::ChunkCallback on_chunk = [&](const std::string&) {
        if (!signalled) first.set_value();
        signalled = true;
    };
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
        first.get_future().wait();
        // The cancel moment is recorded just before the cancel, so the measured span is cancel to
        // return.
        cancelled_at = Clock::now();
        token->cancel();
    });
    // Any exception counts; only how quickly the call returns is measured.
    EXPECT_ANY_THROW(async::run_sync(provider->complete_stream_async(params, on_chunk)));
    const auto ended = Clock::now();
    canceller.join();
    // The slow stream takes far longer; the bound leaves room for a loaded machine.
    EXPECT_LT(ended - cancelled_at, std::chrono::seconds(10))
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at).count() << " ms";

    // The provider still works after a cancelled stream.
    EXPECT_EQ(stream(*provider, params_for("completed"), nullptr).message.content, "Let me check.");
}

TEST_F(WsStream, TokenCancelledBeforeTheCallOpensNoConnection) {
    auto provider = SchemaProvider::create(config());
    auto token = std::make_shared<graph::CancelToken>();
    token->cancel();
    CompletionParams params = params_for("completed");
    params.cancel_token = token;
    expect_error<graph::CancelledException>(
        [&] { stream(*provider, params, nullptr); },
        graph::CancelledException("SchemaProvider WebSocket stream entry").what());
    // The next request the peer saw is the "incomplete" one, so the cancelled call sent nothing.
    stream(*provider, params_for("incomplete"), nullptr);
    json seen = next_request();
    EXPECT_EQ(json::parse(seen["message"].get<std::string>())["model"], json("incomplete"));
}

// A loopback socket that listens and never accepts: a connection attempt shows as a pending one.
class SilentListener {
public:
    // Binds to loopback with port 0, so the system picks a free port, and getsockname reads it
    // back. Any failing step throws.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // listen queues connections without any accept, so a completed connection stays pending
        // where connected() can see it.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }
    // A poll with zero timeout reports POLLIN on a listening socket only when a connection is
    // waiting.
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(WsStreamKey, ControlCharactersInTheKeyAreRefusedBeforeConnecting) {
    SilentListener listener;
    std::vector<char> controls;
    // Covers every control character from 0 to 0x1f, with 0x7f added after the loop.
    for (char c = 0; c < 0x20; ++c) controls.push_back(c);
    controls.push_back(0x7f);
    for (char c : controls) {
        SCOPED_TRACE(static_cast<int>(c));
        SchemaProvider::Config config;
        config.schema = "openai_responses";
        // The control character sits inside the key, between "sk-" and "x".
        config.api_key = std::string("sk-") + c + "x";
        config.base_url = "http://127.0.0.1:" + std::to_string(listener.port());
        config.allow_plaintext_loopback = true;
        config.use_websocket = true;
        // Bounds the wait of a client that did connect; the listener never answers.
        config.timeout_seconds = 1;
        auto provider = SchemaProvider::create(config);
        const CompletionParams params = user_params("hi");
        // Both the blocking and the async call must refuse the key with the same text.
        expect_error<std::invalid_argument>([&] { provider->complete_stream(params, {}); },
                                            "SchemaProvider: API key holds a control character");
        expect_error<std::invalid_argument>([&] { async::run_sync(provider->complete_stream_async(params, {})); },
                                            "SchemaProvider: API key holds a control character");
    }
    // No connection ever reached the listener, so every refusal happened before connecting.
    EXPECT_FALSE(listener.connected());
}

}  // namespace
}  // namespace zelvatro::llm
