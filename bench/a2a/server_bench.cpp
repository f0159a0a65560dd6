// Server throughput and footprint: "message/send" of an echo graph on our A2AServer beside the
// official JavaScript SDK 0.3 server (express) serving the same echo agent, in one run. Each
// server runs in a process of its own (ours forked before any thread starts), so its RSS and
// descriptors are its own; the load comes from four epoll threads here (support/http_load.hpp).
// Cases, each with both servers where that means something and every wait bounded:
// - req/s and p99 at 8, 64 and 1000 keep-alive connections, quiet and beside eight busy threads;
// - c=8 beside 2000 idle connections, against c=8 without them;
// - RSS per connection with 10,000 idle connections open;
// - RSS over 8 rounds of 2000 sends with lookups and a cancel client that connects per request;
// - RSS before, at the peak of and after 104 bodies of 15-17 MiB, and 8 of them at once (ours only:
//   the SDK's server refuses bodies over 100 KB).
// A plain program; arguments, if any, name the cases to run (throughput, idle, idle-memory,
// send-memory, large-bodies), all of them by default.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// An agent that reads a whole document and answers a short note about it (its size and words),
// as an agent that summarises or files what it is sent does: the task it leaves behind is small.
// The prompt is read in place, so that what the server itself holds shows.
class MeasureNode : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        const auto& channels = input.state.channels();
        const auto prompt = channels.find("prompt");
        std::size_t bytes = 0, words = 0;
        if (prompt != channels.end() && prompt->second.is_string()) {
            const std::string& text = prompt->second.as_string();
            bytes = text.size();
            bool in_word = false;
            for (const char c : text) {
                const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
                if (!blank && !in_word) ++words;
                in_word = !blank;
            }
        }
        graph::NodeResult result;
        result.writes.push_back(
            {"response", std::to_string(bytes) + " bytes, " + std::to_string(words) + " words", 0});
        co_return result;
    }
    std::string get_name() const override { return "measure"; }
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
    enum class Agent { echo, measure };
    explicit OurServer(Agent agent = Agent::echo) {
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
            ::_exit(serve(3, 4, agent));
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
    static int serve(int port_out, int control, Agent agent) {
        auto engine = std::make_shared<graph::GraphEngine>();
        if (agent == Agent::echo)
            engine->chain({std::make_shared<EchoNode>()});
        else
            engine->chain({std::make_shared<MeasureNode>()});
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

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or a count ("Threads").
long status_field(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Starts the peak figure (VmHWM) again from the present RSS; false where the kernel does not let us.
bool reset_peak(int pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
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


// ---- large bodies ----------------------------------------------------------------------------

constexpr std::size_t MiB = std::size_t{1} << 20;
// The server's default body limit.
constexpr std::size_t body_limit = 16 * MiB;

// Text as people write it: words of a few letters, blanks, now and then a line break or a quoted
// word (both escaped in JSON). Appends exactly `bytes` bytes of JSON string content.
void append_text(std::string& out, std::size_t bytes, unsigned seed) {
    static const char* const words[] = {"the", "agent", "reads", "a", "long", "report", "of", "many", "pages",
                                        "and", "answers", "with", "its", "findings", "on", "each", "section"};
    const std::size_t end = out.size() + bytes;
    unsigned state = seed * 2654435761u + 1;
    while (out.size() < end) {
        state = state * 1103515245u + 12345u;
        const unsigned r = state >> 8;
        std::string piece = words[r % 17];
        if (r % 53 == 0) piece = "\\\"" + piece + "\\\"";
        piece += r % 29 == 0 ? "\\n" : " ";
        if (out.size() + piece.size() > end) piece.assign(end - out.size(), 'x');
        out += piece;
    }
}

// "message/send" with one text part; the whole body is `bytes` long.
std::string large_send(std::size_t bytes, int id) {
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"message/send","params":{"message":{"kind":"message","messageId":"big-)" +
                             std::to_string(id) + R"(","role":"user","parts":[{"kind":"text","text":")";
    const std::string tail = R"("}]}}})";
    std::string body = head;
    append_text(body, bytes - head.size() - tail.size(), static_cast<unsigned>(id));
    body += tail;
    return body;
}

// "tasks/get" of a task that exists, its params padded to `bytes`: a client that sends more
// than it must (here a member the server does not read).
std::string large_get(std::size_t bytes, int id, const std::string& task_id) {
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"tasks/get","params":{"id":")" + task_id + R"(","historyLength":1,"padding":")";
    const std::string tail = R"("}})";
    std::string body = head;
    append_text(body, bytes - head.size() - tail.size(), static_cast<unsigned>(id));
    body += tail;
    return body;
}

// One request on a connection of its own. The status, or 0 when no answer came within the bound.
struct LargeAnswer {
    int status = 0;
    std::string body;
};
LargeAnswer post_large(int port, const std::string& request) {
    auto answer = bench::exchange(port, request, std::chrono::seconds(bound_s * 3));
    if (!answer) return {};
    return {answer->status, std::move(answer->body)};
}

