// The HTTP client, its tools and the hook transports against real servers: the reference server
// (@modelcontextprotocol/server-everything) in streamable-HTTP mode and a server of our own on the
// official TypeScript SDK (tests/peers/mcp/sdk_http_server.mjs).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/mcp/client/client.hpp"
#include "zelvatro/mcp/client/mcp_tool.hpp"
#include "zelvatro/mcp/hook_rpc/json_rpc_transports.hpp"
#include "zelvatro/test/child_process.hpp"

namespace {

using zelvatro::json;
using zelvatro::RpcRequest;
using zelvatro::Tool;
using zelvatro::mcp::HttpJsonRpcTransport;
using zelvatro::mcp::MCPClient;
using zelvatro::mcp::MCPTool;
using zelvatro::mcp::StdioJsonRpcTransport;
using zelvatro::test::NodePeer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs f and returns the message of any std::exception it throws, so tests can compare error text
// with EXPECT_EQ. A call that throws nothing yields "<no error>", which matches no expected
// message. An exception not derived from std::exception passes through uncaught.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The client gets the peer's base URL as it is. The error messages expected below show the
// endpoint as that URL followed by /mcp.
std::string mcp_url(const NodePeer& peer) { return peer.base_url(); }

// Linear search by name. It returns nullptr when no tool has the name or when the match is not an
// MCPTool, so callers assert on the result before using it. The vector keeps ownership, and the
// pointer is valid only while its entry lives.
MCPTool* find_tool(std::vector<std::unique_ptr<Tool>>& tools, const std::string& name) {
    for (auto& t : tools)
        if (t->get_name() == name) return dynamic_cast<MCPTool*>(t.get());
    return nullptr;
}

// Initializes against the reference server and checks that the HTTP session took both a session id
// and the negotiated protocol version. It then runs tools through the async, structured and
// mixed-content paths.
TEST(McpHttpEverything, ToolsRunOverTheSharedSession) {
    NodePeer peer("mcp/everything_http.mjs");
    MCPClient client(mcp_url(peer));
    ASSERT_TRUE(client.initialize("zelvatro-test"));
    EXPECT_FALSE(client.get_initialize_result().protocol_version.empty());
    EXPECT_FALSE(client.http_session()->session_id().empty());
    EXPECT_EQ(client.http_session()->protocol_version(), client.get_initialize_result().protocol_version);

    auto tools = client.get_tools();
    MCPTool* echo = find_tool(tools, "echo");
    MCPTool* structured = find_tool(tools, "get-structured-content");
    MCPTool* image = find_tool(tools, "get-tiny-image");
    ASSERT_TRUE(echo && structured && image);
    EXPECT_TRUE(structured->definition.output_schema.is_object());

    // execute_async is a coroutine that only runs once io.run() drives the context; use_future
    // hands its string back to this thread.
    asio::io_context io;
    auto echoed = asio::co_spawn(io, echo->execute_async(json::object({{"message", "hi"}})), asio::use_future);
    io.run();
    EXPECT_EQ(echoed.get(), "Echo: hi");

    // Passes the output-schema check the server advertised.
    auto weather = structured->execute_result(json::object({{"location", "Chicago"}}));
    // The reference tool's Chicago answer carries humidity 82.
    EXPECT_EQ(weather.structured_content["humidity"], json(82));
    // For this tool, execute's plain text equals the text of the first content block of the same
    // call made through execute_result.
    EXPECT_EQ(structured->execute(json::object({{"location", "Chicago"}})),
              weather.content.at(0).value("text", ""));

    // Text around the image, the image itself left out.
    std::string text = image->execute(json::object());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("iVBOR"), std::string::npos);
    EXPECT_NE(text.find('\n'), std::string::npos);

    // Tools keep the session alive after the client is gone.
    auto kept = std::move(tools);
    // The id is read before the move, because client is left moved-from afterwards.
    std::string session = client.http_session()->session_id();
    {
        // The moved-to client is destroyed at the end of this scope. Each kept tool carries its
        // own http_session, so the echo below must still work on the same session id.
        MCPClient gone(std::move(client));
    }
    EXPECT_EQ(find_tool(kept, "echo")->execute(json::object({{"message", "later"}})), "Echo: later");
    EXPECT_EQ(find_tool(kept, "echo")->http_session->session_id(), session);
}

