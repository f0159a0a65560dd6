// The asynchronous HTTP calls against in-process cpp-httplib servers and a Node HTTP/2 peer.

#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "zelvatro/async/http.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/core/json.hpp"
#include "zelvatro/test/ca_suite.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/test_ca.hpp"

namespace async = zelvatro::async;
using namespace std::chrono_literals;
using async::Headers;
using async::HttpResponse;
using async::RequestOptions;

namespace {

RequestOptions options_with_timeout(std::int64_t ms) { return RequestOptions{ms, 0, 65536, 16777216, 1048576}; }

// An in-process server on 127.0.0.1 and a free port, stopped and joined on destruction.
class LocalServer {
public:
    // Takes any httplib server, including the SSLServer built by the TLS tests, and installs two
    // hooks before anything binds. The task-queue factory marks the moment the worker pool exists,
    // and the socket-options hook records the listening socket, so that start() can wait on the
    // one and listen again on the other.
    explicit LocalServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        // A thread for every connection the tests open at once: with fewer, a kept-alive idle
        // connection holds its thread for the keep-alive period while others queue behind it.
        server_->new_task_queue = [this] {
            // httplib calls this factory as it begins serving and keeps the returned pool, so
            // threads_ready_ turning true tells start() that requests will now be picked up.
            // Handlers parked on a Gate (/hang, /open, a stalled /drip) each hold one of these 32
            // threads until the gate opens.
            auto* pool = new httplib::ThreadPool(32);
            threads_ready_ = true;
            return pool;
        };
        // Applies httplib's usual options and then keeps the socket it was given, which start()
        // passes to ::listen right after bind_to_any_port.
        server_->set_socket_options([this](socket_t sock) {
            httplib::default_socket_options(sock);
            listener_ = sock;
        });
    }
    // stop() does nothing when start() never launched the thread, so a server that failed to bind
    // or was never started can still be destroyed.
    ~LocalServer() { stop(); }

    httplib::Server& operator*() { return *server_; }
    httplib::Server* operator->() { return server_.get(); }

    // The order is fixed: bind to get a port, deepen the backlog on the bound socket, launch the
    // accept loop, then wait for both the loop and the worker pool. If binding fails, the ASSERT
    // returns from start() before any thread is made.
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        // httplib listens with a backlog of 5: while a busy machine keeps its accept thread off the
        // CPU, a burst of connections overflows it, and each dropped SYN costs the client 1, 3 or
        // 7 s of retransmission. Listening again sets a deeper backlog.
        ASSERT_EQ(::listen(listener_, 1024), 0);
        // listen_after_bind blocks in the accept loop until stop() is called, so it gets a thread
        // of its own. The thread is joined in stop().
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() before the accept loop runs would be lost, and until the threads exist (which
        // takes seconds under TSan on a busy machine) a request would wait unanswered.
        while (!server_->is_running() || !threads_ready_) std::this_thread::sleep_for(1ms);
    }
    // Repeat calls are harmless: once joined, the thread is no longer joinable. HttpTest::TearDown
    // and the destructor both call it.
    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    // Returned as a string because every client call in this file takes the port as text.
    std::string port() const { return std::to_string(port_); }

private:
    std::unique_ptr<httplib::Server> server_;
    // Written on the server thread by the task-queue factory and polled by start() on the test
    // thread, hence atomic.
    std::atomic<bool> threads_ready_{false};
    // Holds -1 until the socket-options hook runs during bind.
    socket_t listener_ = -1;
    std::thread thread_;
    // 0 until start() binds; ASSERT_GT rejects a failed bind, which httplib reports as a value not
    // above zero.
    int port_ = 0;
};

// Releases handlers parked on it when the test ends, so the server can stop.
class Gate {
public:
    // The count goes up and waiters are woken before blocking, so wait_for_waiters() on another
    // thread sees the handler arrive. Once open_ is set it never resets, so any later wait()
    // returns at once. Tests that open the gate midway, or from a callback, rely on this.
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    bool wait_for_waiter(std::chrono::milliseconds timeout = 60s) { return wait_for_waiters(1, timeout); }
    // Counts arrivals since construction, not handlers blocked now, since waiting_ is never
    // decremented. Returns false if fewer than n have arrived within the timeout. For example,
    // wait_for_waiters(3) is true as soon as the third handler has called wait().
    bool wait_for_waiters(int n, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, timeout, [this, n] { return waiting_ >= n; });
    }
    // Opening is permanent and wakes every parked handler, which lets the server's stop() join its
    // threads.
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// Each handler bumps `requests` so a test can tell how many exchanges reached the server. Both
// references are held by the lambdas for as long as the server runs, so `gate` and `requests` must
// outlive it.
void add_routes(httplib::Server& s, Gate& gate, std::atomic<int>& requests) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        // The reply takes the status given in the query, for example /echo?status=503 answers 503.
        // Without the parameter it answers 200. std::stoi throws on a non-numeric value.
        res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
        // These headers report what the server received, so tests can check the client's header
        // handling from the reply.
        res.set_header("X-Seen-Authorization", req.get_header_value("Authorization"));
        res.set_header("X-Seen-Content-Type", req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>");
        res.set_header("X-Seen-Expect", req.has_header("Expect") ? "yes" : "no");
        res.set_header("X-Seen-Version", req.version);
        // The client's source port identifies the TCP connection. Two calls that report the same
        // port were carried on one kept-alive connection.
        res.set_header("X-Remote-Port", std::to_string(req.remote_port));
        res.set_content(req.body, "text/plain");
    });
    s.Get("/limited", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.status = 429;
        res.set_header("Retry-After", "7");
        res.set_content("slow down", "text/plain");
    });
    s.Get("/redirect", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_redirect("/elsewhere");
    });
    s.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        // offset is the number of bytes already written. One byte 'a'+offset is written per call:
        // offsets 0 to 4 give "abcde", and offset 5 ends the body.
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 5) {
                sink.done();
                return true;
            }
            std::string piece(1, static_cast<char>('a' + offset));
            sink.write(piece.data(), piece.size());
            return true;
        });
    });
    s.Get("/big-announced", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        // 2000 bytes with a Content-Length, so a 1000-byte body limit can be exceeded by what is
        // announced.
        res.set_content(std::string(2000, 'x'), "text/plain");
    });
    s.Get("/big-chunked", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        // Writes 500-byte pieces without a length. The offset goes 0, 500, …, 3500, giving eight
        // pieces, and the body ends at 4000 bytes, so a limit is crossed only while the body is
        // read.
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 4000) {
                sink.done();
                return true;
            }
            std::string piece(500, 'y');
            return sink.write(piece.data(), piece.size());
        });
    });
    s.Get("/big-header", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        // 3000 bytes in one header value exceed a 2048-byte header block limit while the body
        // stays tiny.
        res.set_header("X-Large", std::string(3000, 'h'));
        res.set_content("ok", "text/plain");
    });
    // Answers at once and then keeps the body open until the test ends.
    s.Post("/open", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        res.set_header("X-Remote-Port", std::to_string(req.remote_port));
        res.set_chunked_content_provider("text/event-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            // The first call writes the 12 bytes "head;answer;". The next call blocks on the gate,
            // so the body stays open until the gate opens and then ends in a separate write.
            if (offset == 0) return sink.write("head;answer;", 12);
            gate.wait();
            sink.done();
            return true;
        });
    });
    // Answers at once and then sends more until the client goes.
    s.Post("/flood", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_chunked_content_provider("text/event-stream", [](std::size_t offset, httplib::DataSink& sink) {
            // After the first 12 bytes, 4096 more bytes follow per call until sink.write fails,
            // which happens once the client has closed the connection.
            if (offset == 0) return sink.write("head;answer;", 12);
            const std::string more(4096, 'm');
            return sink.write(more.data(), more.size());
        });
    });
    s.Post("/hang", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        // Parks before anything is sent, so the client sees no status or header at all. The
        // arrival counted by the gate is what tests wait for before cancelling.
        gate.wait();
        res.set_header("X-Remote-Port", std::to_string(req.remote_port));
        res.set_content("late", "text/plain");
    });
}

