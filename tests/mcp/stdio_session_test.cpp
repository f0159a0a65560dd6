#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/mcp/client/stdio_session.hpp"
#include "zelvatro/mcp_types/types.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/concurrent_rounds.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace {

using zelvatro::json;
using zelvatro::graph::CancelToken;
using zelvatro::mcp::MCPError;
using zelvatro::mcp::detail::StdioSession;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kNoDeadline = Clock::time_point::max();

std::vector<std::string> scripted(std::vector<std::string> args) {
    std::vector<std::string> argv{"python3", zelvatro::test::peers_dir() + "/mcp/scripted_child.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

json call_async(StdioSession& session, const std::string& method, const json& params,
                Clock::time_point deadline = kNoDeadline, std::shared_ptr<CancelToken> cancel = nullptr) {
    return zelvatro::async::run_sync(session.rpc_call_async(method, params, deadline, std::move(cancel)));
}

// What the scripted child has read, one method a line, through a named pipe: a test that must
// know a frame reached the child waits here, since under load that can take any time.
class ChildReport {
public:
    ChildReport() : path_(dir_.file("report")) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
        // Opened first and without blocking, so the child's open for writing finds a reader.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open fifo");
    }
    ~ChildReport() { ::close(fd_); }
    ChildReport(const ChildReport&) = delete;
    ChildReport& operator=(const ChildReport&) = delete;

    // The child's command line, reporting here.
    std::vector<std::string> scripted(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--report", path_});
        return ::scripted(std::move(args));
    }

    // The next line the child reported; "" when it ended without one or a minute passed.
    std::string next() {
        const auto until = Clock::now() + 60s;
        for (;;) {
            if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                ADD_FAILURE() << "the child reported nothing for a minute";
                return "";
            }
            pollfd p{fd_, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;
            char chunk[256];
            ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ADD_FAILURE() << "the child's report ended";
                return "";
            }
        }
    }

private:
    zelvatro::test::TempDir dir_;
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
};

enum class Path { blocking, async };

// The asynchronous form runs bounded (a far deadline and a token), so that a failing exchange
// must end the race by itself.
json call(Path path, StdioSession& session, const std::string& method, const json& params) {
    if (path == Path::blocking) return session.rpc_call(method, params);
    return call_async(session, method, params, Clock::now() + 120s, std::make_shared<CancelToken>());
}

// The text of the exception `fn` throws, checked against type E.
template <class E>
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "no exception";
}

// Waits until the child has exited, without reaping it (the session does), and returns its wait
// status. A zombie main thread is not enough: a sanitizer's runtime can keep a second thread in
// the child, and the pipes stay open until the last thread is gone, which is when waitid reports.
int wait_for_exit(int pid) {
    auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "waitid: " << std::strerror(errno);
            return -1;
        }
        if (info.si_pid == pid) return info.si_code == CLD_EXITED ? info.si_status << 8 : info.si_status;
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "child " << pid << " did not exit";
    return -1;
}

bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(McpStdioSession, SpawnRefusesAnEmptyArgumentVector) {
    std::size_t fds = count_entries("/proc/self/fd");
    EXPECT_EQ(error_of<std::invalid_argument>([] { StdioSession::spawn({}); }),
              "StdioSession::spawn: argv is empty");
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

TEST(McpStdioSession, MissingProgramReportsOnStderrAndExits127) {
    zelvatro::test::TempDir dir;
    const std::string log = dir.file("stderr");
    std::shared_ptr<StdioSession> session;
    {
        int saved = ::dup(2);
        int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::dup2(file, 2);
        session = StdioSession::spawn({"zelvatro-no-such-program", "arg"});
        ::dup2(saved, 2);
        ::close(saved);
        ::close(file);
    }
    EXPECT_EQ(wait_for_exit(session->pid()), 127 << 8);
    EXPECT_EQ(zelvatro::test::read_file(log), "execvp(zelvatro-no-such-program) failed: No such file or directory\n");
    // The child is gone: the write fails with EPIPE and the host lives on.
    try {
        session->rpc_call("initialize", json::object());
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EPIPE, std::generic_category()));
        EXPECT_EQ(std::string(e.what()).rfind("StdioSession::write()", 0), 0u) << e.what();
    }
    try {
        call_async(*session, "initialize", json::object());
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        SUCCEED() << e.what();
    }
}

