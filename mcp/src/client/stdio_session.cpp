#include "zelvatro/mcp/client/stdio_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "rpc_support.hpp"
#include "zelvatro/bridge/run_sync.hpp"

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

// Clears a handler installed in a coroutine's cancellation slot when the coroutine leaves.
struct SlotClearer {
    asio::cancellation_slot slot;
    ~SlotClearer() {
        if (slot.is_connected()) slot.clear();
    }
};

using DoneChannel = asio::experimental::concurrent_channel<void(std::error_code, int)>;

}  // namespace

// One asynchronous request as the caller and the session share it. The caller's channel lives in
// the caller's frame, so it is signalled only on the caller's executor and only while registered.
// Whoever claims the exchange first (the reader with its answer, a failed write, the shutdown, or
// the caller leaving) decides its outcome; until then `work` keeps the caller's loop running, so
// that an answer can still be posted to it.
struct StdioSession::Exchange {
    Exchange(const asio::any_io_executor& ex, int request_id)
        : id(request_id), work(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}
    const int id;
    std::mutex mutex;
    DoneChannel* done = nullptr;  // null once the caller left
    bool claimed = false;
    asio::any_io_executor work;
    std::shared_ptr<json> message;
    std::error_code error;
};

namespace {

struct Answer {
    std::shared_ptr<StdioSession::Exchange> exchange;
    std::shared_ptr<json> message;
    std::error_code error;
};

// Claims each exchange and posts the answers to their callers, one post per caller executor.
void hand_over(std::vector<Answer> answers) {
    struct Batch {
        asio::any_io_executor work;
        std::vector<Answer> answers;
    };
    std::vector<Batch> batches;
    for (auto& answer : answers) {
        asio::any_io_executor work;
        {
            std::lock_guard<std::mutex> lock(answer.exchange->mutex);
            if (answer.exchange->claimed || !answer.exchange->done) continue;
            answer.exchange->claimed = true;
            work = std::move(answer.exchange->work);
        }
        auto batch = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.work == work; });
        if (batch != batches.end()) {
            batch->answers.push_back(std::move(answer));
        } else {
            batches.push_back({std::move(work), {}});
            batches.back().answers.push_back(std::move(answer));
        }
    }
    for (auto& batch : batches) {
        const asio::any_io_executor target = batch.work;
        asio::post(target, [answers = std::move(batch.answers), work = std::move(batch.work)]() mutable {
            for (auto& answer : answers) {
                std::lock_guard<std::mutex> lock(answer.exchange->mutex);
                if (!answer.exchange->done) continue;
                answer.exchange->message = std::move(answer.message);
                answer.exchange->error = answer.error;
                answer.exchange->done->try_send(std::error_code{}, 0);
            }
        });
    }
}

}  // namespace

// On every way out of an asynchronous call: unregisters the caller's channel and, when nothing
// claimed the exchange yet, withdraws its waiter and its frame if that is still unwritten.
struct ExchangeGuard {
    StdioSession* session;
    std::shared_ptr<StdioSession::Exchange> exchange;
    ~ExchangeGuard() {
        asio::any_io_executor work;
        bool unclaimed = false;
        {
            std::lock_guard<std::mutex> lock(exchange->mutex);
            exchange->done = nullptr;
            unclaimed = !exchange->claimed;
            exchange->claimed = true;
            work = std::move(exchange->work);
        }
        if (unclaimed) {
            session->forget_waiter(exchange->id);
            session->withdraw_frame(exchange.get());
        }
    }
};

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
        return async::run_sync(rpc_call_async(method, params, std::chrono::steady_clock::time_point::max(), nullptr));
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
        if (stopping_) throw_aborted();
        ensure_async_objects();
        std::string text = message.dump(-1);
        text.push_back('\n');
        send_frame(std::move(text), nullptr);
        return;
    }
    write_frame_locked(message);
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
    // Callers write the pipe themselves until it is full, so it must never block them.
    const int flags = ::fcntl(stdin_fd_, F_GETFL);
    if (flags >= 0) ::fcntl(stdin_fd_, F_SETFL, flags | O_NONBLOCK);
    stdin_desc_ = std::move(in_desc);
    stdout_desc_ = std::move(out_desc);
}

