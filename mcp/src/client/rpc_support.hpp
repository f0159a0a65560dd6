#pragma once
// Response checks and call bounds shared by the MCP sessions.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zelvatro/bridge/cancel_token.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::mcp::detail {

// {"jsonrpc": "2.0", "id": id, "method": method, "params": params}
json make_rpc_request(int id, const std::string& method, const json& params);

// A message with a "method" is a request or a notification from the server, whatever its id:
// never a response. Servers number their own requests, so their ids meet ours in normal use.
inline bool is_request_or_notification(const json& message) { return message.contains("method"); }

// The "result" of a JSON-RPC 2.0 response to request `id`; throws std::runtime_error with the
// prefix "MCP <transport> RPC" for a malformed response and mcp::MCPError for an error response.
json extract_rpc_result(const json& message, int id, std::string_view transport);

// Returns once `cancel` is cancelled or `deadline` is reached, polling every 10 ms on the
// coroutine's executor. A cancelled wait ends with its exception.
asio::awaitable<void> wait_for_rpc_bound(std::chrono::steady_clock::time_point deadline,
                                         std::shared_ptr<graph::CancelToken> cancel);

// "MCP RPC cancelled", "MCP RPC deadline elapsed" or, when neither bound holds,
// "MCP RPC bounds waiter completed unexpectedly".
[[noreturn]] void throw_rpc_bound(std::chrono::steady_clock::time_point deadline,
                                  const std::shared_ptr<graph::CancelToken>& cancel);

// Whether either bound already holds.
bool rpc_bound_reached(std::chrono::steady_clock::time_point deadline,
                       const std::shared_ptr<graph::CancelToken>& cancel);

}  // namespace zelvatro::mcp::detail