// One client that was never initialized is shared by 16 blocking threads and by 16 coroutines on a
// single io_context thread. All 32 calls race, so the first-use handshake and the routing of
// replies must both hold up. is_initialized being true at the end shows the calls themselves
// performed the handshake.
TEST(McpHttpEverything, FreshClientUnderConcurrency) {
    NodePeer peer("mcp/everything_http.mjs");
    MCPClient client(mcp_url(peer));
    // Atomic because the threads and the final loop all add to it.
    std::atomic<int> ok{0};
    auto echo_text = [](const json& result) { return result["content"][0].value("text", ""); };
    std::vector<std::thread> threads;
    // Each thread sends its own index, so a reply routed to the wrong caller fails the comparison
    // and is not counted.
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            if (echo_text(client.call_tool("echo", json::object({{"message", std::to_string(i)}}))) ==
                "Echo: " + std::to_string(i))
                ++ok;
        });
    asio::io_context io;
    // args and name stay in scope until every future has been read, so they outlive every spawned
    // call.
    const json args = json::object({{"message", "co"}});
    const std::string name = "echo";
    std::vector<std::future<json>> futures;
    // co_spawn only queues the calls. They start when runner runs io, at the same time as the
    // blocking threads.
    for (int i = 0; i < 16; ++i) futures.push_back(asio::co_spawn(io, client.call_tool_async(name, args), asio::use_future));
    std::thread runner([&] { io.run(); });
    for (auto& t : threads) t.join();
    runner.join();
    // Adds 1 per matching echo. The 16 thread replies plus the 16 coroutine replies give the
    // expected 32.
    for (auto& f : futures) ok += echo_text(f.get()) == "Echo: co";
    EXPECT_EQ(ok, 32);
    EXPECT_TRUE(client.is_initialized());
}

// Restarts the server on the same port, so the client sends a session id that the new process
// never issued.
TEST(McpHttpEverything, RestartedServerRefusesTheOldSession) {
    // Held in a unique_ptr so the peer can be destroyed mid-test and replaced.
    auto peer = std::make_unique<NodePeer>("mcp/everything_http.mjs");
    // The port is saved before reset and passed to the new peer as PORT, so the client's stored
    // URL still reaches it. ASSERT_EQ stops the test if the port was not reused.
    const std::uint16_t port = peer->port;
    MCPClient client(mcp_url(*peer));
    EXPECT_EQ(client.call_tool("echo", json::object({{"message", "a"}}))["content"][0]["text"], json("Echo: a"));
    peer.reset();
    peer = std::make_unique<NodePeer>("mcp/everything_http.mjs", std::vector<std::string>{},
                                      std::vector<std::pair<std::string, std::string>>{{"PORT", std::to_string(port)}});
    ASSERT_EQ(peer->port, port);
    // This server answers an unknown session with 400, not 404, so the client cannot tell a
    // restart from a bad request and keeps its state.
    std::string error = error_of([&] { client.call_tool("echo", json::object({{"message", "b"}})); });
    EXPECT_EQ(error.rfind("MCP error (HTTP 400) for http://127.0.0.1:" + std::to_string(port) + "/mcp: ", 0), 0u)
        << error;
    EXPECT_NE(error.find("No valid session ID provided"), std::string::npos);
    // A fresh client has no session and negotiates with the restarted server, so it succeeds where
    // the old client failed.
    MCPClient fresh(mcp_url(*peer));
    EXPECT_EQ(fresh.call_tool("echo", json::object({{"message", "c"}}))["content"][0]["text"], json("Echo: c"));
}