TEST(McpStdioSession, ResponseChecksOnBothPaths) {
    struct Case {
        std::vector<std::string> reply;
        std::string expect;  // "=<json>" for a result, otherwise the error text
        int code;  // MCPError code when not 0
        json data;
        Case(std::vector<std::string> r, std::string e, int c = 0, json d = json())
            : reply(std::move(r)), expect(std::move(e)), code(c), data(std::move(d)) {}
    };
    const std::vector<Case> cases = {
        {{R"({"jsonrpc":"2.0","id":ID,"result":null})"}, "=null"},
        {{R"({"jsonrpc":"2.0","id":ID,"result":{"a":[1,2]}})"}, R"(={"a":[1,2]})"},
        {{R"({"jsonrpc":"2.0","id":ID,"result":"crlf"}<CR>)"}, R"(="crlf")"},
        {{R"({"jsonrpc":"2.0","id":ID})"}, "MCP stdio RPC response must contain exactly one of result or error"},
        {{R"({"jsonrpc":"2.0","id":ID,"result":1,"error":{}})"},
         "MCP stdio RPC response must contain exactly one of result or error"},
        {{R"({"id":ID,"result":1})"}, "MCP stdio RPC response is not a JSON-RPC 2.0 object"},
        {{R"({"jsonrpc":2,"id":ID,"result":1})"}, "MCP stdio RPC response is not a JSON-RPC 2.0 object"},
        {{R"({"jsonrpc":"2.0","id":ID,"error":"bad"})"}, "MCP stdio RPC error must be an object"},
        {{R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32601,"message":"no such method","data":{"k":1}}})"},
         "MCP stdio RPC error: no such method", -32601, json::parse(R"({"k":1})")},
        {{R"({"jsonrpc":"2.0","id":ID,"error":{"message":7}})"}, "MCP stdio RPC error: unknown", -32603},
        // Lines that are not the response are skipped, whatever they hold.
        {{R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", "not json", "", "<CR>",
          R"({"jsonrpc":"2.0","id":999,"result":0})", R"({"jsonrpc":"2.0","id":"ID","result":0})",
          R"([1,2])", R"({"jsonrpc":"2.0","id":ID,"result":"mine"})"},
         R"(="mine")"},
        // The server numbers its own requests: one may carry the id of ours and is still no answer.
        {{R"({"jsonrpc":"2.0","id":ID,"method":"sampling/createMessage","params":{}})",
          R"({"jsonrpc":"2.0","id":ID,"method":"roots/list","result":{}})",
          R"({"jsonrpc":"2.0","id":ID,"result":"mine"})"},
         R"(="mine")"},
    };
    for (Path path : {Path::blocking, Path::async}) {
        // All children first, so that they start up side by side: one after the other they take
        // minutes under TSan on a busy machine.
        std::vector<std::shared_ptr<StdioSession>> sessions;
        for (const auto& c : cases) {
            std::vector<std::string> args{"reply"};
            args.insert(args.end(), c.reply.begin(), c.reply.end());
            sessions.push_back(StdioSession::spawn(scripted(args)));
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE((path == Path::blocking ? "blocking " : "async ") + c.reply.back());
            auto session = std::move(sessions[i]);
            auto start = Clock::now();
            try {
                json result = call(path, *session, "m", json::object());
                EXPECT_EQ("=" + result.dump(-1), c.expect);
            } catch (const MCPError& e) {
                EXPECT_EQ(e.what(), c.expect);
                EXPECT_EQ(e.code(), c.code);
                EXPECT_EQ(e.data(), c.data);
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.expect);
                EXPECT_EQ(c.code, 0);
            }
            EXPECT_LT(Clock::now() - start, 60s);
        }
    }
}

