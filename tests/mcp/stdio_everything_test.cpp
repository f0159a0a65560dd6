// The stdio session against the reference MCP server (@modelcontextprotocol/server-everything).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/mcp/client/stdio_session.hpp"
#include "zelvatro/mcp_types/types.hpp"
#include "zelvatro/test/child_process.hpp"

namespace {

using zelvatro::json;
using zelvatro::graph::CancelToken;
using zelvatro::mcp::CallToolResult;
using zelvatro::mcp::InitializeResult;
using zelvatro::mcp::ListToolsPage;
using zelvatro::mcp::MCPError;
using zelvatro::mcp::detail::StdioSession;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The largest time point stands for no deadline.
constexpr auto kNoDeadline = Clock::time_point::max();

// argv for the reference server in stdio mode, run by the test Node binary from the peers
// directory's node_modules.
std::vector<std::string> everything_argv() {
    return {zelvatro::test::node_binary(),
            zelvatro::test::peers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
            "stdio"};
}

// A minimal initialize request. The tests expect the server to answer with this same protocol
// version.
json initialize_params() {
    return json::object({{"protocolVersion", "2025-11-25"},
                         {"capabilities", json::object()},
                         {"clientInfo", json::object({{"name", "zelvatro-test"}, {"version", "0.1.0"}})}});
}

json tool_call(const std::string& name, json arguments) {
    return json::object({{"name", name}, {"arguments", std::move(arguments)}});
}

// Three steps of the given duration. The progressToken in _meta lets the server send progress
// notifications before the result, and the session has to read past them.
json long_running(double seconds, std::string progress_token) {
    json params = tool_call("trigger-long-running-operation", json::object({{"duration", seconds}, {"steps", 3}}));
    params["_meta"] = json::object({{"progressToken", std::move(progress_token)}});
    return params;
}

// The result is read through CallToolResult, so a malformed result throws. It returns the first
// content block's text, and at() throws when content is empty.
std::string first_text(const json& result) {
    return CallToolResult::from_json(result).content.at(0).value("text", "");
}

// Drives the async call to completion on the calling thread through run_sync, so blocking-style
// tests can use the deadline and cancel paths.
json call_async(StdioSession& session, const std::string& method, const json& params,
                Clock::time_point deadline = kNoDeadline, std::shared_ptr<CancelToken> cancel = nullptr) {
    return zelvatro::async::run_sync(session.rpc_call_async(method, params, deadline, std::move(cancel)));
}

class McpStdioEverything : public ::testing::Test {
protected:
    // Each test gets a new server process. No handshake is done here, so tests call
    // initialize_blocking or perform the handshake themselves.
    void SetUp() override { session = StdioSession::spawn(everything_argv()); }

    // The initialized notification follows the initialize reply and must come before the other
    // requests.
    void initialize_blocking() {
        InitializeResult init = InitializeResult::from_json(session->rpc_call("initialize", initialize_params()));
        ASSERT_EQ(init.protocol_version, "2025-11-25");
        session->notify("notifications/initialized", json::object());
    }

    std::shared_ptr<StdioSession> session;
};

TEST_F(McpStdioEverything, BlockingHandshakeListAndCalls) {
    InitializeResult init = InitializeResult::from_json(session->rpc_call("initialize", initialize_params()));
    EXPECT_EQ(init.protocol_version, "2025-11-25");
    EXPECT_TRUE(init.capabilities.contains("tools"));
    EXPECT_FALSE(init.server_info.value("name", "").empty());
    session->notify("notifications/initialized", json::object());

    std::vector<std::string> names;
    std::optional<std::string> cursor;
    // Follows nextCursor until a page has none, sending cursor only after the first page.
    do {
        json params = json::object();
        if (cursor) params["cursor"] = *cursor;
        ListToolsPage page = ListToolsPage::from_json(session->rpc_call("tools/list", params));
        for (const auto& t : page.tools) names.push_back(t.name);
        cursor = page.next_cursor;
    } while (cursor);
    EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "get-sum"), names.end());

    EXPECT_EQ(first_text(session->rpc_call("tools/call", tool_call("echo", json::object({{"message", "hello"}})))),
              "Echo: hello");
    EXPECT_EQ(first_text(session->rpc_call("tools/call", tool_call("get-sum", json::object({{"a", 2}, {"b", 3}})))),
              "The sum of 2 and 3 is 5.");

    // An unknown method is answered with JSON-RPC error -32601, which the session throws as
    // MCPError with the stdio prefix.
    try {
        session->rpc_call("no/such/method", json::object());
        ADD_FAILURE() << "no exception";
    } catch (const MCPError& e) {
        EXPECT_EQ(e.code(), -32601);
        EXPECT_EQ(std::string(e.what()).rfind("MCP stdio RPC error: ", 0), 0u) << e.what();
    }
}

// Parameters are made outside the coroutine: GCC 12 miscompiles braced lists inside one.
struct WalkParams {
    json init = initialize_params();
    json echo = tool_call("echo", json::object({{"message", "async"}}));
    json sum = tool_call("get-sum", json::object({{"a", 40}, {"b", 2}}));
};

