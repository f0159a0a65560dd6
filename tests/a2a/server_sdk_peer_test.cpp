// The server against the official A2A JavaScript SDK clients: 0.3, the 1.x client through its
// legacy 0.3 JSON-RPC layer, and (a documented negative) the 1.x client's own transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "a2a_test_support.hpp"
#include "server_test_support.hpp"
#include "zelvatro/test/child_process.hpp"

namespace zelvatro::a2a {
namespace {

using ::testing::HasSubstr;

// A gated echo graph on a port chosen before construction, so the card names the server's URL.
struct SdkServer {
    std::shared_ptr<testing::Gate> gate = std::make_shared<testing::Gate>();
    int port = testing::closed_port();
    std::unique_ptr<A2AServer> server;

    SdkServer() {
        AgentCard card = testing::test_card();
        card.url = url() + "/";
        server = std::make_unique<A2AServer>(testing::gated_graph(gate), card);
        if (!server->start_async("127.0.0.1", port)) throw std::runtime_error("server did not start");
    }
    ~SdkServer() {
        gate->open();
        server->stop();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    json run_client(const std::string& mode) const {
        test::ChildProcess client({test::node_binary(), test::peers_dir() + "/a2a/server_sdk_client.mjs", url(), mode},
                                  {}, test::peers_dir());
        auto line = client.wait_for_line("RESULT ", std::chrono::seconds(60));
        if (!line) throw std::runtime_error("the SDK client printed no result: " + client.output());
        return json::parse(line->substr(7));
    }
};

TEST(ServerWithSdkClient, V03ClientSendsStreamsGetsAndCancels) {
    SdkServer s;
    json r = s.run_client("v03");
    SCOPED_TRACE(r.dump(-1));
    EXPECT_EQ(r["card"]["name"].get<std::string>(), "server under test");

    EXPECT_EQ(r["send"]["kind"].get<std::string>(), "task");
    EXPECT_EQ(r["send"]["state"].get<std::string>(), "completed");
    EXPECT_EQ(r["send"]["reply"].get<std::string>(), "echo: hello");
    EXPECT_NE(r["send"]["id"], r["send"]["contextId"]);
    EXPECT_EQ(r["bare"]["state"].get<std::string>(), "completed");
    EXPECT_EQ(r["bare"]["reply"].get<std::string>(), "echo: bare");

    const json& stream = r["stream"];
    ASSERT_EQ(stream.size(), 3u);
    EXPECT_EQ(stream[0].dump(-1), R"({"final":false,"kind":"status-update","reply":"","state":"working"})");
    EXPECT_EQ(stream[1].dump(-1), R"({"final":true,"kind":"status-update","reply":"echo: streamed","state":"completed"})");
    EXPECT_EQ(stream[2]["kind"].get<std::string>(), "task");
    EXPECT_EQ(stream[2]["state"].get<std::string>(), "completed");

    EXPECT_EQ(r["get"]["state"].get<std::string>(), "completed");
    EXPECT_EQ(r["get"]["history"].get<int>(), 0);
    EXPECT_EQ(r["getAll"]["history"].get<int>(), 1);

    EXPECT_EQ(r["heldWorking"].get<std::string>(), "working");
    EXPECT_EQ(r["cancel"]["state"].get<std::string>(), "canceled");
    EXPECT_EQ(r["heldResult"]["state"].get<std::string>(), "canceled");

    const json& errors = r["errors"];
    EXPECT_EQ(errors["notFound"].dump(-1), R"({"error":"Task not found","name":"TaskNotFoundJSONRPCError"})");
    EXPECT_EQ(errors["cancelNotFound"].dump(-1), R"({"error":"Task not found","name":"TaskNotFoundJSONRPCError"})");
    EXPECT_THAT(errors["invalidParams"]["error"].get<std::string>(), HasSubstr("-32602"));
    EXPECT_THAT(errors["invalidParams"]["error"].get<std::string>(), HasSubstr("Invalid params: "));
    // The SDK tests the id first: a parse error carries the id null, which it reports as a mismatch.
    EXPECT_THAT(errors["parseError"]["error"].get<std::string>(), HasSubstr("got null"));
    EXPECT_EQ(errors["parseErrorBody"].get<std::string>(),
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_THAT(errors["methodNotFound"]["error"].get<std::string>(), HasSubstr("-32601"));
    EXPECT_THAT(errors["methodNotFound"]["error"].get<std::string>(), HasSubstr("Method not found"));
}

TEST(ServerWithSdkClient, V1ClientThroughItsLegacyLayer) {
    SdkServer s;
    json r = s.run_client("legacy");
    SCOPED_TRACE(r.dump(-1));
    EXPECT_EQ(r["send"]["reply"].get<std::string>(), "echo: hello");
    EXPECT_EQ(r["send"]["state"].get<int>(), 3) << "TASK_STATE_COMPLETED";
    EXPECT_FALSE(r["send"]["id"].get<std::string>().empty());
    EXPECT_EQ(r["get"]["id"], r["send"]["id"]);
    EXPECT_EQ(r["get"]["history"].get<int>(), 0);
    EXPECT_EQ(r["notFound"].dump(-1), R"({"error":"Task not found","name":"JsonRpcTaskNotFoundError"})");
}

// Without its legacy layer the 1.x client does not speak to a 0.3 agent; this records how it
// refuses, so a change in either side shows up here.
TEST(ServerWithSdkClient, V1ClientWithoutItsLegacyLayerDoesNotConnect) {
    SdkServer s;
    json r = s.run_client("v1");
    SCOPED_TRACE(r.dump(-1));
    // The 0.3 card offers no interface the 1.x transports accept, so no client is made at all.
    EXPECT_EQ(r.dump(-1),
              R"({"create":{"error":"No compatible transport found, available transports: JSONRPC,HTTP+JSON","name":"Error"}})");
}

}  // namespace
}  // namespace zelvatro::a2a
