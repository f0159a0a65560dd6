// The server's worker pool when threads cannot be started.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "worker_pool.hpp"

namespace zelvatro::a2a {
namespace {

// A thread starter that always fails, throwing the error std::thread throws when the system cannot
// create a thread.
std::thread refuse(std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }

TEST(WorkerPool, WithoutAnyThreadATaskIsRefusedNeverRunByThePoster) {
    // With every thread refused, post must throw and must not run the task on the caller's thread.
    WorkerPool pool(4, refuse);
    auto held = std::make_shared<int>(0);
    bool ran = false;
    EXPECT_THROW(pool.post([&ran, held] { ran = true; }), std::system_error);
    EXPECT_FALSE(ran);
    // A use_count of 1 means the pool kept no copy of the task after refusing it.
    EXPECT_EQ(held.use_count(), 1) << "the refused task is still held";
}

TEST(WorkerPool, WithOneThreadATaskWaitsForIt) {
    int started = 0;
    WorkerPool pool(4, [&started](std::function<void()> body) {
        // Only the first start succeeds, so the second task must queue behind the first on that
        // one thread.
        if (started++ > 0) return refuse(std::move(body));
        return std::thread(std::move(body));
    });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first_running;
    pool.post([&] {
        first_running.set_value();
        released.wait();
    });
    first_running.get_future().wait();
    std::promise<std::thread::id> second;
    pool.post([&] { second.set_value(std::this_thread::get_id()); });
    release.set_value();
    const std::thread::id ran_on = second.get_future().get();
    // The second task ran on the single started worker, not the test's thread, and exactly one
    // more start was tried and refused.
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(started, 2);
}

}  // namespace
}  // namespace zelvatro::a2a
