// The coroutine form of a streaming call. The HTTP stream is blocking, so it runs as a job on the
// provider's second loop thread; its deltas cross back to the awaiting executor through a queue
// that the coroutine drains once a millisecond.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "provider_impl.hpp"
#include "zelvatro/bridge/cancel_token.hpp"

namespace zelvatro::llm {

namespace {

using Control = SchemaProvider::StreamCancelControl;

struct Shared {
    std::mutex mutex;
    bool abandoned = false;
    bool done = false;
    std::vector<std::string> chunks;
    std::optional<ChatCompletion> result;
    std::exception_ptr error;
};

// Runs when the coroutine leaves its HTTP branch. A stream whose outcome nobody will read is
// stopped at once, so the next stream on the second loop is not queued behind it.
struct AbandonGuard {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Control> control;
    ~AbandonGuard() {
        bool finished = false;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->abandoned = true;
            finished = shared->done;
            shared->chunks.clear();
        }
        if (!finished) control->cancel();
    }
};

// Stores an outcome even when the job is dropped unrun (the provider's teardown discards queued
// jobs), so a coroutine still polling sees an end instead of waiting forever.
struct StreamJob {
    SchemaProvider* provider;
    CompletionParams params;
    SchemaProvider::ChunkCallback relay;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Control> control;
    bool ran = false;

    StreamJob(SchemaProvider* p, CompletionParams c, SchemaProvider::ChunkCallback r, std::shared_ptr<Shared> s,
              std::shared_ptr<Control> k)
        : provider(p), params(std::move(c)), relay(std::move(r)), shared(std::move(s)), control(std::move(k)) {}
    StreamJob(StreamJob&& other) noexcept
        : provider(other.provider),
          params(std::move(other.params)),
          relay(std::move(other.relay)),
          shared(std::move(other.shared)),
          control(std::move(other.control)),
          ran(other.ran) {
        other.ran = true;  // the moved-from shell owes no outcome
    }
    StreamJob(const StreamJob&) = delete;
    StreamJob& operator=(const StreamJob&) = delete;
    StreamJob& operator=(StreamJob&&) = delete;

    ~StreamJob() {
        if (ran || !shared) return;
        finish(std::nullopt,
               std::make_exception_ptr(std::runtime_error("SchemaProvider: provider destroyed before the stream ran")));
    }

    void operator()() {
        ran = true;
        std::optional<ChatCompletion> result;
        std::exception_ptr error;
        try {
            result.emplace(provider->complete_stream_http(params, relay, control));
        } catch (...) {
            error = std::current_exception();
        }
        finish(std::move(result), error);
    }

    void finish(std::optional<ChatCompletion> result, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = std::move(result);
        shared->error = error;
        shared->done = true;
    }
};

// Installed on the token's strand: the signal is emitted there, and an asio slot must not be
// touched from two threads at once.
asio::awaitable<void> install_stream_canceller(std::shared_ptr<graph::CancelToken> child,
                                               std::shared_ptr<Control> control) {
    child->slot().assign([control](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) control->cancel();
    });
    co_return;
}

asio::awaitable<ChatCompletion> ws_on_strand(SchemaProvider* provider, CompletionParams params,
                                             const SchemaProvider::ChunkCallback* on_chunk) {
    co_return co_await provider->complete_stream_ws_responses(params, *on_chunk);
}

}  // namespace

asio::awaitable<ChatCompletion> SchemaProvider::complete_stream_async(const CompletionParams& params,
                                                                      const ChunkCallback& on_chunk) {
    auto caller = co_await asio::this_coro::executor;

    if (config_.use_websocket && name_ == "openai-responses") {
        if (!params.cancel_token) co_return co_await complete_stream_ws_responses(params, on_chunk);
        std::shared_ptr<graph::CancelToken> child = params.cancel_token->fork();
        asio::any_io_executor strand = child->bind_executor(caller);
        graph::CancelExecutorLease lease(child);
        co_await asio::post(strand, asio::use_awaitable);
        if (child->is_cancelled()) throw graph::CancelledException("SchemaProvider WebSocket stream entry");
        CompletionParams copy = params;
        copy.cancel_token = child;
        co_return co_await asio::co_spawn(strand, ws_on_strand(this, std::move(copy), &on_chunk),
                                          asio::bind_cancellation_slot(child->slot(), asio::use_awaitable));
    }

    auto control = std::make_shared<StreamCancelControl>();
    std::shared_ptr<graph::CancelToken> child;
    if (params.cancel_token) child = params.cancel_token->fork();
    CompletionParams copy = params;
    std::optional<graph::CancelExecutorLease> lease;
    if (child) {
        asio::any_io_executor strand = child->bind_executor(caller);
        lease.emplace(child);
        // Passing through the strand also lets an emission already queued there run first.
        co_await asio::co_spawn(strand, install_stream_canceller(child, control), asio::use_awaitable);
        if (child->is_cancelled()) throw graph::CancelledException("SchemaProvider HTTP stream entry");
        copy.cancel_token = child;
    }

    auto shared = std::make_shared<Shared>();
    AbandonGuard guard{shared, control};
    ChunkCallback relay = [shared](const std::string& chunk) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->abandoned) shared->chunks.push_back(chunk);
    };
    impl_->track(control);
    asio::dispatch(impl_->stream_loop.get_executor(), StreamJob(this, std::move(copy), std::move(relay), shared, control));

    asio::steady_timer timer(caller);
    std::vector<std::string> batch;
    for (;;) {
        if (child && child->is_cancelled()) {
            control->cancel();
            throw graph::CancelledException("SchemaProvider HTTP stream aborted");
        }
        bool done = false;
        std::optional<ChatCompletion> result;
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            batch.swap(shared->chunks);
            done = shared->done;
            if (done) {
                result = std::move(shared->result);
                error = shared->error;
            }
        }
        if (on_chunk)
            for (const std::string& chunk : batch) on_chunk(chunk);
        batch.clear();
        if (done) {
            if (child && child->is_cancelled()) {
                control->cancel();
                throw graph::CancelledException("SchemaProvider HTTP stream aborted");
            }
            if (error) std::rethrow_exception(error);
            co_return std::move(*result);
        }
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace zelvatro::llm