// The blocking sequence again, on coroutines, with each co_await suspending until that call's
// reply. WalkParams is held by shared_ptr so the parameters outlive every suspension. tools/list
// gets a 60 s deadline and the echo an untriggered cancel token, so both paths are taken without
// firing.
asio::awaitable<std::vector<std::string>> async_session_walk(std::shared_ptr<StdioSession> s,
                                                             std::shared_ptr<WalkParams> p) {
    std::vector<std::string> out;
    const json empty = json::object();
    json init = co_await s->rpc_call_async("initialize", p->init, kNoDeadline, nullptr);
    out.push_back(InitializeResult::from_json(init).protocol_version);
    s->notify("notifications/initialized", empty);
    json list = co_await s->rpc_call_async("tools/list", empty, Clock::now() + 60s, nullptr);
    // "1" records only that more than one tool was listed, since the exact count belongs to the
    // server.
    out.push_back(std::to_string(ListToolsPage::from_json(list).tools.size() > 1));
    json echo = co_await s->rpc_call_async("tools/call", p->echo, kNoDeadline, std::make_shared<CancelToken>());
    out.push_back(first_text(echo));
    json sum = co_await s->rpc_call_async("tools/call", p->sum, kNoDeadline, nullptr);
    out.push_back(first_text(sum));
    co_return out;
}

TEST_F(McpStdioEverything, AsynchronousHandshakeListAndCalls) {
    auto out = zelvatro::async::run_sync(async_session_walk(session, std::make_shared<WalkParams>()));
    EXPECT_EQ(out, (std::vector<std::string>{"2025-11-25", "1", "Echo: async", "The sum of 40 and 2 is 42."}));
}

// Two calls are in flight on one session. The slow call is sent first but must not hold up the
// fast one, so replies have to be matched to calls by id. finished records the order in which they
// complete.
TEST_F(McpStdioEverything, ConcurrentLongCallsAnsweredOutOfOrder) {
    initialize_blocking();
    asio::io_context loop;
    std::vector<std::string> finished;
    std::vector<std::string> texts(2);
    // Far apart, so that the fast call still ends first when its frame reaches the server late.
    const std::vector<json> calls{long_running(6.0, "slow"), long_running(0.3, "fast")};
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            loop,
            [&, i]() -> asio::awaitable<void> {
                json r = co_await session->rpc_call_async("tools/call", calls[i], kNoDeadline, nullptr);
                texts[i] = first_text(r);
                finished.push_back(i == 0 ? "slow" : "fast");
            },
            [](std::exception_ptr e) {
                // Rethrowing from the completion handler makes a failed call propagate out of
                // loop.run() and fail the test.
                if (e) std::rethrow_exception(e);
            });
    }
    loop.run();
    EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
    EXPECT_EQ(texts[0], "Long running operation completed. Duration: 6 seconds, Steps: 3.");
    EXPECT_EQ(texts[1], "Long running operation completed. Duration: 0.3 seconds, Steps: 3.");
}

// A 200 ms deadline on a 60 s call throws the deadline message. The echo afterwards must get its
// own reply, showing the session survives the abandoned call.
TEST_F(McpStdioEverything, DeadlineShorterThanTheCallThenACallThatSucceeds) {
    initialize_blocking();
    auto start = Clock::now();
    try {
        call_async(*session, "tools/call", long_running(60.0, "late"), Clock::now() + 200ms);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MCP RPC deadline elapsed");
    }
    EXPECT_LT(Clock::now() - start, 30s);  // the deadline, not the minute the call takes
    EXPECT_EQ(first_text(call_async(*session, "tools/call", tool_call("echo", json::object({{"message", "after"}})),
                                    Clock::now() + 60s)),
              "Echo: after");
}

// The token is cancelled from another thread after 200 ms, and the blocked call must end with the
// cancel message.
TEST_F(McpStdioEverything, CancellationFromAnotherThread) {
    initialize_blocking();
    auto token = std::make_shared<CancelToken>();
    // The thread copies the shared token, so it stays alive for the cancel whatever happens to the
    // test's copy.
    std::thread canceller([token] {
        std::this_thread::sleep_for(200ms);
        token->cancel();
    });
    auto start = Clock::now();
    try {
        call_async(*session, "tools/call", long_running(60.0, "cancelled"), kNoDeadline, token);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MCP RPC cancelled");
    }
    EXPECT_LT(Clock::now() - start, 30s);  // the cancel, not the minute the call takes
    // Joined after the checks so the canceller thread never outlives the test.
    canceller.join();
}

// Alternates the async and blocking paths on one session, so each must leave the session usable
// for the other.
TEST_F(McpStdioEverything, AsynchronousCallThenBlockingCall) {
    initialize_blocking();
    EXPECT_EQ(first_text(call_async(*session, "tools/call", tool_call("echo", json::object({{"message", "one"}})))),
              "Echo: one");
    EXPECT_EQ(first_text(session->rpc_call("tools/call", tool_call("echo", json::object({{"message", "two"}})))),
              "Echo: two");
    EXPECT_EQ(first_text(session->rpc_call("tools/call", tool_call("get-sum", json::object({{"a", 1}, {"b", 1}})))),
              "The sum of 1 and 1 is 2.");
}

}  // namespace
