/*
 * Implements a JSON-RPC client for A2A agents over HTTP: each call builds a JSON-RPC 2.0 envelope,
 * posts it to the base URL, checks the HTTP status and the error member, and returns the result.
 * Send, get-task and cancel calls try the slash-style method name first, retry under the alternate
 * name when the agent reports the method as not found, and coerce the result into a Task.
 * Streaming sends pass response chunks through an SSE cutter into per-call state that keeps the
 * latest task and lets a callback stop delivery. Timeout, authorization and the cached agent card
 * share one mutex, and the synchronous variants wrap the coroutines with run_sync.
 */
#include "zelvatro/a2a/client.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/a2a/sse_framing.hpp"
#include "zelvatro/async/http.hpp"
#include "zelvatro/bridge/endpoint.hpp"
#include "zelvatro/bridge/run_sync.hpp"

namespace zelvatro::a2a {

namespace {

// The constructor strips this path from a given URL, and card fetches append it to the endpoint's
// path prefix.
constexpr const char* kCardPath = "/.well-known/agent-card.json";

// Uses its own static counter, separate from the caller node's, so IDs are only distinct among
// those this helper produces.
std::string fresh_uuid_like() {
    static std::atomic<std::uint64_t> counter{0};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "zv-a2a-msg-%016llx",
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    return buffer;
}

// Fixed limits for every request: 64 KiB of headers, 16 MiB of body and a 1 MiB receive buffer;
// only the timeout varies.
async::RequestOptions request_options(std::int64_t timeout_ms) {
    async::RequestOptions options;
    options.timeout_ms = timeout_ms;
    options.reserved = 0;
    options.max_header_bytes = 65536;
    options.max_body_bytes = 16777216;
    options.receive_buffer_bytes = 1048576;
    return options;
}

// An endpoint with no path prefix posts to the root.
std::string request_path(const async::AsyncEndpoint& endpoint) {
    return endpoint.path_prefix.empty() ? "/" : endpoint.path_prefix;
}

async::Headers request_headers(const char* accept, const std::string& authorization) {
    async::Headers headers{{"Content-Type", "application/json"}, {"Accept", accept}};
    // An empty authorization string sends no Authorization header at all.
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return headers;
}

// The body is the compact dump of the envelope, and params is moved into it.
std::string request_body(std::int32_t id, const std::string& method, json params) {
    json request = json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    return request.dump(-1);
}

// Builds, for example, "A2A RPC error (code=-32601): Method not found" from an error object; a
// non-object error is appended as its JSON dump.
std::string rpc_error_text(const json& error) {
    std::string message = "A2A RPC error";
    if (error.is_object()) {
        if (error.contains("code")) message += " (code=" + error["code"].dump(-1) + ")";
        if (error.contains("message")) message += ": " + error.value("message", "");
    } else {
        message += ": " + error.dump(-1);
    }
    return message;
}

// Turns any std::exception from the call into {false, what()}, so the caller can read the text
// before deciding whether to retry.
asio::awaitable<std::pair<bool, json>> try_rpc(A2AClient* client, std::string method, json params) {
    std::pair<bool, json> outcome;
    try {
        outcome.second = co_await client->rpc_call_async(std::move(method), std::move(params));
        outcome.first = true;
    } catch (const std::exception& e) {
        outcome = {false, json(e.what())};
    }
    co_return outcome;
}

// A bare message becomes a completed Task holding it as both status message and sole history
// entry, with IDs left empty when absent. A result of any other kind than "message" or "task" is
// kept whole in metadata, with state unknown.
Task coerce_to_task(const json& result) {
    Task task;
    std::string kind = result.value("kind", "");
    if (kind == "message") {
        Message message;
        from_json(result, message);
        task.id = message.taskId.value_or("");
        task.contextId = message.contextId.value_or("");
        task.status.state = TaskState::completed;
        task.status.message = message;
        task.history.push_back(std::move(message));
    } else if (kind == "task") {
        from_json(result, task);
    } else {
        task.status.state = TaskState::unknown;
        task.metadata = result;
    }
    return task;
}

MessageSendParams text_params(std::string text, std::string task_id, std::string context_id) {
    MessageSendParams params;
    params.message.messageId = fresh_uuid_like();
    params.message.role = Role::user;
    params.message.parts.push_back(Part::text_part(std::move(text)));
    // Empty task or context IDs leave the optional fields unset instead of sending empty strings.
    if (!task_id.empty()) params.message.taskId = std::move(task_id);
    if (!context_id.empty()) params.message.contextId = std::move(context_id);
    return params;
}

// The per-call state of one streaming answer; it lives on the blocking caller's stack.
struct StreamState {
    // Last task event seen; it stays default-constructed if the stream carries no task event.
    Task result;
    // Once set, later payloads are ignored, but the HTTP stream itself keeps being read to its
    // end.
    bool stopped = false;
    SseEventCutter cutter;
    A2AClient::StreamCallback on_event;

