#pragma once
// Transport of the runtime's hook calls: one JSON-RPC request text in, one response text out.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include "zelvatro/bridge/cancel_token.hpp"

namespace zelvatro {

struct RpcRequest {
    std::string text;  // one JSON-RPC request
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::shared_ptr<graph::CancelToken> cancel_token;  // may be null
};

class RpcTransport {
public:
    virtual ~RpcTransport();
    virtual asio::awaitable<std::string> request_async(RpcRequest request) = 0;
};

// A hook request that is not JSON or not a JSON-RPC envelope.
class RpcProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace zelvatro
