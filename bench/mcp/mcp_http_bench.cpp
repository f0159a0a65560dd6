// Echo tool calls over streamable HTTP against the reference server (server-everything), one at a
// time and 16 in flight, beside the official MCP TypeScript SDK client
// (StreamableHTTPClientTransport) making the same calls to the same server in the same run; quiet,
// then beside busy threads.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "zelvatro/mcp/client/client.hpp"

using namespace zelvatro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 3000;

// server-everything on a free port, stopped with the object.
class Server {
public:
    Server() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string script = std::string(ZELVATRO_PEERS_DIR) + "/mcp/everything_http.mjs";
            execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string buffer;
        char chunk[256];
        for (;;) {
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            auto at = buffer.find("LISTENING ");
            if (at != std::string::npos && buffer.find('\n', at) != std::string::npos) {
                port_ = std::stoi(buffer.substr(at + 10));
                break;
            }
        }
        out_ = fds[0];  // kept open so that the server's log writes do not fail
        if (port_ == 0) throw std::runtime_error("server-everything did not start");
    }
    ~Server() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(out_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

Server& server() {
    static Server s;
    return s;
}

double ours[2] = {0, 0};  // calls per second at 1 and 16

asio::awaitable<void> worker(mcp::MCPClient* client, const json* args, int* left) {
    const std::string name = "echo";
    while (*left > 0) {
        --*left;
        json r = co_await client->call_tool_async(name, *args);
        benchmark::DoNotOptimize(r);
    }
}

double run_rate(mcp::MCPClient& client, int concurrency, int calls) {
    const json args = json::object({{"message", "hi"}});
    asio::io_context loop;
    int left = calls;
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(loop, worker(&client, &args, &left), asio::detached);
    auto start = Clock::now();
    loop.run();
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_HttpToolCalls(benchmark::State& state) {
    const int concurrency = static_cast<int>(state.range(0));
    mcp::MCPClient client(server().url());
    client.initialize("bench");
    double rate = 0;
    for (auto _ : state) {
        run_rate(client, concurrency, 100);  // warm-up
        rate = run_rate(client, concurrency, kCalls);
    }
    ours[concurrency == 1 ? 0 : 1] = rate;
    state.counters["calls_per_second"] = rate;
    state.SetLabel(std::to_string(concurrency) + " in flight");
}
BENCHMARK(BM_HttpToolCalls)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The SDK client against the same server; the ratios above 1 mean we are faster.
void BM_SdkHttpClientSameServer(benchmark::State& state) {
    double js[2] = {0, 0};
    for (auto _ : state) {
        std::string command = std::string("node ") + ZELVATRO_PEERS_DIR + "/mcp/bench_sdk_http_client.mjs " +
                              server().url() + "/mcp " + std::to_string(kCalls);
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("cannot start node");
            return;
        }
        char line[256];
        while (std::fgets(line, sizeof line, pipe)) {
            std::sscanf(line, "SEQUENTIAL %lf", &js[0]);
            std::sscanf(line, "CONCURRENT16 %lf", &js[1]);
        }
        ::pclose(pipe);
    }
    if (js[0] <= 0 || js[1] <= 0) {
        state.SkipWithError("the SDK client reported nothing");
        return;
    }
    state.counters["sdk_rate_1"] = js[0];
    state.counters["sdk_rate_16"] = js[1];
    if (ours[0] > 0) state.counters["ours_over_sdk_1"] = ours[0] / js[0];
    if (ours[1] > 0) state.counters["ours_over_sdk_16"] = ours[1] / js[1];
}
BENCHMARK(BM_SdkHttpClientSameServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return zelvatro::bench::run_quiet_and_loaded(argc, argv, [](bool) { ours[0] = ours[1] = 0; });
}