TEST(McpStdioSession, RequestsAndNotificationsOnTheWire) {
    auto session = StdioSession::spawn(scripted({"echo"}));
    json params = json::parse(R"({"b":[1,{"c":null}],"a":"\u00e9\n"})");
    session->notify("notifications/initialized", json::object());
    json result = session->rpc_call("tools/list", params);
    EXPECT_EQ(result["method"], "tools/list");
    EXPECT_EQ(result["params"], params);
    EXPECT_EQ(result["notifications"], json::parse(R"(["notifications/initialized"])"));
    // Params are passed exactly as given, also when they are not an object.
    EXPECT_EQ(session->rpc_call("x", json(3))["params"], json(3));
}

TEST(McpStdioSession, BlockingReaderSplitsLinesAndStripsOneCarriageReturn) {
    auto session = StdioSession::spawn(scripted({"reply", "first<CR><CR>", "<NOLF>", "second<CR>", "third"}));
    session->write_frame_locked(json::parse(R"({"id":1,"method":"m"})"));
    EXPECT_EQ(session->read_line_locked(), "first\r");
    EXPECT_EQ(session->read_line_locked(), "second");
    EXPECT_EQ(session->read_line_locked(), "third");
}

TEST(McpStdioSession, BlockingCallGivesUpAfter1024ForeignLines) {
    auto ok = StdioSession::spawn(scripted({"flood", "1023"}));
    EXPECT_EQ(ok->rpc_call("m", json::object())["method"], "m");
    auto flooded = StdioSession::spawn(scripted({"flood", "1024"}));
    EXPECT_EQ(error_of<std::runtime_error>([&] { flooded->rpc_call("m", json::object()); }),
              "StdioSession::rpc_call: giving up after 1024 lines");
    // The asynchronous reader hands responses over by id however much else arrives.
    auto async_flooded = StdioSession::spawn(scripted({"flood", "5000"}));
    EXPECT_EQ(call_async(*async_flooded, "m", json::object())["method"], "m");
}

TEST(McpStdioSession, LineBoundOf16MiB) {
    const std::string message = "StdioSession: incoming line exceeded 16777216 bytes without newline (peer misbehaving)";
    for (Path path : {Path::blocking, Path::async}) {
        SCOPED_TRACE(path == Path::blocking ? "blocking" : "async");
        auto at_bound = StdioSession::spawn(scripted({"bigline", "16777216", "then"}));
        EXPECT_EQ(call(path, *at_bound, "m", json::object())["method"], "m");
        auto over = StdioSession::spawn(scripted({"bigline", "16777217"}));
        if (path == Path::blocking) {
            EXPECT_EQ(error_of<std::runtime_error>([&] { over->rpc_call("m", json::object()); }), message);
        } else {
            // The reader stops at the bound; the waiting request fails with it.
            EXPECT_EQ(error_of<std::system_error>([&] { call_async(*over, "m", json::object()); }), "Channel closed");
        }
    }
}

TEST(McpStdioSession, ConcurrentAsyncRequestsAnsweredInReverseOrder) {
    auto session = StdioSession::spawn(scripted({"reverse", "3"}));
    asio::io_context loop;
    std::vector<json> results(3);
    std::vector<std::string> methods{"a", "b", "c"};
    // Frames larger than the pipe's buffer: they only stay whole if writes never interleave.
    std::vector<json> params;
    for (int i = 0; i < 3; ++i) params.push_back(json::object({{"blob", std::string(300000, char('x' + i))}}));
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            loop,
            [&, i]() -> asio::awaitable<void> {
                results[i] = co_await session->rpc_call_async(methods[i], params[i], kNoDeadline, nullptr);
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    }
    loop.run();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i]["method"], methods[i]);
        EXPECT_EQ(results[i]["params"], params[i]);
    }
}

// One call into `result`, or its error text into `error`.
asio::awaitable<void> call_into(StdioSession* session, std::string method, json params, Clock::time_point deadline,
                                std::shared_ptr<CancelToken> cancel, json* result, std::string* error) {
    try {
        *result = co_await session->rpc_call_async(method, params, deadline, std::move(cancel));
    } catch (const std::exception& e) {
        *error = e.what();
    }
}

