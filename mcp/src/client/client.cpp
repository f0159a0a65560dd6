/*
 * Implements MCPClient on top of a stdio or HTTP session. The handshake is guarded by the shared
 * ClientMetadata state (0, 1 or 2): the first caller to find 0 claims 1 and runs "initialize" plus
 * the "initialized" notification. Blocking callers wait on the condition variable, while
 * coroutines poll; a failure returns the state to 0 so a later caller retries. Listing tools
 * records each tool's output schema in that same state, and call_tool_result checks results
 * against it. Over HTTP, a 404 for a session id resets both the session and the state, so the next
 * call handshakes anew.
 */
#include "zelvatro/mcp/client/client.hpp"

#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/async/http.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/mcp/client/mcp_tool.hpp"
#include "rpc_support.hpp"

namespace zelvatro::mcp {

namespace {

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// A notification carries no id, so prepare_headers gets null and no request id is consumed.
asio::awaitable<void> send_initialized_notification(std::shared_ptr<detail::HttpSession> http_session) {
    auto headers = http_session->prepare_headers(nullptr, nullptr);
    json body = json::object();
    body["jsonrpc"] = "2.0";
    body["method"] = "notifications/initialized";
    body["params"] = json::object();
    async::RequestOptions options;
    options.timeout_ms = http_session->config().timeout_ms;
    const auto& endpoint = http_session->endpoint();
    async::HttpResponse response =
        co_await async::async_post(co_await asio::this_coro::executor, endpoint.host, endpoint.port,
                                   http_session->path(), body.dump(-1), std::move(headers), endpoint.https, options);
    // Any status outside 200..299 throws, for example a 404 with its body; 202 Accepted passes.
    // Inside initialize the throw resets the handshake.
    if (response.status < 200 || response.status > 299)
        throw std::runtime_error("MCP initialize notification returned HTTP " + std::to_string(response.status) +
                                 ": " + response.body);
}

// Unconditional return to state 0, used when a handshake fails. notify_all, after the lock is
// released, wakes the blocking initialize() waiters; one of them claims state 1 and tries again.
void reset_initialization(const std::shared_ptr<detail::HttpSession>& http,
                          const std::shared_ptr<detail::ClientMetadata>& metadata) {
    if (http) http->clear_protocol_state();
    {
        std::lock_guard lock(metadata->mutex_);
        metadata->init_state_ = 0;
        metadata->init_result_ = InitializeResult{};
        metadata->output_schemas_.clear();
    }
    metadata->cv_.notify_all();
}

// The result is written before state 2 under one lock, so a waiter that sees 2 also sees the
// result.
void store_initialize_result(const std::shared_ptr<detail::ClientMetadata>& metadata, InitializeResult record) {
    {
        std::lock_guard lock(metadata->mutex_);
        metadata->init_result_ = std::move(record);
        metadata->init_state_ = 2;
    }
    metadata->cv_.notify_all();
}

// The server forgot the session: start over, unless someone already has.
void forget_expired_session(const std::shared_ptr<detail::HttpSession>& http,
                            const std::shared_ptr<detail::ClientMetadata>& metadata, const std::string& sent) {
    // Does nothing when the stored id no longer equals the id this request sent, because another
    // caller already cleared it or a newer session replaced it.
    if (!http->clear_protocol_state_if(sent)) return;
    {
        std::lock_guard lock(metadata->mutex_);
        // Only a finished handshake is undone. State 1 belongs to a handshake under way, and state
        // 0 is already reset.
        if (metadata->init_state_ != 2) return;
        metadata->init_state_ = 0;
        metadata->init_result_ = InitializeResult{};
        metadata->output_schemas_.clear();
    }
    metadata->cv_.notify_all();
}

// Keyed by name: a later page listing the same name overwrites the earlier schema.
void record_output_schemas(detail::ClientMetadata& metadata, const ListToolsPage& page) {
    std::lock_guard lock(metadata.mutex_);
    for (const auto& definition : page.tools) metadata.output_schemas_[definition.name] = definition.output_schema;
}

// nullopt means the tool was never listed, and callers then skip validation. A stored null is
// returned as a value, and validate_tool_result accepts anything against it.
std::optional<json> find_output_schema(detail::ClientMetadata& metadata, const std::string& name) {
    std::lock_guard lock(metadata.mutex_);
    auto it = metadata.output_schemas_.find(name);
    if (it == metadata.output_schemas_.end()) return std::nullopt;
    return it->second;
}

// Without a cursor the params are an empty object, which asks for the first page.
json list_params(const std::optional<std::string>& cursor) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    return params;
}

json call_params(const std::string& name, const json& arguments) {
    json params = json::object();
    params["name"] = name;
    params["arguments"] = arguments;
    return params;
}

}  // namespace

