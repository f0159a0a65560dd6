#include "zelvatro/mcp/client/stdio_session.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/bridge/run_on_strand.hpp"
#include "rpc_support.hpp"

namespace zelvatro::mcp::detail {

namespace {

constexpr std::size_t kMaxLineBytes = 16777216;
constexpr const char* kLineTooLong =
    "StdioSession: incoming line exceeded 16777216 bytes without newline (peer misbehaving)";

json make_notification(const std::string& method, const json& params) {
    json message = json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = params;
    return message;
}

[[noreturn]] void throw_errno(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves a fresh descriptor to 3 or above, keeping it close-on-exec, so that dup2 onto 0 and 1 in
// the child never hits a pipe end and a host with 0 or 1 closed still works. -1 on failure.
int lift_descriptor(int fd) noexcept {
    if (fd >= 3) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

bool make_pipe(int fds[2]) noexcept {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = lift_descriptor(fds[0]);
    int err = errno;
    fds[1] = lift_descriptor(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[1] < 0) err = errno;
        close_fd(fds[0]);
        close_fd(fds[1]);
        errno = err;
        return false;
    }
    return true;
}

void write_raw(const char* text) noexcept {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(2, text, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Between fork and exec: async-signal-safe calls only (the host may have other threads).
[[noreturn]] void run_child(int stdin_read, int stdout_write, char* const* args, long fd_limit) noexcept {
    if (::dup2(stdin_read, 0) < 0 || ::dup2(stdout_write, 1) < 0) ::_Exit(127);
    if (::close_range(3, ~0U, 0) != 0) {
        for (long fd = 3; fd < fd_limit; ++fd) ::close(static_cast<int>(fd));
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], args);
    const int err = errno;
    const char* reason = ::strerrordesc_np(err);
    write_raw("execvp(");
    write_raw(args[0]);
    write_raw(") failed: ");
    write_raw(reason ? reason : "Unknown error");
    write_raw("\n");
    ::_Exit(127);
}

// Blocks SIGPIPE on this thread for one blocking write and swallows the one the write raised, so a
// child that has gone makes the write fail with EPIPE instead of ending the host.
class SigpipeGuard {
public:
    SigpipeGuard() noexcept {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigemptyset(&pending);
        was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (raised_ && !was_pending_) {
            struct timespec zero {};
            while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    void raised() noexcept { raised_ = true; }

private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
    bool raised_ = false;
};

// The asynchronous descriptors share the pipes' O_NONBLOCK flag with the blocking path.
void wait_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

std::string take_line(std::string& buffer, std::size_t newline) {
    std::string line = buffer.substr(0, newline);
    buffer.erase(0, newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

constexpr std::size_t kReadChunk = 65536;

std::error_code channel_closed() { return asio::experimental::error::channel_closed; }

}  // namespace

// One request (id > 0) or notification (id 0). Whoever claims it, under the shared mutex, fills
// in the outcome and completes it, exactly once: the reader with the response, the writer with a
// write error (or, for a notification, once written), the caller's cancellation, the shutdown.
struct StdioSession::Exchange {
    virtual ~Exchange() = default;
    // Runs on `executor`, or at once where that is empty (a blocking caller).
    virtual void complete() = 0;

    int id = 0;
    bool claimed = false;  // shared mutex; a claimed frame not yet taken by the writer is dropped
    asio::any_io_executor executor;  // tracks work, so the caller's loop waits for the outcome
    std::error_code error;
    json response;
};

struct StdioSession::Shared {
    struct Frame {
        std::string text;
        std::shared_ptr<Exchange> exchange;
    };

    std::mutex mutex;
    std::unordered_map<int, std::shared_ptr<Exchange>> waiters;
    std::vector<Frame> queue;  // frames not yet handed to the writer
    bool writing = false;      // the writer has been started and has not found the queue empty
    bool reading = false;      // a read is pending or about to be
    bool stopping = false;     // set by the shutdown step; nothing is accepted after it

    // I/O thread only.
    std::vector<Frame> batch;  // frames being written, in order
    std::size_t batch_next = 0;    // first frame not yet written whole
    std::size_t batch_offset = 0;  // bytes of that frame already written
    std::string buffer;            // bytes read and not yet split into lines
    std::size_t scanned = 0;       // bytes of `buffer` known to hold no line feed
    std::vector<iovec> iov;

    // Claims `e` for its outcome; false when someone else already has. Holds `mutex`.
    bool claim_locked(Exchange& e) {
        if (e.claimed) return false;
        e.claimed = true;
        if (e.id != 0) waiters.erase(e.id);
        return true;
    }
};

namespace {

using Exchange = StdioSession::Exchange;

// Completes a batch of exchanges: blocking callers at once, the others with one post per
// executor.
void deliver(std::vector<std::shared_ptr<Exchange>>& done) {
    std::vector<std::pair<asio::any_io_executor, std::vector<std::shared_ptr<Exchange>>>> groups;
    for (auto& e : done) {
        if (!e->executor) {
            e->complete();
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == e->executor; });
        if (group == groups.end()) {
            groups.emplace_back(e->executor, std::vector<std::shared_ptr<Exchange>>{});
            group = std::prev(groups.end());
        }
        group->second.push_back(std::move(e));
    }
    done.clear();
    for (auto& [executor, list] : groups)
        asio::post(executor, [list = std::move(list)] {
            for (const auto& e : list) e->complete();
        });
}

// A caller blocked on a condition variable.
struct BlockingExchange final : Exchange {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void complete() override {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return done; });
    }
};

// A caller awaiting an asynchronous operation with completion signature void(error_code, json).
template <class Handler>
struct AsyncExchange final : Exchange {
    explicit AsyncExchange(Handler h) : handler(std::move(h)) {}

    void complete() override {
        if (slot.is_connected()) slot.clear();
        // The writer may hold this exchange a while longer; the caller's loop must not wait for it.
        asio::any_io_executor work = std::move(executor);
        Handler h = std::move(handler);
        std::move(h)(error, std::move(response));
    }

    Handler handler;
    asio::cancellation_slot slot;
};

// Installed in the caller's cancellation slot, so emitted on the caller's executor. Weak: the
// session may be gone, and the exchange is kept only by whoever is to complete it.
struct CancelExchange {
    std::weak_ptr<StdioSession::Shared> shared;
    std::weak_ptr<Exchange> exchange;

    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        auto s = shared.lock();
        auto e = exchange.lock();
        if (!s || !e) return;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // A frame the writer has taken still goes out whole; one still queued is dropped.
            if (!s->claim_locked(*e)) return;
        }
        e->error = asio::error::operation_aborted;
        asio::post(e->executor, [e] { e->complete(); });
    }
};

}  // namespace

// The initiation of the asynchronous exchange: registers the caller's handler, then submits.
struct StartExchange {
    StdioSession* session;
    asio::any_io_executor fallback;  // the caller's executor, for handlers that name none

