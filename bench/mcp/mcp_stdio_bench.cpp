// Echo tool calls over one stdio child: p50 and p99 of sequential calls and the rate with 64
// calls in flight, beside the official MCP TypeScript SDK client (Client + StdioClientTransport)
// making the same calls to the same server in the same run. Two servers: the reference server
// (server-everything) and a trivial responder that shows the clients' own overhead. Everything
// runs twice: quiet, then beside eight busy threads the bench starts itself.
//
// Both servers run on Node, whose JIT makes a server's cost per call fall by a third or more over
// its first ten thousand calls, so each client's concurrent round runs on a server that has had
// the same calls before it: 200 + kCalls sequential, then 1000 concurrent. Each side also reports
// the server's main thread during that round (share of a core, CPU per call, sleeps per call): a
// main thread near a whole core that almost never sleeps is the bound, not the client.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/background_load.hpp"
#include "support/proc_times.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/mcp/client/stdio_session.hpp"

using namespace zelvatro;
using mcp::detail::StdioSession;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 10000;
constexpr int kConcurrency = 64;

std::vector<std::string> server_argv(int which) {
    const std::string peers = ZELVATRO_PEERS_DIR;
    if (which == 0) return {"node", peers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"};
    return {"node", peers + "/mcp/fast_responder.mjs"};
}
const char* server_name(int which) { return which == 0 ? "everything" : "fast"; }

json initialize_params() {
    json p = json::object();
    p["protocolVersion"] = "2025-11-25";
    p["capabilities"] = json::object();
    p["clientInfo"] = json::object();
    p["clientInfo"]["name"] = "bench";
    p["clientInfo"]["version"] = "0.1.0";
    return p;
}

json echo_params() {
    json p = json::object();
    p["name"] = "echo";
    p["arguments"] = json::object();
    p["arguments"]["message"] = "hi";
    return p;
}

std::shared_ptr<StdioSession> ready_session(int which) {
    auto s = StdioSession::spawn(server_argv(which));
    s->rpc_call("initialize", initialize_params());
    s->notify("notifications/initialized", json::object());
    return s;
}

struct Figures {
    double p50_us = 0, p99_us = 0, rate = 0;
};

using bench::main_thread_times;
using bench::ThreadTimes;

void report_server(benchmark::State& state, const ThreadTimes& before, const ThreadTimes& after, int calls,
                   double seconds, const char* prefix = "") {
    bench::report_server(state, bench::server_use(before, after, calls, seconds), prefix);
}
std::map<std::string, Figures> cpp_figures;  // by server name

double quantile(std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

template <class Call>
void sequential(benchmark::State& state, Call call, const char* label) {  // blocking calls
    const int which = static_cast<int>(state.range(0));
    auto session = ready_session(which);
    const json params = echo_params();
    for (int i = 0; i < 200; ++i) call(*session, params);
    std::vector<double> latencies;
    latencies.reserve(kCalls);
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            auto start = Clock::now();
            json r = call(*session, params);
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            benchmark::DoNotOptimize(r);
        }
    }
    Figures& f = cpp_figures[server_name(which)];
    double p50 = quantile(latencies, 0.5), p99 = quantile(latencies, 0.99);
    if (std::string(label) == "blocking") f.p50_us = p50, f.p99_us = p99;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.SetLabel(std::string(server_name(which)) + " " + label);
}

void BM_SequentialBlocking(benchmark::State& state) {
    sequential(state, [](StdioSession& s, const json& p) { return s.rpc_call("tools/call", p); }, "blocking");
}
BENCHMARK(BM_SequentialBlocking)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One coroutine awaiting one call after another on a loop of its own.
asio::awaitable<void> sequential_calls(StdioSession* s, const json* params, std::vector<double>* latencies) {
    for (int i = 0; i < 200 + kCalls; ++i) {  // the first 200 warm up
        auto start = Clock::now();
        json r = co_await s->rpc_call_async("tools/call", *params, Clock::time_point::max(), nullptr);
        if (i >= 200) latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(r);
    }
}

