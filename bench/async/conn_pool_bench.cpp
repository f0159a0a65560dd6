// Loopback requests per second of ConnPool::async_post against cpp-httplib's blocking Client with
// keep-alive, the same requests to the same in-process server; the ratios are printed after each
// phase (quiet, then beside busy threads). The second argument is the requests each caller makes
// per iteration: with 16 the blocking side's thread start-up per iteration weighs in, with 256 it
// is spread thin and the figures are the steady rates. Each side also reports the CPU its calling
// threads spent per request (user and kernel; the kernel's share is mostly the loopback send, which
// delivers the request to the server inside the sender's call).

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "support/background_load.hpp"
#include "zelvatro/async/http.hpp"

namespace async = zelvatro::async;

namespace {

const std::string kBody = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";

struct Server {
    Server() {
        // One worker per kept-alive connection, so neither client waits for a free worker.
        server.set_tcp_nodelay(true);
        server.set_keep_alive_max_count(1000000);
        server.new_task_queue = [] { return new httplib::ThreadPool(40); };
        server.Post("/v1/chat", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() {
        server.stop();
        thread.join();
    }
    httplib::Server server;
    int port = 0;
    std::thread thread;
};

Server& server() {
    static Server s;
    return s;
}

// CPU time of the calling threads, summed over every thread that calls add_this_thread().
class CallerCpu {
public:
    // The calling thread's CPU so far, in microseconds: {user + kernel, kernel}.
    static std::pair<long, long> now() {
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        const long user = ru.ru_utime.tv_sec * 1000000L + ru.ru_utime.tv_usec;
        const long kernel = ru.ru_stime.tv_sec * 1000000L + ru.ru_stime.tv_usec;
        return {user + kernel, kernel};
    }
    // For a thread that made only this side's requests, at its end.
    void add_this_thread() { add(now(), {0, 0}); }
    void add(std::pair<long, long> end, std::pair<long, long> start) {
        total_ += end.first - start.first;
        kernel_ += end.second - start.second;
    }
    void report(benchmark::State& state, long requests) const {
        if (requests <= 0) return;
        state.counters["caller_cpu_us_per_request"] = static_cast<double>(total_.load()) / static_cast<double>(requests);
        state.counters["caller_kernel_us_per_request"] = static_cast<double>(kernel_.load()) / static_cast<double>(requests);
    }

private:
    std::atomic<long> total_{0};
    std::atomic<long> kernel_{0};
};

asio::awaitable<void> pool_worker(async::ConnPool* pool, std::string port, int count, std::atomic<int>* failures) {
    const async::Headers headers{{"Content-Type", "application/json"}};
    for (int i = 0; i < count; ++i) {
        auto r = co_await pool->async_post("127.0.0.1", port, "/v1/chat", kBody, headers, false,
                                           async::RequestOptions{10000, 0, 65536, 16777216, 1048576});
        if (r.status != 200 || r.body != kBody) ++*failures;
    }
}

// Each iteration: `concurrency` coroutines on one loop, each doing `per_worker` requests in turn.
void BM_ConnPool(benchmark::State& state) {
    const int concurrency = static_cast<int>(state.range(0));
    const int per_worker = static_cast<int>(state.range(1));
    const std::string port = std::to_string(server().port);
    asio::io_context loop;
    async::ConnPool pool(loop.get_executor(), async::ConnPoolOptions{16, 30});
    std::atomic<int> failures{0};
    CallerCpu cpu;
    const auto start = CallerCpu::now();
    for (auto _ : state) {
        for (int c = 0; c < concurrency; ++c)
            asio::co_spawn(loop, pool_worker(&pool, port, per_worker, &failures), asio::detached);
        loop.restart();
        loop.run();
    }
    cpu.add(CallerCpu::now(), start);
    if (failures.load() != 0) state.SkipWithError("failed requests");
    state.SetItemsProcessed(state.iterations() * concurrency * per_worker);
    cpu.report(state, state.iterations() * concurrency * per_worker);
}

// The same with the coroutines spread over four loop threads, as callers on several threads are.
void BM_ConnPoolFourLoops(benchmark::State& state) {
    const int concurrency = static_cast<int>(state.range(0));
    const int per_worker = static_cast<int>(state.range(1));
    const std::string port = std::to_string(server().port);
    asio::io_context pool_loop;
    async::ConnPool pool(pool_loop.get_executor(), async::ConnPoolOptions{16, 30});
    std::atomic<int> failures{0};
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<asio::io_context>());
    CallerCpu cpu;
    for (auto _ : state) {
        for (int c = 0; c < concurrency; ++c)
            asio::co_spawn(*loops[static_cast<std::size_t>(c % 4)], pool_worker(&pool, port, per_worker, &failures),
                           asio::detached);
        std::vector<std::thread> threads;
        for (auto& loop : loops) {
            threads.emplace_back([&loop, &cpu] {
                loop->restart();
                loop->run();
                cpu.add_this_thread();
            });
        }
        for (auto& t : threads) t.join();
    }
    if (failures.load() != 0) state.SkipWithError("failed requests");
    state.SetItemsProcessed(state.iterations() * concurrency * per_worker);
    cpu.report(state, state.iterations() * concurrency * per_worker);
}

// Each iteration: `concurrency` threads, each with its own kept-alive Client, `per_worker` requests.
void BM_HttplibClient(benchmark::State& state) {
    const int concurrency = static_cast<int>(state.range(0));
    const int per_worker = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int c = 0; c < concurrency; ++c) {
        clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", server().port));
        clients.back()->set_keep_alive(true);
        clients.back()->set_tcp_nodelay(true);  // as curl does
    }
    std::atomic<int> failures{0};
    CallerCpu cpu;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int c = 0; c < concurrency; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < per_worker; ++i) {
                    auto r = clients[static_cast<std::size_t>(c)]->Post("/v1/chat", kBody, "application/json");
                    if (!r || r->status != 200 || r->body != kBody) ++failures;
                }
                cpu.add_this_thread();
            });
        }
        for (auto& t : threads) t.join();
    }
    if (failures.load() != 0) state.SkipWithError("failed requests");
    state.SetItemsProcessed(state.iterations() * concurrency * per_worker);
    cpu.report(state, state.iterations() * concurrency * per_worker);
}