MCPClient::MCPClient(const std::string& url) : MCPClient(url, MCPClientConfig{}) {}

MCPClient::MCPClient(const std::string& url, MCPClientConfig config)
    : http_(std::make_shared<detail::HttpSession>(url, std::move(config))),
      metadata_(std::make_shared<detail::ClientMetadata>()) {}

MCPClient::MCPClient(const std::vector<std::string>& argv)
    : stdio_(detail::StdioSession::spawn(argv)), metadata_(std::make_shared<detail::ClientMetadata>()) {}

MCPClient::MCPClient(std::shared_ptr<detail::HttpSession> http_session,
                     std::shared_ptr<detail::ClientMetadata> client_metadata)
    : http_(std::move(http_session)),
      metadata_(client_metadata ? std::move(client_metadata) : std::make_shared<detail::ClientMetadata>()) {}

// The requested protocol version is fixed here. The version the server answers with comes back in
// the result, and HTTP stores it for later requests.
json MCPClient::initialize_params(const std::string& client_name) const {
    json info = json::object();
    info["name"] = client_name;
    info["version"] = "0.1.0";
    json params = json::object();
    params["protocolVersion"] = "2025-11-25";
    params["capabilities"] = json::object();
    params["clientInfo"] = std::move(info);
    return params;
}

// Waits while another thread holds state 1. It returns true at once on 2, otherwise claims 1 and
// releases the mutex before the network call, so others block on the condition variable and not on
// the mutex.
bool MCPClient::initialize(const std::string& client_name) {
    {
        std::unique_lock lock(metadata_->mutex_);
        metadata_->cv_.wait(lock, [&] { return metadata_->init_state_ != 1; });
        if (metadata_->init_state_ == 2) return true;
        metadata_->init_state_ = 1;
    }
    try {
        json result = rpc_call("initialize", initialize_params(client_name));
        InitializeResult record = InitializeResult::from_json(result);
        if (http_) {
            http_->set_protocol_version(record.protocol_version);
            // run_sync blocks this thread until the notification's POST completes or throws.
            async::run_sync(send_initialized_notification(http_));
        } else if (stdio_) {
            stdio_->notify("notifications/initialized", json::object());
        }
        store_initialize_result(metadata_, std::move(record));
    } catch (...) {
        reset_initialization(http_, metadata_);
        throw;
    }
    return true;
}