    template <class Handler>
    void operator()(Handler&& handler, int id, std::string frame) const {
        using Stored = AsyncExchange<std::decay_t<Handler>>;
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked);
        auto exchange = std::make_shared<Stored>(std::forward<Handler>(handler));
        exchange->id = id;
        exchange->executor = std::move(executor);
        if (slot.is_connected()) {
            exchange->slot = slot;
            slot.assign(CancelExchange{session->shared_, exchange});
        }
        session->submit(std::move(exchange), std::move(frame));
    }
};

namespace {

template <class Token>
auto async_exchange(StdioSession* session, asio::any_io_executor caller, int id, std::string frame, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, json)>(StartExchange{session, std::move(caller)}, token,
                                                                     id, std::move(frame));
}

// On the call's strand: the exchange against the call's bounds, the first to end deciding; the
// other is cancelled.
asio::awaitable<json> bounded_exchange(StdioSession* session, int id, std::string frame,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::shared_ptr<graph::CancelToken> cancel) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    auto [order, error, response, waiter_error] =
        co_await asio::experimental::make_parallel_group(
            async_exchange(session, strand, id, std::move(frame), asio::experimental::deferred),
            asio::co_spawn(strand, wait_for_rpc_bound(deadline, cancel), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !waiter_error) throw_rpc_bound(deadline, cancel);
    if (error) throw std::system_error(error);
    co_return std::move(response);
}

std::string request_frame(int id, const std::string& method, const json& params) {
    std::string text = make_rpc_request(id, method, params).dump(-1);
    text.push_back('\n');
    return text;
}

}  // namespace

