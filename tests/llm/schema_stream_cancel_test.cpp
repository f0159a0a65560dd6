// Cancelling a call of the schema-driven provider from another thread, on each of its transports:
// the call ends promptly and the next call on the same provider goes through. And a provider
// destroyed with coroutine streams in flight returns promptly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "fake_openai.hpp"
#include "llm_test_util.hpp"
#include "schema_cases.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/test_ca.hpp"

namespace zelvatro::llm {
namespace {

using test::FakeOpenAI;
using test::FakeReply;
using Clock = std::chrono::steady_clock;
using ChunkCallback = SchemaProvider::ChunkCallback;

// The held streams never end by themselves, so a generous bound still tells a stop that works
// from one that waits for the stream, also on a loaded machine (or under TSan, which symbolizes a
// report on the uninstrumented HTTP library's stop lock before its suppression drops it).
constexpr auto kCancelBound = std::chrono::seconds(20);
constexpr auto kDestroyBound = std::chrono::seconds(20);

// A stream that sends one text delta and then a comment line every 20 ms until released: the
// blocking form notices a cancellation only when bytes arrive, so bytes keep arriving.
FakeReply held_stream() {
    FakeReply r = FakeOpenAI::sse_reply(
        {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"so far\"},\"finish_reason\":null}]}\n\n"});
    r.hold_open = true;
    return r;
}

// A chunk callback that signals its first call (once: a promise may be set only once).
struct FirstChunk {
    std::promise<void> promise;
    std::future<void> arrived = promise.get_future();
    std::atomic<bool> seen{false};
    const ChunkCallback on_chunk = [this](const std::string&) {
        if (!seen.exchange(true)) promise.set_value();
    };
};

FakeReply finished_stream() { return FakeOpenAI::sse_reply({test::llm_fixture("plain.sse")}); }

enum class Transport { http1, websocket, http2 };
enum class Form { blocking_stream, coroutine_stream, coroutine_call };

ChatCompletion run(Form form, SchemaProvider& p, const CompletionParams& params, const ChunkCallback& on_chunk) {
    switch (form) {
        case Form::blocking_stream:
            return p.complete_stream(params, on_chunk);
        case Form::coroutine_stream:
            return async::run_sync(p.complete_stream_async(params, on_chunk));
        case Form::coroutine_call:
            break;
    }
    return async::run_sync(p.complete_async(params));
}

// The "slow" scenario of the WebSocket peer streams a delta every 10 ms; the HTTP/2 peer holds a
// call for the model "hold" for 10 s.
TEST(SchemaStreamCancel, FromAnotherThreadOnEachTransport) {
    test::NodePeer ws("llm/ws_responses_server.js", {test::tests_dir() + "/llm/fixtures/ws"});
    test::TestCa ca;
    test::ScopedCertFile trust(ca.ca_file());
    test::NodePeer h2("llm/chat_responder.js", {ca.server_cert(), ca.server_key()});
    auto h2_port = h2.process.wait_for_line("H2 ");
    ASSERT_TRUE(h2_port);

    const struct {
        const char* name;
        Transport transport;
        Form form;
    } rows[] = {
        {"blocking HTTP/1.1 stream", Transport::http1, Form::blocking_stream},
        {"coroutine HTTP/1.1 stream", Transport::http1, Form::coroutine_stream},
        {"blocking WebSocket stream", Transport::websocket, Form::blocking_stream},
        {"coroutine WebSocket stream", Transport::websocket, Form::coroutine_stream},
        {"coroutine call over the HTTP/1.1 pool", Transport::http1, Form::coroutine_call},
        {"coroutine call over HTTP/2", Transport::http2, Form::coroutine_call},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeOpenAI service;  // one per row: its release is for good
        std::unique_ptr<SchemaProvider> provider;
        CompletionParams held = test::user_params("hi");
        CompletionParams next = test::user_params("again");
        std::string next_content;
        switch (row.transport) {
            case Transport::http1: {
                provider = SchemaProvider::create(test::local_config("openai", service.url()));
                if (row.form == Form::coroutine_call) {
                    FakeReply hung = FakeOpenAI::json_reply("{}");
                    hung.hang = true;
                    service.push(hung);
                    next_content = "next";
                } else {
                    service.push(held_stream());
                    next_content = "Hello, world \xC3\xA9\xE2\x9C\x93";
                }
                break;
            }
            case Transport::websocket: {
                auto c = test::local_config("openai_responses", ws.base_url());
                c.use_websocket = true;
                provider = SchemaProvider::create(c);
                held.model = "slow";
                next.model = "completed";
                next_content = "Let me check.";
                break;
            }
            case Transport::http2: {
                auto c = test::local_config("openai", "https://localhost:" + h2_port->substr(3));
                c.allow_plaintext_loopback = false;
                c.use_http2 = true;
                provider = SchemaProvider::create(c);
                held.model = "hold";
                break;
            }
        }
        auto token = std::make_shared<graph::CancelToken>();
        held.cancel_token = token;

        FirstChunk first_chunk;
        Clock::time_point cancelled_at;
        std::thread canceller([&] {
            if (row.form != Form::coroutine_call)
                first_chunk.arrived.wait_for(std::chrono::seconds(20));
            else if (row.transport == Transport::http1)
                service.wait_for_requests(1);
            else
                h2.process.wait_for_line("HOLDING");
            cancelled_at = Clock::now();
            token->cancel();
        });
        std::string failure = "(none)";
        try {
            run(row.form, *provider, held, first_chunk.on_chunk);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        const auto ended = Clock::now();
        canceller.join();
        EXPECT_NE(failure, "(none)") << "the call was not cancelled";
        EXPECT_LT(ended - cancelled_at, kCancelBound)
            << std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at).count() << " ms; " << failure;

        service.release();
        service.push(row.form == Form::coroutine_call
                         ? FakeOpenAI::json_reply(
                               R"({"choices":[{"message":{"role":"assistant","content":"next"},"finish_reason":"stop"}]})")
                         : finished_stream());
        const ChatCompletion answer = run(row.form, *provider, next, {});
        if (row.transport == Transport::http2)
            EXPECT_TRUE(json::parse(answer.message.content).contains("sessions")) << answer.message.content;
        else
            EXPECT_EQ(answer.message.content, next_content);
    }
}

asio::awaitable<void> one_stream(SchemaProvider* provider, CompletionParams params, ChunkCallback on_chunk,
                                 std::promise<std::string>* outcome) {
    try {
        co_await provider->complete_stream_async(params, on_chunk);
        outcome->set_value("(none)");
    } catch (const std::exception& e) {
        outcome->set_value(e.what());
    }
}

// One coroutine stream runs on the provider's stream thread, a second waits behind it: the
// destructor stops the first and drops the second, and neither coroutine is left waiting.
TEST(SchemaStreamCancel, DestroyingTheProviderWithStreamsInFlight) {
    FakeOpenAI service;
    service.push(held_stream());
    service.push(held_stream());
    auto provider = SchemaProvider::create(test::local_config("openai", service.url()));

    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    FirstChunk first_chunk;
    std::promise<std::string> first, second;
    auto first_done = first.get_future();
    auto second_done = second.get_future();
    asio::co_spawn(loop, one_stream(provider.get(), test::user_params("one"), first_chunk.on_chunk, &first),
                   asio::detached);
    first_chunk.arrived.wait();
    asio::co_spawn(loop, one_stream(provider.get(), test::user_params("two"), {}, &second), asio::detached);
    // The loop runs in order: once a job posted after the second stream has run, that stream has
    // reached its first wait, queued behind the first one. Destroying the provider before then
    // would race the call itself.
    std::promise<void> queued;
    asio::post(loop, [&queued] { queued.set_value(); });
    queued.get_future().wait();

    const auto start = Clock::now();
    provider.reset();
    EXPECT_LT(Clock::now() - start, kDestroyBound);

    ASSERT_EQ(first_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(second_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(first_done.get(), graph::CancelledException("SchemaProvider stream aborted").what());
    const std::string dropped = second_done.get();
    EXPECT_NE(dropped, "(none)");
    work.reset();
    runner.join();
    EXPECT_EQ(service.requests().size(), 1u) << "the waiting stream was sent";
}

}  // namespace
}  // namespace zelvatro::llm