// Waiting on the condition variable would block the executor's thread, so this polls every 1 ms.
// It returns on state 2 and leaves the loop only after claiming state 0 → 1.
asio::awaitable<bool> MCPClient::initialize_async(const std::string& client_name) {
    for (;;) {
        {
            std::lock_guard lock(metadata_->mutex_);
            if (metadata_->init_state_ == 2) co_return true;
            if (metadata_->init_state_ == 0) {
                metadata_->init_state_ = 1;
                break;
            }
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    // Copies: the members may outlive nothing but the metadata is what counts.
    auto http = http_;
    auto metadata = metadata_;
    std::exception_ptr failure;
    try {
        json result = co_await rpc_call_async("initialize", initialize_params(client_name), kNoDeadline, nullptr);
        InitializeResult record = InitializeResult::from_json(result);
        if (http) {
            http->set_protocol_version(record.protocol_version);
            co_await send_initialized_notification(http);
        } else if (stdio_) {
            stdio_->notify("notifications/initialized", json::object());
        }
        store_initialize_result(metadata, std::move(record));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        reset_initialization(http, metadata);
        std::rethrow_exception(failure);
    }
    co_return true;
}

bool MCPClient::is_initialized() const {
    std::lock_guard lock(metadata_->mutex_);
    return metadata_->init_state_ == 2;
}

InitializeResult MCPClient::get_initialize_result() const {
    std::lock_guard lock(metadata_->mutex_);
    // Also throws while a handshake is still in progress (state 1).
    if (metadata_->init_state_ != 2) throw std::logic_error("MCP client has not been initialized");
    return metadata_->init_result_;
}

// The initialize call costs only a lock once the handshake is done.
ListToolsPage MCPClient::list_tools(const std::optional<std::string>& cursor) {
    initialize("zelvatro");
    ListToolsPage page = ListToolsPage::from_json(rpc_call("tools/list", list_params(cursor)));
    record_output_schemas(*metadata_, page);
    return page;
}

asio::awaitable<ListToolsPage> MCPClient::list_tools_async(const std::optional<std::string>& cursor) {
    co_await initialize_async("zelvatro");
    const json params = list_params(cursor);
    ListToolsPage page = ListToolsPage::from_json(co_await rpc_call_async("tools/list", params, kNoDeadline, nullptr));
    record_output_schemas(*metadata_, page);
    co_return page;
}

// Example: a cursor-less first page gives "a", then "b", then none, with sent = {"a","b"}. If a
// page after "b" gives "a" again, the call throws instead of looping. A page that returns the
// cursor it was asked with throws as well.
std::vector<ToolDefinition> MCPClient::get_tool_definitions() {
    std::optional<std::string> cursor;
    std::set<std::string> sent;  // every cursor sent, so that a server cycling through cursors cannot loop us
    std::vector<ToolDefinition> all;
    for (;;) {
        ListToolsPage page = list_tools(cursor);
        all.insert(all.end(), page.tools.begin(), page.tools.end());
        if (page.next_cursor && sent.count(*page.next_cursor))
            throw std::runtime_error("MCP tools/list returned the same nextCursor repeatedly");
        cursor = page.next_cursor;
        if (!cursor) return all;
        sent.insert(*cursor);
    }
}

// Stdio tools share the session alone. HTTP tools share the session and metadata_, so they see
// this client's handshake state and recorded schemas.
std::vector<std::unique_ptr<Tool>> MCPClient::get_tools() {
    std::vector<ToolDefinition> definitions = get_tool_definitions();
    std::vector<std::unique_ptr<Tool>> tools;
    tools.reserve(definitions.size());
    for (auto& definition : definitions) {
        if (stdio_)
            tools.push_back(std::make_unique<MCPTool>(stdio_, std::move(definition)));
        else
            tools.push_back(std::make_unique<MCPTool>(http_, metadata_, std::move(definition)));
    }
    return tools;
}

json MCPClient::call_tool(const std::string& name, const json& arguments) {
    initialize("zelvatro");
    return rpc_call("tools/call", call_params(name, arguments));
}

asio::awaitable<json> MCPClient::call_tool_async(const std::string& name, const json& arguments) {
    co_await initialize_async("zelvatro");
    const json params = call_params(name, arguments);
    co_return co_await rpc_call_async("tools/call", params, kNoDeadline, nullptr);
}

// Schemas exist only for tools listed earlier through this metadata. Results of unlisted tools are
// returned unchecked.
CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments) {
    CallToolResult result = CallToolResult::from_json(call_tool(name, arguments));
    if (auto schema = find_output_schema(*metadata_, name)) MCPTool::validate_tool_result(result, *schema);
    return result;
}

asio::awaitable<CallToolResult> MCPClient::call_tool_result_async(const std::string& name, const json& arguments) {
    CallToolResult result = CallToolResult::from_json(co_await call_tool_async(name, arguments));
    if (auto schema = find_output_schema(*metadata_, name)) MCPTool::validate_tool_result(result, *schema);
    co_return result;
}

// Stdio uses the session's blocking path directly. HTTP drives the coroutine with run_sync, with
// no deadline and no token.
json MCPClient::rpc_call(const std::string& method, const json& params) {
    if (stdio_) return stdio_->rpc_call(method, params);
    return async::run_sync(rpc_call_async(method, params, kNoDeadline, nullptr));
}

asio::awaitable<json> MCPClient::rpc_call_async(const std::string& method, const json& params,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::shared_ptr<graph::CancelToken> cancel) {
    // A deadline already past or a token already cancelled throws before anything is sent.
    if (detail::rpc_bound_reached(deadline, cancel)) detail::throw_rpc_bound(deadline, cancel);
    if (stdio_) co_return co_await stdio_->rpc_call_async(method, params, deadline, std::move(cancel));
    // Locals keep the session and state for the handling that follows the suspended exchange.
    auto http = http_;
    if (!http) throw std::logic_error("MCP client has no transport");
    auto metadata = metadata_;
    bool expired = false;
    std::string sent_session_id;
    std::exception_ptr failure;
    try {
        // On failure, `expired` tells whether the server answered 404 to a request that carried a
        // session id. The reset below makes the next initialize start a new session, but this call
        // is not retried and its error still propagates.
        co_return co_await http->exchange(method, params, deadline, std::move(cancel), expired, sent_session_id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (expired) forget_expired_session(http, metadata, sent_session_id);
    std::rethrow_exception(failure);
}

}  // namespace zelvatro::mcp