TEST(McpStdioSession, FramesQueuedBehindAFullPipeGoOutInOrderWithoutTheCancelledOnes) {
    // The child reads the start of the first frame and then nothing until told, so the writer is
    // held in the middle of that frame and every later call queues behind it: far more frames
    // than one writev takes, two of them cancelled while they wait.
    ChildReport report;
    auto session = StdioSession::spawn(report.scripted({"hold", "65536"}));
    constexpr int kCalls = 3000;
    constexpr int kByDeadline = 700;
    constexpr int kBySignal = 1900;
    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::vector<json> results(kCalls);
    std::vector<std::string> errors(kCalls);
    asio::cancellation_signal signal;
    const auto ignore = [](std::exception_ptr) {};
    std::promise<void> first_bounded, second_bounded;
    asio::co_spawn(loop,
                   call_into(session.get(), "big", json::object({{"blob", std::string(1 << 20, 'x')}}), kNoDeadline,
                             nullptr, &results[0], &errors[0]),
                   ignore);
    std::thread runner([&] { loop.run(); });
    EXPECT_EQ(report.next(), "held");

    asio::post(loop, [&] {
        for (int i = 1; i < kCalls; ++i) {
            // Every third call is bounded far away, which takes the bounded path.
            Clock::time_point deadline = i % 3 == 0 ? Clock::now() + 120s : kNoDeadline;
            if (i == kByDeadline) deadline = Clock::now() + 200ms;
            auto call = call_into(session.get(), "c" + std::to_string(i), json(i), deadline, nullptr, &results[i],
                                  &errors[i]);
            if (i == kByDeadline)
                asio::co_spawn(loop, std::move(call), [&](std::exception_ptr) { first_bounded.set_value(); });
            else if (i == kBySignal)
                asio::co_spawn(loop, std::move(call), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) {
                                   second_bounded.set_value();
                               }));
            else
                asio::co_spawn(loop, std::move(call), ignore);
        }
        // After the calls above have queued their frames.
        asio::post(loop, [&] { signal.emit(asio::cancellation_type::terminal); });
    });
    // The child reads on only once both cancelled calls have ended.
    EXPECT_EQ(first_bounded.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(second_bounded.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(::kill(session->pid(), SIGUSR1), 0);
    work.reset();
    runner.join();

    EXPECT_EQ(errors[kByDeadline], "MCP RPC deadline elapsed");
    EXPECT_NE(errors[kBySignal], "");
    // The child saw every frame whole and in order, and never the two cancelled ones.
    int expected_index = 1;
    for (int i = 0; i < kCalls; ++i) {
        if (i == kByDeadline || i == kBySignal) continue;
        SCOPED_TRACE(i);
        ASSERT_EQ(errors[i], "");
        EXPECT_EQ(results[i]["method"], i == 0 ? "big" : "c" + std::to_string(i));
        EXPECT_EQ(results[i]["index"], json(expected_index++));
    }
}

// Sixteen calls at once on a loop run by 4 threads, answered 50 ms after the child read them and
// bounded 40 to 70 ms out: answers and bounds end together, on different threads. Each call ends
// once, with its answer or with the deadline.
TEST(McpStdioSession, BoundedCallsOnFourThreadsEndOnceWhereTheAnswerMeetsTheDeadline) {
    auto session = StdioSession::spawn(scripted({"later", "50"}));
    EXPECT_EQ(call_async(*session, "warm-up", json::object())["method"], "warm-up");  // the I/O thread runs
    constexpr int kRounds = 8;
    constexpr int kCalls = 16;
    std::vector<json> results(kRounds * kCalls);
    std::vector<std::string> errors(kRounds * kCalls);
    const auto ends = zelvatro::test::run_concurrent_rounds(4, kRounds, kCalls, [&](int n, int i) {
        auto cancel = i % 2 == 1 ? std::make_shared<CancelToken>() : nullptr;
        return call_into(session.get(), "m", json(n), Clock::now() + 40ms + 2ms * i, std::move(cancel), &results[n],
                         &errors[n]);
    });
    for (int n = 0; n < kRounds * kCalls; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ends[n], 1);
        if (errors[n].empty())
            EXPECT_EQ(results[n]["params"], json(n));
        else
            EXPECT_EQ(errors[n], "MCP RPC deadline elapsed");
    }
}

