// Echo tool calls over streamable HTTP against the reference server (server-everything), one at a
// time and 16 in flight, from our MCPClient and from the official MCP TypeScript SDK client
// (StreamableHTTPClientTransport) on the same server in the same run; quiet, then beside busy
// threads.
//
// The server runs on Node, whose JIT makes a fresh server markedly slower per call, and it keeps
// every event of a session, so its cost also moves with the calls it has had. Hence each phase
// starts a new server; both clients warm up on it first, and their measured rounds then alternate
// (ours, SDK / SDK, ours / ours, SDK / ...), so each client's rounds run on a server with the same
// history. Reported: the median of each client's rounds, the median of the ratios of rounds run
// side by side, and the server's main thread during each round (share of a core, CPU and sleeps
// per call): a main thread near a whole core that almost never sleeps is the bound, not the
// client. The SDK client is one Node process for the whole phase, driven round by round.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/background_load.hpp"
#include "support/proc_times.hpp"
#include "zelvatro/mcp/client/client.hpp"
#include "zelvatro/test/child_process.hpp"

using namespace zelvatro;
using Clock = std::chrono::steady_clock;

namespace {

// Measured rounds per client and setting: many short ones, so a change in the machine's load
// falls on both clients' rounds alike.
constexpr int kRounds = 5;

int calls_per_round(int concurrency) { return concurrency == 1 ? 200 : 1000; }
int warm_up_calls(int concurrency) { return concurrency == 1 ? 300 : 1000; }

// server-everything on a free port.
class Server {
public:
    Server() : child_({"node", std::string(ZELVATRO_PEERS_DIR) + "/mcp/everything_http.mjs"}) {
        port_ = child_.wait_for_port();
        // It logs every request; the drain thread is not the client's CPU.
        child_.drain_output("bench-drain");
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int pid() const { return child_.pid(); }

private:
    test::ChildProcess child_;
    int port_ = 0;
};

// One round's figures.
struct Round {
    double rate = 0;                // calls per second
    bench::ServerUse server;        // the server's main thread
    double client_us_per_call = 0;  // the client's own CPU, all its threads
};

asio::awaitable<void> worker(mcp::MCPClient* client, const json* args, int* left) {
    const std::string name = "echo";
    while (*left > 0) {
        --*left;
        json r = co_await client->call_tool_async(name, *args);
        benchmark::DoNotOptimize(r);
    }
}

Round ours_round(mcp::MCPClient& client, int server_pid, int concurrency, int calls) {
    const json args = json::object({{"message", "hi"}});
    asio::io_context loop;
    int left = calls;
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(loop, worker(&client, &args, &left), asio::detached);
    const bench::ThreadTimes before = bench::main_thread_times(server_pid);
    const double cpu = bench::own_cpu_seconds();
    const auto start = Clock::now();
    loop.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Round r;
    r.client_us_per_call = (bench::own_cpu_seconds() - cpu) * 1e6 / calls;
    r.server = bench::server_use(before, bench::main_thread_times(server_pid), calls, seconds);
    r.rate = calls / seconds;
    return r;
}

// The SDK client, one Node process driven round by round.
class SdkClient {
public:
    explicit SdkClient(const std::string& url)
        // --no-warnings: Node's fetch warns on every call once a transport's abort signal holds
        // 1500 listeners, and printing those would be the bench's cost, not the client's.
        : child_({"node", "--no-warnings", std::string(ZELVATRO_PEERS_DIR) + "/mcp/bench_sdk_http_client.mjs", url},
                 {}, {}, true) {
        if (!child_.wait_for_line("READY", std::chrono::seconds(60)))
            throw std::runtime_error("the SDK client did not start: " + child_.output());
    }

