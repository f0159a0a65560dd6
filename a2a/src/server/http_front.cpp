// The front's listener, I/O threads and shutdown. Lane 0 owns the listening socket; accepted
// connections go to the lanes in turn.
#include "http_front.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http_connection.hpp"

namespace zelvatro::a2a {

using asio::ip::tcp;

// The state every connection shares through FrontCore, plus the owner's and lane 0's. The
// acceptor, its wait and the retry timer belong to lane 0's context, so the handlers that touch
// the lane-0-only fields all run on lane 0's thread.
struct HttpFront::State : FrontCore {
    explicit State(Routes& routes) : FrontCore(routes) {}

    // Owner side, under `mutex`.
    std::mutex mutex;
    std::condition_variable served;
    bool closing = false;
    bool serving = false;
    std::vector<std::unique_ptr<IoLane>> lanes;
    std::optional<tcp::acceptor> acceptor;
    tcp protocol = tcp::v4();

    // Lane 0 only.
    std::optional<asio::steady_timer> retry;
    bool accept_waiting = false;
    bool retry_waiting = false;
    std::size_t next_lane = 0;

    // Set by accept() on lane 0 and cleared by connection_closed() on any lane. Only the thread
    // whose exchange(false) finds it true resumes accepting.
    std::atomic<bool> accept_paused{false};
    std::atomic<bool> finished{false};

    // Unless set, a quarter of the processors, from 1 to 4. For example, 16 gives 4, 32 gives 8
    // clamped to 4, and 2 (or an unknown 0) gives 1.
    std::size_t lane_count() const {
        if (limits.io_threads != 0) return limits.io_threads;
        return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
    }

    // Under `mutex`, while not serving.
    void release() {
        acceptor.reset();
        retry.reset();
        lanes.clear();
    }

    void accept();
    void wait_acceptable();
    void resume_accepting();
    void begin_drain();
    void finish_if_done();
    void connection_closed() override;
    void request_ended() override;
};

// Accepts what the backlog holds, up to the connection bound; once it would block, waits. Accepted
// here rather than through asio so that the descriptors are close-on-exec from the start: a child
// process the application spawns meanwhile must not keep a client's connection open.
void HttpFront::State::accept() {
    while (!stopping.load()) {
        if (open_connections.load() >= limits.max_connections) {
            accept_paused.store(true);
            // A connection that closed between the check and the flag would not resume us.
            if (open_connections.load() < limits.max_connections && accept_paused.exchange(false)) continue;
            return;
        }
        const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            // Transient failures of one pending connection: the next one is tried at once.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                wait_acceptable();
                return;
            }
            // Out of descriptors or memory: try again a little later instead of spinning.
            if (!retry_waiting) {
                retry_waiting = true;
                retry->expires_after(std::chrono::milliseconds(100));
                retry->async_wait([this](const asio::error_code& e) {
                    retry_waiting = false;
                    if (!e && !stopping.load()) accept();
                });
            }
            return;
        }
        // Round robin over the lanes. With 3 lanes, next_lane 0, 1, 2, 3 picks lanes 0, 1, 2, 0.
        IoLane& lane = *lanes[next_lane++ % lanes.size()];
        // The socket belongs to the chosen lane's context, so its handlers run on that lane's
        // thread.
        tcp::socket socket(lane.context);
        asio::error_code error;
        socket.assign(protocol, fd, error);
        if (error) {
            ::close(fd);
            continue;
        }
        // Counted before the connection starts, so the bound check above sees it on the next turn.
        ++open_connections;
        auto connection = std::make_shared<Connection>(*this, lane, std::move(socket));
        // start() must run on the lane's thread. The captured pointer keeps the connection alive
        // until it does.
        asio::post(lane.context, [connection] { connection->start(); });
    }
}

void HttpFront::State::wait_acceptable() {
    if (accept_waiting) return;
    accept_waiting = true;
    // When begin_drain closes the acceptor, this wait ends with an error and accepting stops.
    acceptor->async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& error) {
        accept_waiting = false;
        if (error || stopping.load()) return;
        accept();
    });
}

void HttpFront::State::resume_accepting() {
    // If a wait or a retry is outstanding, it will call accept() itself, and a second loop is not
    // started.
    if (!stopping.load() && !accept_waiting && !retry_waiting) accept();
}

void HttpFront::State::connection_closed() {
    const std::size_t left = --open_connections;
    // For example, with max_connections 10000, going from 10000 to 9999 open lets a paused accept
    // resume. The resume is posted because the accept state is lane 0's.
    if (left < limits.max_connections && accept_paused.exchange(false))
        asio::post(lanes[0]->context, [this] { resume_accepting(); });
    finish_if_done();
}

void HttpFront::State::request_ended() {
    --requests_in_flight;
    finish_if_done();
}

void HttpFront::State::begin_drain() {
    asio::error_code ignored;
    // Closing the acceptor ends accepting and cancels its outstanding wait.
    acceptor->close(ignored);
    retry->cancel();
    for (auto& lane : lanes) {
        IoLane* target = lane.get();
        asio::post(target->context, [target] {
            // Each lane drains its own connections on its own thread. The set is copied first, so
            // the loop does not walk a set that a closing connection may change.
            const std::vector<Connection*> open(target->connections.begin(), target->connections.end());
            for (Connection* connection : open) connection->drain();
        });
    }
    // With nothing open or in flight, this lets the lanes go at once.
    finish_if_done();
}

