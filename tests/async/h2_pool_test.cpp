// CurlH2Pool under sustained load, at teardown and while the server closes its connections,
// against Node's own http2 server.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/async/http.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/core/json.hpp"
#include "zelvatro/test/ca_suite.hpp"
#include "zelvatro/test/child_process.hpp"

namespace {

using zelvatro::async::CurlH2Pool;
using zelvatro::async::HttpResponse;
using zelvatro::async::RequestOptions;

RequestOptions options_with_timeout(std::int64_t ms) { return RequestOptions{ms, 0, 65536, 16777216, 1048576}; }

class H2PoolTest : public zelvatro::test::CaSuite<H2PoolTest> {
protected:
    H2PoolTest() : trust_(ca_->ca_file()), peer_("async/h2_server.js", {ca_->server_cert(), ca_->server_key()}) {}

    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(peer_.port) + path; }

    // The server's count of sessions it has seen, and of those not yet closed.
    std::pair<std::int64_t, std::int64_t> sessions(CurlH2Pool& pool) {
        auto r = zelvatro::async::run_sync(pool.async_post(url("/sessions"), "", {}, options_with_timeout(20000)));
        auto j = zelvatro::json::parse(r.body);
        return {j["sessions"].get<std::int64_t>(), j["open"].get<std::int64_t>()};
    }

    zelvatro::test::ScopedCertFile trust_;
    zelvatro::test::NodePeer peer_;
};

std::string what_of(std::exception_ptr e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        return error.what();
    }
}

std::error_code error_of(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& error) {
        return error.code();
    } catch (...) {
    }
    return std::make_error_code(std::errc::invalid_argument);  // not a system_error at all
}

struct Tally {
    explicit Tally(int calls) : left(calls) {}
    int left = 0;
    int ok = 0;
    int failed = 0;
    std::string first_error;
};

asio::awaitable<void> caller(CurlH2Pool* pool, std::string base, Tally* tally) {
    while (tally->left > 0) {
        const std::string n = std::to_string(tally->left--);
        try {
            HttpResponse r = co_await pool->async_post(base + n, n, {}, options_with_timeout(20000));
            if (r.status != 200 || zelvatro::json::parse(r.body)["body"].get<std::string>() != n)
                throw std::runtime_error("wrong answer: " + r.body);
            ++tally->ok;
        } catch (const std::exception& e) {
            if (tally->failed++ == 0) tally->first_error = e.what();
        }
    }
}

// Node's nghttp2 ends a connection once a client has reset 1000 streams on it in a burst, and the
// curl in use resets every stream whose answer came without a Content-Length, as these do. Every
// call must succeed, the calls share few connections, and the connections the pool has left are
// closed. A session that Node ended this way stays open on its side, so the open count shows that
// fault on every run, where the calls caught in it fail only now and then.
TEST_F(H2PoolTest, ThousandsOfCallsAtSixteenInFlightAllSucceed) {
    constexpr int kCalls = 4000;
    CurlH2Pool pool;
    asio::io_context loop;
    Tally tally(kCalls);
    for (int i = 0; i < 16; ++i) asio::co_spawn(loop, caller(&pool, url("/now/"), &tally), asio::detached);
    loop.run();
    EXPECT_EQ(tally.failed, 0) << tally.first_error;
    EXPECT_EQ(tally.ok, kCalls);
    const auto [seen, open] = sessions(pool);
    EXPECT_LE(seen, kCalls / 100);
    EXPECT_LE(open, 2);
}

// Destroying the pool ends every call it holds, on the connection that takes new calls and on one
// that was replaced while calls were still in flight on it, and a call awaited after the pool is
// gone ends the same way. The server never answers the held calls: one that the pool left running
// would end by its timeout, as timed_out.
TEST_F(H2PoolTest, DestroyingThePoolEndsCallsOnEveryConnection) {
    auto pool = std::make_unique<CurlH2Pool>();
    asio::io_context loop;
    std::vector<std::exception_ptr> held;
    auto hold = [&](int count) {
        for (int i = 0; i < count; ++i)
            asio::co_spawn(loop, pool->async_post(url("/hold/" + std::to_string(i)), "", {}, options_with_timeout(60000)),
                           [&](std::exception_ptr e, HttpResponse) { held.push_back(e); });
    };
    hold(8);
    // Enough quick calls that the held ones are left on a replaced connection.
    Tally tally(1200);
    for (int i = 0; i < 16; ++i) asio::co_spawn(loop, caller(pool.get(), url("/now/"), &tally), asio::detached);
    while (tally.ok + tally.failed < 1200) loop.run_one();
    EXPECT_EQ(tally.failed, 0) << tally.first_error;
    hold(8);
    auto late = pool->async_post(url("/now/late"), "", {}, options_with_timeout(20000));

    pool.reset();
    loop.run();
    ASSERT_EQ(held.size(), 16u);
    for (const auto& e : held) EXPECT_EQ(error_of(e), asio::error::operation_aborted);
    std::exception_ptr late_error;
    try {
        zelvatro::async::run_sync(std::move(late));
    } catch (...) {
        late_error = std::current_exception();
    }
    EXPECT_EQ(error_of(late_error), asio::error::operation_aborted);
}