// The request runs on the executor of the coroutine that awaits this one, whether that is
// run_sync's loop or a test's own io_context. Parameters are taken by value so they live in the
// coroutine frame for the whole exchange.
asio::awaitable<HttpResponse> post_co(std::string host, std::string port, std::string path, std::string body,
                                      Headers headers, bool https, RequestOptions options) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await async::async_post(ex, std::move(host), std::move(port), std::move(path), std::move(body),
                                         std::move(headers), https, options);
}

asio::awaitable<HttpResponse> post_until_co(std::string port, std::string path,
                                            std::function<bool(const HttpResponse&)> answered,
                                            std::chrono::milliseconds grace) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await async::async_post_until(ex, "127.0.0.1", std::move(port), std::move(path), "x", {}, false,
                                               std::move(answered), grace, options_with_timeout(60000));
}

asio::awaitable<HttpResponse> get_co(std::string host, std::string port, std::string path, Headers headers, bool https,
                                     RequestOptions options) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await async::async_get(ex, std::move(host), std::move(port), std::move(path), std::move(headers), https,
                                        options);
}

// Counts entries of /proc/self/fd, so it works on Linux only. The count includes "." and ".." and
// the directory's own descriptor, a constant offset that cancels out when comparing with a
// baseline taken the same way. Returns 0 if the directory cannot be opened.
int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Waits until the number of open descriptors is back to `baseline` (kept-alive connections are
// closed a second after their last transfer).
bool descriptors_back_to(int baseline) {
    // Polls every 10 ms for up to 30 s. The check is "at most baseline", so descriptors that
    // unrelated code closes in the meantime do not block success.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        if (open_descriptors() <= baseline) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Each test gets a fresh server with the routes of add_routes, its own Gate and its own request
// counter.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Routes are added before start(), so they are in place before the first connection can be
        // accepted.
        add_routes(*server_, gate_, requests_);
        server_.start();
    }
    void TearDown() override {
        // Opening the gate first releases handlers parked in /hang, /open or a stalled body.
        // stop() could not join the server while they held its threads.
        gate_.open();
        server_.stop();
    }

    // Blocking helper: run_sync drives post_co to completion on the calling thread. Every call
    // goes to this fixture's server over plain HTTP with a 10 s timeout unless given otherwise.
    HttpResponse post(std::string path, std::string body, Headers headers = {}, RequestOptions o = options_with_timeout(10000)) {
        return async::run_sync(post_co("127.0.0.1", server_.port(), std::move(path), std::move(body), std::move(headers),
                                       false, o));
    }
    HttpResponse get(std::string path, RequestOptions o = options_with_timeout(10000)) {
        return async::run_sync(get_co("127.0.0.1", server_.port(), std::move(path), {}, false, o));
    }

    // Declared before server_, so gate_ and requests_ are destroyed after it. The route lambdas
    // keep references to both until the server thread has been joined.
    Gate gate_;
    std::atomic<int> requests_{0};
    LocalServer server_;
};

// get_header is checked with three spellings of the same names, which shows the lookup ignores
// case. An absent header reads as empty, and retry_after is empty when the server sent none.
TEST_F(HttpTest, PostSendsBodyAndHeadersAndReadsTheResponse) {
    auto r = post("/echo", "{\"a\":1}", {{"Authorization", "Bearer k1"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.get_header("x-seen-authorization"), "Bearer k1");
    EXPECT_EQ(r.get_header("X-SEEN-CONTENT-TYPE"), "application/json");
    EXPECT_EQ(r.get_header("X-Seen-Expect"), "no");
    EXPECT_EQ(r.get_header("X-Absent"), "");
    EXPECT_TRUE(r.retry_after.empty());

    // No Content-Type of curl's own choosing, and no Expect even for a large body.
    auto plain = post("/echo", std::string(200000, 'b'));
    EXPECT_EQ(plain.body.size(), 200000u);
    EXPECT_EQ(plain.get_header("X-Seen-Content-Type"), "<none>");
    EXPECT_EQ(plain.get_header("X-Seen-Expect"), "no");
}

TEST_F(HttpTest, EveryStatusArrivesAsAResponse) {
    // Five /echo calls plus /limited and /redirect make seven handler calls in all, which is the
    // count checked at the end.
    for (int status : {201, 400, 404, 500, 503}) {
        auto r = post("/echo?status=" + std::to_string(status), "x");
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, "x");
    }
    auto limited = get("/limited");
    EXPECT_EQ(limited.status, 429);
    // The Retry-After value "7" is exposed in its own field as well as among the headers.
    EXPECT_EQ(limited.retry_after, "7");
    EXPECT_EQ(limited.body, "slow down");

    auto redirect = get("/redirect");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.get_header("location"), "/elsewhere");
    EXPECT_EQ(requests_.load(), 7);  // the redirect was not followed
}

TEST_F(HttpTest, ChunkedBodyIsJoined) { EXPECT_EQ(get("/chunked").body, "abcde"); }

