#pragma once
// Hook calls of the runtime carried over an existing MCP connection: the hook's JSON-RPC request
// becomes one MCP request on the shared client, and its result (or failure, as a JSON-RPC error
// with code -32000) becomes the hook's response text. The two classes behave the same; the name
// says which kind of connection the application means. The client is not initialized here.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "zelvatro/core/rpc_transport.hpp"
#include "zelvatro/mcp/client/client.hpp"

namespace zelvatro::mcp {

// The routine both transports share. `client` must stay alive until the awaitable completes.
asio::awaitable<std::string> forward(MCPClient& client, RpcRequest request);

class StdioJsonRpcTransport : public RpcTransport {
public:
    // Throws std::invalid_argument for a null client.
    explicit StdioJsonRpcTransport(std::shared_ptr<MCPClient> client);
    ~StdioJsonRpcTransport() override;
    asio::awaitable<std::string> request_async(RpcRequest request) override;

    std::shared_ptr<MCPClient> client;
};

class HttpJsonRpcTransport : public RpcTransport {
public:
    // Throws std::invalid_argument for a null client.
    explicit HttpJsonRpcTransport(std::shared_ptr<MCPClient> client);
    ~HttpJsonRpcTransport() override;
    asio::awaitable<std::string> request_async(RpcRequest request) override;

    std::shared_ptr<MCPClient> client;
};

}  // namespace zelvatro::mcp
