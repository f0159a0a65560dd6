/*
 * Wraps another provider and retries calls that fail with RateLimitError, sleeping between
 * attempts; any other exception passes straight through. next_sleep decides whether to retry and
 * for how long, and it serves both the blocking complete_stream and the coroutine complete_async.
 * Each call keeps its own attempt count and start time, so the limits apply per call. invoke picks
 * the streaming or the plain coroutine path by whether a chunk callback was given.
 */
#include "zelvatro/llm/rate_limited_provider.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zelvatro::llm {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds to sleep before the next attempt, or nullopt when the error must reach the caller.
// Done in 64 bits so that no bound can be defeated by an overflow.
std::optional<std::int64_t> next_sleep(const RateLimitedProvider::Config& config, const RateLimitError& error,
                                       std::int32_t attempts, Clock::time_point start) {
    // attempts counts retries already made, so max_retries 3 allows four calls in all; a value of
    // 0 or less never retries.
    if (attempts >= config.max_retries) return std::nullopt;
    // A hint below one second, including zero or a negative value, is replaced by the configured
    // default.
    std::int64_t wait = error.retry_after_seconds >= 1 ? error.retry_after_seconds : config.default_wait_seconds;
    // A wait above the cap gives up at once instead of being clamped.
    if (wait > config.max_wait_seconds) return std::nullopt;
    // One second is added past the wait; a retry_after of 5 sleeps 6.
    std::int64_t sleep = wait + 1;
    if (sleep < 0 || sleep > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    // The total budget is off below 1. Elapsed time is cut to whole seconds: with a budget of 30,
    // 25.9 s elapsed and a sleep of 6, 25 + 6 = 31 > 30, so it gives up.
    if (config.max_total_seconds >= 1) {
        auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        std::int64_t elapsed = elapsed_ns / 1000000000;
        if (elapsed + sleep > config.max_total_seconds) return std::nullopt;
    }
    return sleep;
}

// Clamps to the clock's maximum instead of overflowing the time point.
Clock::time_point saturating_deadline(std::int64_t seconds) {
    Clock::time_point now = Clock::now();
    auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds));
    if (now > Clock::time_point::max() - span) return Clock::time_point::max();
    return now + span;
}

}  // namespace

RateLimitedProvider::RateLimitedProvider(std::shared_ptr<Provider> inner, Config config)
    : inner_(std::move(inner)), config_(config) {
    // Refused at construction so every later call can use inner_ without checking.
    if (!inner_) throw std::invalid_argument("RateLimitedProvider: inner provider must not be null");
}

std::unique_ptr<RateLimitedProvider> RateLimitedProvider::create(std::shared_ptr<Provider> inner, Config config) {
    return std::make_unique<RateLimitedProvider>(std::move(inner), config);
}

RateLimitedProvider::~RateLimitedProvider() = default;

ChatCompletion RateLimitedProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    const Clock::time_point start = Clock::now();
    std::int32_t attempts = 0;
    for (;;) {
        try {
            return inner_->complete_stream(params, on_chunk);
        } catch (const RateLimitError& e) {
            std::optional<std::int64_t> sleep = next_sleep(config_, e, attempts, start);
            if (!sleep) throw;
            // Blocks the calling thread for the whole wait.
            if (*sleep > 0) std::this_thread::sleep_for(std::chrono::seconds(*sleep));
            ++attempts;
        }
    }
}

asio::awaitable<ChatCompletion> RateLimitedProvider::complete_async(const CompletionParams& params) {
    const Clock::time_point start = Clock::now();
    std::int32_t attempts = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::optional<RateLimitError> limited;
        try {
            // co_await is not allowed inside a catch handler, so the error is copied out and
            // handled after the try.
            co_return co_await inner_->complete_async(params);
        } catch (const RateLimitError& e) {
            limited.emplace(e);
        }
        std::optional<std::int64_t> sleep = next_sleep(config_, *limited, attempts, start);
        // Rethrows the copy, since the original exception object is gone once the handler has
        // ended.
        if (!sleep) throw RateLimitError(*limited);
        timer.expires_at(saturating_deadline(*sleep));
        co_await timer.async_wait(asio::use_awaitable);
        ++attempts;
    }
}

asio::awaitable<ChatCompletion> RateLimitedProvider::invoke(const CompletionParams& params, ChunkCallback on_chunk) {
    if (on_chunk) co_return co_await complete_stream_async(params, on_chunk);
    co_return co_await complete_async(params);
}

std::string RateLimitedProvider::get_name() const { return inner_->get_name(); }

}  // namespace zelvatro::llm
