/*
 * Forwards one JSON-RPC request text through an MCP client and turns the outcome into a JSON-RPC
 * reply text. forward checks cancellation and the deadline, validates the envelope, awaits
 * client.rpc_call_async, and then builds a reply carrying the same id with either a result or an
 * error object. Cancellation and deadline expiry surface as exceptions, not as replies. Both
 * transport classes hold a non-null shared client and delegate every request to forward.
 */
#include "zelvatro/mcp/hook_rpc/json_rpc_transports.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace zelvatro::mcp {

namespace {

// True once the request's token is cancelled or its deadline has passed; forward uses it to decide
// whether a call failure propagates as an exception or becomes an error reply.
bool bound_reached(const RpcRequest& request) {
    return (request.cancel_token && request.cancel_token->is_cancelled()) ||
           std::chrono::steady_clock::now() >= request.deadline;
}

std::shared_ptr<MCPClient> require_client(std::shared_ptr<MCPClient> client) {
    if (!client) throw std::invalid_argument("Hook RPC transport requires an MCP client");
    return client;
}

}  // namespace

asio::awaitable<std::string> forward(MCPClient& client, RpcRequest request) {
    if (request.cancel_token && request.cancel_token->is_cancelled())
        throw std::runtime_error("hook RPC cancelled before transport dispatch");
    if (std::chrono::steady_clock::now() >= request.deadline)
        throw std::runtime_error("hook RPC deadline elapsed before transport dispatch");

    json envelope;
    try {
        envelope = json::parse(request.text);
    } catch (const std::exception&) {
        throw RpcProtocolError("Hook RPC transport received invalid request JSON");
    }
    // The id must be a string, so a numeric id is rejected here along with a missing method or
    // params.
    if (!envelope.is_object() || envelope.value("jsonrpc", "") != "2.0" || !envelope["id"].is_string() ||
        !envelope["method"].is_string() || !envelope.contains("params"))
        throw RpcProtocolError("Hook RPC transport received invalid JSON-RPC envelope");

    const json id = envelope["id"];
    json result;
    std::string failure_text;
    std::exception_ptr failure;
    // The failure is captured rather than propagated so that the reply, with the original id, can
    // still be built after the try.
    try {
        const std::string method = envelope["method"].as_string();
        const json params = envelope["params"];
        result = co_await client.rpc_call_async(method, params, request.deadline, request.cancel_token);
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failure_text = e.what();
    }

    json reply = json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    if (failure) {
        // A failure once the bound is reached rethrows the original exception; any other failure
        // becomes a -32000 error whose message is the exception text.
        if (bound_reached(request)) std::rethrow_exception(failure);
        json error = json::object();
        error["code"] = -32000;
        error["message"] = failure_text;
        reply["error"] = std::move(error);
        co_return reply.dump(-1);
    }
    // A result that arrives after cancellation or the deadline is discarded and reported as an
    // exception instead.
    if (request.cancel_token && request.cancel_token->is_cancelled()) throw std::runtime_error("hook RPC cancelled");
    if (std::chrono::steady_clock::now() >= request.deadline) throw std::runtime_error("hook RPC deadline elapsed");
    reply["result"] = std::move(result);
    co_return reply.dump(-1);
}

// require_client throws std::invalid_argument on null, so the client member is never null
// afterwards.
StdioJsonRpcTransport::StdioJsonRpcTransport(std::shared_ptr<MCPClient> client_in)
    : client(require_client(std::move(client_in))) {}
StdioJsonRpcTransport::~StdioJsonRpcTransport() = default;
asio::awaitable<std::string> StdioJsonRpcTransport::request_async(RpcRequest request) {
    // The local copy keeps the client alive for the whole suspended call, independent of the
    // member.
    auto keep = client;
    co_return co_await forward(*keep, std::move(request));
}

HttpJsonRpcTransport::HttpJsonRpcTransport(std::shared_ptr<MCPClient> client_in)
    : client(require_client(std::move(client_in))) {}
HttpJsonRpcTransport::~HttpJsonRpcTransport() = default;
asio::awaitable<std::string> HttpJsonRpcTransport::request_async(RpcRequest request) {
    auto keep = client;
    co_return co_await forward(*keep, std::move(request));
}

}  // namespace zelvatro::mcp