StdioSession::StdioSession() : work_(asio::make_work_guard(io_)) {}

std::shared_ptr<StdioSession> StdioSession::spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("StdioSession::spawn: argv is empty");

    // Everything the child needs is made before fork: it may only make async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const long fd_limit = (open_max >= 1 && open_max <= 65536) ? open_max : 65536;
    std::shared_ptr<StdioSession> session(new StdioSession());

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (!make_pipe(in)) throw_errno(errno, "pipe()");
    if (!make_pipe(out)) {
        int err = errno;
        close_fd(in[0]);
        close_fd(in[1]);
        throw_errno(err, "pipe()");
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        close_fd(in[0]);
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(out[1]);
        throw_errno(err, "fork()");
    }
    if (pid == 0) run_child(in[0], out[1], args.data(), fd_limit);

    close_fd(in[0]);
    close_fd(out[1]);
    session->pid_ = pid;
    session->stdin_fd_ = in[1];
    session->stdout_fd_ = out[0];
    return session;
}

StdioSession::~StdioSession() {
    shutdown_async_io();
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    if (pid_ >= 1) {
        ::kill(pid_, SIGTERM);
        bool reaped = false;
        for (int attempt = 0; attempt < 50 && !reaped; ++attempt) {
            pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
            // ECHILD: the host reaps its children itself; the pid may already belong to another process.
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                reaped = true;
                break;
            }
            struct timespec pause {0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }
}

// ---- blocking path ------------------------------------------------------------------------

void StdioSession::write_frame_locked(const json& message) {
    std::string text = message.dump(-1);
    text.push_back('\n');
    SigpipeGuard guard;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            wait_ready(stdin_fd_, POLLOUT);
            continue;
        }
        if (err == EPIPE) guard.raised();
        throw_errno(err, "StdioSession::write()");
    }
}

std::string StdioSession::read_line_locked() {
    std::size_t scanned = 0;
    for (;;) {
        std::size_t newline = read_buffer_.find('\n', scanned);
        if (newline != std::string::npos) return take_line(read_buffer_, newline);
        scanned = read_buffer_.size();
        if (read_buffer_.size() > kMaxLineBytes) throw std::runtime_error(kLineTooLong);
        char chunk[4096];
        ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                wait_ready(stdout_fd_, POLLIN);
                continue;
            }
            throw_errno(err, "StdioSession::read()");
        }
        if (n == 0) throw std::runtime_error("StdioSession: child closed stdout");
        read_buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

json StdioSession::rpc_call(const std::string& method, const json& params) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (io_started_.load(std::memory_order_acquire)) {
        lock.unlock();
        return exchange_on_io_thread(method, params);
    }
    const int id = next_id_.fetch_add(1) + 1;
    write_frame_locked(make_rpc_request(id, method, params));
    const json expected(id);
    for (int lines = 0; lines < 1024; ++lines) {
        std::string line = read_line_locked();
        if (line.empty()) continue;
        json message;
        try {
            message = json::parse(line);
        } catch (const std::exception&) {
            continue;
        }
        if (is_request_or_notification(message)) continue;
        if (message.contains("id") && std::as_const(message)["id"] == expected) return extract_rpc_result(message, id, "stdio");
    }
    throw std::runtime_error("StdioSession::rpc_call: giving up after 1024 lines");
}

