// Per-call cost of the blocking bridge: a private loop per call, and with a token one fork, one
// strand and one bind per call.
#include <benchmark/benchmark.h>

#include "zelvatro/bridge/run_sync.hpp"

namespace {

asio::awaitable<int> value() { co_return 1; }

void BM_RunSyncNoToken(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zelvatro::async::run_sync(value()));
}

void BM_RunSyncWithToken(benchmark::State& state) {
    zelvatro::graph::CancelToken token;
    for (auto _ : state) benchmark::DoNotOptimize(zelvatro::async::run_sync(value(), &token));
}

}  // namespace

BENCHMARK(BM_RunSyncNoToken);
BENCHMARK(BM_RunSyncWithToken);
BENCHMARK_MAIN();
