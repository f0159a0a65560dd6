// Server throughput and footprint: "message/send" of an echo graph on our A2AServer beside the
// official JavaScript SDK 0.3 server (express) serving the same echo agent, in one run. Each
// server runs in a process of its own (ours forked before any thread starts), so its RSS and
// descriptors are its own; the load comes from four epoll threads here (support/http_load.hpp).
// Cases, each with both servers where that means something and every wait bounded:
// - req/s and p99 at 8, 64 and 1000 keep-alive connections, quiet and beside eight busy threads;
// - c=8 beside 2000 idle connections, against c=8 without them;
// - RSS per connection with 10,000 idle connections open;
// - RSS over 8 rounds of 2000 sends with lookups and a cancel client that connects per request.
// A plain program: arguments are ignored.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/background_load.hpp"
#include "support/http_load.hpp"
#include "zelvatro/a2a/server/a2a_server.hpp"
#include "zelvatro/core/graph.hpp"

using namespace zelvatro;
using namespace std::chrono_literals;
using zelvatro::bench::LoadPlan;
using zelvatro::bench::LoadResult;

namespace {

// How long any case waits for an answer before it says there was none.
constexpr int bound_s = 20;
// Four load threads: one alone saturates before a fast server does.
constexpr int load_threads = 4;

class EchoNode : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        graph::NodeResult result;
        result.writes.push_back({"response", "echo: " + input.state.get("prompt").get<std::string>(), 0});
        co_return result;
    }
    std::string get_name() const override { return "echo"; }
};

