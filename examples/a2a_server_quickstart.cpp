// Serves a two-node graph as an A2A agent on 127.0.0.1 until SIGINT or SIGTERM.
//   a2a_server_quickstart PORT
// The first node counts the words of the message, the second writes the reply. The server's
// default adapter puts the message text in the channel "prompt" and answers the channel "response".
#include <signal.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "zelvatro/a2a/server/a2a_server.hpp"
#include "zelvatro/core/graph.hpp"

using namespace zelvatro;

namespace {

class CountWords : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        std::istringstream text(input.state.get("prompt").get<std::string>());
        std::size_t words = 0;
        for (std::string word; text >> word;) ++words;
        co_return graph::NodeResult{{{"words", json(words), 0}}, {}, {}};
    }
    std::string get_name() const override { return "count_words"; }
};

class Reply : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        std::string reply = "you said \"" + input.state.get("prompt").get<std::string>() + "\" (" +
                            std::to_string(input.state.get("words").get<std::size_t>()) + " words)";
        co_return graph::NodeResult{{{"response", json(reply), 0}}, {}, {}};
    }
    std::string get_name() const override { return "reply"; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: a2a_server_quickstart PORT\n";
        return 2;
    }
    const int port = std::stoi(argv[1]);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    // Blocked before the server starts its threads, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto engine = std::make_shared<graph::GraphEngine>();
    engine->chain({std::make_shared<CountWords>(), std::make_shared<Reply>()});

    a2a::AgentCard card;
    card.name = "word counter";
    card.description = "a two-node graph served over A2A";
    card.url = url + "/";  // where clients send their JSON-RPC requests
    card.version = "1.0.0";
    card.protocolVersion = "0.3.0";
    card.defaultInputModes = {"text"};
    card.defaultOutputModes = {"text"};
    card.capabilities.streaming = true;

    a2a::A2AServer server(engine, card);
    if (!server.start_async("127.0.0.1", port)) {
        std::cerr << "a2a_server_quickstart: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "serving " << url << std::endl;

    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    std::cout << "server stopped" << std::endl;
    return 0;
}
