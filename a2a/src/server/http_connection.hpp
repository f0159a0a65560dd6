#pragma once
// One client connection of the HTTP front, and what the connections of the front share. A
// connection lives on one I/O thread (its lane) and is touched only there, except for the gate
// through which a worker thread hands it the bytes of an answer (or writes them itself).

// Standard headers first: asio's configuration reads the standard library's (its aligned
// allocation must be chosen alike in every file, or memory is freed as it was not allocated).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "http_front.hpp"
#include "request_parser.hpp"
#include "worker_pool.hpp"

namespace zelvatro::a2a {

class Connection;

// One I/O thread: its context, its connections and the buffer its reads go through.
struct IoLane {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unordered_set<Connection*> connections;
    std::vector<char> buffer = std::vector<char>(std::size_t{64} << 10);
    std::thread thread;
};

// What every connection of a front reads and reports to.
class FrontCore {
public:
    FrontCore(HttpFront::Routes& routes) : routes(routes) {}
    virtual ~FrontCore() = default;

    HttpFront::Routes& routes;
    HttpFront::Limits limits;
    std::unique_ptr<WorkerPool> pool;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open_connections{0};
    std::atomic<std::size_t> requests_in_flight{0};

    virtual void connection_closed() = 0;
    virtual void request_ended() = 0;
    // Marks the calling thread as one of the front's for the life of the object.
    struct ThreadMark {
        explicit ThreadMark(const FrontCore* core);
        ~ThreadMark();
        const FrontCore* previous;
    };
    bool on_own_thread() const;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(FrontCore& core, IoLane& lane, asio::ip::tcp::socket socket);
    ~Connection();

    // On the lane's thread, once.
    void start();
    // The server stops: closes at once unless a request is in flight, else after its answer, or
    // once its client has taken nothing of the answer for a short grace.
    void drain();

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { reading, handling, lingering, closed };

    void read();
    void wait_readable();
    // Feeds the parser; false once reading stops (a request is being answered, or an error).
    bool parse(std::string_view data);
    void dispatch(HttpRequest request);
    // True when a piece of the answer was large.
    bool answer_on_worker(HttpRequest& request);
    void answer_error(int status);
    // From a worker: hands the bytes over; when `paced`, first waits while too much of the answer
    // is queued.
    void send_from_worker(std::string bytes, bool last, bool close_after, bool paced = true);
    // On the lane: queues bytes of the answer; `last` ends it.
    void enqueue(std::string bytes, bool last, bool close_after);
    void write_queued();
    void on_written(const asio::error_code& error);
    void answer_written();
    void linger();
    void close();
    void release_queued(std::size_t bytes);
    // Bytes of the answer the kernel holds that the client has not acknowledged yet.
    std::size_t unacknowledged() const;

    // When the connection is to be closed unless something happens first (max: never).
    Clock::time_point due() const;
    // The whole body is due header_timeout after its head (max: no body being read).
    Clock::time_point body_deadline() const;
    void refresh_deadline();
    void on_timer(unsigned generation, const asio::error_code& error);

    FrontCore& core_;
    IoLane& lane_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    RequestParser parser_;
    std::string pending_;  // read, not yet parsed: the start of a pipelined request
    Phase phase_ = Phase::reading;
    bool waiting_ = false;      // a wait for readability is outstanding
    bool close_after_ = false;  // close once the answer is written
    bool draining_ = false;
    bool answer_ended_ = false;  // the last bytes of the answer are queued
    bool head_clock_ = false;    // the header deadline of the request being read runs
    bool body_clock_ = false;    // its body deadline runs (from the end of its head)
    std::vector<std::string> queued_;
    std::vector<std::string> writing_;  // the batch being written
    std::size_t writing_bytes_ = 0;
    Clock::time_point idle_since_;
    Clock::time_point head_since_;
    Clock::time_point linger_until_;
    Clock::time_point body_active_;
    Clock::time_point body_since_;
    Clock::time_point write_active_;  // the socket last took bytes of the answer, or the client
    std::size_t unacknowledged_ = 0;  // unacknowledged() then
    Clock::time_point drain_since_;   // the server began to stop
    Clock::time_point timer_expiry_ = Clock::time_point::max();
    unsigned timer_generation_ = 0;
    bool timer_waiting_ = false;

    // Shared with the worker that answers: bytes handed over and not yet written, and the socket's
    // descriptor, which the worker writes to while nothing is queued.
    int descriptor_ = -1;
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    std::size_t gate_queued_ = 0;
    bool gate_closed_ = false;
};

}  // namespace zelvatro::a2a