// Calls whose answers must name their own id, processed once.
struct Answers {
    int ok = 0;
    int failed = 0;
    std::string first_error;
    void add(std::exception_ptr e, const HttpResponse& r, const std::string& id) {
        std::string error;
        try {
            if (e) std::rethrow_exception(e);
            auto j = zelvatro::json::parse(r.body);
            if (r.status != 200 || j["id"].get<std::string>() != id || j["count"].get<std::int64_t>() != 1)
                error = "answer " + std::to_string(r.status) + " " + r.body;
        } catch (const std::exception& x) {
            error = std::string(x.what()) + " (status " + std::to_string(r.status) + ", body '" + r.body + "')";
        }
        if (error.empty()) {
            ++ok;
        } else if (failed++ == 0) {
            first_error = error;
        }
    }
};

// Against a server that ends every connection gracefully after a batch of requests: GOAWAY with
// the newest of them above its last stream id, REFUSED_STREAM for one request on some connections,
// the rest answered before it closes. Each call must be answered once: those the server turned
// away are sent again, none it processed is.
class H2GoawayTest : public zelvatro::test::CaSuite<H2GoawayTest> {
protected:
    H2GoawayTest()
        : trust_(ca_->ca_file()), peer_("async/h2_goaway_server.js", {ca_->server_cert(), ca_->server_key(), "12"}) {}

    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(peer_.port) + path; }

    zelvatro::json stats(CurlH2Pool& pool) {
        auto r = zelvatro::async::run_sync(pool.async_post(url("/stats"), "", {}, options_with_timeout(20000)));
        return zelvatro::json::parse(r.body);
    }

    // Every call answered, none processed twice, and the server did turn some away.
    zelvatro::json expect_each_answered_once(CurlH2Pool& pool, const Answers& answers, int calls);

    // The text of the call's std::system_error; empty when it did not fail so.
    std::string failure_of(CurlH2Pool& pool, const std::string& path, std::string body) {
        try {
            zelvatro::async::run_sync(pool.async_post(url(path), std::move(body), {}, options_with_timeout(20000)));
        } catch (const std::system_error& e) {
            return e.what();
        }
        return "";
    }

    zelvatro::test::ScopedCertFile trust_;
    zelvatro::test::NodePeer peer_;
};

zelvatro::json H2GoawayTest::expect_each_answered_once(CurlH2Pool& pool, const Answers& answers, int calls) {
    EXPECT_EQ(answers.failed, 0) << answers.first_error;
    EXPECT_EQ(answers.ok, calls);
    auto s = stats(pool);
    EXPECT_EQ(s["duplicates"].get<std::int64_t>(), 0);
    EXPECT_GT(s["above"].get<std::int64_t>(), 0);
    EXPECT_GT(s["refused"].get<std::int64_t>(), 0);
    return s;
}

asio::awaitable<void> work_caller(CurlH2Pool* pool, std::string base, int* left, Answers* answers) {
    while (*left > 0) {
        const std::string id = std::to_string((*left)--);
        std::exception_ptr error;
        HttpResponse r;
        try {
            r = co_await pool->async_post(base + id, id, {}, options_with_timeout(30000));
        } catch (...) {
            error = std::current_exception();
        }
        answers->add(error, r, id);
    }
}