asio::awaitable<json> StdioSession::rpc_call_async(const std::string& method, const json& params,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::shared_ptr<graph::CancelToken> cancel) {
    start_io_thread();
    if (rpc_bound_reached(deadline, cancel)) throw_rpc_bound(deadline, cancel);
    auto state = co_await asio::this_coro::cancellation_state;
    if (stopping_ || state.cancelled() != asio::cancellation_type::none) throw_aborted();
    ensure_async_objects();

    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    const int id = next_id_.fetch_add(1) + 1;
    std::string frame = make_rpc_request(id, method, params).dump(-1);
    frame.push_back('\n');
    auto exchange = std::make_shared<Exchange>(caller, id);
    DoneChannel done(caller, 1);
    exchange->done = &done;
    ExchangeGuard guard{this, exchange};
    bool start_reader = false;
    {
        std::lock_guard<std::mutex> lock(waiters_mutex_);
        waiters_[id] = exchange;
        if (!reader_running_) reader_running_ = start_reader = true;
    }
    if (start_reader) asio::co_spawn(io_, run_reader(), asio::detached);
    send_frame(std::move(frame), exchange);

    // A cancellation of this coroutine reaches the wait below; the guard withdraws the request.
    asio::cancellation_signal outer;
    SlotClearer clearer{state.slot()};
    if (clearer.slot.is_connected())
        clearer.slot.assign([&outer](asio::cancellation_type type) { outer.emit(type); });

    std::error_code received;
    if (deadline == std::chrono::steady_clock::time_point::max() && !cancel) {
        try {
            co_await done.async_receive(asio::bind_cancellation_slot(outer.slot(), asio::use_awaitable));
        } catch (const std::system_error& e) {
            received = e.code();
        }
    } else {
        // The first to end decides: the answer (or the session's failure) or the bound.
        auto [order, receive_error, unused, waiter_error] =
            co_await asio::experimental::make_parallel_group(
                done.async_receive(asio::experimental::deferred),
                asio::co_spawn(caller, wait_for_rpc_bound(deadline, cancel), asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(),
                            asio::bind_cancellation_slot(outer.slot(), asio::use_awaitable));
        if (order[0] == 1 && !waiter_error) throw_rpc_bound(deadline, cancel);
        (void)unused;
        received = receive_error;
    }
    if (received) throw std::system_error(received);
    std::shared_ptr<json> message;
    std::error_code error;
    {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        message = std::move(exchange->message);
        error = exchange->error;
    }
    if (error) throw std::system_error(error);
    co_return extract_rpc_result(*message, id, "stdio");
}

void StdioSession::send_frame(std::string text, std::shared_ptr<Exchange> owner) {
    std::unique_lock<std::mutex> lock(out_mutex_);
    if (out_error_) throw std::system_error(out_error_, "StdioSession::write()");
    out_queue_.push_back({std::move(text), std::move(owner)});
    if (out_busy_) return;  // the writer takes it together with the frames before it
    out_busy_ = true;
    flush_frames(lock);
}

// On the calling thread, as the writer: writes everything queued, in one writev per round, until
// the queue is empty or the pipe is full; then the I/O thread goes on with the rest.
void StdioSession::flush_frames(std::unique_lock<std::mutex>& lock) {
    SigpipeGuard guard;
    for (;;) {
        if (out_queue_.empty()) {
            out_busy_ = false;
            return;
        }
        std::deque<OutFrame> batch;
        batch.swap(out_queue_);
        std::size_t offset = std::exchange(out_offset_, 0);
        lock.unlock();

        std::size_t first = 0;  // frames before it are written whole
        int failure = 0;
        bool full = false;
        while (first < batch.size()) {
            iovec parts[64];
            int count = 0;
            for (std::size_t i = first; i < batch.size() && count < 64; ++i, ++count) {
                const std::size_t skip = i == first ? offset : 0;
                parts[count].iov_base = batch[i].text.data() + skip;
                parts[count].iov_len = batch[i].text.size() - skip;
            }
            ssize_t n = ::writev(stdin_fd_, parts, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    full = true;
                } else {
                    failure = errno;
                    if (failure == EPIPE) guard.raised();
                }
                break;
            }
            auto left = static_cast<std::size_t>(n);
            while (first < batch.size() && left >= batch[first].text.size() - offset) {
                left -= batch[first].text.size() - offset;
                offset = 0;
                ++first;
            }
            offset += left;
        }
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(first));

        lock.lock();
        if (failure) {
            const std::error_code error(failure, std::generic_category());
            out_error_ = error;
            for (auto& frame : out_queue_) batch.push_back(std::move(frame));
            out_queue_.clear();
            out_busy_ = false;
            lock.unlock();
            fail_frames(std::move(batch), error);
            throw std::system_error(error, "StdioSession::write()");
        }
        if (full) {
            // Unwritten frames go first, the first one possibly half-written.
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) out_queue_.push_front(std::move(*it));
            out_offset_ = offset;
            asio::post(io_, [this] { write_queued_async(); });
            return;
        }
    }
}

