// Server throughput: "message/send" of an echo graph under autocannon at 8 and 64 connections,
// beside the official JavaScript SDK 0.3 server (express) serving the same echo agent, in one run.
// Reports requests per second, p99 latency and their ratios, and each server's RSS before and
// after 50000 further sends. Each comparison runs quiet and then beside eight busy threads. A plain
// program: arguments are ignored.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/background_load.hpp"
#include "zelvatro/a2a/server/a2a_server.hpp"
#include "zelvatro/core/graph.hpp"

using namespace zelvatro;

namespace {

class EchoNode : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        graph::NodeResult result;
        result.writes.push_back({"response", "echo: " + input.state.get("prompt").get<std::string>(), 0});
        co_return result;
    }
    std::string get_name() const override { return "echo"; }
};

// `node script args...` from the peers folder with its standard output on a pipe.
class NodeProcess {
public:
    explicit NodeProcess(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            if (::chdir(ZELVATRO_PEERS_DIR) != 0) ::_exit(126);
            std::vector<char*> argv;
            std::string node = "node";
            argv.push_back(node.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("node", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~NodeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(20000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (out_ >= 0) ::close(out_);
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // The rest of the first line starting with `prefix`.
    std::optional<std::string> line(const std::string& prefix, std::chrono::seconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

long rss_kib(const std::string& status_path) {
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Load {
    double rps = 0;
    double p50 = 0;
    double p99 = 0;
    long total = 0;
    long errors = 0;
    long non2xx = 0;
};

// Four load threads: one Node thread alone saturates before our server does.
constexpr int load_workers = 4;

Load autocannon(const std::string& url, int connections, int seconds, long amount = 0) {
    std::vector<std::string> args{"a2a/bench_autocannon.mjs", url, std::to_string(connections), std::to_string(seconds),
                                  std::to_string(load_workers)};
    if (amount > 0) args.push_back(std::to_string(amount));
    NodeProcess load(args);
    auto result = load.line("RESULT ", std::chrono::seconds(seconds + 300));
    if (!result) throw std::runtime_error("autocannon printed no result");
    json r = json::parse(*result);
    Load out;
    out.rps = r["rps"].get<double>();
    out.p50 = r["p50"].get<double>();
    out.p99 = r["p99"].get<double>();
    out.total = r["total"].get<long>();
    out.errors = r["errors"].get<long>();
    out.non2xx = r["non2xx"].get<long>();
    return out;
}

void print_load(const char* who, int connections, const Load& l) {
    std::printf("%-6s c=%-3d  %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  (%ld requests, %ld errors, %ld non-2xx)\n", who,
                connections, l.rps, l.p50, l.p99, l.total, l.errors, l.non2xx);
}

}  // namespace

int main() {
    auto engine = std::make_shared<graph::GraphEngine>();
    engine->chain({std::make_shared<EchoNode>()});
    a2a::AgentCard card;
    card.name = "bench echo";
    card.protocolVersion = "0.3.0";
    a2a::A2AServer ours(engine, card);
    if (!ours.start_async("127.0.0.1", 0)) {
        std::fprintf(stderr, "our server did not start\n");
        return 1;
    }
    const std::string our_url = "http://127.0.0.1:" + std::to_string(ours.port()) + "/";

    NodeProcess sdk({"a2a/bench_sdk_echo_server.mjs"});
    auto sdk_port = sdk.line("LISTENING ", std::chrono::seconds(30));
    if (!sdk_port) {
        std::fprintf(stderr, "the SDK server did not start\n");
        return 1;
    }
    const std::string sdk_url = "http://127.0.0.1:" + *sdk_port + "/";
    const std::string sdk_status = "/proc/" + std::to_string(sdk.pid()) + "/status";

    std::printf("message/send of an echo agent, autocannon on loopback (ours: A2AServer; peer: @a2a-js/sdk 0.3 express)\n");
    autocannon(our_url, 8, 2);
    autocannon(sdk_url, 8, 2);
    for (bool loaded : {false, true}) {
        std::printf("== %s\n", loaded ? "under the load of 8 busy threads" : "quiet");
        std::fflush(stdout);
        zelvatro::bench::BackgroundLoad load(loaded ? zelvatro::bench::kLoadThreads : 0);
        for (int connections : {8, 64}) {
            const Load o = autocannon(our_url, connections, 5);
            const Load s = autocannon(sdk_url, connections, 5);
            print_load("ours", connections, o);
            print_load("peer", connections, s);
            std::printf("ratio  c=%-3d  req/s ours/peer %.2f (goal >= 5)   p99 ours/peer %.3f (goal <= 0.333)\n",
                        connections, s.rps > 0 ? o.rps / s.rps : 0.0, s.p99 > 0 ? o.p99 / s.p99 : 0.0);
            std::fflush(stdout);
        }
    }

    const long our_before = rss_kib("/proc/self/status");
    const long sdk_before = rss_kib(sdk_status);
    autocannon(our_url, 8, 0, 50000);
    autocannon(sdk_url, 8, 0, 50000);
    const long our_after = rss_kib("/proc/self/status");
    const long sdk_after = rss_kib(sdk_status);
    std::printf("RSS   ours %ld KiB -> %ld KiB after 50000 more sends (%+.1f%%)\n", our_before, our_after,
                100.0 * (our_after - our_before) / our_before);
    std::printf("RSS   peer %ld KiB -> %ld KiB after 50000 more sends (%+.1f%%)\n", sdk_before, sdk_after,
                100.0 * (sdk_after - sdk_before) / sdk_before);
    ours.stop();
    return 0;
}
