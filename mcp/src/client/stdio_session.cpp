#include "zelvatro/mcp/client/stdio_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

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

[[noreturn]] void throw_aborted() { throw std::system_error(asio::error::operation_aborted); }

// Gives the asynchronous write lock back on every way out of a write.
struct WriteReleaser {
    StdioSession::WriteLock* channel;
    ~WriteReleaser() {
        if (channel) channel->try_send(std::error_code{}, 0);
    }
};

// Clears a handler installed in a coroutine's cancellation slot when the coroutine leaves.
struct SlotClearer {
    asio::cancellation_slot slot;
    ~SlotClearer() {
        if (slot.is_connected()) slot.clear();
    }
};

}  // namespace

// Removes the request's waiter on every way out of an exchange.
struct WaiterGuard {
    StdioSession* session;
    int id;
    ~WaiterGuard() {
        std::lock_guard<std::mutex> lock(session->waiters_mutex_);
        session->waiters_.erase(id);
    }
};

using DoneChannel = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// One asynchronous request as the caller and the I/O thread share it. The caller's channel lives
// in the caller's frame (its service belongs to the caller's event loop, which may end before the
// exchange does), so the I/O thread signals it only under the mutex while it is registered.
struct StdioSession::Exchange {
    std::mutex mutex;
    DoneChannel* done = nullptr;       // the waiting caller's channel, null once the caller left
    bool finished = false;             // I/O thread only
    asio::cancellation_signal cancel;  // emitted on the I/O thread only
    json result;
    std::exception_ptr error;
};

namespace {

// Unregisters the caller's channel before it is destroyed.
struct DoneRegistration {
    std::shared_ptr<StdioSession::Exchange> exchange;
    ~DoneRegistration();
};

}  // namespace

DoneRegistration::~DoneRegistration() {
    std::lock_guard<std::mutex> lock(exchange->mutex);
    exchange->done = nullptr;
}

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
    if (io_thread_started()) {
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
        if (message.contains("id") && std::as_const(message)["id"] == expected) return extract_rpc_result(message, id, "stdio");
    }
    throw std::runtime_error("StdioSession::rpc_call: giving up after 1024 lines");
}

void StdioSession::notify(const std::string& method, const json& params) {
    json message = make_notification(method, params);
    std::unique_lock<std::mutex> lock(mutex_);
    if (io_thread_started()) {
        lock.unlock();
        asio::co_spawn(io_, async_notify(std::move(message)), asio::use_future).get();
        return;
    }
    write_frame_locked(message);
}

json StdioSession::exchange_on_io_thread(const std::string& method, const json& params) {
    return asio::co_spawn(io_, do_exchange(method, params), asio::use_future).get();
}

// ---- asynchronous path --------------------------------------------------------------------

bool StdioSession::io_thread_started() {
    std::lock_guard<std::mutex> lock(io_thread_mutex_);
    return io_thread_.joinable();
}

void StdioSession::start_io_thread() {
    if (io_thread_started()) return;
    // The session mutex first: no blocking exchange is reading or writing the pipes while the
    // pipes change hands, and none starts on them afterwards.
    std::lock_guard<std::mutex> blocking(mutex_);
    std::lock_guard<std::mutex> lock(io_thread_mutex_);
    if (io_thread_.joinable()) return;
    async_buffer_ = std::move(read_buffer_);  // lines the blocking reader already took in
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
}

void StdioSession::ensure_async_objects() {
    auto ex = io_.get_executor();
    {
        std::lock_guard<std::mutex> lock(write_lock_mutex_);
        if (!write_lock_) {
            write_lock_ = std::make_unique<WriteLock>(ex, 1);
            write_lock_->try_send(std::error_code{}, 0);
        }
    }
    std::lock_guard<std::mutex> lock(desc_mutex_);
    if (stdin_desc_ && stdout_desc_) return;
    int in = ::fcntl(stdin_fd_, F_DUPFD_CLOEXEC, 3);
    if (in < 0) throw std::system_error(errno, std::system_category(), "dup(stdin_fd)");
    int out = ::fcntl(stdout_fd_, F_DUPFD_CLOEXEC, 3);
    if (out < 0) {
        int err = errno;
        ::close(in);
        throw std::system_error(err, std::system_category(), "dup(stdout_fd)");
    }
    std::unique_ptr<asio::posix::stream_descriptor> in_desc;
    std::unique_ptr<asio::posix::stream_descriptor> out_desc;
    try {
        in_desc = std::make_unique<asio::posix::stream_descriptor>(ex, in);
        in = -1;
        out_desc = std::make_unique<asio::posix::stream_descriptor>(ex, out);
        out = -1;
    } catch (...) {
        close_fd(in);
        close_fd(out);
        throw;
    }
    stdin_desc_ = std::move(in_desc);
    stdout_desc_ = std::move(out_desc);
}