// On the I/O thread, as the writer: everything queued in one gathered write, then again.
void StdioSession::write_queued_async() {
    auto batch = std::make_shared<std::deque<OutFrame>>();
    std::size_t offset = 0;
    {
        std::lock_guard<std::mutex> lock(out_mutex_);
        if (out_queue_.empty() || !stdin_desc_) {
            out_busy_ = false;
            return;
        }
        batch->swap(out_queue_);
        offset = std::exchange(out_offset_, 0);
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(batch->size());
    for (std::size_t i = 0; i < batch->size(); ++i) buffers.push_back(asio::buffer((*batch)[i].text) + (i == 0 ? offset : 0));
    // Not cancellable once started: a frame is written whole or the descriptor is closed.
    asio::async_write(*stdin_desc_, buffers, [this, batch](const asio::error_code& ec, std::size_t) {
        if (!ec) {
            write_queued_async();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(out_mutex_);
            out_error_ = ec;
            for (auto& frame : out_queue_) batch->push_back(std::move(frame));
            out_queue_.clear();
            out_offset_ = 0;
            out_busy_ = false;
        }
        fail_frames(std::move(*batch), ec);
    });
}

void StdioSession::fail_frames(std::deque<OutFrame> frames, std::error_code error) {
    std::vector<Answer> answers;
    for (auto& frame : frames) {
        if (!frame.owner) continue;
        forget_waiter(frame.owner->id);
        answers.push_back({std::move(frame.owner), nullptr, error});
    }
    hand_over(std::move(answers));
}

bool StdioSession::withdraw_frame(const Exchange* owner) {
    std::lock_guard<std::mutex> lock(out_mutex_);
    // A frame the writer took, or began, is written whole.
    for (auto it = out_queue_.begin() + (out_offset_ > 0 ? 1 : 0); it != out_queue_.end(); ++it) {
        if (it->owner.get() == owner) {
            out_queue_.erase(it);
            return true;
        }
    }
    return false;
}

void StdioSession::forget_waiter(int id) {
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    waiters_.erase(id);
}

asio::awaitable<void> StdioSession::run_reader() {
    try {
        constexpr std::size_t chunk = 65536;
        for (;;) {
            // Every answer in what was read so far, handed over together.
            std::vector<Answer> answers;
            std::size_t start = 0;
            for (std::size_t newline; (newline = async_buffer_.find('\n', start)) != std::string::npos;) {
                std::string_view line(async_buffer_.data() + start, newline - start);
                start = newline + 1;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (line.empty()) continue;
                std::optional<json> message;
                try {
                    message = json::parse(line);
                } catch (const std::exception&) {
                    continue;
                }
                const json& id_value = std::as_const(*message)["id"];
                if (!id_value.is_number_integer()) continue;
                std::optional<int> id;
                try {
                    id = id_value.get<int>();
                } catch (const std::exception&) {
                    continue;  // an id no request of ours can have
                }
                std::shared_ptr<Exchange> exchange;
                {
                    std::lock_guard<std::mutex> lock(waiters_mutex_);
                    auto it = waiters_.find(*id);
                    if (it != waiters_.end()) {
                        exchange = std::move(it->second);
                        waiters_.erase(it);
                    }
                }
                if (exchange) answers.push_back({std::move(exchange), std::make_shared<json>(std::move(*message)), {}});
            }
            async_buffer_.erase(0, start);
            if (!answers.empty()) hand_over(std::move(answers));
            {
                std::lock_guard<std::mutex> lock(waiters_mutex_);
                if (waiters_.empty()) {
                    reader_running_ = false;
                    co_return;
                }
            }
            if (async_buffer_.size() > kMaxLineBytes) throw std::runtime_error(kLineTooLong);
            const std::size_t old = async_buffer_.size();
            async_buffer_.resize(old + chunk);
            std::size_t n = 0;
            try {
                n = co_await stdout_desc_->async_read_some(asio::buffer(async_buffer_.data() + old, chunk),
                                                           asio::use_awaitable);
            } catch (...) {
                async_buffer_.resize(old);
                throw;
            }
            async_buffer_.resize(old + n);
        }
    } catch (...) {
    }
    fail_waiters(asio::experimental::error::channel_closed);
}

void StdioSession::fail_waiters(std::error_code error) {
    std::map<int, std::shared_ptr<Exchange>> failed;
    {
        std::lock_guard<std::mutex> lock(waiters_mutex_);
        failed.swap(waiters_);
        reader_running_ = false;
    }
    std::vector<Answer> answers;
    for (auto& [id, exchange] : failed) answers.push_back({std::move(exchange), nullptr, error});
    hand_over(std::move(answers));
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
        fail_waiters(asio::experimental::error::channel_closed);
    });
    work_.reset();
    io_thread_.join();
}

}  // namespace zelvatro::mcp::detail
