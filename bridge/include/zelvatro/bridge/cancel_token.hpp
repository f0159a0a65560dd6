#pragma once
// Shared, thread-safe, one-way cancellation token that can interrupt a coroutine's pending
// asynchronous operation from any thread. The cancellation signal is only ever emitted on the
// strand the token is bound to: asio's signals are not thread-safe.

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace zelvatro::graph {

class CancelledException : public std::runtime_error {
public:
    explicit CancelledException(const std::string& place)
        : std::runtime_error("zelvatro: run cancelled \xE2\x80\x94 " + place) {}
};

class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;
    CancelToken(CancelToken&&) = delete;
    CancelToken& operator=(CancelToken&&) = delete;
    ~CancelToken() = default;

    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    asio::cancellation_slot slot() noexcept { return signal_.slot(); }

    // A child token, cancelled with this one (at once when this one already is).
    std::shared_ptr<CancelToken> fork() {
        auto child = std::make_shared<CancelToken>();
        {
            std::lock_guard<std::mutex> lock(child->children_mutex_);
            child->children_.push_back(child);
        }
        {
            std::lock_guard<std::mutex> lock(children_mutex_);
            std::erase_if(children_, [](const std::weak_ptr<CancelToken>& w) { return w.expired(); });
            children_.push_back(child);
        }
        if (is_cancelled()) child->cancel();
        return child;
    }

    // Binds the token to a new strand on `executor` and returns it; the cancellable coroutine must
    // run on that strand with its completion bound to slot(). An empty executor unbinds.
    asio::any_io_executor bind_executor(asio::any_io_executor executor) {
        asio::any_io_executor bound;
        bool was_cancelled = false;
        {
            std::lock_guard<std::mutex> lock(executor_mutex_);
            if (executor)
                executor_ = asio::any_io_executor(asio::make_strand(executor));
            else
                executor_ = asio::any_io_executor();
            bound = executor_;
            was_cancelled = is_cancelled();
        }
        if (was_cancelled && bound) {
            auto keep = keep_alive();
            asio::post(bound, [this, keep = std::move(keep)] { signal_.emit(asio::cancellation_type::all); });
        }
        return bound;
    }

    void unbind_executor() noexcept {
        asio::any_io_executor old;
        {
            std::lock_guard<std::mutex> lock(executor_mutex_);
            old = std::move(executor_);
            executor_ = asio::any_io_executor();
        }
    }

    // Cancels this token and every live descendant; later calls do nothing.
    void cancel() noexcept {
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        auto keep = keep_alive();
        {
            std::lock_guard<std::mutex> lock(executor_mutex_);
            if (executor_) {
                asio::post(executor_, [this, keep] { signal_.emit(asio::cancellation_type::all); });
            }
        }
        std::vector<std::shared_ptr<CancelToken>> snapshot;
        {
            std::lock_guard<std::mutex> lock(children_mutex_);
            snapshot.reserve(children_.size());
            for (const auto& w : children_) {
                auto child = w.lock();
                if (child && child.get() != this) snapshot.push_back(std::move(child));
            }
        }
        for (const auto& child : snapshot) child->cancel();
    }

private:
    // The strong reference a queued emission holds: the self-reference of a forked token.
    std::shared_ptr<CancelToken> keep_alive() {
        std::lock_guard<std::mutex> lock(children_mutex_);
        for (const auto& w : children_) {
            auto strong = w.lock();
            if (strong && strong.get() == this) return strong;
        }
        return nullptr;
    }

    std::atomic<bool> cancelled_{false};
    std::mutex executor_mutex_;
    asio::any_io_executor executor_;
    asio::cancellation_signal signal_;
    std::mutex children_mutex_;
    std::vector<std::weak_ptr<CancelToken>> children_;
};

// Ends a binding made by CancelToken::bind_executor when it goes out of scope.
struct CancelExecutorLease {
    std::shared_ptr<CancelToken> token;

    explicit CancelExecutorLease(std::shared_ptr<CancelToken> t = nullptr) noexcept : token(std::move(t)) {}
    CancelExecutorLease(const CancelExecutorLease&) = delete;
    CancelExecutorLease& operator=(const CancelExecutorLease&) = delete;
    CancelExecutorLease(CancelExecutorLease&& other) noexcept : token(std::move(other.token)) {}
    CancelExecutorLease& operator=(CancelExecutorLease&&) = delete;
    ~CancelExecutorLease() {
        if (token) token->unbind_executor();
        token.reset();
    }
};

}  // namespace zelvatro::graph
