#include "worker_pool.hpp"

#include <system_error>
#include <utility>

namespace zelvatro::a2a {

namespace {
thread_local const WorkerPool* current_pool = nullptr;
}

WorkerPool::WorkerPool(std::size_t max_threads, ThreadStarter start)
    : max_threads_(max_threads == 0 ? 1 : max_threads), start_(std::move(start)) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    try {
        if (start_)
            threads_.push_back(start_([this] { work(); }));
        else
            threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Without a new thread the task waits for a busy one. With no thread at all it cannot run:
        // run here, on the I/O thread, it would stall the lane (and a stream would wait for good on
        // writes only that lane completes).
        if (!threads_.empty()) return;
        std::function<void()> dropped = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        dropped = nullptr;
        throw;
    }
}

bool WorkerPool::on_pool_thread() const { return current_pool == this; }

void WorkerPool::work() {
    current_pool = this;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (queue_.empty()) {
            if (ending_) return;
            ++idle_;
            wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
            --idle_;
            continue;
        }
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

}  // namespace zelvatro::a2a
