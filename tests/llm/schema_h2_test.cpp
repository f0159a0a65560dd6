// Non-streaming calls of the schema-driven provider over HTTP/2, against Node's own http2 server.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "llm_test_util.hpp"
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

}  // namespace
}  // namespace zelvatro::llm