    void on_payload(std::string_view payload) {
        if (stopped) return;
        json parsed;
        // Payloads that are not JSON are dropped rather than ending the stream.
        try {
            parsed = json::parse(payload);
        } catch (...) {
            return;
        }
        // An error envelope is the agent's failure, not a Task.
        if (parsed.contains("error") && !parsed["error"].is_null()) return;
        // Accepts both a JSON-RPC envelope, using its result member, and a bare event object.
        StreamEvent event = parse_stream_event(parsed.contains("result") ? parsed["result"] : parsed);
        // Only task events replace the result; other event types just reach the callback.
        if (event.type == StreamEventType::task) result = *event.task;
        if (on_event && !on_event(event)) stopped = true;
    }

    void on_chunk(std::string_view piece) {
        // The cutter can hold a partial event across chunks, so one chunk may produce zero, one or
        // several payloads.
        cutter.feed(piece, [this](std::string_view payload) { on_payload(payload); });
    }
};

// The raw state pointer stays valid because send_message_stream blocks in run_sync until this
// coroutine finishes.
asio::awaitable<void> stream_exchange(async::AsyncEndpoint endpoint, std::string body, async::Headers headers,
                                      async::RequestOptions options, StreamState* state) {
    auto executor = co_await asio::this_coro::executor;
    co_await async::async_post_stream(
        executor, endpoint.host, endpoint.port, request_path(endpoint), std::move(body), std::move(headers),
        endpoint.https, [state](std::string_view piece) { state->on_chunk(piece); }, options);
}

// Clears the in-flight flag of a card fetch on every way out that did not store a card.
class LoadingGuard {
public:
    explicit LoadingGuard(std::function<void()> clear) : clear_(std::move(clear)) {}
    LoadingGuard(const LoadingGuard&) = delete;
    LoadingGuard& operator=(const LoadingGuard&) = delete;
    ~LoadingGuard() {
        if (clear_) clear_();
    }
    // Called after the card is stored and the flag cleared under the lock, so the destructor does
    // not clear it again.
    void disarm() { clear_ = nullptr; }

private:
    std::function<void()> clear_;
};

}  // namespace

A2AClient::A2AClient(std::string base_url) : base_url_(std::move(base_url)), mutex_(std::make_shared<std::mutex>()) {
    if (auto cut = base_url_.find(kCardPath); cut != std::string::npos) base_url_.erase(cut);
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void A2AClient::set_timeout(std::chrono::seconds seconds) {
    std::lock_guard<std::mutex> lock(*mutex_);
    timeout_ = seconds;
}

void A2AClient::set_authorization_header(std::string text) {
    std::lock_guard<std::mutex> lock(*mutex_);
    authorization_header_ = std::move(text);
}

std::chrono::seconds A2AClient::request_timeout() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return timeout_;
}

std::string A2AClient::request_authorization_header() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return authorization_header_;
}