void StdioSession::notify(const std::string& method, const json& params) {
    json message = make_notification(method, params);
    std::unique_lock<std::mutex> lock(mutex_);
    if (io_started_.load(std::memory_order_acquire)) {
        lock.unlock();
        auto exchange = std::make_shared<BlockingExchange>();
        std::string frame = message.dump(-1);
        frame.push_back('\n');
        submit(exchange, std::move(frame));
        exchange->wait();
        if (exchange->error) throw std::system_error(exchange->error);
        return;
    }
    write_frame_locked(message);
}

json StdioSession::exchange_on_io_thread(const std::string& method, const json& params) {
    const int id = next_id_.fetch_add(1) + 1;
    auto exchange = std::make_shared<BlockingExchange>();
    exchange->id = id;
    submit(exchange, request_frame(id, method, params));
    exchange->wait();
    if (exchange->error) throw std::system_error(exchange->error);
    return extract_rpc_result(exchange->response, id, "stdio");
}

// ---- asynchronous path --------------------------------------------------------------------

void StdioSession::start_io_thread() {
    if (io_started_.load(std::memory_order_acquire)) return;
    // The session mutex first: no blocking exchange is reading or writing the pipes while the
    // pipes change hands, and none starts on them afterwards.
    std::lock_guard<std::mutex> blocking(mutex_);
    std::lock_guard<std::mutex> lock(io_thread_mutex_);
    if (io_thread_.joinable()) return;
    int in = ::fcntl(stdin_fd_, F_DUPFD_CLOEXEC, 3);
    if (in < 0) throw std::system_error(errno, std::system_category(), "dup(stdin_fd)");
    int out = ::fcntl(stdout_fd_, F_DUPFD_CLOEXEC, 3);
    if (out < 0) {
        int err = errno;
        ::close(in);
        throw std::system_error(err, std::system_category(), "dup(stdout_fd)");
    }
    auto ex = io_.get_executor();
    try {
        stdin_desc_ = std::make_unique<asio::posix::stream_descriptor>(ex, in);
        in = -1;
        stdout_desc_ = std::make_unique<asio::posix::stream_descriptor>(ex, out);
        out = -1;
        // The writer calls writev itself and waits through asio only when the pipe is full.
        stdin_desc_->native_non_blocking(true);
        stdout_desc_->native_non_blocking(true);
        shared_ = std::make_shared<Shared>();
    } catch (...) {
        close_fd(in);
        close_fd(out);
        stdin_desc_.reset();
        stdout_desc_.reset();
        throw;
    }
    shared_->buffer = std::move(read_buffer_);  // lines the blocking reader already took in
    read_buffer_.clear();
    io_thread_ = std::thread([this] {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
            }
        }
    });
    io_started_.store(true, std::memory_order_release);
}

asio::awaitable<json> StdioSession::rpc_call_async(const std::string& method, const json& params,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::shared_ptr<graph::CancelToken> cancel) {
    start_io_thread();
    if (rpc_bound_reached(deadline, cancel)) throw_rpc_bound(deadline, cancel);

    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    const int id = next_id_.fetch_add(1) + 1;
    std::string frame = request_frame(id, method, params);
    // Nothing below touches the session after the exchange has begun: the last reference may go
    // while the call waits, and the call then ends with the shutdown's error.
    if (deadline == std::chrono::steady_clock::time_point::max() && !cancel) {
        json response = co_await async_exchange(this, caller, id, std::move(frame), asio::use_awaitable);
        co_return extract_rpc_result(response, id, "stdio");
    }
    // A bounded call races its bound on a strand of its own.
    json response = co_await async::run_on_strand(asio::make_strand(caller),
                                                  bounded_exchange(this, id, std::move(frame), deadline, std::move(cancel)));
    co_return extract_rpc_result(response, id, "stdio");
}