// RSS once the server is done: the figure after it stopped falling (or after 3 s).
long settled_rss(int pid) {
    long last = rss_kib(pid);
    for (int same = 0, i = 0; same < 3 && i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        const long now = rss_kib(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// What an answer says: "ok" for the task asked for, else what went wrong.
std::string judge(const LargeAnswer& a, bool send, std::size_t text_bytes) {
    if (a.status == 0) return "no answer";
    if (a.status != 200) return "HTTP " + std::to_string(a.status);
    try {
        const json r = json::parse(a.body);
        if (!r.contains("result")) return "error " + r["error"].dump(-1);
        const json& task = r["result"];
        const std::string state = task["status"]["state"].get<std::string>();
        if (state != "completed") return "state " + state;
        if (send) {
            const std::string note = task["status"]["message"]["parts"][0]["text"].get<std::string>();
            if (note.rfind(std::to_string(text_bytes) + " bytes", 0) != 0) return "reply " + note;
        }
        return "ok";
    } catch (const std::exception& e) {
        return std::string("unreadable answer: ") + e.what();
    }
}

// The text a send's part carries once the JSON escapes are read (0 for another request).
std::size_t text_bytes(const std::string& body) {
    std::size_t start = body.find(R"("text":")");
    const std::size_t end = body.rfind(R"("}]}}})");
    if (start == std::string::npos || end == std::string::npos) return 0;
    start += 8;
    std::size_t n = 0;
    for (std::size_t i = start; i < end; ++i, ++n)
        if (body[i] == '\\') ++i;
    return n;
}