BENCHMARK(BM_ConnPool)->Args({1, 16})->Args({16, 16})->Args({1, 256})->Args({16, 256})->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ConnPoolFourLoops)->Args({16, 16})->Args({16, 256})->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HttplibClient)->Args({1, 16})->Args({16, 16})->Args({1, 256})->Args({16, 256})->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void clear() { rates_.clear(); }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* arg : {"1/16", "16/16", "1/256", "16/256"}) {
            std::string suffix = std::string("/") + arg + "/min_time:2.000/real_time";
            auto pool = rates_.find("BM_ConnPool" + suffix);
            auto blocking = rates_.find("BM_HttplibClient" + suffix);
            if (pool == rates_.end() || blocking == rates_.end() || blocking->second <= 0) continue;
            GetOutputStream() << "ConnPool (one loop) / httplib::Client at " << arg
                              << " (concurrent/requests per caller): " << pool->second
                              << " / " << blocking->second << " requests/s = ratio " << pool->second / blocking->second
                              << "\n";
            auto spread = rates_.find("BM_ConnPoolFourLoops" + suffix);
            if (spread != rates_.end())
                GetOutputStream() << "ConnPool (four loops) / httplib::Client at " << arg
                                  << " (concurrent/requests per caller): " << spread->second << " / " << blocking->second << " requests/s = ratio "
                                  << spread->second / blocking->second << "\n";
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return zelvatro::bench::run_quiet_and_loaded(argc, argv, &reporter, [&](bool) { reporter.clear(); });
}
