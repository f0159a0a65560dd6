#pragma once
// Busy threads that keep the machine's cores contended while a benchmark runs beside them, and a
// main that runs every registered benchmark twice: quiet, then under that load. Both sides of a
// comparison run in each phase, so each phase reports its own ratios.

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace zelvatro::bench {

class BackgroundLoad {
public:
    explicit BackgroundLoad(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                unsigned long spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spin);
            });
    }
    ~BackgroundLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

constexpr int kLoadThreads = 8;

// `phase(loaded)` is called before each run, for reporters that keep figures per phase.
template <class Reporter, class Phase>
int run_quiet_and_loaded(int argc, char** argv, Reporter* reporter, Phase phase) {
    benchmark::Initialize(&argc, argv);
    for (bool loaded : {false, true}) {
        std::printf("== %s\n", loaded ? "under the load of 8 busy threads" : "quiet");
        std::fflush(stdout);
        phase(loaded);
        BackgroundLoad load(loaded ? kLoadThreads : 0);
        if (reporter)
            benchmark::RunSpecifiedBenchmarks(reporter);
        else
            benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace zelvatro::bench