void StdioSession::submit(std::shared_ptr<Exchange> exchange, std::string frame) {
    Shared& s = *shared_;
    bool start_writer = false;
    bool start_reader = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopping) {
            refused = exchange->claimed = true;
        } else {
            if (exchange->id != 0) {
                s.waiters.emplace(exchange->id, exchange);
                if (!s.reading) s.reading = start_reader = true;
            }
            s.queue.push_back(Shared::Frame{std::move(frame), exchange});
            if (!s.writing) s.writing = start_writer = true;
        }
    }
    if (refused) {
        exchange->error = asio::error::operation_aborted;
        std::vector<std::shared_ptr<Exchange>> done{std::move(exchange)};
        deliver(done);
        return;
    }
    // One hop to the I/O thread for all frames queued until the writer next looks.
    if (start_writer || start_reader)
        asio::post(io_, [this, start_writer, start_reader] {
            if (start_reader) read_more();
            if (start_writer) flush();
        });
}

void StdioSession::flush() {
    Shared& s = *shared_;
    std::vector<std::shared_ptr<Exchange>> done;
    for (;;) {
        if (s.batch_next == s.batch.size()) {
            s.batch.clear();
            s.batch_next = 0;
            s.batch_offset = 0;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                for (auto& frame : s.queue) {
                    if (frame.exchange->claimed) continue;  // its caller left before it went out
                    s.batch.push_back(std::move(frame));
                }
                s.queue.clear();
                if (s.batch.empty()) s.writing = false;
            }
            if (s.batch.empty()) break;
        }
        s.iov.clear();
        for (std::size_t i = s.batch_next; i < s.batch.size() && s.iov.size() < IOV_MAX; ++i) {
            const std::string& text = s.batch[i].text;
            const std::size_t skip = i == s.batch_next ? s.batch_offset : 0;
            s.iov.push_back(iovec{const_cast<char*>(text.data()) + skip, text.size() - skip});
        }
        const ssize_t n = ::writev(stdin_desc_->native_handle(), s.iov.data(), static_cast<int>(s.iov.size()));
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                deliver(done);
                stdin_desc_->async_wait(asio::posix::descriptor_base::wait_write, [this](std::error_code error) {
                    if (error) fail_batch(error);
                    flush();
                });
                return;
            }
            deliver(done);
            fail_batch(std::error_code(err, std::system_category()));
            continue;
        }
        // Advance over what went out; a notification is done once written whole.
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0) {
            Shared::Frame& frame = s.batch[s.batch_next];
            const std::size_t rest = frame.text.size() - s.batch_offset;
            if (left < rest) {
                s.batch_offset += left;
                break;
            }
            left -= rest;
            s.batch_offset = 0;
            ++s.batch_next;
            if (frame.exchange->id == 0) {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (s.claim_locked(*frame.exchange)) done.push_back(frame.exchange);
            }
            frame.text = std::string();
        }
    }
    deliver(done);
}

// Fails every frame of the batch not yet written whole.
void StdioSession::fail_batch(std::error_code error) {
    Shared& s = *shared_;
    std::vector<std::shared_ptr<Exchange>> done;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (std::size_t i = s.batch_next; i < s.batch.size(); ++i)
            if (s.claim_locked(*s.batch[i].exchange)) done.push_back(s.batch[i].exchange);
    }
    s.batch.clear();
    s.batch_next = 0;
    s.batch_offset = 0;
    for (auto& e : done) e->error = error;
    deliver(done);
}