void large_body_case() {
    std::printf("RSS with bodies of 15-17 MiB, default limits (16 MiB body), no M_ARENA_MAX or mallopt; load average "
                "%s\n",
                load_average().c_str());
    OurServer ours(OurServer::Agent::measure);
    const int pid = ours.pid();
    const bool peaks = reset_peak(pid);
    if (!peaks) std::printf("  (the peak figures are sampled: /proc/PID/clear_refs refused)\n");

    // A server that has seen concurrent load has many worker threads (each with its allocator
    // arena); the bodies below land on them in turn.
    closed_loop(ours, 96, 2);
    auto first = bench::exchange(ours.port(), bench::http_post(ours.port(), send_body("a small task", "small-1")),
                                 std::chrono::seconds(bound_s));
    std::string task_id = "never-sent";
    if (first) {
        try {
            task_id = json::parse(first->body)["result"]["id"].get<std::string>();
        } catch (const std::exception&) {
        }
    }
    const long threads = status_field(pid, "Threads");

    // Peak and settled RSS around `work`: the peak from VmHWM where it can be reset, else sampled.
    struct Figures {
        long before = 0, peak = 0, after = 0;
    };
    auto measure = [&](auto&& work) {
        Figures f;
        f.before = settled_rss(pid);
        std::atomic<bool> done{false};
        std::atomic<long> sampled{f.before};
        reset_peak(pid);
        std::thread sampler([&] {
            while (!done.load()) {
                sampled = std::max(sampled.load(), rss_kib(pid));
                std::this_thread::sleep_for(2ms);
            }
        });
        work();
        done = true;
        sampler.join();
        f.peak = peaks ? status_field(pid, "VmHWM") : sampled.load();
        f.after = settled_rss(pid);
        return f;
    };
    auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };

    // One body alone: what a single large request costs at its peak.
    for (bool send : {true, false}) {
        const std::string body = send ? large_send(body_limit - 4096, 1) : large_get(body_limit - 4096, 1, task_id);
        const std::string request = bench::http_post(ours.port(), body);
        std::string verdict_text;
        const Figures f =
            measure([&] { verdict_text = judge(post_large(ours.port(), request), send, text_bytes(body)); });
        std::printf("  one %-12s of %.2f MiB (%s): RSS %.1f -> peak %.1f (+%.1f MiB, %.2fx the body) -> %.1f MiB after\n",
                    send ? "message/send" : "tasks/get", mib(static_cast<long>(body.size() / 1024)), verdict_text.c_str(),
                    mib(f.before), mib(f.peak), mib(f.peak - f.before),
                    static_cast<double>(f.peak - f.before) * 1024.0 / static_cast<double>(body.size()), mib(f.after));
    }

    // 104 bodies one after another, each on a fresh connection: 8 rounds of 6 sends and 6 padded
    // lookups spread over 15-16 MiB, and one of 17 MiB, over the limit.
    std::vector<std::string> sends, gets;
    std::vector<std::size_t> sizes;
    for (int k = 0; k < 6; ++k) {
        const std::size_t s = 15 * MiB + static_cast<std::size_t>(k) * (MiB - 8192) / 5;
        sizes.push_back(s);
        sends.push_back(bench::http_post(ours.port(), large_send(s, 100 + k)));
        gets.push_back(bench::http_post(ours.port(), large_get(s, 200 + k, task_id)));
    }
    const std::string over = bench::http_post(ours.port(), large_send(17 * MiB, 300));
    std::vector<std::size_t> send_text;
    for (const std::string& r : sends) send_text.push_back(text_bytes(r));
    long ok = 0, refused = 0, wrong = 0;
    std::set<std::string> faults;
    double seconds = 0;
    const Figures sequential = measure([&] {
        const auto started = std::chrono::steady_clock::now();
        for (int round = 0; round < 8; ++round) {
            for (int k = 0; k < 6; ++k) {
                for (bool send : {true, false}) {
                    const std::string v = judge(post_large(ours.port(), send ? sends[k] : gets[k]), send, send_text[k]);
                    if (v == "ok") {
                        ++ok;
                    } else {
                        ++wrong;
                        faults.insert(v);
                    }
                }
            }
            const LargeAnswer a = post_large(ours.port(), over);
            if (a.status == 413) {
                ++refused;
            } else {
                ++wrong;
                faults.insert("over the limit: " + (a.status ? "HTTP " + std::to_string(a.status) : "no answer"));
            }
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    });
    std::printf("  104 bodies one after another (%ld worker and I/O threads): %ld answered 200, %ld answered 413, %ld "
                "wrong%s%s; %.0f ms a body, sending included\n",
                threads, ok, refused, wrong, faults.empty() ? "" : ": ", faults.empty() ? "" : faults.begin()->c_str(),
                1000.0 * seconds / 104);
    std::printf("    RSS %.1f MiB before, %.1f at the peak, %.1f after (goal after <= 256: %s)\n", mib(sequential.before),
                mib(sequential.peak), mib(sequential.after), verdict(wrong == 0 && mib(sequential.after) <= 256));

    // Eight at once, of the largest size under the limit, each on its own connection.
    for (bool send : {true, false}) {
        const std::size_t size = sizes.back();
        std::vector<std::string> requests;
        for (int i = 0; i < 8; ++i)
            requests.push_back(
                bench::http_post(ours.port(), send ? large_send(size, 400 + i) : large_get(size, 400 + i, task_id)));
        std::vector<std::string> verdicts(8);
        double took = 0;
        const Figures f = measure([&] {
            const auto began = std::chrono::steady_clock::now();
            std::vector<std::thread> clients;
            for (int i = 0; i < 8; ++i)
                clients.emplace_back([&, i] {
                    const std::string& r = requests[static_cast<std::size_t>(i)];
                    verdicts[static_cast<std::size_t>(i)] = judge(post_large(ours.port(), r), send, text_bytes(r));
                });
            for (auto& c : clients) c.join();
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        });
        const long good = std::count(verdicts.begin(), verdicts.end(), "ok");
        const auto fault = std::find_if(verdicts.begin(), verdicts.end(), [](const std::string& v) { return v != "ok"; });
        const double bound = 8.0 * 4.0 * static_cast<double>(size) / MiB;
        std::printf("  8 %-12s of %.2f MiB at once (%ld of 8 right%s%s, %.2f s): RSS %.1f MiB before, %.1f at the peak, "
                    "%.1f after (goal peak <= 8 x 4 x %.2f = %.0f: %s)\n",
                    send ? "message/send" : "tasks/get", static_cast<double>(size) / MiB, good, good == 8 ? "" : "; ",
                    good == 8 ? "" : fault->c_str(), took, mib(f.before), mib(f.peak), mib(f.after),
                    static_cast<double>(size) / MiB, bound, verdict(good == 8 && mib(f.peak) <= bound));
    }

    // The peer's express.json() refuses bodies over 100 KB (413): it has no figures for this case.
    std::printf("  peer: none (the SDK's server refuses bodies over 100 KB)\n");
    std::printf("  load average %s\n", load_average().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> chosen(argv + 1, argv + argc);
    auto wanted = [&](const char* name) { return chosen.empty() || chosen.count(name) != 0; };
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
    if (wanted("throughput")) {
        for (bool loaded : {false, true}) {
            std::printf("== %s\n", loaded ? "under the load of 8 busy threads" : "quiet");
            std::fflush(stdout);
            zelvatro::bench::BackgroundLoad load(loaded ? zelvatro::bench::kLoadThreads : 0);
            for (int connections : {8, 64, 1000}) throughput_case(*ours, *peer, connections);
        }
    }
    std::printf("== quiet\n");
    if (wanted("idle")) idle_throughput_case(*ours, *peer);
    if (wanted("idle-memory")) idle_memory_case(*ours, *peer);
    if (wanted("send-memory")) {
        ours.reset();
        peer.reset();
        ours = std::make_unique<OurServer>();
        peer = std::make_unique<PeerServer>();
        send_memory_case(*ours, *peer);
    }
    ours.reset();
    if (wanted("large-bodies")) large_body_case();
    return 0;
}
