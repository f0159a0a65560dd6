#pragma once
// A closed-loop HTTP/1.1 load generator on raw sockets: a few threads, each with an epoll set over
// its share of the connections, each connection sending one request, reading the whole answer and
// sending the next. Requests are built before they are timed (or by a cheap callback), so four
// threads stay well below what the servers under test can take. Also holders of idle connections.
// Every run is bounded: a server that stops answering is reported, not waited for.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelvatro::bench {

// A raw HTTP/1.1 POST of `body` to `target` on 127.0.0.1:port.
inline std::string http_post(int port, const std::string& body, const std::string& target = "/",
                             bool close = false) {
    std::string r = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) r += "Connection: close\r\n";
    r += "\r\n";
    r += body;
    return r;
}

// Raises the soft descriptor limit to `want` (and the hard one where allowed). Returns the soft
// limit in force afterwards.
inline long raise_fd_limit(long want) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (static_cast<long>(rl.rlim_cur) >= want) return static_cast<long>(rl.rlim_cur);
    rlimit up = rl;
    up.rlim_cur = static_cast<rlim_t>(want);
    if (up.rlim_max < up.rlim_cur) up.rlim_max = up.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &up) != 0) {
        up.rlim_cur = rl.rlim_max;
        up.rlim_max = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &up);
    }
    ::getrlimit(RLIMIT_NOFILE, &rl);
    return static_cast<long>(rl.rlim_cur);
}