// Once stopping, with no connection and no request left, the lanes are let go: each run() returns
// when its last handler has run.
void HttpFront::State::finish_if_done() {
    if (!stopping.load() || open_connections.load() != 0 || requests_in_flight.load() != 0) return;
    // Reached from several threads; only the first to get here releases the lanes.
    if (finished.exchange(true)) return;
    for (auto& lane : lanes) {
        IoLane* target = lane.get();
        // Dropping the work guard on each lane's own thread lets run() return once nothing is
        // left.
        asio::post(target->context, [target] { target->work.reset(); });
    }
}

// ---- HttpFront ---------------------------------------------------------------------------------

HttpFront::HttpFront(Routes& routes) : state_(std::make_unique<State>(routes)) {}

HttpFront::~HttpFront() { shutdown(); }

HttpFront::Limits& HttpFront::limits() { return state_->limits; }

int HttpFront::bind(const std::string& host, int port) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // A front that serves cannot rebind. Each bind builds fresh lanes for the next serve.
    if (s.serving) return -1;
    s.closing = false;
    s.release();
    const std::size_t count = s.lane_count();
    for (std::size_t i = 0; i < count; ++i) s.lanes.push_back(std::make_unique<IoLane>());
    asio::io_context& context = s.lanes[0]->context;

    asio::error_code error;
    tcp::resolver resolver(context);
    const auto endpoints = resolver.resolve(host, std::to_string(port),
                                            tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (!error) {
        for (const auto& entry : endpoints) {
            const tcp::endpoint endpoint = entry.endpoint();
            // Close-on-exec from the start, for the same reason as the accepted descriptors.
            const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) continue;
            tcp::acceptor acceptor(context);
            acceptor.assign(endpoint.protocol(), fd, error);
            if (error) {
                ::close(fd);
                continue;
            }
            // Not SO_REUSEPORT: a second server must fail to bind a port in use.
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
            if (!error) acceptor.bind(endpoint, error);
            if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
            // On any failure the local acceptor closes its descriptor, and the next resolved
            // address is tried.
            if (error) continue;
            // Asked after bind, so port 0 reports the port the kernel chose.
            const tcp::endpoint bound = acceptor.local_endpoint(error);
            if (error) continue;
            s.acceptor.emplace(std::move(acceptor));
            s.protocol = endpoint.protocol();
            s.retry.emplace(context);
            return bound.port();
        }
    }
    s.release();
    return -1;
}

bool HttpFront::serve(const std::function<void()>& began) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // closing is set by shutdown() and cleared only by bind(), so a shutdown before serve, or
        // a serve after a serve, fails until the next bind.
        if (s.closing || !s.acceptor) {
            s.release();
            return false;
        }
        s.serving = true;
        s.stopping.store(false);
        s.finished.store(false);
        s.accept_paused.store(false);
        s.accept_waiting = false;
        s.retry_waiting = false;
        s.open_connections.store(0);
        s.requests_in_flight.store(0);
        s.pool = std::make_unique<WorkerPool>(s.limits.worker_threads);
        for (auto& lane : s.lanes) {
            // A context whose run() returned must be restarted before it can run again. The work
            // guard keeps run() from returning while there is nothing to do.
            lane->context.restart();
            lane->work.emplace(lane->context.get_executor());
        }
    }
    if (began) began();
    auto run_lane = [&s](IoLane& lane) {
        // Marks the thread, so shutdown() from a handler on it does not wait for serve to return.
        FrontCore::ThreadMark mark(&s);
        lane.context.run();
    };
    bool threads_started = true;
    try {
        for (std::size_t i = 1; i < s.lanes.size(); ++i) {
            IoLane* lane = s.lanes[i].get();
            lane->thread = std::thread([lane, run_lane] { run_lane(*lane); });
        }
    } catch (const std::system_error&) {
        threads_started = false;
    }
    if (threads_started) {
        asio::post(s.lanes[0]->context, [&s] { s.accept(); });
    } else {
        // No server without its lanes: end at once, as a shutdown would.
        s.stopping.store(true);
        // With nothing open, begin_drain leads to finish_if_done releasing every lane, so each
        // run() returns.
        asio::post(s.lanes[0]->context, [&s] { s.begin_drain(); });
    }
    // Lane 0 runs on the caller's thread, so serve blocks here until the front has finished.
    run_lane(*s.lanes[0]);
    for (auto& lane : s.lanes)
        if (lane->thread.joinable()) lane->thread.join();
    // The pool goes only after every lane thread has been joined.
    s.pool.reset();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.release();
        s.serving = false;
        s.closing = true;
    }
    // Wakes every shutdown() waiting for serving to end.
    s.served.notify_all();
    return threads_started;
}

void HttpFront::shutdown() {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.closing = true;
    if (!s.serving) {
        // Before serve, only the bound socket and lanes are let go. closing makes the next serve()
        // return false.
        s.release();
        return;
    }
    // Only the first shutdown starts the drain; later ones only wait.
    if (!s.stopping.exchange(true)) asio::post(s.lanes[0]->context, [&s] { s.begin_drain(); });
    // Waiting on one of the front's own threads would block a thread the drain needs.
    if (s.on_own_thread()) return;
    s.served.wait(lock, [&] { return !s.serving; });
}

bool HttpFront::on_own_thread() const { return state_->on_own_thread(); }

}  // namespace zelvatro::a2a