TEST(McpStdioSession, BoundsCheckedBeforeAnythingIsWritten) {
    auto session = StdioSession::spawn(scripted({"reply", R"({"jsonrpc":"2.0","id":ID,"result":ID})"}));
    auto cancelled = std::make_shared<CancelToken>();
    cancelled->cancel();
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { call_async(*session, "m", json::object(), Clock::now() - 1ms); }),
              "MCP RPC deadline elapsed");
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { call_async(*session, "m", json::object(), Clock::now() + 60s, cancelled); }),
              "MCP RPC cancelled");
    // No id was taken and nothing was sent: the first real request is request 1.
    EXPECT_EQ(call_async(*session, "m", json::object(), Clock::now() + 60s), json(1));
    EXPECT_EQ(session->rpc_call("m", json::object()), json(2));
}

TEST(McpStdioSession, CancelFromAnotherThreadWhileWaiting) {
    auto session = StdioSession::spawn(scripted({"reply"}));  // never answers
    auto token = std::make_shared<CancelToken>();
    std::thread canceller([token] {
        std::this_thread::sleep_for(100ms);
        token->cancel();
    });
    auto start = Clock::now();
    EXPECT_EQ(error_of<std::runtime_error>([&] { call_async(*session, "m", json::object(), kNoDeadline, token); }),
              "MCP RPC cancelled");
    EXPECT_LT(Clock::now() - start, 10s);
    canceller.join();
}

TEST(McpStdioSession, CancellingTheAwaitingCoroutineEndsTheCall) {
    // With a far bound the call races it on a strand of its own, which the cancellation reaches too.
    for (const Clock::duration bound : {Clock::duration::max(), Clock::duration(120s)}) {
        const bool bounded = bound != Clock::duration::max();
        SCOPED_TRACE(bounded ? "bounded" : "unbounded");
        // The child answers the first request only together with the second.
        ChildReport report;
        auto session = StdioSession::spawn(report.scripted({"reverse", "2"}));
        auto token = std::make_shared<CancelToken>();
        std::thread canceller([&] {
            // The frame must reach the child first: a call cancelled before its frame is written is
            // never sent, and the child would then hold the next request alone.
            EXPECT_EQ(report.next(), "m");
            token->cancel();
        });
        auto start = Clock::now();
        // No token of the call's own: the cancellation comes from the coroutine runner.
        const Clock::time_point deadline = bounded ? Clock::now() + bound : kNoDeadline;
        EXPECT_THROW(zelvatro::async::run_sync(session->rpc_call_async("m", json::object(), deadline, nullptr),
                                               token.get()),
                     zelvatro::graph::CancelledException);
        EXPECT_LT(Clock::now() - start, 60s);
        canceller.join();
        // The session goes on; the late answer to the first request is dropped.
        EXPECT_EQ(call_async(*session, "next", json::object(), Clock::now() + 60s)["method"], "next");
    }
}

TEST(McpStdioSession, BoundEndsTheWaitWhileAFrameIsStillBeingWritten) {
    auto session = StdioSession::spawn(scripted({"noread"}));
    // Far more than the pipe holds: the write cannot finish while the child does not read.
    json params = json::object({{"blob", std::string(4 << 20, 'x')}});
    auto start = Clock::now();
    EXPECT_EQ(error_of<std::runtime_error>([&] { call_async(*session, "m", params, Clock::now() + 300ms); }),
              "MCP RPC deadline elapsed");
    EXPECT_LT(Clock::now() - start, 10s);
    // A second request waits for the write lock and is bounded the same way.
    EXPECT_EQ(error_of<std::runtime_error>([&] { call_async(*session, "n", json::object(), Clock::now() + 100ms); }),
              "MCP RPC deadline elapsed");
    int pid = session->pid();
    session.reset();  // closes the descriptors under the pending write and joins the I/O thread
    EXPECT_TRUE(process_gone(pid));
}