// Each case lowers one limit below what its route sends. The failure must be a plain runtime_error
// carrying exactly the expected text.
TEST_F(HttpTest, LimitsFailTheExchangeWithARuntimeError) {
    struct Case {
        const char* path;
        RequestOptions options;
        const char* text;
    };
    const Case cases[] = {
        {"/big-announced", RequestOptions{10000, 0, 65536, 1000, 1048576}, "HTTP response body exceeds 1000 bytes"},
        {"/big-chunked", RequestOptions{10000, 0, 65536, 1000, 1048576}, "HTTP response body exceeds 1000 bytes"},
        {"/big-header", RequestOptions{10000, 0, 2048, 16777216, 1048576}, "HTTP response header block exceeds 2048 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            get(c.path, c.options);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            ADD_FAILURE() << "system_error " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // Within the limits the same answers pass.
    EXPECT_EQ(get("/big-announced").body.size(), 2000u);
    EXPECT_EQ(get("/big-chunked").body.size(), 4000u);
}

TEST_F(HttpTest, ExpiredTimeoutIsTimedOut) {
    auto start = std::chrono::steady_clock::now();
    try {
        // /hang never answers while the gate is closed, so only the 200 ms timeout can end the
        // call. The error must carry asio's timed_out code rather than some other failure.
        post("/hang", "x", {}, options_with_timeout(200));
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(asio::error::timed_out)) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(HttpTest, ConnectionFailureIsASystemError) {
    std::string closed_port;
    {
        // Bound, started and destroyed inside this block, so the port is known and nothing listens
        // on it afterwards.
        LocalServer other;
        other.start();
        closed_port = other.port();
    }
    try {
        async::run_sync(post_co("127.0.0.1", closed_port, "/echo", "x", {}, false, options_with_timeout(5000)));
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        // A refused connection must not be reported as a timeout.
        EXPECT_NE(e.code(), make_error_code(asio::error::timed_out));
        // The reason is said once: curl's detail without the code's text, which system_error adds.
        const std::string what = e.what(), reason = e.code().message();
        // rfind with position 0 tests for a prefix. find returning the position where the tail
        // starts means the message text occurs only once, at the end.
        EXPECT_EQ(what.rfind("HTTP request failed", 0), 0u) << what;
        EXPECT_TRUE(what.ends_with(": " + reason)) << what;
        EXPECT_EQ(what.find(reason), what.size() - reason.size()) << what;
    }
}

TEST_F(HttpTest, ControlCharactersAreRefusedBeforeSending) {
    // The NUL case needs its explicit length of 3; built from the literal alone, the string would
    // stop at "a".
    const std::string bad[] = {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)};
    for (const auto& b : bad) {
        // The host, the path, a header name, a header value and a GET path are each tried with
        // each control character.
        EXPECT_THROW(async::run_sync(post_co("127.0.0.1" + b, server_.port(), "/echo", "x", {}, false, {})),
                     std::invalid_argument);
        EXPECT_THROW(post("/echo" + b, "x"), std::invalid_argument);
        EXPECT_THROW(post("/echo", "x", {{"X-Name" + b, "v"}}), std::invalid_argument);
        EXPECT_THROW(post("/echo", "x", {{"X-Name", "secret" + b}}), std::invalid_argument);
        EXPECT_THROW(get("/chunked" + b), std::invalid_argument);
    }
    // If this call did not throw, the request would reach /echo and the final check of requests_
    // would fail. When it throws, the message must not echo the header value.
    try {
        post("/echo", "x", {{"Authorization", "Bearer sk-secret\r\nX-Evil: 1"}});
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos);
    }
    // Zero handler calls shows that every rejection happened before any byte reached the server.
    EXPECT_EQ(requests_.load(), 0);
}

TEST_F(HttpTest, ErrorTextsCarryNoQueryOrHeaderValue) {
    // A plain httplib server addressed with https=true, so the TLS handshake fails and produces an
    // error message whose text is checked.
    LocalServer tls_server(std::make_unique<httplib::Server>());  // plain server spoken to over TLS
    tls_server.start();
    try {
        async::run_sync(post_co("127.0.0.1", tls_server.port(), "/echo?key=sk-query-secret", "x",
                                {{"Authorization", "Bearer sk-header-secret"}}, true, options_with_timeout(5000)));
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        std::string what = e.what();
        EXPECT_EQ(what.find("sk-query-secret"), std::string::npos) << what;
        EXPECT_EQ(what.find("sk-header-secret"), std::string::npos) << what;
    }
}

// The awaiting coroutine's cancellation slot, emitted on its own executor.
TEST_F(HttpTest, CancellationSlotAbortsThePendingExchange) {
    // The signal is emitted on the loop's own thread by posting, so the emit never runs
    // concurrently with the coroutine that holds the slot.
    asio::io_context loop;
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(loop, post_co("127.0.0.1", server_.port(), "/hang", "x", {}, false, {}),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, HttpResponse) {
                       error = e;
                       done = true;
                   }));
    std::thread waiter([&] {
        // Cancelling only after the handler has parked ensures the exchange is pending when the
        // signal arrives, not still connecting.
        ASSERT_TRUE(gate_.wait_for_waiter());
        asio::post(loop, [&] { signal.emit(asio::cancellation_type::all); });
    });
    auto start = std::chrono::steady_clock::now();
    loop.run();  // returns once nothing is left: no timer or transfer outlives the call
    waiter.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // The completion handler still runs, carrying an exception with operation_aborted rather
        // than a response.
        EXPECT_EQ(e.code(), make_error_code(asio::error::operation_aborted));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(HttpTest, CancelTokenFromAnotherThreadEndsRunSyncAtOnce) {
    zelvatro::graph::CancelToken token;
    std::thread canceller([&] {
        // The token is cancelled only once /hang has parked. If the wait times out, nothing
        // cancels the call, and the test then fails on the expected exception.
        if (gate_.wait_for_waiter()) token.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(async::run_sync(post_co("127.0.0.1", server_.port(), "/hang", "x", {}, false, {}), &token),
                 zelvatro::graph::CancelledException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    canceller.join();
}

TEST_F(HttpTest, NothingIsLeftOpenAfterwards) {
    // A first exchange before the baseline, so that anything opened only by a first call is
    // already in the count.
    post("/echo", "warm-up");
    ASSERT_TRUE(descriptors_back_to(open_descriptors()));
    int baseline = open_descriptors();
    // Five normal exchanges and one that times out against /hang. Every descriptor they open, on
    // either end, must be gone within descriptors_back_to's 30 s.
    for (int i = 0; i < 5; ++i) post("/echo", "x");
    EXPECT_THROW(post("/hang", "x", {}, options_with_timeout(100)), std::system_error);
    gate_.open();  // the server's end of the abandoned exchange counts too
    EXPECT_TRUE(descriptors_back_to(baseline)) << open_descriptors() << " > " << baseline;
}

// An answer whole before its body ends: the rest is read and dropped, so that a body that ends
// in time leaves its connection to the next call; one still going after the grace is cut, and
// its connection closed. The call completes with the answer either way.
TEST_F(HttpTest, PostUntilReadsOnAfterTheAnswerForAGrace) {
    const int baseline = open_descriptors();
    // A partial response counts as answered once "answer;" has arrived, which is the end of the
    // first 12-byte write of /open and /flood.
    const auto answer_in = [](const HttpResponse& partial) { return partial.body.find("answer;") != std::string::npos; };
    // Makes a fresh /echo call and returns the client port it came from. This shows whether that
    // call reused the connection of the call before it.
    const auto next_port = [&] { return std::string(post("/echo", "next").get_header("X-Remote-Port")); };

    std::vector<std::string> seen;
    // The predicate sees the partial response each time more of it arrives. The last partial it
    // saw is the one returned.
    auto held = async::run_sync(post_until_co(server_.port(), "/open", [&](const HttpResponse& partial) {
        EXPECT_EQ(partial.status, 200);
        EXPECT_EQ(partial.get_header("Content-Type"), "text/event-stream");
        seen.push_back(partial.body);
        return answer_in(partial);
    }, 10ms));
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body, "head;answer;");
    EXPECT_EQ(held.content_type, "text/event-stream");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "head;answer;");
    // The /open body is still held open when the 10 ms grace ends, so its connection is closed and
    // the next call arrives from a different port.
    EXPECT_NE(next_port(), held.get_header("X-Remote-Port"));

    // A body that goes on and on is not kept, nor read past the grace.
    const auto flood_start = std::chrono::steady_clock::now();
    // /flood never ends its body, so only the 50 ms grace ends the call. The data read during the
    // grace is dropped from the result.
    auto flood = async::run_sync(post_until_co(server_.port(), "/flood", answer_in, 50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - flood_start, 30s);  // the timeout would end it at 60 s
    EXPECT_EQ(flood.body, "head;answer;");

    // Cancelled after the answer, still held open: the answer stands, and the call is not kept
    // for the rest of the grace.
    {
        asio::io_context loop;
        asio::cancellation_signal signal;
        std::exception_ptr error;
        HttpResponse cancelled;
        // Posts the cancellation only once the answer is in, so the cancel lands during the 600 s
        // grace period, not before the answer.
        auto cancel_once_answered = [&](const HttpResponse& partial) {
            if (!answer_in(partial)) return false;
            asio::post(loop, [&] { signal.emit(asio::cancellation_type::all); });
            return true;
        };
        asio::co_spawn(loop, post_until_co(server_.port(), "/open", cancel_once_answered, 600s),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, HttpResponse r) {
                           error = e;
                           cancelled = std::move(r);
                       }));
        const auto start = std::chrono::steady_clock::now();
        loop.run();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the timeout would end it at 60 s
        EXPECT_FALSE(error);
        EXPECT_EQ(cancelled.body, "head;answer;");
    }

    // One never answered early is read to its end, whatever the status.
    int calls = 0;
    // A predicate that is never true leaves this as an ordinary exchange. The single call shows it
    // was consulted once, on the whole short body, and the 500 status still comes back as a
    // response.
    auto whole = async::run_sync(post_until_co(server_.port(), "/echo?status=500", [&](const HttpResponse& partial) {
        EXPECT_EQ(partial.status, 500);
        ++calls;
        return false;
    }, 10ms));
    EXPECT_EQ(whole.status, 500);
    EXPECT_EQ(whole.body, "x");
    EXPECT_EQ(calls, 1);

    struct Refused : std::logic_error {
        using std::logic_error::logic_error;
    };
    try {
        // An exception from the predicate ends the call and comes out of run_sync as the same type
        // with the same text.
        async::run_sync(
            post_until_co(server_.port(), "/open", [](const HttpResponse&) -> bool { throw Refused("no"); }, 10ms));
        ADD_FAILURE() << "no exception";
    } catch (const Refused& e) {
        EXPECT_STREQ(e.what(), "no");
    }

    // The body ends only once the client has the answer, in a read of its own: the connection
    // carries the next call.
    auto ended = async::run_sync(post_until_co(server_.port(), "/open", [&](const HttpResponse& partial) {
        if (!answer_in(partial)) return false;
        gate_.open();
        return true;
    }, 600s));
    EXPECT_EQ(ended.body, "head;answer;");
    // The same client port shows that the connection which carried the finished body went back for
    // reuse.
    EXPECT_EQ(next_port(), ended.get_header("X-Remote-Port"));

    EXPECT_TRUE(descriptors_back_to(baseline)) << open_descriptors() << " > " << baseline;
}