void StdioSession::read_more() {
    Shared& s = *shared_;
    // A line over the bound stays in the buffer: every later read fails the same way.
    if (s.buffer.size() > kMaxLineBytes) {
        fail_waiters();
        return;
    }
    const std::size_t old = s.buffer.size();
    s.buffer.resize(old + kReadChunk);
    stdout_desc_->async_read_some(asio::buffer(s.buffer.data() + old, kReadChunk),
                                  [this, old](std::error_code error, std::size_t n) { on_read(error, old, n); });
}

void StdioSession::on_read(std::error_code error, std::size_t old_size, std::size_t added) {
    Shared& s = *shared_;
    s.buffer.resize(old_size + added);
    if (error) {
        fail_waiters();
        return;
    }
    // Every whole line of this read; the responses among them are handed over together.
    std::vector<std::pair<int, json>> answers;
    bool too_long = false;
    std::size_t start = 0;
    for (;;) {
        const char* base = s.buffer.data();
        const std::size_t from = std::max(start, s.scanned);
        const void* found = std::memchr(base + from, '\n', s.buffer.size() - from);
        if (!found) break;
        const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - base);
        if (newline - start > kMaxLineBytes) {
            too_long = true;
            break;
        }
        std::string_view line(base + start, newline - start);
        start = newline + 1;
        s.scanned = start;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        std::optional<json> message;
        try {
            message = json::parse(line);
        } catch (const std::exception&) {
            continue;
        }
        if (!message->is_object() || is_request_or_notification(*message)) continue;
        const json& id_value = std::as_const(*message)["id"];
        if (!id_value.is_number_integer()) continue;
        try {
            answers.emplace_back(id_value.get<int>(), std::move(*message));
        } catch (const std::exception&) {
            // An id no request of ours can have.
        }
    }
    s.buffer.erase(0, start);
    s.scanned = too_long ? 0 : s.buffer.size();
    if (!too_long && s.buffer.size() > kMaxLineBytes) too_long = true;

    std::vector<std::shared_ptr<Exchange>> done;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& [id, message] : answers) {
            auto it = s.waiters.find(id);
            if (it == s.waiters.end()) continue;
            std::shared_ptr<Exchange> e = std::move(it->second);
            s.waiters.erase(it);
            e->claimed = true;
            e->response = std::move(message);
            done.push_back(std::move(e));
        }
        if (!too_long) {
            more = !s.waiters.empty();
            if (!more) s.reading = false;
        }
    }
    deliver(done);
    if (too_long) {
        fail_waiters();
    } else if (more) {
        read_more();
    }
}

// The reader stopped (end of output, a read error, a line over the bound): every waiting request
// fails with "Channel closed".
void StdioSession::fail_waiters() {
    Shared& s = *shared_;
    std::vector<std::shared_ptr<Exchange>> done;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& [id, e] : s.waiters) {
            e->claimed = true;
            done.push_back(std::move(e));
        }
        s.waiters.clear();
        s.reading = false;
    }
    for (auto& e : done) e->error = channel_closed();
    deliver(done);
}

void StdioSession::shutdown_async_io() {
    if (!io_started_.load(std::memory_order_acquire)) {
        work_.reset();
        return;
    }
    asio::post(io_, [this] {
        Shared& s = *shared_;
        std::vector<std::shared_ptr<Exchange>> done;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.stopping = true;
            for (auto& [id, e] : s.waiters) {
                e->claimed = true;
                done.push_back(std::move(e));
            }
            s.waiters.clear();
            for (auto* frames : {&s.queue, &s.batch})
                for (auto& frame : *frames)
                    if (!frame.exchange->claimed) {
                        frame.exchange->claimed = true;
                        done.push_back(frame.exchange);
                    }
            s.queue.clear();
        }
        for (auto& e : done) e->error = channel_closed();
        deliver(done);
        // Ends the pending read and the wait for room in the pipe.
        std::error_code ignored;
        stdin_desc_->close(ignored);
        stdout_desc_->close(ignored);
    });
    work_.reset();
    io_thread_.join();
}

}  // namespace zelvatro::mcp::detail
