/*
 * Support code for the A2A server tests. It wraps callables as graph nodes, builds one-node
 * graphs, holds runs at a gate, runs a loopback server, and builds JSON-RPC request texts. A test
 * builds a graph with echo_graph or gated_graph, hands it to RunningServer, and posts texts made
 * by rpc and send_params. The Gate is shared through atomics between the test thread and GateNode
 * coroutines. A test calls wait_for_waiting before open() to be sure the runs are parked.
 */
#pragma once
// Graph nodes, a gate that holds runs until a test lets them go, a running server and raw HTTP
// helpers for the server tests.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/a2a/server/a2a_server.hpp"
#include "zelvatro/core/graph.hpp"

namespace zelvatro::a2a::testing {

using StateFn = std::function<graph::NodeResult(const graph::GraphState&)>;

class FnNode : public graph::GraphNode {
public:
    FnNode(std::string name, StateFn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    // The callable runs synchronously inside the coroutine and sees only the graph state, never
    // the rest of the input.
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override { co_return fn_(input.state); }
    std::string get_name() const override { return name_; }

private:
    std::string name_;
    StateFn fn_;
};

inline graph::NodeResult write(std::string channel, json value) {
    graph::NodeResult result;
    result.writes.push_back({std::move(channel), std::move(value), 0});
    return result;
}

inline std::shared_ptr<graph::GraphEngine> single_node_graph(StateFn fn) {
    auto engine = std::make_shared<graph::GraphEngine>();
    // The graph has exactly one node, named "step", so the callable's writes are the whole result
    // of a run.
    engine->chain({std::make_shared<FnNode>("step", std::move(fn))});
    return engine;
}

// "response" = "echo: " + "prompt".
inline std::shared_ptr<graph::GraphEngine> echo_graph() {
    return single_node_graph([](const graph::GraphState& s) {
        return write("response", "echo: " + s.get("prompt").get<std::string>());
    });
}

// Runs whose prompt begins with "hold" wait at the gate until open() (or until their run is
// cancelled: the wait is a timer, which the run's token aborts); other prompts pass at once.
struct Gate {
    std::atomic<bool> opened{false};
    std::atomic<int> waiting{0};

    void open() { opened.store(true); }
    // Until `count` runs are waiting, at most `timeout`.
    bool wait_for_waiting(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Polls every 2 ms. It returns true as soon as `count` runs are parked, and false once the
        // deadline passes. With the default, a test waiting for 2 runs gives up after 20 seconds.
        while (waiting.load() < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

class GateNode : public graph::GraphNode {
public:
    explicit GateNode(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        const std::string prompt = input.state.get("prompt").get<std::string>();
        // rfind at position 0 is a prefix test: "hold me" is held, while "do hold" is echoed at
        // once.
        if (prompt.rfind("hold", 0) != 0) co_return write("response", "echo: " + prompt);
        // The counter is scoped, so `waiting` drops again when the node returns or when a
        // cancelled timer wait unwinds the coroutine.
        struct Count {
            Gate& gate;
            explicit Count(Gate& g) : gate(g) { ++gate.waiting; }
            ~Count() { --gate.waiting; }
        } count(*gate_);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Waiting on a short timer instead of sleeping keeps the executor thread free and gives
        // cancellation a wait to abort.
        while (!gate_->opened.load()) {
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return write("response", "released: " + prompt);
    }
    std::string get_name() const override { return "gate"; }

private:
    std::shared_ptr<Gate> gate_;
};

inline std::shared_ptr<graph::GraphEngine> gated_graph(std::shared_ptr<Gate> gate) {
    auto engine = std::make_shared<graph::GraphEngine>();
    engine->chain({std::make_shared<GateNode>(std::move(gate))});
    return engine;
}

inline AgentCard test_card() {
    AgentCard card;
    card.name = "server under test";
    card.description = "graph served over A2A";
    card.url = "http://127.0.0.1/";
    card.version = "1.0.0";
    card.protocolVersion = "0.3.0";
    card.defaultInputModes = {"text"};
    card.defaultOutputModes = {"text"};
    card.capabilities.streaming = true;
    return card;
}

// A server listening on a free loopback port for the lifetime of the object.
struct RunningServer {
    std::unique_ptr<A2AServer> server;

    explicit RunningServer(std::shared_ptr<graph::GraphEngine> engine,
                           std::shared_ptr<GraphAgentAdapter> adapter = nullptr, AgentCard card = test_card())
        : server(std::make_unique<A2AServer>(std::move(engine), std::move(card), std::move(adapter))) {
        // Port 0 leaves the choice of port to the server; port() is then used to reach it. A
        // failed start throws, so the destructor never calls stop() on a server that did not
        // start.
        if (!server->start_async("127.0.0.1", 0)) throw std::runtime_error("server did not start");
    }
    explicit RunningServer(std::unique_ptr<A2AServer> s) : server(std::move(s)) {
        if (!server->start_async("127.0.0.1", 0)) throw std::runtime_error("server did not start");
    }
    // Stopping here ties the server's life to this object, so each test gets its own server.
    ~RunningServer() { server->stop(); }

    int port() const { return server->port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // Each call makes a new client. The 60 second read timeout leaves room for responses from runs
    // held at a gate.
    httplib::Client http() const {
        httplib::Client client("127.0.0.1", port());
        client.set_read_timeout(60, 0);
        client.set_tcp_nodelay(true);
        return client;
    }
    // POST "/" with `body` as JSON.
    httplib::Result post(const std::string& body) const { return http().Post("/", body, "application/json"); }
};

// A JSON-RPC request text.
inline std::string rpc(const std::string& method, const json& params, const json& id = 1) {
    json request = json::object();
    request["jsonrpc"] = "2.0";
    // The id defaults to 1, so tests that send several requests pass their own ids to tell the
    // responses apart.
    request["id"] = id;
    request["method"] = method;
    request["params"] = params;
    // dump(-1) gives compact single-line text with no indentation.
    return request.dump(-1);
}

inline json send_params(const std::string& text, const std::string& task_id = {}) {
    json message = json::object();
    message["kind"] = "message";
    // The message id comes from the text, so "hi" gives "m-hi" and sending the same text twice
    // repeats the id.
    message["messageId"] = "m-" + text;
    message["role"] = "user";
    message["parts"] = json::array({json{{"kind", "text"}, {"text", text}}});
    // A taskId is added only when one is given, so the message continues an existing task;
    // otherwise the field is left out.
    if (!task_id.empty()) message["taskId"] = task_id;
    return json{{"message", message}};
}

}  // namespace zelvatro::a2a::testing