// The free functions' idle connections close a second after their last call, also when the
// cache had stood empty for longer than that before the call.
TEST_F(HttpTest, IdleConnectionsCloseAfterACacheThatStoodEmpty) {
    // Taken before the first call, so the check after each round needs even the kept connection to
    // have closed.
    const int baseline = open_descriptors();
    // A kept connection is closed no sooner than a second after its call began, so a count taken
    // within that second must see it; a count taken later (on a busy machine) shows nothing, and
    // the round is done again, a few times at most.
    int counted = 0;
    // At least two rounds run, and more only while no round has been counted, up to ten. For
    // example, if round 0 takes 1.2 s and round 1 takes 0.1 s, round 1 is counted and the loop
    // stops before round 2.
    for (int round = 0; round < 2 || (counted == 0 && round < 10); ++round) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(post("/echo", "r" + std::to_string(round)).body, "r" + std::to_string(round));
        const int open = open_descriptors();
        if (std::chrono::steady_clock::now() - began < 1s) {
            ++counted;
            EXPECT_GT(open, baseline) << "round " << round << ": the connection was not kept";
        }
        EXPECT_TRUE(descriptors_back_to(baseline)) << "round " << round << ": " << open_descriptors() << " > " << baseline;
        // The 1.5 s pause leaves the connection cache empty for more than a second before the next
        // call, the situation this test is about.
        std::this_thread::sleep_for(1500ms);
    }
    if (counted == 0) GTEST_SKIP() << "no call and count took less than a second: the kept connection went unseen";
}

// ---- streaming

asio::awaitable<async::HttpStreamResponse> stream_co(std::string port, std::string path, RequestOptions options,
                                                     std::function<void(std::string_view)> on_chunk) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await async::async_post_stream(ex, "127.0.0.1", std::move(port), std::move(path), "{}", {}, false,
                                                std::move(on_chunk), options);
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Query parameters: n is the number of pieces; gap is the pause in ms before each piece
        // after the first; stall is the piece index at which the stream parks on the gate and then
        // aborts; after-delivery makes later pieces wait for the client's first callback; status
        // sets the reply status.
        server_->Post("/drip", [this](const httplib::Request& req, httplib::Response& res) {
            int pieces = std::stoi(req.get_param_value("n"));
            int gap = std::stoi(req.get_param_value("gap"));
            int stall_after = req.has_param("stall") ? std::stoi(req.get_param_value("stall")) : -1;
            // The pieces after the first wait until the client has taken a chunk, so that they
            // cannot all arrive in one read.
            bool after_delivery = req.has_param("after-delivery");
            res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
            // The provider lambda is copied by value, so the piece counter lives behind a shared
            // pointer to keep its value from call to call.
            auto count = std::make_shared<int>(0);
            res.set_chunked_content_provider("text/event-stream", [=, this](std::size_t, httplib::DataSink& sink) {
                // With stall=2, piece0 and piece1 are sent, and the third call parks on the gate
                // and then returns false, which ends the stream without a proper end.
                if (*count == stall_after) {
                    gate_.wait();
                    return false;
                }
                if (*count >= pieces) {
                    sink.done();
                    return true;
                }
                if (*count > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
                if (*count > 0 && after_delivery) {
                    // Waits at most 30 s for delivered_ to become non-zero, so a client that never
                    // calls back slows the test down but cannot hang it.
                    auto until = std::chrono::steady_clock::now() + 30s;
                    while (delivered_.load() == 0 && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(1ms);
                }
                // Each piece is "pieceN;", for example "piece3;", 7 bytes while N stays below 10.
                std::string piece = "piece" + std::to_string((*count)++) + ";";
                return sink.write(piece.data(), piece.size());
            });
        });
        server_->Post("/flood", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                // Sends 64 KiB pieces until 64 MiB have been written, 1024 pieces in all. written_
                // counts only the bytes the sink accepted.
                if (offset >= kFlood) {
                    sink.done();
                    return true;
                }
                std::string piece(65536, 'f');
                bool ok = sink.write(piece.data(), piece.size());
                if (ok) written_ += piece.size();
                return ok;
            });
        });
        server_.start();
    }
    void TearDown() override {
        gate_.open();
        server_.stop();
    }

    // 64 MiB, far more than socket buffers hold, so a consumer that stops reading stalls the
    // server's writes.
    static constexpr std::size_t kFlood = 64u * 1024 * 1024;
    Gate gate_;
    std::atomic<std::size_t> written_{0};
    // Counts chunks the test callback has taken. /drip with "after-delivery" waits for this to
    // become non-zero.
    std::atomic<int> delivered_{0};  // chunks the test's callback took, for "after-delivery"
    LocalServer server_;
};

