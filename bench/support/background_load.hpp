#pragma once
// Busy threads that keep the machine's cores contended while a benchmark runs beside them, and a
// main that runs every registered benchmark twice: quiet, then under that load. Both sides of a
// comparison run in each phase, so each phase reports its own ratios.
//
//   int main(int argc, char** argv) {
//       return zelvatro::bench::run_quiet_and_loaded(argc, argv, [](bool loaded) { /* reset figures */ });
//   }
// or run_quiet_and_loaded(argc, argv, &reporter, phase) with a reporter of its own.

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace zelvatro::bench {

// The load's threads carry this name, so a bench can leave them out of its own CPU figures
// (see proc_times.hpp).
inline constexpr const char* kLoadThreadName = "bench-load";

class BackgroundLoad {
public:
    explicit BackgroundLoad(int threads) {
        threads_.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                ::pthread_setname_np(::pthread_self(), kLoadThreadName);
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

// `phase(loaded)` is called before each run, for benchmarks that keep figures per phase (the
// peer's run reads the figures ours left in the same phase). `reporter` may be null.
template <class Phase>
int run_quiet_and_loaded(int argc, char** argv, benchmark::BenchmarkReporter* reporter, Phase phase) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The library's own default display reporter is a static that a reporter-less run deletes when
    // it ends, so a second run would use it after free: pass it in, and it stays alive.
    if (!reporter) reporter = benchmark::CreateDefaultDisplayReporter();
    for (bool loaded : {false, true}) {
        std::printf("== %s\n", loaded ? "under the load of 8 busy threads" : "quiet");
        std::fflush(stdout);
        phase(loaded);
        BackgroundLoad load(loaded ? kLoadThreads : 0);
        benchmark::RunSpecifiedBenchmarks(reporter);
    }
    benchmark::Shutdown();
    return 0;
}

template <class Phase>
int run_quiet_and_loaded(int argc, char** argv, Phase phase) {
    return run_quiet_and_loaded(argc, argv, nullptr, phase);
}

inline int run_quiet_and_loaded(int argc, char** argv) {
    return run_quiet_and_loaded(argc, argv, nullptr, [](bool) {});
}

}  // namespace zelvatro::bench
