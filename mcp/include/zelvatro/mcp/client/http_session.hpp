#pragma once
// The streamable-HTTP transport of the MCP client: each JSON-RPC request is one HTTP POST to the
// server's MCP endpoint, answered by a JSON body or by a server-sent-events stream. The session
// keeps no connection; it holds the endpoint, the client's HTTP settings and the protocol state
// (session id, agreed protocol version, request counter) shared by every client and tool using it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelvatro/bridge/cancel_token.hpp"
#include "zelvatro/bridge/endpoint.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::mcp {

struct MCPClientConfig {
    std::int64_t timeout_ms = 30000;  // per HTTP request; below 1 means none unless a deadline is given
    std::vector<std::pair<std::string, std::string>> headers;  // sent with every request, also to http:// URLs
    // Called once per request (possibly from several threads at once); its headers go last.
    std::function<std::vector<std::pair<std::string, std::string>>()> header_provider;
};

namespace detail {

class HttpSession {
public:
    // Throws std::invalid_argument for a URL the HTTP layer cannot use or without a host.
    HttpSession(std::string url, MCPClientConfig config);

    const std::string& url() const noexcept { return url_; }
    const async::AsyncEndpoint& endpoint() const noexcept { return endpoint_; }
    const std::string& path() const noexcept { return path_; }
    const MCPClientConfig& config() const noexcept { return config_; }

    std::string session_id() const;
    std::string protocol_version() const;
    void set_protocol_version(std::string version);
    // Forgets the session id and the protocol version.
    void clear_protocol_state();
    // Clears both only while the stored session id is still `expected`; tells whether it did.
    bool clear_protocol_state_if(const std::string& expected);

    // The request headers in wire order, checked. `id` (when given) receives the next request id;
    // `sent_session_id` (when given) the session id the headers carry.
    std::vector<std::pair<std::string, std::string>> prepare_headers(std::int32_t* id,
                                                                      std::string* sent_session_id);

    // One request/response exchange on the caller's executor. `expired_session` is set when the
    // server answered 404 to a request that carried a session id.
    asio::awaitable<json> exchange(const std::string& method, const json& params,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::shared_ptr<graph::CancelToken> cancel, bool& expired_session,
                                   std::string& sent_session_id);

    // "http://host:port/path" (or https://), as error texts name the endpoint.
    std::string describe_endpoint() const;

private:
    void store_session_id(std::string_view value);

    std::string url_;
    async::AsyncEndpoint endpoint_;
    std::string path_;
    MCPClientConfig config_;
    mutable std::mutex mutex_;
    std::string session_id_;
    std::string protocol_version_;
    std::int32_t next_id_ = 0;
};

// The request path for a URL's path prefix: "/mcp" is added unless the prefix already ends in it;
// a query stays behind the path.
std::string derive_mcp_path(const std::string& path_prefix);

// The response to request `id` in an event-stream body, read as the body arrives: the first event
// whose data is a JSON message with the integer id `id` and no "method" (a server's request may
// carry the same id). Lines end at "\r\n", "\n" or a lone "\r"; an empty line ends an event, and
// its data lines are joined by line feeds.
class SseResponseScan {
public:
    explicit SseResponseScan(std::int32_t id) : id_(id) {}

    // Reads the whole lines of `body` past those already read; `body` is the body so far, so each
    // call's text begins with the previous one's. True once the response's event is complete.
    bool feed(std::string_view body);
    // Whether an earlier feed found the response.
    bool complete() const { return response_.has_value(); }
    // At the end of the whole body (the last event needs no empty line after it): the response's
    // result. Throws its error, or std::runtime_error when the body held no response.
    json finish(std::string_view body);

private:
    void end_line(std::string_view line);
    void end_event();

    std::int32_t id_;
    std::size_t read_ = 0;      // bytes of the body read as whole lines
    std::size_t searched_ = 0;  // bytes known to hold no line end past `read_`
    bool after_cr_ = false;     // the last line ended at a "\r": a "\n" right after it belongs to it
    std::string data_;
    bool has_data_ = false;
    std::optional<json> response_;
};

}  // namespace detail
}  // namespace zelvatro::mcp