TEST_F(StreamTest, ChunksArriveInOrderOnTheGivenExecutorWhateverTheStatus) {
    for (int status : {200, 500}) {
        // Reset for each status, so the second stream waits for a fresh delivery instead of seeing
        // the first stream's count.
        delivered_ = 0;
        std::string seen;
        int calls = 0;
        // The loop is expected to run on the thread that calls run_sync, here the test thread. Any
        // callback seen elsewhere sets other_thread.
        auto loop_thread = std::this_thread::get_id();
        bool other_thread = false;
        auto response = async::run_sync(stream_co(server_.port(),
                                                  "/drip?n=5&gap=20&after-delivery=1&status=" + std::to_string(status),
                                                  options_with_timeout(60000), [&](std::string_view piece) {
                                                      other_thread |= std::this_thread::get_id() != loop_thread;
                                                      seen += piece;
                                                      ++calls;
                                                      ++delivered_;
                                                  }));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(seen, "piece0;piece1;piece2;piece3;piece4;");
        // After-delivery makes piece1 wait until piece0 was handed over, so the body cannot all
        // come in one callback.
        EXPECT_GE(calls, 2);
        EXPECT_FALSE(other_thread);
    }
}

TEST_F(StreamTest, TimeoutIsAnIdleTimeoutBetweenChunks) {
    // 8 gaps of 300 ms take longer than the 2 s timeout in total, but no single gap does, with a
    // margin for a loaded machine.
    std::string seen;
    async::run_sync(stream_co(server_.port(), "/drip?n=9&gap=300", options_with_timeout(2000),
                              [&](std::string_view piece) { seen += piece; }));
    // Nine pieces of 7 bytes each, 63 bytes in total.
    EXPECT_EQ(seen.size(), 9 * std::string("piece0;").size());

    seen.clear();
    auto start = std::chrono::steady_clock::now();
    try {
        // stall=2 parks the server after two pieces. No more data comes, so the 2 s idle timeout
        // ends the call with timed_out.
        async::run_sync(stream_co(server_.port(), "/drip?n=9&gap=10&stall=2", options_with_timeout(2000),
                                  [&](std::string_view piece) { seen += piece; }));
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(asio::error::timed_out));
    }
    EXPECT_EQ(seen, "piece0;piece1;");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(StreamTest, CallbackExceptionStopsTheTransferAndComesOutUnchanged) {
    struct Stop : std::logic_error {
        using std::logic_error::logic_error;
    };
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    try {
        async::run_sync(stream_co(server_.port(), "/drip?n=3000&gap=20", options_with_timeout(10000),
                                  [&](std::string_view) {
                                      // The second callback throws. The call must then stop, with
                                      // no third callback and the same exception type and text
                                      // coming out of run_sync.
                                      if (++calls == 2) throw Stop("stop here");
                                  }));
        ADD_FAILURE() << "no exception";
    } catch (const Stop& e) {
        EXPECT_STREQ(e.what(), "stop here");
    }
    EXPECT_EQ(calls, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the whole stream takes a minute
}

TEST_F(StreamTest, SlowCallbackPausesTheTransfer) {
    std::size_t received = 0;
    std::size_t written_while_blocked = 0;
    bool first = true;
    // A timeout of 0 and a 256 KiB value in the fifth field. The fifth field is the only one set
    // apart from the usual defaults.
    async::run_sync(stream_co(server_.port(), "/flood", RequestOptions{0, 0, 65536, 16777216, 256 * 1024},
                              [&](std::string_view piece) {
                                  if (first) {
                                      first = false;
                                      // Block until the server cannot write any more.
                                      std::size_t last = 0;
                                      // Blocks the loop inside the first callback, sampling
                                      // written_ every 100 ms until it has not changed for five
                                      // samples in a row, about half a second. The server has then
                                      // filled every buffer between them.
                                      for (int still = 0; still < 5;) {
                                          std::this_thread::sleep_for(100ms);
                                          std::size_t now = written_.load();
                                          still = now == last ? still + 1 : 0;
                                          last = now;
                                      }
                                      written_while_blocked = last;
                                  }
                                  received += piece.size();
                              }));
    EXPECT_EQ(received, kFlood);
    // Only socket buffers and the receive buffer hold data while the consumer is stuck.
    EXPECT_LT(written_while_blocked, kFlood / 4) << written_while_blocked;
}

TEST_F(StreamTest, CancellationAbortsAStream) {
    zelvatro::graph::CancelToken token;
    std::atomic<bool> got_chunk{false};
    std::thread canceller([&] {
        while (!got_chunk.load()) std::this_thread::sleep_for(5ms);
        token.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(async::run_sync(stream_co(server_.port(), "/drip?n=9&gap=10&stall=1", {},
                                           [&](std::string_view) { got_chunk = true; }),
                                 &token),
                 zelvatro::graph::CancelledException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    canceller.join();
}

// ---- pools

asio::awaitable<HttpResponse> pool_post_co(async::ConnPool* pool, std::string port, std::string body) {
    co_return co_await pool->async_post("127.0.0.1", std::move(port), "/echo", std::move(body), {}, false,
                                        options_with_timeout(60000));
}

TEST_F(HttpTest, ConnPoolReusesKeptAliveConnections) {
    asio::io_context pool_loop;
    async::ConnPool pool(pool_loop.get_executor(), async::ConnPoolOptions{16, 30});
    std::set<std::string> ports;
    for (int i = 0; i < 5; ++i) {
        // Five calls in a row, each on its own run_sync loop. A single remote port across all five
        // shows one connection served every call.
        auto r = async::run_sync(pool_post_co(&pool, server_.port(), "n" + std::to_string(i)));
        EXPECT_EQ(r.body, "n" + std::to_string(i));
        EXPECT_EQ(r.get_header("X-Seen-Version"), "HTTP/1.1");
        ports.insert(std::string(r.get_header("X-Remote-Port")));
    }
    EXPECT_EQ(ports.size(), 1u);
}

// A kept connection goes from call to call on one loop and from loop to loop: a server that ends
// the connection after two answers makes curl close its socket while a watch on it is held or kept,
// and every third call runs on a loop of its own that is gone when the call returns. Each call is
// answered on the connection it should be, and nothing stays open.
TEST_F(HttpTest, ConnPoolFollowsConnectionsThatEndAndLoopsThatChange) {
    LocalServer limited;
    // The server closes a connection after two requests, so calls pair up on connections: 0 and 1,
    // 2 and 3, and so on.
    limited->set_keep_alive_max_count(2);
    add_routes(*limited, gate_, requests_);
    limited.start();
    ASSERT_TRUE(descriptors_back_to(open_descriptors()));
    const int baseline = open_descriptors();
    {
        asio::io_context loop;
        async::ConnPool pool(loop.get_executor(), async::ConnPoolOptions{4, 30});
        std::vector<std::string> ports;
        for (int i = 0; i < 9; ++i) {
            const std::string body = "k" + std::to_string(i);
            std::optional<HttpResponse> r;
            // Calls 2, 5 and 8 run on run_sync's own loop, which is gone when the call returns.
            // The others run on the shared loop.
            if (i % 3 == 2) {
                r = async::run_sync(pool_post_co(&pool, limited.port(), body));
            } else {
                asio::co_spawn(loop, pool_post_co(&pool, limited.port(), body),
                               [&](std::exception_ptr e, HttpResponse got) {
                                   // Only a successful call fills r, so the ASSERT below reports a
                                   // failed call by its index.
                                   if (!e) r = std::move(got);
                               });
                // run() has returned after the previous call, which leaves the context stopped.
                // restart() is needed before it can run again.
                loop.restart();
                loop.run();
            }
            ASSERT_TRUE(r) << "call " << i;
            EXPECT_EQ(r->body, body);
            ports.emplace_back(r->get_header("X-Remote-Port"));
        }
        for (std::size_t i = 1; i < ports.size(); ++i) {
            // With two requests per connection, each odd index must repeat the port before it and
            // each even index must differ. For example, ports[1] equals ports[0], while ports[2]
            // differs from ports[1].
            if (i % 2 == 1)
                EXPECT_EQ(ports[i], ports[i - 1]) << "call " << i;
            else
                EXPECT_NE(ports[i], ports[i - 1]) << "call " << i;
        }
    }
    // Checked after the block, once the pool and its loop have been destroyed.
    EXPECT_TRUE(descriptors_back_to(baseline)) << open_descriptors() << " > " << baseline;
}

template <class Call, class Check>
asio::awaitable<void> sequential_calls(int n, Call call, Check check) {
    // Makes the calls one after another as caller 3, awaiting each result before the next.
    for (int i = 0; i < n; ++i) check(3, i, co_await call(3, i));
}

// One connection passed between callers on three threads, each call on a loop of its own, and a
// coroutine on a long-lived loop of a fourth thread: a call often takes the connection while the
// loop of the call before it, on another thread, is idle or being destroyed (a blocking call's
// loop ends at once; a caller's own loop a random moment later). Rounds alternate a pool of one
// connection and the free functions' shared cache. Every call gets its own answer, and nothing
// stays open.
TEST_F(HttpTest, KeptConnectionsMoveBetweenThreadsWhileTheirLoopsEnd) {
    // A high per-connection request count, so the server does not end the connection during the
    // 2400 calls.
    server_->set_keep_alive_max_count(1000);
    post("/echo", "warm-up");
    ASSERT_TRUE(descriptors_back_to(open_descriptors()));
    const int baseline = open_descriptors();
    constexpr int kCalls = 600;
    std::atomic<int> ok{0};
    std::atomic<int> failed{0};
    {
        asio::io_context pool_loop;
        async::ConnPool pool(pool_loop.get_executor(), async::ConnPoolOptions{1, 30});
        auto call = [&](int caller, int i) -> asio::awaitable<HttpResponse> {
            const std::string body = std::to_string(caller) + ":" + std::to_string(i);
            // Indices 0 to 39, 80 to 119 and so on go through the one-connection pool. The others
            // use the free functions' shared cache.
            if ((i / 40) % 2 == 0) return pool_post_co(&pool, server_.port(), body);
            return post_co("127.0.0.1", server_.port(), "/echo", body, {}, false, options_with_timeout(10000));
        };
        auto check = [&](int caller, int i, const HttpResponse& r) {
            (r.body == std::to_string(caller) + ":" + std::to_string(i) ? ok : failed)++;
        };
        std::vector<std::thread> callers;
        for (int c = 0; c < 3; ++c) {
            callers.emplace_back([&, c] {
                // Seeded with the caller index, so each thread's pauses repeat from run to run.
                std::mt19937 rng(static_cast<unsigned>(c));
                std::uniform_int_distribution<int> pause_us(0, 300);
                for (int i = 0; i < kCalls; ++i) {
                    // Even calls use run_sync. Odd calls run on a fresh io_context destroyed at
                    // the end of the iteration, followed by a random pause of up to 300 µs.
                    if (i % 2 == 0) {
                        try {
                            check(c, i, async::run_sync(call(c, i)));
                        } catch (...) {
                            ++failed;
                        }
                        continue;
                    }
                    asio::io_context own;
                    asio::co_spawn(own, call(c, i), [&, c, i](std::exception_ptr e, HttpResponse r) {
                        if (e)
                            ++failed;
                        else
                            check(c, i, r);
                    });
                    own.run();
                    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
                }
            });
        }
        asio::io_context loop;
        asio::co_spawn(loop, sequential_calls(kCalls, call, check), [&](std::exception_ptr e) {
            if (e) ++failed;
        });
        loop.run();
        for (auto& t : callers) t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    // Three threads and the coroutine each make kCalls calls, 4 × 600 = 2400 in all.
    EXPECT_EQ(ok.load(), 4 * kCalls);
    EXPECT_TRUE(descriptors_back_to(baseline)) << open_descriptors() << " > " << baseline;
}

// Callers on several long-lived loops share one pool: each keeps reusing a connection of its own
// rather than taking the one another loop used last, which would move its reactor registration.
// A caller with no connection of its own takes whichever another left idle, as it should; so the
// server holds each caller's first call until all are in, and they begin on three connections
// however late a busy machine runs one of their threads.
TEST_F(HttpTest, CallersOnSeveralLoopsEachKeepTheirOwnConnection) {
    // The server may answer many requests on one connection, so it does not end connections itself
    // during the test.
    server_->set_keep_alive_max_count(1000);
    // Past the pool's own idle limit: only the pool ends a connection here.
    server_->set_keep_alive_timeout(60);
    asio::io_context pool_loop;
    async::ConnPool pool(pool_loop.get_executor(), async::ConnPoolOptions{16, 30});
    constexpr int kCallers = 3;
    constexpr int kCalls = 100;
    bool together = false;
    // Opens the gate when all three first calls have parked in /hang. If only some arrive within
    // 60 s, together stays false and the gate opens anyway, so the callers still finish.
    std::thread opener([&] {
        together = gate_.wait_for_waiters(kCallers);
        gate_.open();
    });
    // One vector per caller, so each thread writes only its own.
    std::vector<std::vector<std::string>> ports(kCallers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kCallers; ++c) {
        threads.emplace_back([&, c] {
            asio::io_context loop;
            asio::co_spawn(
                loop,
                [&, c]() -> asio::awaitable<void> {
                    for (int i = 0; i < kCalls; ++i) {
                        // Call 0 of each caller goes to /hang and waits on the gate. Calls 1 to 99
                        // go to /echo.
                        auto r = co_await pool.async_post("127.0.0.1", server_.port(), i == 0 ? "/hang" : "/echo",
                                                          std::to_string(c), {}, false, options_with_timeout(60000));
                        ports[static_cast<std::size_t>(c)].emplace_back(r.get_header("X-Remote-Port"));
                    }
                },
                asio::detached);
            loop.run();
        });
    }
    for (auto& t : threads) t.join();
    opener.join();
    EXPECT_TRUE(together) << "the first calls were not all held at once";
    std::set<std::string> owners;
    for (int c = 0; c < kCallers; ++c) {
        const auto& mine = ports[static_cast<std::size_t>(c)];
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(kCalls));
        const std::set<std::string> used(mine.begin(), mine.end());
        // All 100 calls of a caller came from one port, and across callers the ports are three
        // distinct ones.
        EXPECT_EQ(used.size(), 1u) << "caller " << c;
        owners.insert(used.begin(), used.end());
    }
    EXPECT_EQ(owners.size(), static_cast<std::size_t>(kCallers));
}

TEST_F(HttpTest, ConnPoolServesManyThreadsAndExecutorsAtOnce) {
    asio::io_context pool_loop;
    async::ConnPool pool(pool_loop.get_executor(), async::ConnPoolOptions{16, 30});
    // Four blocking callers on their private loops and one shared loop running many coroutines.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto body = std::to_string(t) + ":" + std::to_string(i);
                if (async::run_sync(pool_post_co(&pool, server_.port(), body)).body == body) ++ok;
            }
        });
    }
    asio::io_context shared;
    // These coroutines are spawned on the context itself, not on strands, so the two runner
    // threads may run them at the same time.
    for (int i = 0; i < 16; ++i) {
        asio::co_spawn(shared, pool_post_co(&pool, server_.port(), "c" + std::to_string(i)),
                       [&, i](std::exception_ptr e, HttpResponse r) {
                           if (!e && r.body == "c" + std::to_string(i)) ++ok;
                       });
    }
    std::thread runner1([&] { shared.run(); });
    std::thread runner2([&] { shared.run(); });
    runner1.join();
    runner2.join();
    for (auto& t : threads) t.join();
    // Four threads of ten calls plus sixteen coroutines give 56 answers.
    EXPECT_EQ(ok.load(), 56);
}