    Round round(int server_pid, int concurrency, int calls) {
        const bench::ThreadTimes before = bench::main_thread_times(server_pid);
        const auto start = Clock::now();
        child_.write_line("RUN " + std::to_string(concurrency) + " " + std::to_string(calls));
        const auto done_line = child_.wait_for_line("DONE ", std::chrono::minutes(5));
        if (!done_line) throw std::runtime_error("the SDK client ended before its round did");
        const std::string& done = *done_line;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Round r;
        if (std::sscanf(done.c_str(), "DONE %lf %lf", &r.rate, &r.client_us_per_call) != 2 || r.rate <= 0)
            throw std::runtime_error("the SDK client reported nothing");
        r.server = bench::server_use(before, bench::main_thread_times(server_pid), calls, seconds);
        return r;
    }

private:
    test::ChildProcess child_;
};

// The server and both clients of one phase (quiet or loaded); destroyed clients first.
struct Peers {
    Server server;
    mcp::MCPClient ours{server.url()};
    SdkClient sdk{server.url() + "/mcp"};
    Peers() { ours.initialize("bench"); }
};
std::unique_ptr<Peers> peers;

Peers& current_peers() {
    if (!peers) peers = std::make_unique<Peers>();
    return *peers;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_OursAndSdkAlternating(benchmark::State& state) {
    const int concurrency = static_cast<int>(state.range(0));
    const int calls = calls_per_round(concurrency);
    std::vector<Round> ours, sdk;
    try {
        Peers& p = current_peers();
        const int pid = p.server.pid();
        for (auto _ : state) {
            ours_round(p.ours, pid, concurrency, warm_up_calls(concurrency));
            p.sdk.round(pid, concurrency, warm_up_calls(concurrency));
            for (int i = 0; i < kRounds; ++i) {
                // Who goes first alternates too, so a server still getting faster favours neither.
                if (i % 2 == 0) ours.push_back(ours_round(p.ours, pid, concurrency, calls));
                sdk.push_back(p.sdk.round(pid, concurrency, calls));
                if (i % 2 == 1) ours.push_back(ours_round(p.ours, pid, concurrency, calls));
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (int i = 0; i < kRounds; ++i) {
        const auto line = [](const char* who, const Round& r) {
            std::printf("  %s %7.1f calls/s, client %5.0f us/call, server %.2f core %5.0f us/call %.2f sleeps/call\n",
                        who, r.rate, r.client_us_per_call, r.server.core, r.server.us_per_call,
                        r.server.sleeps_per_call);
        };
        std::printf("%d in flight, round %d\n", concurrency, i + 1);
        line("ours", ours[static_cast<std::size_t>(i)]);
        line("sdk ", sdk[static_cast<std::size_t>(i)]);
    }
    std::fflush(stdout);
    const auto med = [](const std::vector<Round>& rounds, auto field) {
        std::vector<double> v;
        for (const Round& r : rounds) v.push_back(field(r));
        return median(v);
    };
    const auto rate = [](const Round& r) { return r.rate; };
    const auto core = [](const Round& r) { return r.server.core; };
    const auto server_us = [](const Round& r) { return r.server.us_per_call; };
    const auto client_us = [](const Round& r) { return r.client_us_per_call; };
    state.counters["calls_per_second"] = med(ours, rate);
    state.counters["sdk_calls_per_second"] = med(sdk, rate);
    state.counters["ours_over_sdk"] = med(ours, rate) / med(sdk, rate);
    // Each round's ratio to the other client's round beside it, which share the machine's state
    // of the moment: steadier than the ratio of medians when the machine's load moves.
    std::vector<double> paired;
    for (std::size_t i = 0; i < ours.size(); ++i) paired.push_back(ours[i].rate / sdk[i].rate);
    state.counters["ours_over_sdk_paired"] = median(paired);
    state.counters["server_core"] = med(ours, core);
    state.counters["sdk_server_core"] = med(sdk, core);
    state.counters["server_us_per_call"] = med(ours, server_us);
    state.counters["sdk_server_us_per_call"] = med(sdk, server_us);
    state.counters["client_us_per_call"] = med(ours, client_us);
    state.counters["sdk_client_us_per_call"] = med(sdk, client_us);
    state.SetLabel(std::to_string(concurrency) + " in flight, medians of " + std::to_string(kRounds) + " rounds");
}
BENCHMARK(BM_OursAndSdkAlternating)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died is reported by the failed write
    const int status = zelvatro::bench::run_quiet_and_loaded(argc, argv, [](bool) { peers.reset(); });
    peers.reset();
    return status;
}