asio::awaitable<json> StdioSession::rpc_call_async(const std::string& method, const json& params,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::shared_ptr<graph::CancelToken> cancel) {
    start_io_thread();
    if (rpc_bound_reached(deadline, cancel)) throw_rpc_bound(deadline, cancel);

    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    auto exchange = std::make_shared<Exchange>();
    DoneChannel done(caller, 1);
    exchange->done = &done;
    DoneRegistration registration{exchange};
    auto io = io_.get_executor();
    asio::co_spawn(io, run_exchange(exchange, method, params),
                   asio::bind_cancellation_slot(exchange->cancel.slot(), asio::detached));

    // The exchange runs on the I/O thread, so its cancellation is emitted there.
    auto cancel_exchange = [exchange, io] {
        asio::post(io, [exchange] {
            if (!exchange->finished) exchange->cancel.emit(asio::cancellation_type::all);
        });
    };

    // A cancellation of this coroutine reaches both the wait below and the exchange.
    asio::cancellation_signal outer;
    SlotClearer clearer{(co_await asio::this_coro::cancellation_state).slot()};
    if (clearer.slot.is_connected())
        clearer.slot.assign([&outer, cancel_exchange](asio::cancellation_type type) {
            cancel_exchange();
            outer.emit(type);
        });

    std::error_code received;
    if (deadline == std::chrono::steady_clock::time_point::max() && !cancel) {
        try {
            co_await done.async_receive(asio::bind_cancellation_slot(outer.slot(), asio::use_awaitable));
        } catch (const std::system_error& e) {
            received = e.code();
        }
    } else {
        // The first to end decides: the exchange (with a result or an exception) or the bound.
        auto [order, receive_error, unused, waiter_error] =
            co_await asio::experimental::make_parallel_group(
                done.async_receive(asio::experimental::deferred),
                asio::co_spawn(caller, wait_for_rpc_bound(deadline, cancel), asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(),
                            asio::bind_cancellation_slot(outer.slot(), asio::use_awaitable));
        if (order[0] == 1 && !waiter_error) {
            cancel_exchange();
            throw_rpc_bound(deadline, cancel);
        }
        (void)unused;
        received = receive_error;
    }
    if (received) {
        cancel_exchange();
        throw std::system_error(received);
    }
    // Taken out, so that the exception object belongs to this thread alone.
    std::exception_ptr error;
    json result;
    {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        error = std::move(exchange->error);
        result = std::move(exchange->result);
    }
    if (error) std::rethrow_exception(error);
    co_return result;
}

asio::awaitable<void> StdioSession::run_exchange(std::shared_ptr<Exchange> exchange, std::string method, json params) {
    json result;
    std::exception_ptr error;
    try {
        result = co_await do_exchange(std::move(method), std::move(params));
    } catch (...) {
        error = std::current_exception();
    }
    exchange->finished = true;
    std::lock_guard<std::mutex> lock(exchange->mutex);
    exchange->result = std::move(result);
    exchange->error = std::move(error);
    if (exchange->done) exchange->done->try_send(std::error_code{}, 0);
}

asio::awaitable<json> StdioSession::do_exchange(std::string method, json params) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (stopping_ || state.cancelled() != asio::cancellation_type::none) throw_aborted();
    const int id = next_id_.fetch_add(1) + 1;
    json request = make_rpc_request(id, method, params);
    auto ex = co_await asio::this_coro::executor;
    ensure_async_objects();

    auto waiter = std::make_shared<Waiter>(ex, 1);
    bool start_reader = false;
    {
        std::lock_guard<std::mutex> lock(waiters_mutex_);
        waiters_[id] = waiter;
        if (!reader_running_) reader_running_ = start_reader = true;
    }
    WaiterGuard guard{this, id};
    if (start_reader) asio::co_spawn(ex, run_reader(), asio::detached);

    {
        co_await write_lock_->async_receive(asio::use_awaitable);
        WriteReleaser release{write_lock_.get()};
        co_await async_write_frame_locked(*stdin_desc_, std::move(request));
    }
    // A bound that expired during the write ends the exchange here, not half-way through a frame.
    if (state.cancelled() != asio::cancellation_type::none) throw_aborted();

    std::shared_ptr<json> response = co_await waiter->async_receive(asio::use_awaitable);
    co_return extract_rpc_result(*response, id, "stdio");
}