TEST_F(HttpTest, ConnPoolCancellationAndTimeout) {
    asio::io_context pool_loop;
    async::ConnPool pool(pool_loop.get_executor(), async::ConnPoolOptions{16, 30});
    zelvatro::graph::CancelToken token;
    std::thread canceller([&] {
        if (gate_.wait_for_waiter()) token.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // Each /hang call parks a server thread until TearDown opens the gate. Two stay parked here
    // while the pool is used again.
    auto hang = [&](RequestOptions o) -> asio::awaitable<HttpResponse> {
        return pool.async_post("127.0.0.1", server_.port(), "/hang", "x", {}, false, o);
    };
    // The token cancels once the first /hang has parked. The second call finds that arrival
    // already counted and is not cancelled, so only its 200 ms timeout ends it.
    EXPECT_THROW(async::run_sync(hang({}), &token), zelvatro::graph::CancelledException);
    canceller.join();
    try {
        async::run_sync(hang(options_with_timeout(200)));
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(asio::error::timed_out));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The pool still works afterwards.
    EXPECT_EQ(async::run_sync(pool_post_co(&pool, server_.port(), "after")).body, "after");
}

// Sixteen transfers at once, each cancelled at a random moment from another thread, on the free
// functions and on a pool too small for all of them: every call ends with its answer or with its
// cancellation, and nothing stays open.
TEST_F(HttpTest, CancellationUnderLoadEndsEveryCall) {
    post("/echo", "warm-up");
    ASSERT_TRUE(descriptors_back_to(open_descriptors()));
    const int baseline = open_descriptors();
#if defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 1000;  // the race detector makes a round ten times slower
#else
    constexpr int kRounds = 10000;
#endif
    constexpr int kCalls = 16;

    // Held in an optional so the context can be destroyed before the descriptor check at the end.
    std::optional<asio::io_context> context(std::in_place);
    asio::io_context& loop = *context;
    // Keeps both runner threads in run() while a round is being set up or waited on and no work is
    // queued.
    auto work = asio::make_work_guard(loop);
    std::thread runner1([&] { loop.run(); });
    std::thread runner2([&] { loop.run(); });
    std::optional<async::ConnPool> pool;
    pool.emplace(loop.get_executor(), async::ConnPoolOptions{4, 30});

    // A fixed seed, so the cancellation delays repeat between runs.
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> delay_us(0, 1500);
    std::mutex m;
    std::condition_variable cv;
    int answered = 0, cancelled = 0, wrong = 0;
    for (int round = 0; round < kRounds; ++round) {
        const bool use_pool = round % 2 == 1;
        // Each call gets its own strand and signal. The coroutine and the later emit run on the
        // same strand, so the slot is never used by two threads at once.
        struct Call {
            explicit Call(asio::io_context& l) : strand(asio::make_strand(l)) {}
            asio::strand<asio::io_context::executor_type> strand;
            asio::cancellation_signal signal;
        };
        std::vector<std::unique_ptr<Call>> calls;
        int ended = 0, emitted = 0;
        for (int i = 0; i < kCalls; ++i) {
            calls.push_back(std::make_unique<Call>(loop));
            std::string body = std::to_string(round) + "/" + std::to_string(i);
            // Odd rounds use the pool of four connections for sixteen calls. Even rounds use the
            // free functions with a 10 s timeout.
            auto exchange = use_pool ? pool_post_co(&*pool, server_.port(), body)
                                     : post_co("127.0.0.1", server_.port(), "/echo", body, {}, false,
                                               options_with_timeout(10000));
            asio::co_spawn(calls.back()->strand, std::move(exchange),
                           asio::bind_cancellation_slot(
                               calls.back()->signal.slot(), [&, body](std::exception_ptr e, HttpResponse r) {
                                   std::lock_guard<std::mutex> lock(m);
                                   // An answer must carry its own body, and an error must be
                                   // operation_aborted. Anything else counts as wrong.
                                   if (!e) {
                                       (r.body == body ? answered : wrong)++;
                                   } else {
                                       try {
                                           std::rethrow_exception(e);
                                       } catch (const std::system_error& error) {
                                           (error.code() == asio::error::operation_aborted ? cancelled : wrong)++;
                                       } catch (...) {
                                           wrong++;
                                       }
                                   }
                                   ++ended;
                                   cv.notify_all();
                               }));
        }
        std::vector<int> delays;
        for (int i = 0; i < kCalls; ++i) delays.push_back(delay_us(rng));
        auto start = std::chrono::steady_clock::now();
        std::vector<int> order(kCalls);
        for (int i = 0; i < kCalls; ++i) order[i] = i;
        // Cancellations are sent in order of delay so sleep_until only moves forward. For example,
        // delays {900, 100} cancel call 1 at 100 µs and call 0 at 900 µs.
        std::sort(order.begin(), order.end(), [&](int a, int b) { return delays[a] < delays[b]; });
        for (int i : order) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(delays[i]));
            asio::post(calls[i]->strand, [&, i] {
                calls[i]->signal.emit(asio::cancellation_type::all);
                std::lock_guard<std::mutex> lock(m);
                ++emitted;
                cv.notify_all();
            });
        }
        std::unique_lock<std::mutex> lock(m);
        // The wait also requires every emit to have run: the posted handlers use calls[i], which
        // is destroyed when the round ends.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ended == kCalls && emitted == kCalls; }))
            << "round " << round << ": " << ended << " of " << kCalls << " calls ended";
    }
    // The pool is destroyed first, then the work guard is released so both runners return from
    // run() and can be joined.
    pool.reset();
    work.reset();
    runner1.join();
    runner2.join();
    context.reset();  // its reactor's descriptors go with it
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(answered + cancelled, kRounds * kCalls);
    EXPECT_GT(answered, 0);
    // Both outcomes must occur, so the delays landed both before and after some exchanges
    // completed.
    EXPECT_GT(cancelled, 0);
    EXPECT_TRUE(descriptors_back_to(baseline)) << open_descriptors() << " > " << baseline;
}