A2AClient::Settings A2AClient::settings() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    // Timeout and header are read under one lock, so both come from one snapshot; 30 s becomes
    // 30000 ms, and zero or negative becomes 0.
    std::int64_t seconds = timeout_.count();
    // Saturate rather than overflow for absurdly long timeouts.
    std::int64_t ms = seconds <= 0 ? 0 : (seconds > INT64_MAX / 1000 ? INT64_MAX : seconds * 1000);
    return {ms, authorization_header_};
}

asio::awaitable<json> A2AClient::rpc_call_async(std::string method, json params) {
    std::string body = request_body(next_id(), method, std::move(params));
    async::AsyncEndpoint endpoint = async::split_async_endpoint(base_url_);
    Settings current = settings();
    // Accepts either JSON or an event stream; the body goes through rpc_answer_payload before
    // parsing.
    async::Headers headers = request_headers("application/json, text/event-stream", current.authorization);

    async::HttpResponse response;
    bool failed = false;
    std::string failure;
    // Only std::system_error from the transport is rewrapped as runtime_error; other exceptions
    // propagate unchanged.
    try {
        response = co_await async::async_post(co_await asio::this_coro::executor, endpoint.host, endpoint.port,
                                              request_path(endpoint), std::move(body), std::move(headers),
                                              endpoint.https, request_options(current.timeout_ms));
    } catch (const std::system_error& e) {
        failed = true;
        failure = e.what();
    }
    if (failed) throw std::runtime_error("A2A request failed: " + failure);

    // Any status outside 200–299 is an error, and the response body is included in the message.
    if (response.status < 200 || response.status > 299)
        throw std::runtime_error("A2A error (HTTP " + std::to_string(response.status) + "): " + response.body);

    json answer;
    try {
        answer = json::parse(rpc_answer_payload(response.body));
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("A2A response not valid JSON: ") + e.what());
    }
    // A present, non-null error wins over any result; a missing result yields an empty object.
    if (answer.contains("error") && !answer["error"].is_null()) throw std::runtime_error(rpc_error_text(answer["error"]));
    co_return answer.value("result", json::object());
}

json A2AClient::rpc_call(std::string method, json params) {
    return async::run_sync(rpc_call_async(std::move(method), std::move(params)));
}

// The second argument is tried first and the first is the fallback. params is copied for the first
// attempt so the retry still has it. Only failure text containing "Method not found" or -32601
// triggers the retry; any other failure, including transport and HTTP errors, is rethrown as
// runtime_error with the same text.
asio::awaitable<json> A2AClient::rpc_call_with_fallback(std::string fallback_method, std::string method, json params) {
    auto [ok, value] = co_await try_rpc(this, std::move(method), params);
    if (ok) co_return value;
    std::string text = value.is_string() ? value.as_string() : value.dump(-1);
    if (text.find("Method not found") != std::string::npos || text.find("-32601") != std::string::npos)
        co_return co_await rpc_call_async(std::move(fallback_method), std::move(params));
    throw std::runtime_error(text);
}

asio::awaitable<Task> A2AClient::send_message_async(MessageSendParams params) {
    json request;
    to_json(request, params);
    // Tries "message/send" first, then "SendMessage".
    json result = co_await rpc_call_with_fallback("SendMessage", "message/send", std::move(request));
    co_return coerce_to_task(result);
}

Task A2AClient::send_message_sync(MessageSendParams params) {
    return async::run_sync(send_message_async(std::move(params)));
}

Task A2AClient::send_message_sync(std::string text, std::string task_id, std::string context_id) {
    return send_message_sync(text_params(std::move(text), std::move(task_id), std::move(context_id)));
}

asio::awaitable<Task> A2AClient::get_task_async(std::string task_id, int history_length) {
    json params = json::object();
    params["id"] = std::move(task_id);
    // A history length below 1 leaves historyLength out entirely.
    if (history_length >= 1) params["historyLength"] = history_length;
    json result = co_await rpc_call_with_fallback("GetTask", "tasks/get", std::move(params));
    co_return coerce_to_task(result);
}

Task A2AClient::get_task(std::string task_id, int history_length) {
    return async::run_sync(get_task_async(std::move(task_id), history_length));
}

