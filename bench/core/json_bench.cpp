// json parse and dump throughput beside nlohmann::json's DOM on the same documents.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "zelvatro/core/json.hpp"

namespace {

// A JSON-RPC answer carrying an A2A task, the shape that dominates the wire.
std::string task_response() {
    return R"({"jsonrpc":"2.0","id":17,"result":{"kind":"task","id":"6f1c2a9e-0001-0002-000000000003","contextId":"ctx-42",)"
           R"("status":{"state":"completed","timestamp":"2026-12-15T03:19:23.123Z","message":{"kind":"message","messageId":"m-1",)"
           R"("role":"agent","parts":[{"kind":"text","text":"The answer is 42, as computed by the remote agent."}]}},)"
           R"("artifacts":[{"artifactId":"a-1","name":"result","parts":[{"kind":"data","data":{"score":0.97,"labels":["x","y","z"],)"
           R"("count":12345678901,"nested":{"ok":true,"list":[1,2,3,4,5,6,7,8,9,10]}}}]}],)"
           R"("history":[{"kind":"message","messageId":"u-1","role":"user","parts":[{"kind":"text","text":"What is the answer?\n\"quoted\" \u00e9"}]}],)"
           R"("metadata":{"trace":"abc","attempt":1}}})";
}

// About 1 MiB of mixed records.
std::string large_document() {
    std::mt19937 rng(7);
    nlohmann::json arr = nlohmann::json::array();
    for (int i = 0; i < 4000; ++i) {
        arr.push_back({{"id", i},
                       {"name", "item-" + std::to_string(rng())},
                       {"price", static_cast<double>(rng() % 100000) / 100.0},
                       {"tags", {"alpha", "beta", "gamma"}},
                       {"active", (i % 3) == 0},
                       {"text", "line one\nline two \"quoted\" and a tab\t, unicode \xc3\xa9\xe4\xb8\xad"},
                       {"nested", {{"a", nullptr}, {"b", {1, 2, 3}}, {"c", -static_cast<long long>(rng())}}}});
    }
    return arr.dump();
}

const std::string& doc(int which) {
    static const std::string small = task_response();
    static const std::string large = large_document();
    return which == 0 ? small : large;
}

void BM_ParseOurs(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(zelvatro::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseNlohmann(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DumpOurs(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    zelvatro::json j = zelvatro::json::parse(text);
    for (auto _ : state) benchmark::DoNotOptimize(j.dump());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DumpNlohmann(benchmark::State& state) {
    const std::string& text = doc(static_cast<int>(state.range(0)));
    nlohmann::json j = nlohmann::json::parse(text);
    for (auto _ : state) benchmark::DoNotOptimize(j.dump());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Argument 0: a 1.3 KiB task response; 1: a 1 MiB array of records.
BENCHMARK(BM_ParseOurs)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseNlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_DumpOurs)->Arg(0)->Arg(1);
BENCHMARK(BM_DumpNlohmann)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
