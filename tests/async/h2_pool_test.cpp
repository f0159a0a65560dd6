// CurlH2Pool under sustained load and at teardown, against Node's own http2 server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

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
// gone ends the same way.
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

    const auto start = std::chrono::steady_clock::now();
    pool.reset();
    loop.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the server holds for 20 s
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

}  // namespace
