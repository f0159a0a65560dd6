/*
 * Implements the OpenAI-compatible provider. Each instance owns an io_context driven by its own
 * thread, plus a connection pool on that loop through which request coroutines post JSON bodies to
 * the chat-completions path. A request is built from the call's parameters and the config,
 * optionally runs on a strand bound to a cancel token, and its response maps to a ChatCompletion
 * or to a rate-limit or API error. A chunk callback selects the streaming path instead. The stream
 * limits and the endpoint are checked at construction, and the endpoint is checked again on each
 * request.
 */
#include "zelvatro/llm/openai_provider.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "openai_helpers.hpp"
#include "zelvatro/async/http.hpp"
#include "zelvatro/bridge/cancel_token.hpp"
#include "zelvatro/llm/credential_endpoint.hpp"
#include "zelvatro/llm/openai_codec.hpp"

namespace zelvatro::llm {

struct OpenAIProvider::Impl {
    asio::io_context loop;
    // Keeps run() from returning while no work is queued; it is reset in the destructor to let the
    // loop finish.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::unique_ptr<async::ConnPool> pool;  // declared last: destroyed before the loop
};

namespace {

// Whole seconds of a Retry-After value; -1 for anything but a plain non-negative decimal.
std::int32_t parse_retry_after_seconds(std::string_view text) {
    // Accepts only plain non-negative decimal seconds: "120" gives 120, while "-3", "12s" and an
    // HTTP date give -1.
    if (text.empty()) return -1;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
    return value;
}

void check_stream_limits(const OpenAIProvider::Config& config) {
    // A 1 MiB line limit under a 16 MiB response limit passes. A zero in either, or a line limit
    // above the response limit, throws.
    if (config.max_sse_line_bytes == 0 || config.max_stream_response_bytes == 0 ||
        config.max_sse_line_bytes > config.max_stream_response_bytes)
        throw std::invalid_argument("OpenAIProvider stream limits must be nonzero and line <= response");
}

// Parameters by value: the exchange may run on another strand than the caller's frame.
asio::awaitable<async::HttpResponse> post_exchange(async::ConnPool* pool, async::AsyncEndpoint endpoint,
                                                    std::string path, std::string body, async::Headers headers,
                                                    async::RequestOptions options) {
    co_return co_await pool->async_post(std::move(endpoint.host), std::move(endpoint.port), std::move(path),
                                        std::move(body), std::move(headers), endpoint.https, options);
}

}  // namespace

OpenAIProvider::OpenAIProvider(Config config) : config_(std::move(config)) {
    // Both checks run before the thread starts, so an invalid config throws without leaving a
    // running loop.
    check_stream_limits(config_);
    (void)async::validate_credential_endpoint(config_.base_url, !config_.api_key.empty(),
                                              config_.allow_plaintext_loopback);
    impl_ = std::make_shared<Impl>();
    // The guard must exist before run() starts, or the idle loop would return at once and the
    // thread would end.
    impl_->guard.emplace(impl_->loop.get_executor());
    impl_->pool = std::make_unique<async::ConnPool>(impl_->loop.get_executor(), async::ConnPoolOptions{16, 30});
    // The thread shares the loop so that a provider released on its own I/O thread can leave the
    // teardown to the thread instead of joining itself.
    io_thread_ = std::thread([impl = impl_] { impl->loop.run(); });
}

std::unique_ptr<OpenAIProvider> OpenAIProvider::create(const Config& config) {
    return std::make_unique<OpenAIProvider>(config);
}

std::shared_ptr<Provider> OpenAIProvider::create_shared(const Config& config) {
    return std::make_shared<OpenAIProvider>(config);
}

OpenAIProvider::~OpenAIProvider() {
    impl_->guard.reset();
    impl_->loop.stop();
    if (io_thread_.joinable()) {
        // Joining from the I/O thread itself would block forever. The thread is therefore
        // detached, and the pool is destroyed with Impl once the thread releases its share.
        if (io_thread_.get_id() == std::this_thread::get_id()) {
            io_thread_.detach();  // the thread drops the last share of the loop once run() returns
            return;
        }
        io_thread_.join();
    }
    // After the join no handler can still use the pool, so it is released here, ahead of the loop.
    impl_->pool.reset();
}

json OpenAIProvider::build_body(const CompletionParams& params) const {
    json body = json::object();
    const std::string& model = params.model.empty() ? config_.default_model : params.model;
    body["model"] = model;
    body["messages"] = messages_to_json(params.messages);
    if (!params.tools.empty()) {
        body["tools"] = tools_to_json(params.tools);
        body["tool_choice"] = "auto";
    }
    // Temperature is sent only when it is non-negative and the model name does not begin with
    // "gpt-5".
    if (params.temperature >= 0 && model.compare(0, 5, "gpt-5") != 0)
        body["temperature"] = static_cast<double>(params.temperature);
    if (params.max_tokens >= 1) body["max_completion_tokens"] = params.max_tokens;
    if (!config_.provider_routing.is_null()) {
        if (!config_.provider_routing.is_object())
            throw std::invalid_argument("OpenAIProvider Config::provider_routing must be an object");
        body["provider"] = config_.provider_routing;
    }
    // A provider object in extra_fields replaces the configured routing. Either one that is not an
    // object throws at request time, not at construction.
    if (params.extra_fields.is_object() && params.extra_fields.contains("provider")) {
        const json& routing = params.extra_fields["provider"];
        if (!routing.is_object()) throw std::invalid_argument("OpenAIProvider extra_fields.provider must be an object");
        body["provider"] = routing;
    }
    return body;
}

asio::awaitable<ChatCompletion> OpenAIProvider::complete_async(const CompletionParams& params) {
    std::string body = build_body(params).dump(-1);
    async::AsyncEndpoint endpoint = async::validate_credential_endpoint(
        config_.base_url, !config_.api_key.empty(), config_.allow_plaintext_loopback);
    async::Headers headers{{"Content-Type", "application/json"}};
    if (!config_.api_key.empty()) headers.emplace_back("Authorization", "Bearer " + config_.api_key);
    std::int64_t timeout_ms = 0;
    // A positive per-call timeout wins over the configured one. For example, 5 gives 5000 ms, -1
    // with a config of 60 gives 60000 ms, and neither set gives 0.
    if (params.timeout_seconds > 0)
        timeout_ms = static_cast<std::int64_t>(params.timeout_seconds) * 1000;
    else if (config_.timeout_seconds >= 1)
        timeout_ms = static_cast<std::int64_t>(config_.timeout_seconds) * 1000;
    std::string path = chat_completions_path(endpoint.path_prefix);
    async::RequestOptions options{timeout_ms, 0, 65536, 16777216, 1048576};

    async::HttpResponse response;
    if (!params.cancel_token) {
        response = co_await post_exchange(impl_->pool.get(), std::move(endpoint), std::move(path), std::move(body),
                                          std::move(headers), options);
    } else {
        // The exchange runs on a strand bound to a child of the caller's token. The child's
        // cancellation slot is attached to the spawn, so cancelling the token reaches the request.
        std::shared_ptr<graph::CancelToken> child = params.cancel_token->fork();
        asio::any_io_executor strand = child->bind_executor(co_await asio::this_coro::executor);
        graph::CancelExecutorLease lease(child);
        // One hop through the strand lets an emission queued for an already cancelled token pass.
        co_await asio::post(strand, asio::use_awaitable);
        // A token already cancelled before the request is sent fails here, with no network
        // traffic.
        if (child->is_cancelled()) throw graph::CancelledException("OpenAIProvider completion entry");
        response = co_await asio::co_spawn(
            strand,
            post_exchange(impl_->pool.get(), std::move(endpoint), std::move(path), std::move(body), std::move(headers),
                          options),
            asio::bind_cancellation_slot(child->slot(), asio::use_awaitable));
    }

    // Retry-After is passed on as seconds, or as -1 when it is not a plain number.
    if (response.status == 429)
        throw RateLimitError("API error (HTTP 429): " + response.body, parse_retry_after_seconds(response.retry_after));
    if (response.status != 200)
        throw std::runtime_error("API error (HTTP " + std::to_string(response.status) + "): " + response.body);

    json parsed = json::parse(response.body);
    // Only the first choice is read; a missing or empty choices array fails in at.
    const json& choice = parsed.at("choices").at(0);
    ChatCompletion completion;
    completion.message = parse_response_message(choice);
    completion.stop_reason = normalize_finish_reason(choice);
    // When the choice gives no finish reason, tool calls in the message imply tool_use, and
    // otherwise end_turn.
    if (completion.stop_reason.empty())
        completion.stop_reason = completion.message.tool_calls.empty() ? "end_turn" : "tool_use";
    if (parsed.contains("usage")) {
        const json& usage = parsed["usage"];
        // Counts absent from usage stay 0, which the agent's add_usage treats as nothing to add.
        completion.prompt_tokens = usage.value<std::int32_t>("prompt_tokens", 0);
        completion.completion_tokens = usage.value<std::int32_t>("completion_tokens", 0);
        completion.total_tokens = usage.value<std::int32_t>("total_tokens", 0);
    }
    co_return completion;
}

asio::awaitable<ChatCompletion> OpenAIProvider::invoke(const CompletionParams& params, ChunkCallback on_chunk) {
    // A non-empty chunk callback selects the streaming path; otherwise a single completion is
    // returned.
    if (on_chunk) co_return co_await complete_stream_async(params, on_chunk);
    co_return co_await complete_async(params);
}

std::string OpenAIProvider::get_name() const { return "openai"; }

}  // namespace zelvatro::llm