// ---- TLS

class TlsTest : public zelvatro::test::CaSuite<TlsTest> {};

TEST_F(TlsTest, CertificatesAreVerifiedOnEveryClient) {
    // The CA's file serves as the trust store while trust is in scope.
    zelvatro::test::ScopedCertFile trust(ca_->ca_file());
    struct Case {
        std::string cert, key, host;
        bool ok;
    };
    // The proper certificate is tried by name and by IP address, then two certificates that must
    // fail verification: one with the wrong name and one under the "rogue" certificate.
    const Case cases[] = {
        {ca_->server_cert(), ca_->server_key(), "localhost", true},
        {ca_->server_cert(), ca_->server_key(), "127.0.0.1", true},
        {ca_->wrong_name_cert(), ca_->wrong_name_key(), "localhost", false},
        {ca_->rogue_cert(), ca_->rogue_key(), "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.host);
        LocalServer server(std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str()));
        server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
        server.start();
        asio::io_context pool_loop;
        async::ConnPool pool(pool_loop.get_executor(), async::ConnPoolOptions{16, 30});
        async::CurlH2Pool h2;
        std::string url = "https://" + c.host + ":" + server.port() + "/echo";
        // The free function, a ConnPool and a CurlH2Pool are each tried against every case, all
        // expected to behave alike.
        auto attempts = {
            std::function<HttpResponse()>([&] {
                return async::run_sync(post_co(c.host, server.port(), "/echo", "tls", {}, true, options_with_timeout(10000)));
            }),
            std::function<HttpResponse()>([&] {
                return async::run_sync(pool.async_post(c.host, server.port(), "/echo", "tls", {}, true,
                                                       options_with_timeout(10000)));
            }),
            std::function<HttpResponse()>(
                [&] { return async::run_sync(h2.async_post(url, "tls", {}, options_with_timeout(10000))); }),
        };
        for (const auto& attempt : attempts) {
            if (c.ok) {
                EXPECT_EQ(attempt().body, "tls");
            } else {
                // Any verification failure must come out as a std::system_error.
                EXPECT_THROW(attempt(), std::system_error);
            }
        }
    }
}

