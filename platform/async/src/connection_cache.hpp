#pragma once
// Transfers driven by curl's socket interface on the awaiting side's own executor, each on a multi
// handle borrowed from a cache for the length of the transfer. A multi handle keeps the one
// connection its last transfer used, so sequential calls to a host reuse one connection, and
// concurrent calls run side by side on their own connections, with no thread of ours in between.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>

#include "transfer.hpp"

namespace zelvatro::async::detail {

struct CacheConfig {
    std::size_t max_connections = 0;  // in use and idle together; 0: no limit
    std::size_t max_idle = 16;
    // Idle connections kept per origin; 0: no limit. A thread-per-connection server holds a worker
    // for each, so a burst of concurrent calls must not leave them all waiting on it.
    std::size_t max_idle_per_origin = 0;
    long max_age_seconds = 0;  // a connection idle longer is not reused
    // Idle connections are closed this long after their last transfer (a server waits for a
    // kept-alive client before it can stop); zero keeps them until the cache ends.
    std::chrono::milliseconds close_idle_after{0};
};

class SocketRun;

class ConnectionCache : public std::enable_shared_from_this<ConnectionCache> {
public:
    explicit ConnectionCache(CacheConfig config);
    ~ConnectionCache();
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;

    EasyConfig easy_config() const { return {false, false, CURL_HTTP_VERSION_1_1, config_.max_age_seconds}; }

    // Runs `t` on `completion`'s executor; an emission on `slot` aborts it.
    void start(std::shared_ptr<Transfer> t, std::unique_ptr<Completion> completion, asio::cancellation_slot slot);

    struct Slot;

private:
    friend class SocketRun;

    std::unique_ptr<Slot> acquire(const std::string& origin, const std::shared_ptr<SocketRun>& run);
    void release(std::unique_ptr<Slot> slot, bool reusable);
    bool room_for(const std::string& origin) const;  // under mutex_
    bool forget_waiter(const SocketRun* run);
    void reap();

    const CacheConfig config_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Slot>> idle_;  // least recently used first
    std::size_t in_use_ = 0;
    std::deque<std::shared_ptr<SocketRun>> waiters_;
    std::condition_variable reaper_wake_;
    std::thread reaper_;
    bool reaper_parked_ = false;  // waiting, with no deadline, to be woken by the next idle connection
    bool stopping_ = false;
};

template <class T, class Token>
auto start_cached_transfer(ConnectionCache& cache, std::shared_ptr<Transfer> transfer, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, T)>(
        [&cache](auto handler, std::shared_ptr<Transfer> t) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto completion = std::make_unique<CompletionImpl<decltype(handler), T>>(std::move(handler), slot);
            cache.start(std::move(t), std::move(completion), slot);
        },
        token, std::move(transfer));
}

}  // namespace zelvatro::async::detail