// Exercises the same client and tool classes over stdio, with the client given the argv that runs
// the reference server in stdio mode. get_tools performs the handshake on first use, as
// is_initialized shows right after.
TEST(McpHttpEverything, StdioClientToolsAndHook) {
    auto client = std::make_shared<MCPClient>(std::vector<std::string>{
        zelvatro::test::node_binary(),
        zelvatro::test::peers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"});
    auto tools = client->get_tools();
    EXPECT_TRUE(client->is_initialized());
    MCPTool* echo = find_tool(tools, "echo");
    MCPTool* structured = find_tool(tools, "get-structured-content");
    ASSERT_TRUE(echo && structured);
    EXPECT_TRUE(echo->stdio_session && !echo->http_session);
    EXPECT_EQ(echo->execute(json::object({{"message", "pipe"}})), "Echo: pipe");
    EXPECT_EQ(structured->execute_result(json::object({{"location", "New York"}})).structured_content["temperature"],
              json(33));
    EXPECT_EQ(client->call_tool_result("get-structured-content", json::object({{"location", "Chicago"}}))
                  .structured_content["humidity"],
              json(82));
    // A stdio tool made by hand has no output schema and checks nothing.
    MCPTool manual(client->stdio_session(), "echo", "echoes", json::object({{"type", "object"}}));
    EXPECT_EQ(manual.execute(json::object({{"message", "m"}})), "Echo: m");
    EXPECT_EQ(manual.get_definition().description, "echoes");

    // The transport takes the client as a shared pointer, which is why it was made with
    // make_shared. Each request is raw JSON-RPC text with a 20 s deadline and no cancel token, and
    // run_sync runs it to completion.
    StdioJsonRpcTransport transport(client);
    auto reply = [&](std::string text) {
        return zelvatro::async::run_sync(transport.request_async(RpcRequest{std::move(text), Clock::now() + 20s, nullptr}));
    };
    // The expected reply has id before jsonrpc, so it is compared as the transport writes it, not
    // in the order the request used.
    EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{}})"),
              R"({"id":"p","jsonrpc":"2.0","result":{}})");
    // An unknown method comes back as a JSON-RPC error reply rather than a thrown exception. The
    // reply keeps the request's id, uses code -32000 and has a message starting with the stdio
    // error prefix.
    json failed = json::parse(reply(R"({"jsonrpc":"2.0","id":"q","method":"hooks/nothing","params":{}})"));
    EXPECT_EQ(failed["error"]["code"], json(-32000));
    EXPECT_EQ(failed["id"], json("q"));
    EXPECT_EQ(failed["error"]["message"].get<std::string>().rfind("MCP stdio RPC error: ", 0), 0u) << failed.dump(-1);
}

// Wraps a NodePeer running the SDK-based server. args select its modes, which the tests below pass
// as sse, json, stateless or cycle.
struct SdkServer {
    explicit SdkServer(std::vector<std::string> args = {}) : peer("mcp/sdk_http_server.mjs", std::move(args)) {}
    NodePeer peer;
    std::string url() const { return peer.base_url(); }
};

// The default server's tools must arrive in the server's own order. With cycle, the server keeps
// returning the same nextCursor, and the client must stop with an error instead of looping.
TEST(McpHttpSdkServer, PagingAndRepeatedCursor) {
    SdkServer server;
    MCPClient client(server.url());
    std::vector<std::string> names;
    for (const auto& d : client.get_tool_definitions()) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"typed", "mismatch", "fails", "slow", "large", "forget_sessions"}));

    SdkServer cycling({"sse", "cycle"});
    MCPClient looping(cycling.url());
    EXPECT_EQ(error_of([&] { looping.get_tool_definitions(); }), "MCP tools/list returned the same nextCursor repeatedly");
}

// Runs the same checks against each response mode. Only stateless mode leaves the session id
// empty.
TEST(McpHttpSdkServer, ResponseModes) {
    for (const char* mode : {"sse", "json", "stateless"}) {
        SCOPED_TRACE(mode);
        SdkServer server({mode});
        MCPClient client(server.url());
        auto tools = client.get_tools();
        // The SDK server offers its six tools in every mode.
        ASSERT_EQ(tools.size(), 6u);
        EXPECT_EQ(client.http_session()->session_id().empty(), std::string(mode) == "stateless");
        auto typed = find_tool(tools, "typed")->execute_result(json::object());
        EXPECT_EQ(typed.structured_content, json::object({{"count", 3}, {"label", "three"}}));
        EXPECT_EQ(find_tool(tools, "typed")->execute(json::object()), "three");
        // mismatch returns a count whose type breaks its advertised output schema, so execute
        // throws the schema error with the path /count.
        EXPECT_EQ(error_of([&] { find_tool(tools, "mismatch")->execute(json::object()); }),
                  "MCP structuredContent at $ /count has the wrong JSON type");
        // A result flagged as an error throws from execute, while execute_result returns it with
        // is_error set.
        EXPECT_EQ(error_of([&] { find_tool(tools, "fails")->execute(json::object()); }), "MCP tool execution error: boom");
        EXPECT_TRUE(find_tool(tools, "fails")->execute_result(json::object()).is_error);
        // Three million bytes checks that a large reply arrives whole in every mode.
        std::string large = find_tool(tools, "large")->execute(json::object({{"bytes", 3000000}}));
        EXPECT_EQ(large.size(), 3000000u);
        EXPECT_EQ(large.find_first_not_of('x'), std::string::npos);
    }
}

