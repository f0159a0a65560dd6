/*
 * Builds JSON-RPC requests, checks responses to them, and enforces a call's deadline and cancel
 * token by polling both on a timer.
 */
#include "rpc_support.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/mcp_types/types.hpp"

namespace zelvatro::mcp::detail {

json make_rpc_request(int id, const std::string& method, const json& params) {
    json request = json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    request["params"] = params;
    return request;
}


json extract_rpc_result(const json& message, int id, std::string_view transport) {
    const std::string prefix = "MCP " + std::string(transport) + " RPC";
    if (!message.is_object() || message.value("jsonrpc", "") != "2.0")
        throw std::runtime_error(prefix + " response is not a JSON-RPC 2.0 object");
    // The id is compared as JSON, so a response id of "3" does not match request 3.
    if (!message.contains("id") || !(message["id"] == json(id)))
        throw std::runtime_error(prefix + " response id does not match the request");
    const bool has_result = message.contains("result");
    // Having both result and error, or neither, is rejected.
    if (has_result == message.contains("error"))
        throw std::runtime_error(prefix + " response must contain exactly one of result or error");
    if (has_result) return message["result"];
    const json& error = message["error"];
    if (!error.is_object()) throw std::runtime_error(prefix + " error must be an object");
    // Missing fields default to code -32603, message "unknown" and null data.
    throw MCPError(error.value<int>("code", -32603), prefix + " error: " + error.value("message", "unknown"),
                   error.value<json>("data", json()));
}

bool rpc_bound_reached(std::chrono::steady_clock::time_point deadline,
                       const std::shared_ptr<graph::CancelToken>& cancel) {
    // The "no deadline" value, the largest time point, is never reached, so only the token can end
    // such a wait.
    return (cancel && cancel->is_cancelled()) || std::chrono::steady_clock::now() >= deadline;
}

asio::awaitable<void> wait_for_rpc_bound(std::chrono::steady_clock::time_point deadline,
                                         std::shared_ptr<graph::CancelToken> cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (rpc_bound_reached(deadline, cancel)) co_return;
        auto now = std::chrono::steady_clock::now();
        // Wakes every 10 ms, or at the deadline if that comes sooner, so a cancellation is noticed
        // within about one tick.
        timer.expires_at(std::min(now + std::chrono::milliseconds(10), deadline));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void throw_rpc_bound(std::chrono::steady_clock::time_point deadline, const std::shared_ptr<graph::CancelToken>& cancel) {
    // Cancellation is checked first, so a call that is both cancelled and past its deadline
    // reports cancelled.
    if (cancel && cancel->is_cancelled()) throw std::runtime_error("MCP RPC cancelled");
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("MCP RPC deadline elapsed");
    throw std::runtime_error("MCP RPC bounds waiter completed unexpectedly");
}

}  // namespace zelvatro::mcp::detail