// Reads one line ending in '\n' from `fd` within `timeout`; the rest of it after `prefix`.
std::optional<std::string> read_line(int fd, std::string& buffer, const std::string& prefix,
                                     std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            std::string l = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void end_child(int pid) {
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

// A server under test in a child process: its pid and port.
class Server {
public:
    virtual ~Server() = default;
    virtual int pid() const = 0;
    virtual int port() const = 0;
};

// Our A2AServer with the echo graph, in a forked child that serves until its control pipe closes.
// Fork only while this process runs no other thread.
class OurServer : public Server {
public:
    OurServer() {
        int port_pipe[2], control[2];
        if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Nothing of the parent's stays open here: its idle connections and other children's
            // pipes must close when the parent closes them.
            ::dup2(port_pipe[1], 3);
            ::dup2(control[0], 4);
            ::syscall(SYS_close_range, 5u, ~0u, 0u);
            ::_exit(serve(3, 4));
        }
        ::close(port_pipe[1]);
        ::close(control[0]);
        control_ = control[1];
        std::string buffer;
        auto port = read_line(port_pipe[0], buffer, "LISTENING ", 30s);
        ::close(port_pipe[0]);
        if (!port) throw std::runtime_error("our server did not start");
        port_ = std::stoi(*port);
    }
    ~OurServer() override {
        ::close(control_);
        end_child(pid_);
    }
    int pid() const override { return pid_; }
    int port() const override { return port_; }

private:
    static int serve(int port_out, int control) {
        auto engine = std::make_shared<graph::GraphEngine>();
        engine->chain({std::make_shared<EchoNode>()});
        a2a::AgentCard card;
        card.name = "bench echo";
        card.protocolVersion = "0.3.0";
        a2a::A2AServer ours(engine, card);
        if (!ours.start_async("127.0.0.1", 0)) return 1;
        const std::string line = "LISTENING " + std::to_string(ours.port()) + "\n";
        if (::write(port_out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
        char c;
        while (::read(control, &c, 1) > 0) {
        }
        ours.stop();
        return 0;
    }
    int pid_ = -1;
    int port_ = 0;
    int control_ = -1;
};

// The SDK's echo server under Node, from the peers folder.
class PeerServer : public Server {
public:
    PeerServer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            if (::chdir(ZELVATRO_PEERS_DIR) != 0) ::_exit(126);
            ::execlp("node", "node", "a2a/bench_sdk_echo_server.mjs", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string buffer;
        auto port = read_line(fds[0], buffer, "LISTENING ", 30s);
        ::close(fds[0]);
        if (!port) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            throw std::runtime_error("the SDK server did not start");
        }
        port_ = std::stoi(*port);
    }
    ~PeerServer() override {
        ::kill(pid_, SIGTERM);
        end_child(pid_);
    }
    int pid() const override { return pid_; }
    int port() const override { return port_; }

private:
    int pid_ = -1;
    int port_ = 0;
};

long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int open_descriptors(int pid) {
    int n = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}

std::string send_body(const std::string& text, const std::string& message_id) {
    return R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"kind":"message","messageId":")" +
           message_id + R"(","role":"user","parts":[{"kind":"text","text":")" + text + R"("}]}}})";
}
std::string task_body(const char* method, const std::string& id) {
    return std::string(R"({"jsonrpc":"2.0","id":2,"method":")") + method + R"(","params":{"id":")" + id + R"("}})";
}

LoadResult closed_loop(const Server& server, int connections, double seconds) {
    LoadPlan plan;
    plan.port = server.port();
    plan.connections = connections;
    plan.threads = load_threads;
    plan.seconds = seconds;
    plan.bound_s = bound_s;
    plan.request = bench::http_post(server.port(), send_body("hello", "bench-1"));
    return bench::run_load(plan);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void print_load(const char* who, const LoadResult& l) {
    if (l.no_answer) {
        std::printf("  %-5s no answer in %d s (%ld connection errors)\n", who, bound_s, l.errors);
    } else {
        std::printf("  %-5s %9.0f req/s  p50 %7.2f ms  p99 %7.2f ms  (%ld answers, %ld errors, %ld non-2xx", who, l.rps,
                    l.p50_ms, l.p99_ms, l.total, l.errors, l.non2xx);
        if (l.cold > 0) std::printf("; %d connections unanswered after %d s of warm-up", l.cold, bound_s);
        if (l.starved > 0) std::printf("; %d connections never answered in the window", l.starved);
        std::printf(")\n");
    }
    std::fflush(stdout);
}

void throughput_case(const Server& ours, const Server& peer, int connections) {
    std::printf("c=%d\n", connections);
    const LoadResult o = closed_loop(ours, connections, 5);
    print_load("ours", o);
    const LoadResult s = closed_loop(peer, connections, 5);
    print_load("peer", s);
    if (o.no_answer || s.no_answer) {
        std::printf("  ratio  none: %s answered nothing (goal req/s >= 5x, p99 <= 1/3: MISSED)\n",
                    o.no_answer ? "ours" : "the peer");
        return;
    }
    const double rps = o.rps / s.rps, p99 = s.p99_ms > 0 ? o.p99_ms / s.p99_ms : 0;
    // A connection we never answered is missed whatever the figures of the others say (the p99
    // holds only one sample of it).
    const bool all = o.cold == 0 && o.starved == 0;
    std::printf("  ratio  req/s ours/peer %.2f (goal >= 5: %s)   p99 ours/peer %.3f (goal <= 0.333: %s)%s\n", rps,
                verdict(all && rps >= 5), p99, verdict(all && p99 <= 1.0 / 3),
                all ? "" : "   (some of our connections were never answered)");
    std::fflush(stdout);
}

// A tasks/get on a connection of its own: how long it took, or that it was not answered.
std::string probe(const Server& server) {
    auto answer = bench::exchange(server.port(), bench::http_post(server.port(), task_body("tasks/get", "never-sent")),
                                  std::chrono::seconds(bound_s));
    if (!answer) return "no answer in " + std::to_string(bound_s) + " s";
    char text[64];
    std::snprintf(text, sizeof text, "answered in %.1f ms", answer->ms);
    return text;
}

// Opens `count` idle connections to `server` and waits (bounded) until it holds them.
std::unique_ptr<bench::IdleConnections> hold_idle(const Server& server, int count) {
    const int before = open_descriptors(server.pid());
    auto idle = std::make_unique<bench::IdleConnections>(server.port(), count, std::chrono::seconds(bound_s));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s);
    while (open_descriptors(server.pid()) < before + idle->opened() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    return idle;
}

void idle_throughput_case(const Server& ours, const Server& peer) {
    std::printf("c=8 beside 2000 idle connections\n");
    struct Figures {
        LoadResult without, with;
        int opened = 0;
        std::string probe;
    };
    auto measure = [](const Server& server) {
        Figures f;
        f.without = closed_loop(server, 8, 5);
        auto idle = hold_idle(server, 2000);
        f.opened = idle->opened();
        f.probe = probe(server);
        f.with = closed_loop(server, 8, 5);
        return f;
    };
    const Figures o = measure(ours);
    const Figures s = measure(peer);
    for (auto [who, f] : {std::pair{"ours", &o}, std::pair{"peer", &s}}) {
        std::printf("  %s: %d idle connections open, then a tasks/get %s\n", who, f->opened, f->probe.c_str());
        print_load("  w/o", f->without);
        print_load("  with", f->with);
    }
    const bool ok = !o.with.no_answer && !o.without.no_answer && o.with.starved == 0 &&
                    o.with.rps >= 0.9 * o.without.rps;
    if (o.with.no_answer || o.without.no_answer)
        std::printf("  ours with/without: no figure (goal within 10%%: MISSED)\n");
    else
        std::printf("  ours with/without %.2f (goal >= 0.90: %s)   ours/peer with them %.2f\n",
                    o.with.rps / o.without.rps, verdict(ok), s.with.rps > 0 ? o.with.rps / s.with.rps : 0.0);
    std::fflush(stdout);
}

void idle_memory_case(const Server& ours, const Server& peer) {
    std::printf("RSS with 10,000 idle connections open\n");
    double per_ours = -1, per_peer = -1;
    for (auto [who, server, per] : {std::tuple{"ours", &ours, &per_ours}, std::tuple{"peer", &peer, &per_peer}}) {
        const long before = rss_kib(server->pid());
        const int descriptors = open_descriptors(server->pid());
        auto idle = hold_idle(*server, 10000);
        std::this_thread::sleep_for(500ms);
        const long with = rss_kib(server->pid());
        // Per connection the server took (a connect can complete before the server accepts it).
        const int held = open_descriptors(server->pid()) - descriptors;
        *per = held > 0 ? static_cast<double>(with - before) / held : -1;
        std::printf("  %-5s %ld KiB idle -> %ld KiB with %d connections open, %d of them accepted: %.2f KiB per "
                    "connection\n",
                    who, before, with, idle->opened(), held, *per);
    }
    std::printf("  ours %.2f KiB per connection (goal <= 64: %s)   ours/peer %.2f\n", per_ours,
                verdict(per_ours >= 0 && per_ours <= 64), per_peer > 0 ? per_ours / per_peer : 0.0);
    std::fflush(stdout);
}

// One round: 2000 sends over eight keep-alive connections, lookups of the tasks they made (and of
// one never sent) on a ninth, and a cancel every 20 sends on a connection of its own.
struct RoundCounts {
    long sends = 0, wrong = 0, lookups = 0, cancels = 0, unanswered = 0, errors = 0;
};

RoundCounts memory_round(const Server& server, int round) {
    constexpr int senders = 8;
    constexpr int sends = 2000;
    std::atomic<int> issued{0}, answered{0};
    std::mutex ids_mutex;
    std::vector<std::string> ids;
    std::vector<std::string> texts(senders + 1);
    std::atomic<long> wrong{0}, lookups{0};

    LoadPlan plan;
    plan.port = server.port();
    plan.connections = senders + 1;
    plan.threads = load_threads;
    plan.seconds = 0;  // until every connection is done
    plan.bound_s = bound_s;
    plan.next = [&](int conn, long seq) -> std::string {
        if (conn < senders) {
            if (issued.fetch_add(1) >= sends) return {};
            texts[conn] = "r" + std::to_string(round) + "-c" + std::to_string(conn) + "-" + std::to_string(seq);
            return bench::http_post(server.port(), send_body(texts[conn], "m-" + texts[conn]));
        }
        if (answered.load() >= sends) return {};
        std::string id = "never-sent";
        if (seq % 10 != 9) {
            std::lock_guard lock(ids_mutex);
            if (!ids.empty()) id = ids[static_cast<std::size_t>(seq) % ids.size()];
        }
        return bench::http_post(server.port(), task_body("tasks/get", id));
    };
    plan.on_answer = [&](int conn, int status, std::string_view body) {
        if (conn == senders) {
            ++lookups;
            return;
        }
        ++answered;
        try {
            const json r = json::parse(body);
            const json& task = r["result"];
            const bool right = status == 200 && task["status"]["state"].get<std::string>() == "completed" &&
                               task["status"]["message"]["parts"][0]["text"].get<std::string>() ==
                                   "echo: " + texts[static_cast<std::size_t>(conn)];
            if (!right) ++wrong;
            std::lock_guard lock(ids_mutex);
            if (ids.size() < 64) ids.push_back(task["id"].get<std::string>());
            else ids[static_cast<std::size_t>(answered.load()) % ids.size()] = task["id"].get<std::string>();
        } catch (const std::exception&) {
            ++wrong;
        }
    };

    RoundCounts counts;
    std::thread cancels([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s * 3);
        for (int next = 20; next <= sends && std::chrono::steady_clock::now() < until;) {
            if (answered.load() < next) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            std::string id;
            {
                std::lock_guard lock(ids_mutex);
                id = ids.empty() ? "never-sent" : ids.back();
            }
            if (bench::exchange(server.port(), bench::http_post(server.port(), task_body("tasks/cancel", id), "/", true),
                                std::chrono::seconds(bound_s)))
                ++counts.cancels;
            next += 20;
        }
    });
    const LoadResult r = bench::run_load(plan);
    cancels.join();
    counts.sends = answered.load();
    counts.wrong = wrong.load();
    counts.lookups = lookups.load();
    counts.unanswered = r.unanswered;
    counts.errors = r.errors;
    return counts;
}

void send_memory_case(const Server& ours, const Server& peer) {
    std::printf("RSS over 8 x 2000 sends with lookups and cancels (fresh servers, no M_ARENA_MAX)\n");
    double growth_ours = 0, growth_peer = 0;
    for (auto [who, server, growth] : {std::tuple{"ours", &ours, &growth_ours}, std::tuple{"peer", &peer, &growth_peer}}) {
        std::string rounds;
        long first = 0, last = 0;
        RoundCounts total;
        for (int round = 1; round <= 8; ++round) {
            const RoundCounts c = memory_round(*server, round);
            total.sends += c.sends;
            total.wrong += c.wrong;
            total.lookups += c.lookups;
            total.cancels += c.cancels;
            total.unanswered += c.unanswered;
            total.errors += c.errors;
            last = rss_kib(server->pid());
            if (round == 1) first = last;
            rounds += ' ';
            rounds += std::to_string(last);
        }
        *growth = 100.0 * static_cast<double>(last - first) / static_cast<double>(first);
        std::printf("  %-5s RSS KiB after each round:%s (%+.1f%% after the first)\n", who, rounds.c_str(), *growth);
        std::printf("        %ld sends answered (%ld wrong), %ld lookups, %ld cancels answered, %ld unanswered, %ld "
                    "connection errors\n",
                    total.sends, total.wrong, total.lookups, total.cancels, total.unanswered, total.errors);
    }
    std::printf("  ours grew %+.1f%% (goal <= +20%%: %s)   peer grew %+.1f%%\n", growth_ours,
                verdict(growth_ours <= 20), growth_peer);
    std::fflush(stdout);
}

}  // namespace

