// Non-streaming calls of the schema-driven provider over HTTP/2, against Node's own http2 server.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "llm_test_util.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/test_ca.hpp"

namespace zelvatro::llm {
namespace {

asio::awaitable<ChatCompletion> one_call(SchemaProvider* provider, CompletionParams params) {
    co_return co_await provider->complete_async(params);
}

TEST(SchemaHttp2, SixteenConcurrentCallsShareOneConnection) {
    test::TestCa ca;
    test::ScopedCertFile trust(ca.ca_file());
    // The server answers none of them before all sixteen are in at once: calls that did not
    // overlap would end by their timeout.
    test::NodePeer peer("llm/chat_responder.js", {ca.server_cert(), ca.server_key()}, {{"GATHER", "16"}});
    auto h2 = peer.process.wait_for_line("H2 ");
    ASSERT_TRUE(h2);

    SchemaProvider::Config c;
    c.schema = "openai";
    c.api_key = "sk-h2";
    c.default_model = "m";
    c.base_url = "https://localhost:" + h2->substr(3);
    c.use_http2 = true;
    auto provider = SchemaProvider::create(c);

    asio::io_context loop;
    std::vector<json> answers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 16; ++i)
        asio::co_spawn(loop, one_call(provider.get(), test::user_params("call " + std::to_string(i))),
                       [&](std::exception_ptr e, ChatCompletion r) {
                           if (e) {
                               ++failures;
                               return;
                           }
                           answers.push_back(json::parse(r.message.content));
                       });
    loop.run();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(answers.size(), 16u);
    for (const json& a : answers) {
        EXPECT_EQ(a["sessions"], json(1));
        EXPECT_EQ(a["peak"], json(16));
    }
}

// A rate limiter or an authenticating proxy in front of the service answers a large prompt before
// it has read it, and stops the upload with RST_STREAM(NO_ERROR): the call fails with the error
// that answer maps to, never a timeout, whether the answer came on the request's head or once the
// upload had stalled at the stream's window.
TEST(SchemaHttp2, EarlyRefusalOfALargePromptIsTheErrorItMapsTo) {
    test::TestCa ca;
    test::ScopedCertFile trust(ca.ca_file());
    test::NodePeer peer("async/h2_early_server.js", {ca.server_cert(), ca.server_key()});
    const CompletionParams params = test::user_params(std::string(100000, 'p'));
    for (const char* when : {"head", "window"}) {
        for (int status : {429, 401}) {
            SCOPED_TRACE(std::string(when) + " " + std::to_string(status));
            SchemaProvider::Config c;
            c.schema = "openai";
            c.api_key = "sk-h2";
            c.default_model = "m";
            c.timeout_seconds = 20;
            c.base_url = "https://localhost:" + std::to_string(peer.port) + "/" + when + "/" + std::to_string(status) +
                         "/100/" + when;
            c.use_http2 = true;
            auto provider = SchemaProvider::create(c);
            // The text carries the answer's body, whole.
            auto expect_text = [&](const std::string& what) {
                const std::string prefix = "API error (HTTP " + std::to_string(status) + "): ";
                ASSERT_EQ(what.substr(0, prefix.size()), prefix) << what;
                EXPECT_EQ(json::parse(what.substr(prefix.size()))["pad"].get<std::string>().size(), 100u);
            };
            try {
                async::run_sync(provider->complete_async(params));
                ADD_FAILURE() << "no error";
            } catch (const RateLimitError& e) {
                EXPECT_EQ(status, 429) << e.what();
                EXPECT_EQ(e.retry_after_seconds, 7);
                expect_text(e.what());
            } catch (const std::system_error& e) {
                ADD_FAILURE() << e.what();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(status, 401) << e.what();
                expect_text(e.what());
            }
        }
    }
}

}  // namespace
}  // namespace zelvatro::llm
