// A two-node graph run through the engine: one node shouts the prompt, the next counts letters.
#include <cctype>
#include <iostream>
#include <memory>

#include "zelvatro/core/graph.hpp"

using namespace zelvatro;

namespace {

class Shout : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        std::string text = input.state.get("prompt").get<std::string>();
        // The cast to unsigned char keeps std::toupper defined for bytes above 127; "hello, graph"
        // becomes "HELLO, GRAPH".
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        co_return graph::NodeResult{{{"shout", json(text), 0}}, {}, {}};
    }
    std::string get_name() const override { return "shout"; }
};

class Count : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        // Reads the key Shout wrote, so this node depends on running after Shout in the chain.
        auto text = input.state.get("shout").get<std::string>();
        // size() counts bytes, not letters, so "HELLO, GRAPH" gives 12, counting the comma and the
        // space.
        co_return graph::NodeResult{{{"length", json(text.size()), 0}}, {}, {}};
    }
    std::string get_name() const override { return "count"; }
};

}  // namespace

int main(int argc, char** argv) {
    auto engine = std::make_shared<graph::GraphEngine>();
    // The order here is the run order; with Count first, "shout" would not yet be written when
    // Count reads it.
    engine->chain({std::make_shared<Shout>(), std::make_shared<Count>()});

    graph::RunInvocationRequest request;
    request.config.thread_id = "quickstart";
    // The first command-line argument, if given, replaces the default prompt.
    request.config.input = json{{"prompt", argc > 1 ? argv[1] : "hello, graph"}};
    request.config.cancel_token = std::make_shared<graph::CancelToken>();
    graph::InvocationResult result = graph::RunInvocation(engine, request).run();

    // final_state is read only after a completed status; any other status exits with code 1.
    if (result.status != graph::InvocationResult::completed) {
        std::cerr << "graph run failed: " << result.error << "\n";
        return 1;
    }
    std::cout << "graph run: " << result.result->final_state.dump(2) << "\n";
    return 0;
}