int main() {
    // Ten thousand idle connections take a descriptor each on both sides; the children inherit this.
    const long limit = bench::raise_fd_limit(24000);
    if (limit < 10100) std::printf("(descriptor limit %ld: the idle-connection cases open fewer)\n", limit);
    // Forked before any thread of ours exists; the threads below all end before the next fork.
    auto ours = std::make_unique<OurServer>();
    auto peer = std::make_unique<PeerServer>();

    std::printf("message/send of an echo agent on loopback, %d load threads (ours: A2AServer; peer: @a2a-js/sdk 0.3 "
                "express); every wait bounded at %d s\n",
                load_threads, bound_s);
    closed_loop(*ours, 8, 2);
    closed_loop(*peer, 8, 2);
    for (bool loaded : {false, true}) {
        std::printf("== %s\n", loaded ? "under the load of 8 busy threads" : "quiet");
        std::fflush(stdout);
        zelvatro::bench::BackgroundLoad load(loaded ? zelvatro::bench::kLoadThreads : 0);
        for (int connections : {8, 64, 1000}) throughput_case(*ours, *peer, connections);
    }
    std::printf("== quiet\n");
    idle_throughput_case(*ours, *peer);
    idle_memory_case(*ours, *peer);
    ours.reset();
    peer.reset();
    ours = std::make_unique<OurServer>();
    peer = std::make_unique<PeerServer>();
    send_memory_case(*ours, *peer);
    return 0;
}