// A connection kept alive under one trust store is not reused under another: the certificate is
// checked again, and a store that does not hold its CA fails the call.
TEST_F(TlsTest, KeptConnectionsAreNotReusedUnderAnotherTrustStore) {
    zelvatro::test::TestCa other;
    // A TLS server that keeps connections for many requests and reports the client port, so reuse
    // across calls is visible.
    LocalServer server(std::make_unique<httplib::SSLServer>(ca_->server_cert().c_str(), ca_->server_key().c_str()));
    server->set_keep_alive_max_count(1000);
    server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Remote-Port", std::to_string(req.remote_port));
        res.set_content(req.body, "text/plain");
    });
    server.start();
    auto call = [&] {
        return async::run_sync(post_co("localhost", server.port(), "/echo", "tls", {}, true, options_with_timeout(10000)));
    };
    std::string first_port;
    {
        zelvatro::test::ScopedCertFile trust(ca_->ca_file());
        first_port = std::string(call().get_header("X-Remote-Port"));
        // The same port on a second call under the same trust store shows the connection was kept.
        EXPECT_EQ(call().get_header("X-Remote-Port"), first_port);  // kept alive under the same store
    }
    {
        zelvatro::test::ScopedCertFile trust(other.ca_file());
        // The other CA cannot verify this server's certificate, so the call must fail even though
        // a kept connection to the same host and port exists.
        EXPECT_THROW(call(), std::system_error);
    }
    zelvatro::test::ScopedCertFile trust(ca_->ca_file());
    EXPECT_EQ(call().body, "tls");
}

TEST_F(TlsTest, CurlH2PoolMultiplexesConcurrentCallsOnOneSession) {
    zelvatro::test::ScopedCertFile trust(ca_->ca_file());
    // A Node HTTP/2 server launched with the CA's server certificate and key. Its port is read
    // after it starts.
    zelvatro::test::NodePeer peer("async/h2_server.js", {ca_->server_cert(), ca_->server_key()});
    std::string base = "https://localhost:" + std::to_string(peer.port);
    async::CurlH2Pool pool;
    asio::io_context loop;
    std::atomic<int> ok{0};
    // Sixteen calls are started at once on one loop. The peer's JSON echoes each call's body and
    // Authorization header.
    for (int i = 0; i < 16; ++i) {
        asio::co_spawn(loop, pool.async_post(base + "/call/" + std::to_string(i), "body" + std::to_string(i),
                                             {{"Authorization", "Bearer h2"}}, options_with_timeout(20000)),
                       [&, i](std::exception_ptr e, HttpResponse r) {
                           // A failed call simply does not add to ok, and the total of 16 below
                           // then fails.
                           if (e) return;
                           auto j = zelvatro::json::parse(r.body);
                           if (r.status == 200 && j["body"].get<std::string>() == "body" + std::to_string(i) &&
                               j["auth"].get<std::string>() == "Bearer h2")
                               ++ok;
                       });
    }
    loop.run();
    EXPECT_EQ(ok.load(), 16);
    auto r = async::run_sync(pool.async_post(base + "/sessions", "", {}, options_with_timeout(20000)));
    // The peer reports how many sessions it has seen. One means every call shared a single HTTP/2
    // session.
    EXPECT_EQ(zelvatro::json::parse(r.body)["sessions"].get<std::int64_t>(), 1);
}

TEST_F(HttpTest, CurlH2PoolSpeaksHttp11ForPlainUrls) {
    async::CurlH2Pool pool;
    auto r = async::run_sync(pool.async_post("http://127.0.0.1:" + server_.port() + "/echo", "h1", {}, {}));
    EXPECT_EQ(r.body, "h1");
    // The echo route reports HTTP/1.1 for a plain http URL.
    EXPECT_EQ(r.get_header("X-Seen-Version"), "HTTP/1.1");
    // A CRLF inside the URL and a scheme other than http or https are both rejected with
    // invalid_argument.
    EXPECT_THROW(async::run_sync(pool.async_post("http://127.0.0.1:" + server_.port() + "/echo\r\nX: y", "", {}, {})),
                 std::invalid_argument);
    EXPECT_THROW(async::run_sync(pool.async_post("ftp://127.0.0.1/x", "", {}, {})), std::invalid_argument);
}

}  // namespace
