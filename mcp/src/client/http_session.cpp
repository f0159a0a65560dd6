/*
 * Sends MCP JSON-RPC calls as HTTP POSTs and reads each reply either as one JSON body or as a
 * server-sent event stream. HttpSession keeps the endpoint, its derived path and the config, and
 * guards the session id, protocol version and request counter with a mutex. exchange builds
 * headers through prepare_headers and posts through async_post_until, which hands each partial
 * body to an SseResponseScan so the read can stop soon after the matching response event arrives.
 * A call with a deadline or cancel token races that post against wait_for_rpc_bound in
 * bounded_post, on a strand of its own. Afterwards the session id header is stored, a non-200
 * status becomes an error, and the result is taken through extract_rpc_result.
 */
#include "zelvatro/mcp/client/http_session.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/async/http.hpp"
#include "zelvatro/bridge/run_on_strand.hpp"
#include "rpc_support.hpp"

namespace zelvatro::mcp::detail {

namespace {

// The largest time point stands for an unbounded call; exchange and bounded_post both compare
// against it.
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// How long an event stream may run on after its response before it is cut: servers end theirs
// right after it, and only one that ended can leave its connection to the next call.
constexpr std::chrono::milliseconds kStreamEndGrace{50};

// Covers both the config headers and those from the provider, since a CR or LF would end a header
// line early.
void check_headers(const async::Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find_first_of("\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument("MCP header contains CR/LF or an empty name");
    }
}

// True only for an integer "id" that converts to std::int32_t and equals `id`; a string "7" never
// matches 7, and a conversion that throws counts as no match.
bool id_matches(const json& message, std::int32_t id) {
    if (!message.is_object()) return false;
    const json& value = message["id"];
    if (!value.is_number_integer()) return false;
    try {
        return value.get<std::int32_t>() == id;
    } catch (const std::exception&) {
        return false;
    }
}

// A substring search, so "text/event-stream; charset=utf-8" still counts as a stream.
bool is_event_stream(const async::HttpResponse& response) {
    return response.get_header("Content-Type").find("text/event-stream") != std::string_view::npos;
}

// On the call's strand: the post against the call's bounds, the first to end deciding; the other
// is cancelled.
asio::awaitable<async::HttpResponse> bounded_post(asio::awaitable<async::HttpResponse> post,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::shared_ptr<graph::CancelToken> cancel,
                                                  std::shared_ptr<SseResponseScan> scan) {
    // Both coroutines are spawned on this strand, so the group's completion and the cancelling of
    // the loser are serialized with them.
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    // order[0] names the branch that ended first, 0 for the post and 1 for the waiter;
    // wait_for_one cancels the other branch.
    auto [order, post_error, posted, waiter_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, std::move(post), asio::experimental::deferred),
            asio::co_spawn(strand, wait_for_rpc_bound(deadline, cancel), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A bound reached while the stream of a whole response ran on leaves the response.
    if (order[0] == 1 && (post_error || !scan->complete())) {
        // A failure inside the waiter itself is passed on as it is; otherwise throw_rpc_bound
        // reports which bound was hit.
        if (waiter_error) std::rethrow_exception(waiter_error);
        throw_rpc_bound(deadline, cancel);
    }
    // Reached when the post ended first, or when the waiter won but the scan already held a
    // complete response.
    if (post_error) {
        // The backstop fired first (a busy executor can run the waiter late): still the deadline.
        if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
            try {
                std::rethrow_exception(post_error);
            } catch (const std::system_error& e) {
                // Only a timed_out code is turned into the deadline error, so both racers report
                // "MCP RPC deadline elapsed"; any other error leaves the catch and is rethrown
                // below.
                if (e.code() == asio::error::make_error_code(asio::error::timed_out)) throw_rpc_bound(deadline, cancel);
            }
        }
        std::rethrow_exception(post_error);
    }
    // The post's response is returned even when the bound was reached, as long as the scan saw the
    // whole response.
    co_return std::move(posted);
}

}  // namespace

// Splits off any query at the first '?', fixes up the path and appends the query again. For
// example, "" or "/" gives "/mcp", "/api" gives "/api/mcp", and "/api/mcp?k=1" stays as it is.
std::string derive_mcp_path(const std::string& path_prefix) {
    const auto query_at = path_prefix.find('?');
    const std::string p = path_prefix.substr(0, query_at);
    const std::string query = query_at == std::string::npos ? std::string() : path_prefix.substr(query_at);
    std::string path;
    if (p.empty() || p == "/" || p == "/mcp")
        path = "/mcp";
    else if (p.size() > 4 && p.compare(p.size() - 4, 4, "/mcp") == 0)
        path = p;
    else
        path = p + "/mcp";
    return path + query;
}

// Called with the whole body received so far, not just the new bytes: read_ indexes the next
// unread line within it. Returns true once a response matching id_ is stored, and returns at once
// on later calls.
bool SseResponseScan::feed(std::string_view body) {
    while (!response_) {
        if (after_cr_) {
            // The previous line ended in a CR as the last byte seen, so the code cannot yet tell
            // whether an LF follows as part of a CRLF.
            if (read_ == body.size()) return false;
            after_cr_ = false;
            if (body[read_] == '\n') ++read_;
        }
        // Starting at searched_ skips bytes an earlier call already found to hold no line end.
        const std::size_t end = body.find_first_of("\r\n", std::max(read_, searched_));
        if (end == std::string_view::npos) {
            // The line is not whole yet; a long one is not searched again from its start.
            searched_ = body.size();
            return false;
        }
        end_line(body.substr(read_, end - read_));
        // If the line ended in a CR, the next call must skip one following LF. For example, "data:
        // x\r" then "\n\n" yields one line and then one blank line.
        after_cr_ = body[end] == '\r';
        read_ = end + 1;
    }
    return true;
}

// Called once with the full body after the stream ends. When no match was found yet, it ends the
// last line, which may lack a line end, and forces an event end, so a final event without a blank
// line still counts.
json SseResponseScan::finish(std::string_view body) {
    if (!feed(body)) {
        if (read_ < body.size()) end_line(body.substr(read_));
        read_ = body.size();
        end_event();
    }
    if (!response_) throw std::runtime_error("MCP SSE response had no JSON-RPC response matching the request id");
    // Going through extract_rpc_result turns an error response into MCPError.
    return extract_rpc_result(*response_, id_, "HTTP");
}

// A blank line ends the event, while each "data:" line adds to its payload with one leading space
// dropped. For example, "data: a" followed by "data:b" gives "a\nb".
void SseResponseScan::end_line(std::string_view line) {
    if (line.empty()) {
        end_event();
        return;
    }
    if (line.substr(0, 5) != "data:") return;  // event names, ids and comments
    std::string_view text = line.substr(5);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // has_data_ is tracked apart from data_ so that an empty data line still puts a newline before
    // the next one.
    if (has_data_) data_ += '\n';
    data_ += text;
    has_data_ = true;
}

void SseResponseScan::end_event() {
    if (!data_.empty()) {
        json message;
        try {
            message = json::parse(data_);
        } catch (const std::exception&) {
            // Not JSON: the event is skipped.
        }
        // A server request or notification that happens to carry our id is skipped; setting
        // response_ ends the loop in feed.
        if (id_matches(message, id_) && !is_request_or_notification(message)) response_ = std::move(message);
    }
    data_.clear();
    has_data_ = false;
}

// endpoint_ is built from the url_ member, so url_ has to be declared before endpoint_ for it to
// be filled in first.
HttpSession::HttpSession(std::string url, MCPClientConfig config)
    : url_(std::move(url)), endpoint_(async::split_async_endpoint(url_)) {
    if (endpoint_.host.empty()) throw std::invalid_argument("MCP server URL has no host");
    path_ = derive_mcp_path(endpoint_.path_prefix);
    config_ = std::move(config);
}

std::string HttpSession::session_id() const {
    std::lock_guard lock(mutex_);
    return session_id_;
}

std::string HttpSession::protocol_version() const {
    std::lock_guard lock(mutex_);
    return protocol_version_;
}

void HttpSession::set_protocol_version(std::string version) {
    std::lock_guard lock(mutex_);
    protocol_version_ = std::move(version);
}

void HttpSession::clear_protocol_state() {
    std::lock_guard lock(mutex_);
    session_id_.clear();
    protocol_version_.clear();
}

// Clears the state only while the session id is still the one a failed call sent, so an id stored
// meanwhile by another call is kept. Returns whether the state was cleared.
bool HttpSession::clear_protocol_state_if(const std::string& expected) {
    std::lock_guard lock(mutex_);
    if (session_id_ != expected) return false;
    session_id_.clear();
    protocol_version_.clear();
    return true;
}

void HttpSession::store_session_id(std::string_view value) {
    // A response without the header gives an empty value, which leaves the stored id in place.
    if (value.empty()) return;
    std::lock_guard lock(mutex_);
    session_id_ = std::string(value);
}

std::string HttpSession::describe_endpoint() const {
    return (endpoint_.https ? "https://" : "http://") + endpoint_.host + ":" + endpoint_.port + path_;
}

// Fixed headers come first, then the config headers, then the id, session and version taken under
// the lock, and last the provider's headers. A null `id` draws no request id, and
// `sent_session_id` receives the session id this request carries.
async::Headers HttpSession::prepare_headers(std::int32_t* id, std::string* sent_session_id) {
    async::Headers headers;
    headers.reserve(4 + config_.headers.size());
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Accept", "application/json, text/event-stream");
    headers.insert(headers.end(), config_.headers.begin(), config_.headers.end());
    // The provider is copied under the lock and called after it is released, so a provider that
    // calls back into the session does not block on mutex_.
    decltype(config_.header_provider) provider;
    {
        std::lock_guard lock(mutex_);
        if (id) *id = ++next_id_;
        provider = config_.header_provider;
        if (!session_id_.empty()) headers.emplace_back("Mcp-Session-Id", session_id_);
        if (!protocol_version_.empty()) headers.emplace_back("MCP-Protocol-Version", protocol_version_);
        if (sent_session_id) *sent_session_id = session_id_;
    }
    if (provider) {
        auto extra = provider();
        headers.insert(headers.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    }
    // The check runs after the provider, so its headers are checked too.
    check_headers(headers);
    return headers;
}

asio::awaitable<json> HttpSession::exchange(const std::string& method, const json& params,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::shared_ptr<graph::CancelToken> cancel, bool& expired_session,
                                            std::string& sent_session_id) {
    // Reset first so that every throw below leaves it false unless a 404 sets it.
    expired_session = false;
    std::int32_t id = 0;
    async::Headers headers = prepare_headers(&id, &sent_session_id);
    std::string body = make_rpc_request(id, method, params).dump(-1);

    // The HTTP timeout is the config value cut down to the time left. For example, with 30000 ms
    // configured and 1.2 ms left, it becomes 2; a configured value below 1 is replaced outright.
    std::int64_t timeout = config_.timeout_ms;
    if (deadline != kNoDeadline) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // With under 1 ms left nothing is sent; the call is reported as cancelled only if the
        // token already is.
        if (left < std::chrono::milliseconds(1)) {
            if (cancel && cancel->is_cancelled()) throw std::runtime_error("MCP RPC cancelled");
            throw std::runtime_error("MCP RPC deadline elapsed");
        }
        // Rounded up: the deadline waiter ends a call at its deadline, the HTTP timeout is a backstop.
        const std::int64_t r = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (r < timeout || timeout < 1) timeout = r;
    }
    async::RequestOptions options;
    options.timeout_ms = timeout;

    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    // An event stream is read as it comes: the call ends with the stream, or shortly after the
    // response's event when the server keeps the stream open after it.
    auto scan = std::make_shared<SseResponseScan>(id);
    // Runs on each partial response; true ends the read. Only 200 event streams are scanned, and
    // the scan keeps its progress for bounded_post and finish.
    auto answered = [scan](const async::HttpResponse& partial) {
        return partial.status == 200 && is_event_stream(partial) && scan->feed(partial.body);
    };
    const bool bounded = deadline != kNoDeadline || cancel;
    // A bounded call races its bound on a strand of its own.
    const asio::any_io_executor ex = bounded ? asio::any_io_executor(asio::make_strand(caller)) : caller;
    async::HttpResponse response;
    try {
        auto post = async::async_post_until(ex, endpoint_.host, endpoint_.port, path_, std::move(body),
                                            std::move(headers), endpoint_.https, std::move(answered), kStreamEndGrace,
                                            options);
        // An unbounded post runs straight on the caller's executor, with no waiter.
        if (!bounded) {
            response = co_await std::move(post);
        } else {
            response = co_await async::run_on_strand(ex, bounded_post(std::move(post), deadline, std::move(cancel), scan));
        }
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("MCP request failed: ") + e.what());
    }

    // Stored before the status check, so an error response still updates the session id.
    store_session_id(response.get_header("Mcp-Session-Id"));
    if (response.status != 200) {
        std::string message = "MCP error (HTTP " + std::to_string(response.status) + ") for " +
                              describe_endpoint() + ": " + response.body;
        if (response.status == 404) {
            message +=
                " \u2014 the server has no MCP endpoint at this path. Check the configured URL (a trailing '/mcp' "
                "is added automatically, so pass the server base like 'http://host:8000' or the full "
                "'http://host:8000/mcp').";
            // Only a 404 to a request that carried a session id is flagged through
            // expired_session.
            expired_session = !sent_session_id.empty();
        }
        throw std::runtime_error(message);
    }
    // finish reuses the scan's progress, so bytes already read are not parsed again.
    if (is_event_stream(response)) co_return scan->finish(response.body);
    // Any other 200 body must be a single JSON message; a parse error propagates.
    json message = json::parse(response.body);
    if (is_request_or_notification(message))
        throw std::runtime_error("MCP HTTP RPC response is a request or notification from the server");
    co_return extract_rpc_result(message, id, "HTTP");
}

}  // namespace zelvatro::mcp::detail
