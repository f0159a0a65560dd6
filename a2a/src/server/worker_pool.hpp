#pragma once
// Threads for work that blocks (graph and program runs, and every JSON-RPC request with them):
// tasks run in the order posted, on at most `max_threads` threads, which are started only when
// every thread is busy. A task never runs on the thread that posts it (an I/O thread).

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
    // Starts a thread running its argument; std::thread unless a test gives one that fails.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    explicit WorkerPool(std::size_t max_threads, ThreadStarter start = {});
    // Runs the queued tasks, then ends and joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Throws std::system_error, with the task dropped, when the pool has no thread and none can be
    // started; with a thread or more the task waits for one.
    void post(std::function<void()> task);
    // True on one of this pool's threads.
    bool on_pool_thread() const;

private:
    void work();

    const std::size_t max_threads_;
    const ThreadStarter start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool ending_ = false;
};

}  // namespace zelvatro::a2a