// A 300 ms deadline on a handler that sleeps 10 s must end the call early. Either the deadline
// message or a request-failure message is accepted.
TEST(McpHttpSdkServer, DeadlineOnASlowHandler) {
    SdkServer server;
    MCPClient client(server.url());
    client.initialize("zelvatro-test");
    const json params = json::object({{"name", "slow"}, {"arguments", json::object({{"ms", 10000}})}});
    auto start = Clock::now();
    std::string error = error_of([&] {
        zelvatro::async::run_sync(client.rpc_call_async("tools/call", params, Clock::now() + 300ms, nullptr));
    });
    EXPECT_TRUE(error == "MCP RPC deadline elapsed" || error.rfind("MCP request failed: ", 0) == 0) << error;
    // 8 s is well under the handler's 10 s, so the call cannot have waited for the handler to
    // finish.
    EXPECT_LT(Clock::now() - start, 8s);
    // The session is still usable.
    EXPECT_EQ(client.call_tool("slow", json::object({{"ms", 1}}))["content"][0]["text"], json("slept"));
}

// forget_sessions makes the server drop its sessions, so the next call gets HTTP 404. Unlike the
// 400 from the reference server, this 404 marks the client uninitialized.
TEST(McpHttpSdkServer, ForgottenSessionIsRenegotiated) {
    SdkServer server;
    MCPClient client(server.url());
    auto tools = client.get_tools();
    const std::string first = client.http_session()->session_id();
    EXPECT_EQ(find_tool(tools, "forget_sessions")->execute(json::object()), "forgotten");
    std::string error = error_of([&] { find_tool(tools, "typed")->execute(json::object()); });
    EXPECT_EQ(error.rfind("MCP error (HTTP 404) for " + server.url() + "/mcp: ", 0), 0u) << error;
    EXPECT_FALSE(client.is_initialized());
    // The next tool call performs the handshake again, with a new session.
    EXPECT_EQ(find_tool(tools, "typed")->execute(json::object()), "three");
    EXPECT_TRUE(client.is_initialized());
    EXPECT_NE(client.http_session()->session_id(), first);
    EXPECT_FALSE(client.http_session()->session_id().empty());
}

// Hook requests sent as text travel over the MCP session. The answer returns as a JSON-RPC reply
// carrying the caller's id.
TEST(McpHttpSdkServer, HookAnsweredOverMcp) {
    SdkServer server;
    auto client = std::make_shared<MCPClient>(server.url());
    client->initialize("zelvatro-test");
    HttpJsonRpcTransport transport(client);
    auto reply = [&](std::string text) {
        return zelvatro::async::run_sync(transport.request_async(RpcRequest{std::move(text), Clock::now() + 20s, nullptr}));
    };
    EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":"h1","method":"hooks/before_tool","params":{"tool":"x"}})"),
              R"({"id":"h1","jsonrpc":"2.0","result":{"hook":"hooks/before_tool","params":{"tool":"x"}}})");
    // A hook the server refuses becomes code -32000. Its message nests the MCP error code and text
    // after the HTTP RPC prefix.
    EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":"h2","method":"hooks/fail","params":{}})"),
              R"({"error":{"code":-32000,"message":"MCP HTTP RPC error: MCP error -32001: hook refused"},"id":"h2","jsonrpc":"2.0"})");
}

}  // namespace
