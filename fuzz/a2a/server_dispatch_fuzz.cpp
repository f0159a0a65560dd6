// Arbitrary request bodies through the server's JSON-RPC dispatch, in process and without sockets:
// parse, method table, parameter readers, a graph run, the stream writer. Every answer must be a
// status the server documents, and every JSON answer must parse back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "server_impl.hpp"

using namespace zelvatro;

namespace {

class EchoNode : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        graph::NodeResult result;
        result.writes.push_back({"response", input.state.get("prompt"), 0});
        co_return result;
    }
    std::string get_name() const override { return "echo"; }
};

a2a::A2AServer& server() {
    static a2a::A2AServer* instance = [] {
        auto engine = std::make_shared<graph::GraphEngine>();
        engine->chain({std::make_shared<EchoNode>()});
        return new a2a::A2AServer(engine, a2a::AgentCard{});
    }();
    return *instance;
}

void check_json(std::string_view text) {
    try {
        json::parse(text);
    } catch (const json::exception&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    a2a::A2AServer::Impl& impl = a2a::A2AServerInProcess::impl(server());
    httplib::Request request;
    httplib::Response response;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        impl.handle_jsonrpc(request, body, response);
    } catch (const json::exception&) {
        // Writing an answer that holds invalid UTF-8 throws; the route answers that with 500.
        return 0;
    }
    if (response.content_provider_) {
        std::string stream;
        httplib::DataSink sink;
        bool done = false;
        sink.write = [&](const char* d, std::size_t n) {
            stream.append(d, n);
            return true;
        };
        sink.done = [&] { done = true; };
        sink.is_writable = [] { return true; };
        response.content_provider_(0, 0, sink);
        if (!done) std::abort();
        // Frames: "data: " JSON "\n\n".
        std::size_t at = 0;
        while (at < stream.size()) {
            if (stream.compare(at, 6, "data: ") != 0) std::abort();
            const std::size_t end = stream.find("\n\n", at);
            if (end == std::string::npos) std::abort();
            check_json(std::string_view(stream).substr(at + 6, end - at - 6));
            at = end + 2;
        }
        return 0;
    }
    if (response.status == 204) {
        if (!response.body.empty()) std::abort();
    } else if (response.status == 200) {
        check_json(response.body);
    } else {
        std::abort();
    }
    return 0;
}