asio::awaitable<Task> A2AClient::cancel_task_async(std::string task_id) {
    json params = json::object();
    params["id"] = std::move(task_id);
    json result = co_await rpc_call_with_fallback("CancelTask", "tasks/cancel", std::move(params));
    co_return coerce_to_task(result);
}

Task A2AClient::cancel_task(std::string task_id) { return async::run_sync(cancel_task_async(std::move(task_id))); }

// Unlike the other calls, streaming has no method-name fallback and runs synchronously. It returns
// the last task event seen, or a default Task if none arrived, and error envelopes in the stream
// are skipped rather than thrown.
Task A2AClient::send_message_stream(MessageSendParams params, StreamCallback on_event) {
    json params_json;
    to_json(params_json, params);
    std::string body = request_body(next_id(), "message/stream", std::move(params_json));
    async::AsyncEndpoint endpoint = async::split_async_endpoint(base_url_);
    Settings current = settings();

    StreamState state;
    state.on_event = std::move(on_event);
    async::run_sync(stream_exchange(std::move(endpoint), std::move(body),
                                    request_headers("text/event-stream", current.authorization),
                                    request_options(current.timeout_ms), &state));
    return std::move(state.result);
}

Task A2AClient::send_message_stream(std::string text, StreamCallback on_event, std::string task_id,
                                    std::string context_id) {
    return send_message_stream(text_params(std::move(text), std::move(task_id), std::move(context_id)),
                               std::move(on_event));
}

asio::awaitable<AgentCard> A2AClient::fetch_agent_card_async(bool force_refresh) {
    auto executor = co_await asio::this_coro::executor;
    // Waits in 1 ms steps while another fetch holds card_loading_, then either returns the cached
    // card or claims the flag. With force_refresh the cache is bypassed, but concurrent fetches
    // are still serialized.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(*mutex_);
            if (!force_refresh && cached_card_) co_return *cached_card_;
            if (!card_loading_) {
                card_loading_ = true;
                break;
            }
        }
        asio::steady_timer timer(executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    std::shared_ptr<std::mutex> mutex = mutex_;
    // From here any throw, whether transport, HTTP status or JSON, runs the guard and releases the
    // flag so waiting fetches can proceed.
    LoadingGuard guard([mutex, this] {
        std::lock_guard<std::mutex> lock(*mutex);
        card_loading_ = false;
    });

    async::AsyncEndpoint endpoint = async::split_async_endpoint(base_url_);
    async::Headers headers{{"Accept", "application/json"}};
    std::int64_t timeout_ms = settings().timeout_ms;

    async::HttpResponse response;
    bool failed = false;
    std::string failure;
    try {
        // The card path is appended to the raw path prefix, whereas RPC posts fall back to "/"
        // when the prefix is empty.
        response = co_await async::async_get(executor, endpoint.host, endpoint.port, endpoint.path_prefix + kCardPath,
                                             std::move(headers), endpoint.https, request_options(timeout_ms));
    } catch (const std::system_error& e) {
        failed = true;
        failure = e.what();
    }
    if (failed)
        throw std::runtime_error("A2A AgentCard discovery failed: " + failure);
    if (response.status < 200 || response.status > 299)
        throw std::runtime_error("A2A AgentCard discovery error (HTTP " + std::to_string(response.status) +
                                 "): " + response.body);

    AgentCard card;
    try {
        from_json(json::parse(response.body), card);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("A2A AgentCard not valid JSON: ") + e.what());
    }
    {
        // The cache update and the flag clear happen under one lock, so a waiter sees either the
        // new card or the flag still set.
        std::lock_guard<std::mutex> lock(*mutex_);
        cached_card_ = card;
        card_loading_ = false;
    }
    guard.disarm();
    co_return card;
}

AgentCard A2AClient::fetch_agent_card(bool force_refresh) {
    return async::run_sync(fetch_agent_card_async(force_refresh));
}

}  // namespace zelvatro::a2a