TEST_F(H2GoawayTest, ConnectionsClosingGracefullyUnderLoadLoseAndRepeatNoCall) {
    peer_.process.drain_output("h2-goaway-out");
    constexpr int kCalls = 3000;
    CurlH2Pool pool;
    asio::io_context loop;
    int left = kCalls;
    Answers answers;
    for (int i = 0; i < 16; ++i) asio::co_spawn(loop, work_caller(&pool, url("/work/"), &left, &answers), asio::detached);
    loop.run();
    auto s = expect_each_answered_once(pool, answers, kCalls);
    EXPECT_GT(s["goaways"].get<std::int64_t>(), 10);
}

// Calls started once the server has sent GOAWAY (it says so on its output) meet the connection
// while it closes, and libcurl may still put them on it. Until then calls keep coming, each caller
// starting its next one when its answer is back: a session sends GOAWAY at its batch-th request,
// and how libcurl spreads calls over connections (a refused stream goes to a fresh connection and
// the refusing one takes no more; calls that find no open connection each open their own) must
// not decide whether one gets there.
TEST_F(H2GoawayTest, CallsStartedJustAfterGoawayAreAnsweredOnce) {
    constexpr int kMostCalls = 1000;  // before the GOAWAY line, which comes after a few dozen
    CurlH2Pool pool;
    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    // On the loop's thread only.
    int left = kMostCalls;
    int started = 0;
    Answers answers;
    asio::post(loop, [&] {
        for (int i = 0; i < 16; ++i) asio::co_spawn(loop, work_caller(&pool, url("/work/"), &left, &answers), asio::detached);
    });
    // Only a guard: the line is the signal.
    EXPECT_TRUE(peer_.process.wait_for_line("GOAWAY ", std::chrono::seconds(60)));
    asio::post(loop, [&] {
        started = kMostCalls - left;
        left = 0;  // the callers start no more
        for (int i = kMostCalls + 1; i <= kMostCalls + 16; ++i, ++started) {
            const std::string id = std::to_string(i);
            asio::co_spawn(loop, pool.async_post(url("/work/" + id), id, {}, options_with_timeout(30000)),
                           [&answers, id](std::exception_ptr e, HttpResponse r) { answers.add(e, r, id); });
        }
    });
    work.reset();
    runner.join();
    expect_each_answered_once(pool, answers, started);
}

// A stream the server reset after processing it may have done its work: the call fails and is not
// sent again.
TEST_F(H2GoawayTest, StreamResetAfterProcessingFailsOnce) {
    CurlH2Pool pool;
    const std::string what = failure_of(pool, "/reset/7", "7");
    EXPECT_NE(what.find("INTERNAL_ERROR"), std::string::npos) << what;
    auto s = stats(pool);
    EXPECT_EQ(s["reset"].get<std::int64_t>(), 1);
    EXPECT_EQ(s["duplicates"].get<std::int64_t>(), 0);
}

// A stream the server refuses every time is sent again by libcurl until it gives up; the call's
// error says what happened.
TEST_F(H2GoawayTest, StreamRefusedEveryTimeFailsSayingSo) {
    CurlH2Pool pool;
    const std::string what = failure_of(pool, "/refuse/8", "8");
    EXPECT_NE(what.find("HTTP/2 stream refused (REFUSED_STREAM, or above the last stream of a GOAWAY)"), std::string::npos)
        << what;
    EXPECT_EQ(stats(pool)["refusedAlways"].get<std::int64_t>(), 6);
}

// A request body of 100,000 bytes, over the 64 KiB window a stream starts with, so that the
// upload stalls where the server stops reading it.
const std::string kLargeBody(100000, 'b');

struct Outcome {
    std::exception_ptr error;
    HttpResponse response;
};