void BM_SequentialAsync(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    auto session = ready_session(which);
    const json params = echo_params();
    std::vector<double> latencies;
    latencies.reserve(kCalls);
    for (auto _ : state) {
        asio::io_context loop;
        asio::co_spawn(loop, sequential_calls(session.get(), &params, &latencies), asio::detached);
        loop.run();
    }
    state.counters["p50_us"] = quantile(latencies, 0.5);
    state.counters["p99_us"] = quantile(latencies, 0.99);
    state.SetLabel(std::string(server_name(which)) + " async");
}
BENCHMARK(BM_SequentialAsync)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

asio::awaitable<void> worker(StdioSession* s, const json* params, int* left) {
    while (*left > 0) {
        --*left;
        json r = co_await s->rpc_call_async("tools/call", *params, Clock::time_point::max(), nullptr);
        benchmark::DoNotOptimize(r);
    }
}

void BM_Concurrent64(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    auto session = ready_session(which);
    const json params = echo_params();
    // The calls the SDK client's server has had before its concurrent round.
    for (int i = 0; i < 200 + kCalls; ++i) benchmark::DoNotOptimize(session->rpc_call("tools/call", params));
    double rate = 0;
    for (auto _ : state) {
        for (int round = 0; round < 2; ++round) {  // the first round warms up
            asio::io_context loop;
            int left = round == 0 ? 1000 : kCalls;
            const int calls = left;
            for (int i = 0; i < kConcurrency; ++i)
                asio::co_spawn(loop, worker(session.get(), &params, &left), asio::detached);
            const ThreadTimes before = main_thread_times(session->pid());
            auto start = Clock::now();
            loop.run();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            rate = calls / seconds;
            if (round == 1) report_server(state, before, main_thread_times(session->pid()), calls, seconds);
        }
    }
    cpp_figures[server_name(which)].rate = rate;
    state.counters["calls_per_second"] = rate;
    state.SetLabel(server_name(which));
}
BENCHMARK(BM_Concurrent64)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The SDK client against the same server; reports its figures and the ratios (above 1: we are better).
void BM_SdkClientSameServer(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Figures js;
    for (auto _ : state) {
        std::string command = std::string("node ") + ZELVATRO_PEERS_DIR + "/mcp/bench_sdk_client.mjs " +
                              std::to_string(kCalls) + " " + std::to_string(kConcurrency);
        for (const auto& a : server_argv(which)) command += " " + a;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("cannot start node");
            return;
        }
        char line[256];
        ThreadTimes before, after;
        double seconds = 0;
        while (std::fgets(line, sizeof line, pipe)) {
            std::sscanf(line, "P50_US %lf", &js.p50_us);
            std::sscanf(line, "P99_US %lf", &js.p99_us);
            std::sscanf(line, "RATE %lf", &js.rate);
            std::sscanf(line, "SERVER_BEFORE %lf %ld", &before.cpu_s, &before.sleeps);
            std::sscanf(line, "SERVER_AFTER %lf %ld", &after.cpu_s, &after.sleeps);
        }
        if (js.rate > 0 && after.cpu_s > 0) {  // the script reports clock ticks
            const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
            before.cpu_s /= tick;
            after.cpu_s /= tick;
            seconds = kCalls / js.rate;
            report_server(state, before, after, kCalls, seconds, "sdk_");
        }
        ::pclose(pipe);
    }
    if (js.rate <= 0 || js.p50_us <= 0) {
        state.SkipWithError("the SDK client reported nothing");
        return;
    }
    const Figures& cpp = cpp_figures[server_name(which)];
    state.counters["sdk_p50_us"] = js.p50_us;
    state.counters["sdk_p99_us"] = js.p99_us;
    state.counters["sdk_calls_per_second"] = js.rate;
    if (cpp.p50_us > 0) {
        state.counters["p50_sdk_over_ours"] = js.p50_us / cpp.p50_us;
        state.counters["p99_sdk_over_ours"] = js.p99_us / cpp.p99_us;
    }
    if (cpp.rate > 0) state.counters["rate_ours_over_sdk"] = cpp.rate / js.rate;
    state.SetLabel(server_name(which));
}
BENCHMARK(BM_SdkClientSameServer)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return zelvatro::bench::run_quiet_and_loaded(argc, argv, [](bool) { cpp_figures.clear(); });
}
