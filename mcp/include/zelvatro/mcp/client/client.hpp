#pragma once
// The MCP client: one MCP server, over a child process's standard streams or over streamable
// HTTP. It performs the handshake once per shared client state (any thread may trigger it; the
// others wait), pages through "tools/list" remembering each tool's output schema, turns the
// server's tools into runtime tools, and calls tools or any JSON-RPC method.
//
// The coroutine forms keep references to their arguments: keep them alive until the awaitable
// has completed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelvatro/bridge/cancel_token.hpp"
#include "zelvatro/core/json.hpp"
#include "zelvatro/core/tool.hpp"
#include "zelvatro/mcp/client/http_session.hpp"
#include "zelvatro/mcp/client/stdio_session.hpp"
#include "zelvatro/mcp_types/types.hpp"

namespace zelvatro::mcp {

namespace detail {

// Initialization state shared by a client and every client or tool made to share its session.
struct ClientMetadata {
    std::mutex mutex_;
    std::condition_variable cv_;
    int init_state_ = 0;  // 0 not initialized, 1 in progress, 2 initialized
    InitializeResult init_result_;
    std::unordered_map<std::string, json> output_schemas_;  // null for a tool without one
};

}  // namespace detail

class MCPClient {
public:
    explicit MCPClient(const std::string& url);
    MCPClient(const std::string& url, MCPClientConfig config);
    explicit MCPClient(const std::vector<std::string>& argv);
    // A braced command of words, such as {"node", "server.js"}: without it two words would also
    // fit std::string's iterator-pair constructor, and the call would be ambiguous with the URL.
    template <std::size_t N>
    explicit MCPClient(const char* const (&argv)[N]) : MCPClient(std::vector<std::string>(argv, argv + N)) {}
    // Shares an HTTP session and its initialization state. A null `client_metadata` gets fresh state.
    MCPClient(std::shared_ptr<detail::HttpSession> http_session,
              std::shared_ptr<detail::ClientMetadata> client_metadata);

    bool initialize(const std::string& client_name);
    asio::awaitable<bool> initialize_async(const std::string& client_name);
    bool is_initialized() const;
    InitializeResult get_initialize_result() const;

    ListToolsPage list_tools(const std::optional<std::string>& cursor);
    asio::awaitable<ListToolsPage> list_tools_async(const std::optional<std::string>& cursor);
    std::vector<ToolDefinition> get_tool_definitions();
    std::vector<std::unique_ptr<Tool>> get_tools();

    json call_tool(const std::string& name, const json& arguments);
    asio::awaitable<json> call_tool_async(const std::string& name, const json& arguments);
    CallToolResult call_tool_result(const std::string& name, const json& arguments);
    asio::awaitable<CallToolResult> call_tool_result_async(const std::string& name, const json& arguments);

    // Raw JSON-RPC calls; neither initializes the client. `deadline` == time_point::max() means
    // none, a null `cancel` no token.
    json rpc_call(const std::string& method, const json& params);
    asio::awaitable<json> rpc_call_async(const std::string& method, const json& params,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::shared_ptr<graph::CancelToken> cancel);

    const std::shared_ptr<detail::HttpSession>& http_session() const noexcept { return http_; }
    const std::shared_ptr<detail::StdioSession>& stdio_session() const noexcept { return stdio_; }
    const std::shared_ptr<detail::ClientMetadata>& client_metadata() const noexcept { return metadata_; }

private:
    json initialize_params(const std::string& client_name) const;
    void finish_initialization(const json& result);

    std::shared_ptr<detail::HttpSession> http_;
    std::shared_ptr<detail::StdioSession> stdio_;
    std::shared_ptr<detail::ClientMetadata> metadata_;
};

}  // namespace zelvatro::mcp
