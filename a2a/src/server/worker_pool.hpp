#pragma once
// Threads for work that blocks (graph and program runs, and every JSON-RPC request with them):
// tasks run in the order posted, on at most `max_threads` threads, which are started only when
// every thread is busy.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvatro::a2a {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads);
    // Runs the queued tasks, then ends and joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> task);
    // True on one of this pool's threads.
    bool on_pool_thread() const;

private:
    void work();

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool ending_ = false;
};

}  // namespace zelvatro::a2a
