// The non-streaming call of the schema-driven provider and the choice between it and a stream.
#include <charconv>
#include <stdexcept>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "provider_impl.hpp"
#include "transport_helpers.hpp"
#include "zelvatro/bridge/cancel_token.hpp"
#include "zelvatro/llm/credential_endpoint.hpp"

namespace zelvatro::llm {

namespace {

// Everything one POST needs, gathered under the provider's lock and then moved whole into
// post_exchange, so the request runs without the lock.
struct Exchange {
    async::AsyncEndpoint endpoint;
    std::string path;
    std::string body;
    async::Headers headers;
    async::RequestOptions options;
};

// Parameters by value: the exchange may run on another strand than the caller's frame.
asio::awaitable<async::HttpResponse> post_exchange(async::ConnPool* pool, async::CurlH2Pool* h2pool, Exchange x) {
    // A non-null h2pool takes precedence and gets one absolute URL; otherwise pool gets host, port
    // and path apart, so pool must be non-null whenever h2pool is null.
    if (h2pool)
        co_return co_await h2pool->async_post(origin_of(x.endpoint) + x.path, std::move(x.body), std::move(x.headers),
                                              x.options);
    co_return co_await pool->async_post(std::move(x.endpoint.host), std::move(x.endpoint.port), std::move(x.path),
                                        std::move(x.body), std::move(x.headers), x.endpoint.https, x.options);
}

}  // namespace

// Only the plain seconds form is read; an HTTP date yields -1. Examples: "30" gives 30, "900" is
// capped to 600, while "30s" (parse stops short of the end) and "-5" both give -1.
std::int32_t parse_retry_after_string(std::string_view text) {
    if (text.empty()) return -1;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
    return value > 600 ? 600 : value;
}

std::string origin_of(const async::AsyncEndpoint& endpoint) {
    std::string url = endpoint.https ? "https://" : "http://";
    if (endpoint.host.find(':') != std::string::npos)
        url += "[" + endpoint.host + "]";
    else
        url += endpoint.host;
    if (endpoint.port != (endpoint.https ? "443" : "80")) url += ":" + endpoint.port;
    return url;
}

bool has_header(const async::Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    return false;
}

// Multiplied in 64 bits, so no seconds value overflows: call 0 with config 30 gives 30000, and a
// negative call value falls through to the configuration.
std::int64_t timeout_ms_of(std::int32_t call_seconds, std::int32_t config_seconds) {
    if (call_seconds > 0) return static_cast<std::int64_t>(call_seconds) * 1000;
    if (config_seconds >= 1) return static_cast<std::int64_t>(config_seconds) * 1000;
    return 0;
}

// A schema-supplied credential or any non-empty key counts; the result goes to
// validate_credential_endpoint along with the base URL.
bool SchemaProvider::call_has_credential(std::string_view key) const {
    return schema_has_credential() || !key.empty();
}

asio::awaitable<ChatCompletion> SchemaProvider::complete_async(const CompletionParams& params) {
    Exchange x;
    {
        // Key, endpoint, body, path and headers are all read from shared provider state under one
        // lock, so one call sees one consistent configuration.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string key = get_api_key();
        x.endpoint = async::validate_credential_endpoint(connection_.base_url, call_has_credential(key),
                                                         config_.allow_plaintext_loopback);
        x.body = build_body(params).dump(-1);
        const std::string& model = params.model.empty() ? config_.default_model : params.model;
        x.path = x.endpoint.path_prefix + build_endpoint(model, false, key);
        for (auto& [name, value] : build_headers(key)) x.headers.emplace_back(name, value);
        // Checked case-insensitively after the schema's headers are copied, so a schema's own
        // content type is kept and never doubled.
        if (!has_header(x.headers, "Content-Type")) x.headers.emplace_back("Content-Type", "application/json");
    }
    x.options = async::RequestOptions{timeout_ms_of(params.timeout_seconds, config_.timeout_seconds), 0, 65536,
                                      16777216, 1048576};
    // These raw pointers are used across the awaits below, so both pools must stay alive until the
    // exchange completes.
    async::ConnPool* pool = impl_->pool.get();
    async::CurlH2Pool* h2pool = impl_->h2pool.get();

    async::HttpResponse response;
    if (!params.cancel_token) {
        response = co_await post_exchange(pool, h2pool, std::move(x));
    } else {
        // A forked child gives a strand, and the exchange is spawned onto it with the child's
        // cancellation slot bound, so cancelling the child cancels the request in flight.
        std::shared_ptr<graph::CancelToken> child = params.cancel_token->fork();
        asio::any_io_executor strand = child->bind_executor(co_await asio::this_coro::executor);
        graph::CancelExecutorLease lease(child);
        // One hop through the strand lets an emission queued for an already cancelled token pass.
        co_await asio::post(strand, asio::use_awaitable);
        // Checked after the hop, so an already cancelled token throws before any request is sent.
        if (child->is_cancelled()) throw graph::CancelledException("SchemaProvider completion entry");
        response = co_await asio::co_spawn(strand, post_exchange(pool, h2pool, std::move(x)),
                                           asio::bind_cancellation_slot(child->slot(), asio::use_awaitable));
    }

    // 429 becomes RateLimitError with the parsed Retry-After, -1 when absent or unreadable; any
    // other status but 200, other 2xx included, throws with the body.
    if (response.status == 429)
        throw RateLimitError("API error (HTTP 429): " + response.body, parse_retry_after_string(response.retry_after));
    if (response.status != 200)
        throw std::runtime_error("API error (HTTP " + std::to_string(response.status) + "): " + response.body);

    json parsed = json::parse(response.body);
    ChatCompletion completion;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completion.message = parse_response(parsed);
        TokenUsage usage = parse_usage(parsed);
        completion.stop_reason = parse_stop_reason(parsed);
        // With no stop reason in the body, tool calls give "tool_use", otherwise the schema's
        // default.
        if (completion.stop_reason.empty())
            completion.stop_reason =
                completion.message.tool_calls.empty() ? response_.default_stop_reason : std::string("tool_use");
        completion.prompt_tokens = usage.prompt_tokens;
        completion.completion_tokens = usage.completion_tokens;
        completion.total_tokens = usage.total_tokens;
    }
    co_return completion;
}

// A non-empty on_chunk picks the streaming path; otherwise one non-streaming POST is made.
asio::awaitable<ChatCompletion> SchemaProvider::invoke(const CompletionParams& params, ChunkCallback on_chunk) {
    if (on_chunk) co_return co_await complete_stream_async(params, on_chunk);
    co_return co_await complete_async(params);
}

}  // namespace zelvatro::llm