asio::awaitable<void> StdioSession::async_notify(json message) {
    if (stopping_) throw_aborted();
    ensure_async_objects();
    co_await write_lock_->async_receive(asio::use_awaitable);
    WriteReleaser release{write_lock_.get()};
    co_await async_write_frame_locked(*stdin_desc_, std::move(message));
}

asio::awaitable<void> StdioSession::async_write_frame_locked(asio::posix::stream_descriptor& descriptor, json message) {
    std::string text = message.dump(-1);
    text.push_back('\n');
    // Not cancellable once started: a frame is written whole or the descriptor is closed.
    co_await asio::async_write(descriptor, asio::buffer(text),
                               asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<std::string> StdioSession::async_read_line_locked(asio::posix::stream_descriptor& descriptor) {
    constexpr std::size_t chunk = 16384;
    std::size_t scanned = 0;
    for (;;) {
        std::size_t newline = async_buffer_.find('\n', scanned);
        if (newline != std::string::npos) co_return take_line(async_buffer_, newline);
        scanned = async_buffer_.size();
        if (async_buffer_.size() > kMaxLineBytes) throw std::runtime_error(kLineTooLong);
        const std::size_t old = async_buffer_.size();
        async_buffer_.resize(old + chunk);
        std::size_t n = 0;
        try {
            n = co_await descriptor.async_read_some(asio::buffer(async_buffer_.data() + old, chunk),
                                                   asio::use_awaitable);
        } catch (...) {
            async_buffer_.resize(old);
            throw;
        }
        async_buffer_.resize(old + n);
    }
}

asio::awaitable<void> StdioSession::run_reader() {
    try {
        for (;;) {
            std::string line = co_await async_read_line_locked(*stdout_desc_);
            if (!line.empty()) {
                std::optional<json> message;
                try {
                    message = json::parse(line);
                } catch (const std::exception&) {
                }
                const json* id_value = message ? &std::as_const(*message)["id"] : nullptr;
                if (id_value && id_value->is_number_integer()) {
                    std::optional<int> id;
                    try {
                        id = id_value->get<int>();
                    } catch (const std::exception&) {
                        // An id no request of ours can have.
                    }
                    std::shared_ptr<Waiter> waiter;
                    if (id) {
                        std::lock_guard<std::mutex> lock(waiters_mutex_);
                        auto it = waiters_.find(*id);
                        if (it != waiters_.end()) {
                            waiter = std::move(it->second);
                            waiters_.erase(it);
                        }
                    }
                    if (waiter) waiter->try_send(std::error_code{}, std::make_shared<json>(std::move(*message)));
                }
            }
            std::lock_guard<std::mutex> lock(waiters_mutex_);
            if (waiters_.empty()) {
                reader_running_ = false;
                co_return;
            }
        }
    } catch (...) {
    }
    fail_waiters();
}

void StdioSession::fail_waiters() {
    std::map<int, std::shared_ptr<Waiter>> failed;
    {
        std::lock_guard<std::mutex> lock(waiters_mutex_);
        failed.swap(waiters_);
        reader_running_ = false;
    }
    for (auto& [id, waiter] : failed) waiter->close();
}

void StdioSession::shutdown_async_io() {
    if (!io_thread_started()) {
        work_.reset();
        return;
    }
    asio::post(io_, [this] {
        stopping_ = true;
        std::error_code ignored;
        if (stdin_desc_) stdin_desc_->close(ignored);
        if (stdout_desc_) stdout_desc_->close(ignored);
        if (write_lock_) write_lock_->close();
        std::vector<std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard<std::mutex> lock(waiters_mutex_);
            for (auto& [id, waiter] : waiters_) waiting.push_back(waiter);
        }
        for (auto& waiter : waiting) waiter->close();
    });
    work_.reset();
    io_thread_.join();
}

}  // namespace zelvatro::mcp::detail