// On a strand (or a loop run by one thread): the call's outcome, or operation_aborted if it has
// not ended after a minute, so that a call that would hang fails the test instead of holding it.
asio::awaitable<Outcome> post_guarded(CurlH2Pool* pool, std::string url, RequestOptions options) {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    asio::steady_timer guard(ex, std::chrono::minutes(1));
    guard.async_wait([&cancel](const asio::error_code& ec) {
        if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
    Outcome outcome;
    try {
        outcome.response = co_await asio::co_spawn(ex, pool->async_post(url, kLargeBody, {}, options),
                                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    guard.cancel();
    co_return outcome;
}

// Against a server that sends its whole answer before it has read the request body, and then
// stops the upload with RST_STREAM(NO_ERROR), as HTTP/2 allows.
class H2EarlyAnswerTest : public zelvatro::test::CaSuite<H2EarlyAnswerTest> {
protected:
    H2EarlyAnswerTest() : trust_(ca_->ca_file()), peer_("async/h2_early_server.js", {ca_->server_cert(), ca_->server_key()}) {}

    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(peer_.port) + path; }

    zelvatro::json stats(CurlH2Pool& pool) {
        auto r = zelvatro::async::run_sync(pool.async_post(url("/stats"), "", {}, options_with_timeout(20000)));
        return zelvatro::json::parse(r.body);
    }

    zelvatro::test::ScopedCertFile trust_;
    zelvatro::test::NodePeer peer_;
};

constexpr int kEarlyStatuses[] = {200, 429, 401};

struct EarlyCase {
    const char* when;  // see h2_early_server.js
    std::int64_t timeout_ms;
    std::vector<Outcome> outcomes;
};

asio::awaitable<void> calls_in_a_row(CurlH2Pool* pool, std::string base, EarlyCase* c) {
    for (int status : kEarlyStatuses) {
        const std::string id = std::string(c->when) + std::to_string(c->timeout_ms) + "-" + std::to_string(status);
        c->outcomes.push_back(co_await post_guarded(
            pool, base + "/" + c->when + "/" + std::to_string(status) + "/30000/" + id, options_with_timeout(c->timeout_ms)));
    }
}

// The answer comes back at once, status, Retry-After and body whole, with a timeout and without
// one, whether the server answered on the request's head or once the upload had stalled at the
// stream's window; the calls of a pool share one connection, and none is sent twice. Each case
// has a pool of its own, and the cases run at once on a loop run by four threads.
TEST_F(H2EarlyAnswerTest, WholeAnswerToAPartlyReadBodyIsReturnedAndKeepsTheConnection) {
    EarlyCase cases[] = {{"head", 10000, {}}, {"head", 0, {}}, {"window", 10000, {}}, {"window", 0, {}}};
    std::vector<std::unique_ptr<CurlH2Pool>> pools;
    asio::io_context loop;
    for (EarlyCase& c : cases) {
        pools.push_back(std::make_unique<CurlH2Pool>());
        asio::co_spawn(asio::make_strand(loop), calls_in_a_row(pools.back().get(), url(""), &c), asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&loop] { loop.run(); });
    for (auto& t : threads) t.join();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const EarlyCase& c = cases[i];
        SCOPED_TRACE(std::string(c.when) + ", timeout " + std::to_string(c.timeout_ms));
        ASSERT_EQ(c.outcomes.size(), std::size(kEarlyStatuses));
        std::int64_t session = -1;
        for (std::size_t k = 0; k < c.outcomes.size(); ++k) {
            const Outcome& o = c.outcomes[k];
            ASSERT_FALSE(o.error) << what_of(o.error);
            EXPECT_EQ(o.response.status, kEarlyStatuses[k]);
            EXPECT_EQ(o.response.retry_after, "7");
            auto j = zelvatro::json::parse(o.response.body);
            EXPECT_EQ(j["count"].get<std::int64_t>(), 1);
            EXPECT_EQ(j["pad"].get<std::string>().size(), 30000u);
            if (session < 0) session = j["session"].get<std::int64_t>();
            EXPECT_EQ(j["session"].get<std::int64_t>(), session) << "a call opened a connection of its own";
        }
    }
    EXPECT_EQ(stats(*pools[0])["duplicates"].get<std::int64_t>(), 0);
}

// Without a Content-Length the pool cannot tell such an answer whole: libcurl returns it when it
// read the stream to its end, and otherwise the call fails at once, saying what happened. With no
// timeout it never hangs, and it is not sent again.
TEST_F(H2EarlyAnswerTest, AnswerWithoutContentLengthEndsAtOnce) {
    CurlH2Pool pool;
    Outcome o = zelvatro::async::run_sync(post_guarded(&pool, url("/head-nolength/200/100/nolength"), options_with_timeout(0)));
    if (o.error) {
        EXPECT_NE(error_of(o.error), asio::error::operation_aborted) << "the call hung";
        EXPECT_NE(what_of(o.error).find("HTTP/2 stream closed by the server while the request body was being sent"),
                  std::string::npos)
            << what_of(o.error);
    } else {
        EXPECT_EQ(o.response.status, 200);
        EXPECT_EQ(zelvatro::json::parse(o.response.body)["pad"].get<std::string>().size(), 100u);
    }
    EXPECT_EQ(stats(pool)["duplicates"].get<std::int64_t>(), 0);
}

}  // namespace