TEST(McpStdioSession, LateResponseIsDroppedAndTheSessionGoesOn) {
    // The first answer comes only with the second request, so the first call times out.
    // The next call is asynchronous, then blocking: the reader's pending read must not keep the
    // blocking call's answer from it.
    for (Path next : {Path::async, Path::blocking}) {
        SCOPED_TRACE(next == Path::blocking ? "blocking" : "async");
        ChildReport report;
        auto session = StdioSession::spawn(report.scripted({"reverse", "2"}));
        // A call bounded in the past starts the I/O thread (slow under TSan) and sends nothing.
        EXPECT_EQ(error_of<std::runtime_error>([&] { call_async(*session, "m", json::object(), Clock::now() - 1ms); }),
                  "MCP RPC deadline elapsed");
        // The deadline is watched on this loop, which runs only once the child has read the
        // frame: a frame whose bound comes first is rightly never sent, and the child would hold
        // the next request alone.
        asio::io_context loop;
        bool started = false;
        std::string error = "no exception";
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                started = true;
                try {
                    co_await session->rpc_call_async("slow", json::object(), Clock::now() + 2s, nullptr);
                } catch (const std::runtime_error& e) {
                    error = e.what();
                }
            },
            asio::detached);
        while (!started) loop.run_one();
        // The bound was checked just before the frame was queued; only a stall of two seconds
        // between the two would have ended the call already.
        ASSERT_EQ(error, "no exception");
        EXPECT_EQ(report.next(), "slow");
        loop.run();
        EXPECT_EQ(error, "MCP RPC deadline elapsed");
        EXPECT_EQ(call(next, *session, "next", json::object())["method"], "next");
    }
}

TEST(McpStdioSession, ChildClosingItsOutputFailsEveryWaitingAndLaterRequest) {
    auto blocking = StdioSession::spawn(scripted({"close-stdout"}));
    EXPECT_EQ(error_of<std::runtime_error>([&] { blocking->rpc_call("m", json::object()); }),
              "StdioSession: child closed stdout");
    EXPECT_EQ(error_of<std::runtime_error>([&] { blocking->rpc_call("m", json::object()); }),
              "StdioSession: child closed stdout");

    auto session = StdioSession::spawn(scripted({"close-stdout"}));
    asio::io_context loop;
    std::vector<std::string> errors(2);
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            loop,
            [&, i]() -> asio::awaitable<void> {
                try {
                    co_await session->rpc_call_async("m", json::object(), kNoDeadline, nullptr);
                    errors[i] = "no exception";
                } catch (const std::system_error& e) {
                    errors[i] = e.what();
                }
            },
            [](std::exception_ptr) {});
    }
    loop.run();
    EXPECT_EQ(errors[0], "Channel closed");
    EXPECT_EQ(errors[1], "Channel closed");
    EXPECT_EQ(error_of<std::system_error>([&] { call_async(*session, "m", json::object()); }), "Channel closed");
}

TEST(McpStdioSession, BlockingCallsAfterAsynchronousUseShareTheExchange) {
    auto session = StdioSession::spawn(scripted({"echo"}));
    EXPECT_EQ(call_async(*session, "first", json::object())["method"], "first");
    session->notify("notifications/initialized", json::object());
    json second = session->rpc_call("second", json::array({1}));
    EXPECT_EQ(second["method"], "second");
    EXPECT_EQ(second["notifications"], json::parse(R"(["notifications/initialized"])"));
    EXPECT_EQ(call_async(*session, "third", json::object(), Clock::now() + 60s)["method"], "third");

    // Blocking calls from several threads at once, each with its own answer.
    std::vector<std::thread> threads;
    std::vector<json> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { results[i] = session->rpc_call("t" + std::to_string(i), json(i)); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i]["params"], json(i));
}