inline int connect_nonblocking(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that connect and then send nothing, held until destroyed.
class IdleConnections {
public:
    // Opens `count` connections; waits (at most `bound`) until each has connected. `opened()`
    // says how many did.
    IdleConnections(int port, int count, std::chrono::seconds bound = std::chrono::seconds(20)) {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        int pending = 0;
        for (int i = 0; i < count; ++i) {
            const int fd = connect_nonblocking(port);
            if (fd < 0) {
                ++failed_;
                continue;
            }
            fds_.push_back(fd);
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            ++pending;
            // Keep the listener's backlog from overflowing into SYN retries: drain completions as we go.
            if (pending >= 256) pending -= drain(ep, pending, 0);
        }
        const auto until = std::chrono::steady_clock::now() + bound;
        while (pending > 0 && std::chrono::steady_clock::now() < until) pending -= drain(ep, pending, 100);
        failed_ += pending;
        ::close(ep);
    }
    ~IdleConnections() {
        for (int fd : fds_) ::close(fd);
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;
    int opened() const { return static_cast<int>(fds_.size()) - failed_; }

private:
    int drain(int ep, int pending, int timeout_ms) {
        epoll_event events[256];
        const int n = ::epoll_wait(ep, events, std::min(pending, 256), timeout_ms);
        for (int i = 0; i < n; ++i) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(events[i].data.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) ++failed_;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
        }
        return n < 0 ? 0 : n;
    }
    std::vector<int> fds_;
    int failed_ = 0;
};

struct LoadResult {
    double seconds = 0;       // the measured window
    double rps = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    long total = 0;           // answers received in the window
    long errors = 0;          // connections refused, reset or closed mid-answer
    long non2xx = 0;
    long unanswered = 0;      // requests still waiting when the run ended
    int cold = 0;             // connections without an answer when the window opened
    int starved = 0;          // connections without an answer in the window
    double warmup_s = 0;      // until every connection had its first answer (or the bound)
    bool no_answer = false;   // not one answer within the bound
};

struct LoadPlan {
    int port = 0;
    int connections = 8;
    int threads = 4;
    // Stop after `seconds`; or, when `amount` > 0, after that many answers; or, when both are 0,
    // once every connection is done (`next` returned an empty request).
    double seconds = 5;
    long amount = 0;
    double bound_s = 20;      // give up after this long without an answer
    // The request a connection sends next; `conn` is the connection's index in the plan, `seq` counts
    // its requests; empty: the connection is done. Default: `request` every time.
    std::string request;
    std::function<std::string(int conn, long seq)> next;
    std::function<void(int conn, int status, std::string_view body)> on_answer;  // optional; any thread
    std::function<bool(int conn)> connection_per_request;  // optional: these open one per request
};

namespace detail {

// One HTTP answer read off a connection's bytes: complete once its body is in.
struct AnswerReader {
    std::string buf;
    int status = 0;
    bool close = false;
    std::size_t body_at = std::string::npos;
    std::size_t body_len = 0;
    bool chunked = false;

    void reset() {
        buf.clear();
        status = 0;
        close = false;
        body_at = std::string::npos;
        body_len = 0;
        chunked = false;
    }
    static bool header_is(std::string_view line, std::string_view name) {
        if (line.size() < name.size() + 1 || line[name.size()] != ':') return false;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
        return true;
    }
    static std::string lower_value(std::string_view line, std::size_t name_len) {
        std::string v(line.substr(name_len + 1));
        v.erase(0, v.find_first_not_of(" \t"));
        for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return v;
    }
    // Returns the length of the complete answer in `buf` (0: not yet, -1: malformed). `body` is set.
    long complete(std::string_view& body) {
        if (body_at == std::string::npos) {
            const std::size_t end = buf.find("\r\n\r\n");
            if (end == std::string::npos) return buf.size() > (1u << 20) ? -1 : 0;
            if (buf.compare(0, 5, "HTTP/") != 0 || buf.size() < 12) return -1;
            status = std::atoi(buf.c_str() + 9);
            const bool http10 = buf.compare(0, 8, "HTTP/1.0") == 0;
            close = http10;
            std::size_t at = buf.find("\r\n") + 2;
            while (at < end) {
                const std::size_t eol = buf.find("\r\n", at);
                const std::string_view line(buf.data() + at, eol - at);
                if (header_is(line, "content-length"))
                    body_len = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
                else if (header_is(line, "transfer-encoding"))
                    chunked = lower_value(line, 17).find("chunked") != std::string::npos;
                else if (header_is(line, "connection")) {
                    const std::string v = lower_value(line, 10);
                    if (v.find("close") != std::string::npos) close = true;
                    if (v.find("keep-alive") != std::string::npos) close = false;
                }
                at = eol + 2;
            }
            body_at = end + 4;
        }
        if (!chunked) {
            if (buf.size() < body_at + body_len) return 0;
            body = std::string_view(buf.data() + body_at, body_len);
            return static_cast<long>(body_at + body_len);
        }
        // Chunked: walk the chunk sizes (the bench's answers are small, so rescanning is cheap).
        std::size_t at = body_at;
        for (;;) {
            const std::size_t eol = buf.find("\r\n", at);
            if (eol == std::string::npos) return 0;
            const std::size_t size = std::strtoul(buf.c_str() + at, nullptr, 16);
            if (size == 0) {
                // The last chunk, then trailers (usually none) up to an empty line.
                const std::size_t trailer_end = buf.find("\r\n\r\n", eol);
                if (trailer_end == std::string::npos) return 0;
                body = std::string_view(buf.data() + body_at, at - body_at);  // the chunks as sent
                return static_cast<long>(trailer_end + 4);
            }
            at = eol + 2 + size + 2;
            if (buf.size() < at) return 0;
        }
    }
};

struct Conn {
    int index = 0;
    int fd = -1;
    bool connecting = false;
    std::string out;
    std::size_t written = 0;
    long seq = 0;
    bool waiting = false;
    bool done = false;
    bool retry = false;
    std::string pending;  // a request to send again
    long answers = 0;
    long window_answers = 0;
    std::chrono::steady_clock::time_point sent;
    AnswerReader in;
};

struct ThreadResult {
    std::vector<std::uint32_t> latencies_us;
    long total = 0, errors = 0, non2xx = 0, unanswered = 0;
    int starved = 0;
};

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The span whose answers count. A timed run opens it once every connection has had an answer, so
// connection set-up (a listener's backlog overflowing under a thousand connects) stays out of it.
struct Window {
    std::atomic<std::int64_t> open_ns{0};  // 0: not open yet
    std::atomic<std::int64_t> close_ns{INT64_MAX};
    std::atomic<int> warm{0};              // connections with at least one answer
    bool holds(std::int64_t t) const {
        const std::int64_t open = open_ns.load(std::memory_order_relaxed);
        return open != 0 && t >= open && t <= close_ns.load(std::memory_order_relaxed);
    }
};

class LoadThread {
public:
    LoadThread(const LoadPlan& plan, std::vector<int> indices, std::atomic<long>& answered,
               std::atomic<long>& issued, std::atomic<int>& finished, Window& window, std::atomic<bool>& stop)
        : plan_(plan), answered_(answered), issued_(issued), finished_(finished), window_(window), stop_(stop) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        conns_.resize(indices.size());
        for (std::size_t i = 0; i < indices.size(); ++i) conns_[i].index = indices[i];
        result_.latencies_us.reserve(1 << 16);
    }
    ~LoadThread() {
        for (auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
        ::close(ep_);
    }
    LoadThread(const LoadThread&) = delete;
    LoadThread& operator=(const LoadThread&) = delete;

    void run() {
        // Connections join a few at a time, each once an earlier one has had its first answer: a
        // thousand connects at once overflow a listener's backlog, and the connects it drops are
        // retried by the kernel seconds later, which measures the backlog, not the server.
        for (; next_cold_ < conns_.size() && next_cold_ < ramp; ++next_cold_) start(conns_[next_cold_]);
        epoll_event events[256];
        while (!stop_.load(std::memory_order_relaxed)) {
            const int n = ::epoll_wait(ep_, events, 256, 20);
            for (int i = 0; i < n; ++i) {
                Conn& c = conns_[events[i].data.u32];
                if (c.fd < 0) continue;
                if (events[i].events & (EPOLLERR | EPOLLHUP) && !(events[i].events & EPOLLIN)) {
                    fail(c);
                    continue;
                }
                if (c.connecting) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0) {
                        fail(c);
                        continue;
                    }
                    c.connecting = false;
                }
                if (events[i].events & EPOLLOUT) write_some(c);
                if (c.fd >= 0 && (events[i].events & EPOLLIN)) read_some(c);
            }
            if (retries_) {
                // A refusing server is retried, but not in a tight loop.
                retries_ = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (auto& c : conns_)
                    if (c.retry) {
                        c.retry = false;
                        start(c);
                    }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Requests still waiting count with their age so far: a server that starves some
        // connections shows it in the tail.
        for (auto& c : conns_) {
            if (c.window_answers == 0 && !c.done) ++result_.starved;
            if (c.waiting) {
                ++result_.unanswered;
                result_.latencies_us.push_back(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
            }
        }
    }
    ThreadResult& result() { return result_; }

private:
    bool want_more() {
        if (plan_.amount <= 0) return true;
        return issued_.fetch_add(1, std::memory_order_relaxed) < plan_.amount;
    }
    void start(Conn& c) {
        if (c.done) return;
        std::string request;
        if (!c.pending.empty()) {
            request = std::move(c.pending);
            c.pending.clear();
        } else {
            if (!want_more()) return;
            request = plan_.next ? plan_.next(c.index, c.seq) : plan_.request;
            if (request.empty()) {
                close_conn(c);
                c.done = true;
                finished_.fetch_add(1);
                if (c.answers == 0 && next_cold_ < conns_.size()) start(conns_[next_cold_++]);
                return;
            }
        }
        if (c.fd < 0) {
            c.fd = connect_nonblocking(plan_.port);
            if (c.fd < 0) {
                ++result_.errors;
                c.pending = std::move(request);
                c.retry = retries_ = true;
                return;
            }
            c.connecting = true;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
            ev.data.u32 = static_cast<std::uint32_t>(&c - conns_.data());
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        }
        c.out = std::move(request);
        ++c.seq;
        c.written = 0;
        c.in.reset();
        c.waiting = true;
        c.sent = std::chrono::steady_clock::now();
        if (!c.connecting) write_some(c);
    }
    void write_some(Conn& c) {
        while (c.waiting && c.written < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
            if (n > 0) {
                c.written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            fail(c);
            return;
        }
    }
    void read_some(Conn& c) {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                c.in.buf.append(chunk, static_cast<std::size_t>(n));
                if (!c.waiting) continue;  // bytes nobody asked for: dropped below
                std::string_view body;
                const long len = c.in.complete(body);
                if (len < 0) {
                    fail(c);
                    return;
                }
                if (len == 0) continue;
                answer(c, body);
                if (c.fd < 0 || !c.waiting) return;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            // Closed or reset: an error only when an answer was owed.
            if (c.waiting) {
                fail(c);
            } else {
                close_conn(c);
                start(c);
            }
            return;
        }
    }
    void answer(Conn& c, std::string_view body) {
        const auto now = std::chrono::steady_clock::now();
        c.waiting = false;
        if (c.answers++ == 0) {
            window_.warm.fetch_add(1);
            if (next_cold_ < conns_.size()) start(conns_[next_cold_++]);
        }
        if (window_.holds(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())) {
            ++c.window_answers;
            result_.latencies_us.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
            ++result_.total;
            if (c.in.status < 200 || c.in.status > 299) ++result_.non2xx;
        }
        if (plan_.on_answer) plan_.on_answer(c.index, c.in.status, body);
        answered_.fetch_add(1, std::memory_order_relaxed);
        const bool close = c.in.close || (plan_.connection_per_request && plan_.connection_per_request(c.index));
        if (close) close_conn(c);
        start(c);
    }
    void close_conn(Conn& c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        c.connecting = false;
    }
    void fail(Conn& c) {
        ++result_.errors;
        const bool owed = c.waiting;
        close_conn(c);
        c.waiting = false;
        if (owed) c.pending = std::move(c.out);  // sent again on a new connection
        c.retry = true;  // from the event loop, so a refusing server costs no recursion
        retries_ = true;
    }

    const LoadPlan& plan_;
    std::atomic<long>& answered_;
    std::atomic<long>& issued_;
    std::atomic<int>& finished_;
    Window& window_;
    std::atomic<bool>& stop_;
    int ep_ = -1;
    std::vector<Conn> conns_;
    bool retries_ = false;
    static constexpr std::size_t ramp = 32;  // connections per thread waiting for their first answer
    std::size_t next_cold_ = 0;
    ThreadResult result_;
};

}  // namespace detail

// One request on a connection of its own, answer read to its end; nothing once `bound` passed.
// The answer is read while the request is written: a server that answers before the body is in
// (413) is heard, and one that then stops reading does not fail the exchange.
struct Exchange {
    int status = 0;
    std::string body;
    double ms = 0;
};
inline std::optional<Exchange> exchange(int port, const std::string& request,
                                        std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + bound;
    const int fd = connect_nonblocking(port);
    if (fd < 0) return std::nullopt;
    auto left_ms = [&] {
        return static_cast<int>(std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
    };
    std::size_t written = 0;
    bool writing = !request.empty();
    detail::AnswerReader in;
    std::optional<Exchange> out;
    while (!out) {
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const int left = left_ms();
        if (left == 0 || ::poll(&p, 1, left) <= 0) break;
        if (writing && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == request.size()) writing = false;
        }
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        in.buf.append(chunk, static_cast<std::size_t>(n));
        std::string_view body;
        const long len = in.complete(body);
        if (len < 0) break;
        if (len > 0)
            out = Exchange{in.status, std::string(body),
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()};
    }
    ::close(fd);
    return out;
}

// Runs `plan` and returns its figures. A timed run first waits (up to `bound_s`) for an answer
// on every connection, then counts `seconds`; a run by amount, or until done, counts from the
// start and ends early once no answer came for `bound_s`.
inline LoadResult run_load(const LoadPlan& plan) {
    const int threads = std::max(1, std::min(plan.threads, plan.connections));
    std::atomic<long> answered{0}, issued{0};
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    detail::Window window;
    std::vector<std::unique_ptr<detail::LoadThread>> workers;
    for (int t = 0; t < threads; ++t) {
        std::vector<int> indices;
        for (int i = t; i < plan.connections; i += threads) indices.push_back(i);
        workers.push_back(
            std::make_unique<detail::LoadThread>(plan, std::move(indices), answered, issued, finished, window, stop));
    }
    const bool until_done = plan.amount <= 0 && plan.seconds <= 0;
    const bool timed = plan.amount <= 0 && !until_done;
    const std::int64_t bound_ns = static_cast<std::int64_t>(plan.bound_s * 1e9);
    const std::int64_t start = detail::now_ns();
    if (!timed) window.open_ns = start;
    std::vector<std::thread> running;
    for (auto& w : workers) running.emplace_back([&w] { w->run(); });

    long last_answered = 0;
    std::int64_t last_progress = start, opened = timed ? 0 : start, end = 0;
    bool no_answer = false;
    int cold = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::int64_t now = detail::now_ns();
        const long a = answered.load();
        if (a != last_answered) {
            last_answered = a;
            last_progress = now;
        }
        if (timed && opened == 0) {
            const int warm = window.warm.load();
            if (warm == plan.connections || now - start > bound_ns) {
                if (warm == 0) {
                    no_answer = true;
                    end = now;
                    break;
                }
                cold = plan.connections - warm;
                opened = now;
                window.close_ns = now + static_cast<std::int64_t>(plan.seconds * 1e9);
                window.open_ns = now;
            }
            continue;
        }
        if (timed ? now >= window.close_ns.load()
                  : until_done ? finished.load() == plan.connections : a >= plan.amount) {
            end = timed ? window.close_ns.load() : now;
            break;
        }
        if (!timed && now - last_progress > bound_ns) {
            no_answer = a == 0;
            end = now;
            break;
        }
    }
    stop = true;
    for (auto& t : running) t.join();

    LoadResult r;
    std::vector<std::uint32_t> lat;
    for (auto& w : workers) {
        auto& tr = w->result();
        r.total += tr.total;
        r.errors += tr.errors;
        r.non2xx += tr.non2xx;
        r.unanswered += tr.unanswered;
        r.starved += tr.starved;
        lat.insert(lat.end(), tr.latencies_us.begin(), tr.latencies_us.end());
    }
    r.seconds = opened != 0 ? static_cast<double>(end - opened) / 1e9 : 0;
    r.rps = r.seconds > 0 ? static_cast<double>(r.total) / r.seconds : 0;
    r.no_answer = no_answer || r.total == 0;
    r.cold = cold;
    r.warmup_s = timed && opened != 0 ? static_cast<double>(opened - start) / 1e9 : 0;
    if (!lat.empty()) {
        auto pct = [&](double q) {
            const std::size_t k = std::min(lat.size() - 1, static_cast<std::size_t>(q * static_cast<double>(lat.size())));
            std::nth_element(lat.begin(), lat.begin() + static_cast<long>(k), lat.end());
            return lat[k] / 1000.0;
        };
        r.p50_ms = pct(0.50);
        r.p99_ms = pct(0.99);
    }
    return r;
}

}  // namespace zelvatro::bench
