#pragma once
// Rounds of coroutine calls at once on an event loop run by several threads.

#include <atomic>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace zelvatro::test {

// Runs `rounds` rounds of `calls` calls at once on a loop run by `threads` threads, each round once
// the one before has ended. `make(n, i)` gives call n, the i-th of its round: an awaitable of
// nothing that keeps its own outcome. Returns how often each call ended.
template <class Make>
std::vector<int> run_concurrent_rounds(int threads, int rounds, int calls, Make make) {
    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) runners.emplace_back([&] { loop.run(); });
    std::vector<int> ends(static_cast<std::size_t>(rounds * calls), 0);
    for (int round = 0; round < rounds; ++round) {
        std::promise<void> all_ended;
        std::atomic<int> left{calls};
        for (int i = 0; i < calls; ++i) {
            const int n = round * calls + i;
            asio::co_spawn(loop, make(n, i), [&, n](std::exception_ptr) {
                ++ends[static_cast<std::size_t>(n)];
                if (--left == 0) all_ended.set_value();
            });
        }
        all_ended.get_future().wait();
    }
    work.reset();
    for (auto& t : runners) t.join();
    return ends;
}

}  // namespace zelvatro::test