TEST(McpStdioSession, ChildInheritsNoDescriptorsAndNoSignalState) {
    int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(stray, 0);
    auto fds = StdioSession::spawn(scripted({"fds"}));
    EXPECT_EQ(fds->rpc_call("m", json::object()), json::array());
    ::close(stray);

    // A host that ignores SIGPIPE and blocks a signal: the child starts with neither.
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_action);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    auto shell = StdioSession::spawn(
        {"sh", "-c",
         R"(read line; s=$(grep -E '^Sig(Blk|Ign)' /proc/self/status | tr '\t\n' '  '); )"
         R"(printf '{"jsonrpc":"2.0","id":1,"result":"%s"}\n' "$s")"});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_action, nullptr);
    std::string status = shell->rpc_call("m", json::object()).get<std::string>();
    EXPECT_NE(status.find("SigBlk: 0000000000000000"), std::string::npos) << status;
    auto ign = status.find("SigIgn: ");
    ASSERT_NE(ign, std::string::npos) << status;
    unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
}

TEST(McpStdioSession, WorksWhenTheHostHasNoStandardInputOrOutput) {
    int saved_in = ::dup(0);
    int saved_out = ::dup(1);
    ::close(0);
    ::close(1);
    std::shared_ptr<StdioSession> session;
    std::string error;
    try {
        session = StdioSession::spawn(scripted({"echo"}));
    } catch (const std::exception& e) {
        error = e.what();
    }
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    ASSERT_TRUE(session) << error;
    EXPECT_EQ(session->rpc_call("m", json::object())["method"], "m");
}

TEST(McpStdioSession, DestroyingTheLastReferenceFailsAWaitingRequest) {
    auto session = StdioSession::spawn(scripted({"reply"}));  // never answers
    const int pid = session->pid();
    asio::io_context loop;
    std::string error = "not run";
    asio::co_spawn(
        loop,
        [](StdioSession* s, std::string* out) -> asio::awaitable<void> {
            try {
                co_await s->rpc_call_async("m", json::object(), kNoDeadline, nullptr);
                *out = "no exception";
            } catch (const std::system_error& e) {
                *out = e.what();
            }
        }(session.get(), &error),
        [](std::exception_ptr) {});
    std::promise<void> waiting;
    // Runs once the call above is suspended on its response.
    asio::post(loop, [&] { waiting.set_value(); });
    std::thread runner([&] { loop.run(); });
    waiting.get_future().wait();
    session.reset();
    runner.join();
    EXPECT_NE(error, "not run");
    EXPECT_NE(error, "no exception");
    EXPECT_TRUE(process_gone(pid));
}

TEST(McpStdioSession, ChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
    auto session = StdioSession::spawn(scripted({"ignore-term"}));
    EXPECT_EQ(session->rpc_call("ready", json::object())["method"], "ready");  // the handler is in place
    const int pid = session->pid();
    auto start = Clock::now();
    session.reset();
    auto took = Clock::now() - start;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(process_gone(pid));
}

TEST(McpStdioSession, SpawnAndDestroyLeaveNothingBehind) {
    // Answers every request with the request itself, its "method" made the "result": a cheap child.
    const std::vector<std::string> answering = {"sed", "-u", R"(s/"method"/"result"/)"};
    // Warm up once so lazily made process-wide state (a sanitizer's own thread) is not counted.
    {
        auto warm = StdioSession::spawn(answering);
        EXPECT_EQ(call_async(*warm, "m", json::object()), json("m"));
    }
    const std::size_t fds = count_entries("/proc/self/fd");
    const std::size_t threads = count_entries("/proc/self/task");
    std::vector<int> pids;
    for (int i = 0; i < 200; ++i) {
        auto session = StdioSession::spawn(answering);
        pids.push_back(session->pid());
        if (i % 2 == 0) {
            EXPECT_EQ(call_async(*session, "m", json::object()), json("m"));
        } else if (i % 4 == 1) {
            EXPECT_EQ(session->rpc_call("m", json::object()), json("m"));
        }
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    for (int pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
}

}  // namespace
