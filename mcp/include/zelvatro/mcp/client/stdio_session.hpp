#pragma once
// An MCP server run as a child process, spoken to in JSON-RPC 2.0 over its standard input and
// output, one compact JSON text per line. Two ways to exchange: a blocking one on the calling
// thread, and coroutines multiplexed over the pipes by the session's own I/O thread (started by
// the first asynchronous call). Once that thread exists the blocking calls use it too, so the two
// ways never read or write the pipes at the same time. Frames queued while a write is under way go
// out together in one writev, and the answers found in one read reach their callers with one post
// per caller executor.
//
// The child inherits the host's environment and standard error. Destroying the last reference
// stops the I/O thread, closes both pipes, sends SIGTERM, polls for exit 50 times 10 ms apart and
// then sends SIGKILL.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "zelvatro/bridge/cancel_token.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::mcp::detail {

class StdioSession {
public:
    // argv[0] is searched along PATH. Throws std::invalid_argument for an empty argv and
    // std::system_error for a failed pipe or fork. A program that cannot be executed still gives a
    // session: the child writes "execvp(<name>) failed: <reason>" to standard error and exits 127.
    static std::shared_ptr<StdioSession> spawn(const std::vector<std::string>& argv);

    StdioSession(const StdioSession&) = delete;
    StdioSession& operator=(const StdioSession&) = delete;
    StdioSession(StdioSession&&) = delete;
    StdioSession& operator=(StdioSession&&) = delete;
    ~StdioSession();

    // Blocking request/response; returns the response's "result". Thread-safe.
    json rpc_call(const std::string& method, const json& params);
    // Writes one notification and waits for nothing else.
    void notify(const std::string& method, const json& params);

    // One request multiplexed by the I/O thread. `deadline` == time_point::max() means none, a null
    // `cancel` means no token; reaching either throws "MCP RPC deadline elapsed" / "MCP RPC
    // cancelled". `method` and `params` must stay alive until the awaitable completes.
    asio::awaitable<json> rpc_call_async(const std::string& method, const json& params,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::shared_ptr<graph::CancelToken> cancel);

    // The blocking primitives; the caller holds the session mutex.
    void write_frame_locked(const json& message);
    std::string read_line_locked();

    // The child's process id while it runs (-1 once reaped).
    int pid() const noexcept { return pid_; }

    struct Exchange;  // one request or notification in flight (defined with the session's code)
    struct Shared;    // the frames, waiters and buffers that the I/O thread works on

private:
    StdioSession();

    void start_io_thread();
    // Queues a frame for the writer and, for a request, registers its waiter; any thread.
    void submit(std::shared_ptr<Exchange> exchange, std::string frame);
    json exchange_on_io_thread(const std::string& method, const json& params);
    void shutdown_async_io();
    // I/O thread only.
    void flush();
    void fail_batch(std::error_code error);
    void read_more();
    void on_read(std::error_code error, std::size_t old_size, std::size_t added);
    void fail_waiters();

    friend struct StartExchange;

    std::int32_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread io_thread_;
    std::atomic<bool> io_started_{false};
    std::mutex io_thread_mutex_;
    std::mutex mutex_;
    std::string read_buffer_;
    std::atomic<std::int32_t> next_id_{0};
    std::unique_ptr<asio::posix::stream_descriptor> stdin_desc_;
    std::unique_ptr<asio::posix::stream_descriptor> stdout_desc_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zelvatro::mcp::detail
