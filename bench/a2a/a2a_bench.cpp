// A2A client throughput: send_message_sync against an in-process echo agent beside the official
// JavaScript SDK client making the same calls to the same agent, and the event-stream cutter on
// many small events and on one event near the size cap. Each runs quiet, then beside busy threads.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "zelvatro/a2a/client.hpp"
#include "zelvatro/a2a/sse_framing.hpp"
#include "support/background_load.hpp"

using namespace zelvatro;

namespace {

// A minimal JSON-RPC echo agent answering every message with a completed Task.
class EchoAgent {
public:
    // Serves the agent card at the well-known path and the JSON-RPC echo at "/" on one loopback
    // server.
    EchoAgent() {
        server_.Get("/.well-known/agent-card.json", [this](const httplib::Request&, httplib::Response& res) {
            json card = json::object();
            card["name"] = "bench echo";
            card["description"] = "echo";
            card["protocolVersion"] = "0.3.0";
            card["version"] = "1";
            // The card's url is built when the card is requested, after port_ has been set.
            card["url"] = base_url() + "/";
            card["preferredTransport"] = "JSONRPC";
            card["capabilities"] = json::object();
            card["defaultInputModes"] = json::array({"text"});
            card["defaultOutputModes"] = json::array({"text"});
            card["skills"] = json::array();
            res.set_content(card.dump(-1), "application/json");
        });
        // Echoes the request's parts back as a completed task with a status message and a
        // two-entry history; count_ is atomic so the ids stay distinct if handlers run
        // concurrently.
        server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
            json request = json::parse(req.body);
            const json& message = request["params"]["message"];
            std::string n = std::to_string(++count_);
            json reply = json::object();
            reply["kind"] = "message";
            reply["messageId"] = "agent-" + n;
            reply["role"] = "agent";
            reply["parts"] = message["parts"];
            json task = json::object();
            task["kind"] = "task";
            task["id"] = "task-" + n;
            task["contextId"] = "ctx-" + n;
            task["status"] = json::object();
            task["status"]["state"] = "completed";
            task["status"]["message"] = reply;
            task["history"] = json::array({message, reply});
            json answer = json::object();
            answer["jsonrpc"] = "2.0";
            answer["id"] = request["id"];
            answer["result"] = std::move(task);
            res.set_content(answer.dump(-1), "application/json");
        });
        // Without it Nagle and delayed ACKs cap any client at ~25 calls per second.
        server_.set_tcp_nodelay(true);
        // Both clients keep their connection alive; the library's default closes it every 5 requests.
        server_.set_keep_alive_max_count(1000000);
        // The system picks a free port; binding before the thread starts means base_url is valid
        // as soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bound already: early connections wait in the listen queue.
    }
    ~EchoAgent() {
        // stop makes listen_after_bind return, so the join does not block.
        server_.stop();
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::atomic<std::uint64_t> count_{0};
    std::thread thread_;
};

// One agent for the whole process, built on first use and shared by both client benchmarks, so
// both clients call the same server.
EchoAgent& agent() {
    static EchoAgent instance;
    return instance;
}

double cpp_calls_per_second = 0;

void BM_SendMessageSync(benchmark::State& state) {
    a2a::A2AClient client(agent().base_url());
    // 200 untimed calls warm up the connection and the server first.
    for (int i = 0; i < 200; ++i) client.send_message_sync("hi");
    // Timed by its own clock so the rate can be stored for the JS comparison, which runs later.
    auto start = std::chrono::steady_clock::now();
    std::int64_t calls = 0;
    for (auto _ : state) {
        a2a::Task task = client.send_message_sync("hi");
        benchmark::DoNotOptimize(task);
        ++calls;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read by BM_JsSdkClientSameAgent, which is registered later and therefore runs later; if this
    // benchmark is filtered out, the rate stays 0 and so does the ratio.
    cpp_calls_per_second = static_cast<double>(calls) / seconds;
    state.SetItemsProcessed(calls);
    state.counters["calls_per_second"] = cpp_calls_per_second;
}
BENCHMARK(BM_SendMessageSync)->MinTime(3.0)->UseRealTime();

// The JS SDK client against the same agent; reports both rates and their ratio.
void BM_JsSdkClientSameAgent(benchmark::State& state) {
    double js_rate = 0;
    for (auto _ : state) {
        // The script is given the agent URL and 3; the last line of the form "CALLS_PER_SECOND
        // <rate>" sets js_rate, and any other line leaves it as it was.
        std::string command = std::string("node ") + ZELVATRO_PEERS_DIR + "/a2a/bench_js_client.mjs " +
                              agent().base_url() + " 3";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("cannot start node");
            return;
        }
        char line[256];
        while (std::fgets(line, sizeof line, pipe)) std::sscanf(line, "CALLS_PER_SECOND %lf", &js_rate);
        ::pclose(pipe);
    }
    // js_rate stays 0 when node started but printed no matching line.
    if (js_rate <= 0) {
        state.SkipWithError("the JS client reported no rate");
        return;
    }
    state.counters["js_calls_per_second"] = js_rate;
    state.counters["cpp_calls_per_second"] = cpp_calls_per_second;
    state.counters["cpp_over_js"] = cpp_calls_per_second / js_rate;
}
BENCHMARK(BM_JsSdkClientSameAgent)->Iterations(1)->UseRealTime();

void feed_in_pieces(a2a::SseEventCutter& cutter, const std::string& body, std::size_t piece, std::int64_t& payloads) {
    // Fixed-size pieces make lines and events cross piece boundaries, as bytes read off a socket
    // do; the last piece may be shorter.
    for (std::size_t at = 0; at < body.size(); at += piece)
        cutter.feed(std::string_view(body).substr(at, piece), [&](std::string_view p) {
            benchmark::DoNotOptimize(p.data());
            ++payloads;
        });
}

void BM_CutterSmallEvents(benchmark::State& state) {
    std::string body;
    const std::string event =
        "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"kind\":\"status-update\",\"taskId\":\"t\"}}\n\n";
    // 100,000 copies of one event, each yielding one payload, so items processed is the number of
    // payloads summed over all iterations.
    for (int i = 0; i < 100000; ++i) body += event;
    std::int64_t payloads = 0;
    for (auto _ : state) {
        // A fresh cutter each iteration, so no partial line or CR carries over.
        a2a::SseEventCutter cutter;
        feed_in_pieces(cutter, body, 4096, payloads);
    }
    state.SetItemsProcessed(payloads);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CutterSmallEvents)->Unit(benchmark::kMillisecond);

void BM_CutterOneLargeEvent(benchmark::State& state) {
    std::string body = "data: ";
    // 64 bytes under the cap: the line is 6 + (max − 64) bytes, and with its terminator it counts
    // max − 57, so add_event_bytes does not throw.
    body.append(a2a::SseEventCutter::max_event_bytes - 64, 'x');
    body += "\n\n";
    std::int64_t payloads = 0;
    for (auto _ : state) {
        a2a::SseEventCutter cutter;
        feed_in_pieces(cutter, body, 1024, payloads);
    }
    // Exactly one payload per iteration is expected.
    if (payloads != state.iterations()) state.SkipWithError("the event was not delivered");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CutterOneLargeEvent)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The callback clears the stored C++ rate whenever run_quiet_and_loaded calls it, so a later
    // ratio does not reuse an earlier rate; the bool is ignored.
    return zelvatro::bench::run_quiet_and_loaded(argc, argv, [](bool) { cpp_calls_per_second = 0; });
}
