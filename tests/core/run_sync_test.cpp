#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/bridge/run_sync.hpp"

using namespace std::chrono_literals;
using zelvatro::async::run_sync;
using zelvatro::graph::CancelledException;
using zelvatro::graph::CancelToken;

namespace {

const std::string kPrefix = "zelvatro: run cancelled \xE2\x80\x94 ";

struct CustomError {
    int code;
};

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<int> throws_custom() {
    throw CustomError{7};
    co_return 0;
}

asio::awaitable<void> record(bool* ran) {
    *ran = true;
    co_return;
}

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value, std::atomic<bool>* armed = nullptr) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    if (armed) armed->store(true);
    co_await t.async_wait(asio::use_awaitable);
    co_return value;
}

// Catches the abort of its wait and returns a value of its own. `armed` is set just before the
// wait starts: a cancel posted from another thread after that reaches the wait, not the start.
asio::awaitable<int> sleep_catching_abort(std::atomic<bool>* armed) {
    asio::steady_timer t(co_await asio::this_coro::executor, 30s);
    std::error_code ec;
    armed->store(true);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::operation_aborted ? -1 : 1;
}

asio::awaitable<int> cancel_then_throw(CancelToken* token) {
    token->cancel();
    throw std::runtime_error("own failure");
    co_return 0;
}

// Suspends on an operation that drops its handler, so the coroutine ends with neither a value
// nor an exception and the loop runs out of work.
asio::awaitable<int> abandoned() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>([](auto) {}, asio::use_awaitable);
    co_return 1;
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const CancelledException& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no exception";
}

}  // namespace

TEST(RunSync, WithoutTokenReturnsValueAndRethrowsAnyTypeUnchanged) {
    EXPECT_EQ(run_sync(answer()), 42);
    try {
        run_sync(throws_custom());
        FAIL();
    } catch (const CustomError& e) {
        EXPECT_EQ(e.code, 7);
    }
    bool ran = false;
    run_sync(record(&ran));
    EXPECT_TRUE(ran);
}

TEST(RunSync, TokenCancelledBeforeTheCallNeverStartsTheCoroutine) {
    CancelToken token;
    token.cancel();
    bool ran = false;
    EXPECT_EQ(message_of([&] { run_sync(record(&ran), &token); }), kPrefix + "run_sync entry");
    EXPECT_FALSE(ran);
}

TEST(RunSync, CancelFromAnotherThreadAbortsALongWaitPromptly) {
    CancelToken token;
    std::atomic<bool> armed{false};
    // Cancels once the wait is armed: a cancel before the start would end the call at its entry.
    std::thread canceller([&] {
        while (!armed.load()) std::this_thread::sleep_for(1ms);
        token.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    std::string msg = message_of([&] { run_sync(sleep_then(30s, 1, &armed), &token); });
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(msg, kPrefix + "run_sync inner abort");
    EXPECT_LT(took, 10s);
}

TEST(RunSync, CoroutineThatCatchesTheAbortGivesItsOwnValue) {
    CancelToken token;
    std::atomic<bool> armed{false};
    // Cancels once the wait is armed, so a slow start under load cannot turn this into a cancelled run.
    std::thread canceller([&] {
        while (!armed.load()) std::this_thread::sleep_for(1ms);
        token.cancel();
    });
    int got = 0;
    try {
        got = run_sync(sleep_catching_abort(&armed), &token);
    } catch (...) {
        canceller.join();
        throw;
    }
    canceller.join();
    EXPECT_EQ(got, -1);
}

TEST(RunSync, OwnFailureArrivesUnchangedUnlessTheTokenWasCancelled) {
    CancelToken token;
    EXPECT_EQ(run_sync(sleep_then(1ms, 5), &token), 5);
    try {
        run_sync(throws_custom(), &token);
        FAIL();
    } catch (const CustomError& e) {
        EXPECT_EQ(e.code, 7);
    }
    EXPECT_EQ(message_of([&] { run_sync(cancel_then_throw(&token), &token); }), kPrefix + "run_sync inner abort");
}

TEST(RunSync, TypedRunWhoseCoroutineNeverCompletesThrowsLogicError) {
    EXPECT_THROW(run_sync(abandoned()), std::logic_error);
}

TEST(RunSync, ManyCallsUnderOneLongLivedTokenStayIndependent) {
    CancelToken token;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(run_sync(answer(), &token), 42);
    std::vector<std::thread> threads;
    std::atomic<int> sum{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) sum += run_sync(answer(), &token);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum.load(), 8 * 200 * 42);
}

// A cancel arriving at any moment of the call (before the fork, between fork and spawn, during the
// wait, after the value) ends in one of the three documented outcomes and never hangs or races.
TEST(RunSync, CancelAtAnyMomentGivesADocumentedOutcome) {
    for (int round = 0; round < 300; ++round) {
        CancelToken token;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
            token.cancel();
        });
        std::string outcome;
        try {
            int v = run_sync(sleep_then(1ms, 9), &token);
            outcome = v == 9 ? "value" : "bad value";
        } catch (const CancelledException& e) {
            outcome = e.what();
        }
        canceller.join();
        EXPECT_TRUE(outcome == "value" || outcome == kPrefix + "run_sync entry" ||
                    outcome == kPrefix + "run_sync inner abort")
            << outcome;
    }
}

namespace {

asio::awaitable<void> sleep_void(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// Eight runners whose tokens partner threads cancel at random moments within the time a call
// takes to set up and run an instant coroutine (measured first), so that many cancels land inside
// the call's setup whatever the build's speed. The wait is far longer than any cancel can take, so every
// round must end in a cancellation: neither a silent return of the void form nor a "never
// completed" of the typed form.
TEST(RunSync, CancelRacingManyConcurrentRunsAlwaysEndsInCancellation) {
    using Clock = std::chrono::steady_clock;
    constexpr int kPairs = 8;
    constexpr int kRounds = 5000;
    Clock::duration span{};
    {
        CancelToken token;
        auto start = Clock::now();
        for (int i = 0; i < 200; ++i) run_sync(answer(), &token);
        span = (Clock::now() - start) / 200;
    }
    std::atomic<int> wrong{0};
    std::vector<std::string> first_wrong(kPairs);
    std::vector<std::thread> threads;
    for (int p = 0; p < kPairs; ++p) {
        threads.emplace_back([&, p] {
            // The runner hands each token over and the partner hands back null once it cancelled;
            // both block while they wait, so on a busy machine no spinning waiter takes the core
            // that the other side needs.
            std::atomic<CancelToken*> handoff{nullptr};
            std::atomic<Clock::rep> published{0};
            CancelToken finished;  // handed over after the last round
            std::thread partner([&, p] {
                std::mt19937_64 rng(static_cast<unsigned>(p) * 7919u + 1u);
                for (;;) {
                    handoff.wait(nullptr, std::memory_order_acquire);
                    CancelToken* t = handoff.load(std::memory_order_acquire);
                    if (t == &finished) return;
                    auto at = Clock::time_point(Clock::duration(published.load(std::memory_order_relaxed))) +
                              Clock::duration(static_cast<Clock::rep>(rng() % static_cast<std::uint64_t>(span.count() + 1)));
                    while (Clock::now() < at) {
                    }
                    t->cancel();
                    handoff.store(nullptr, std::memory_order_release);
                    handoff.notify_all();
                }
            });
            for (int r = 0; r < kRounds; ++r) {
                auto token = std::make_shared<CancelToken>();
                published.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
                handoff.store(token.get(), std::memory_order_release);
                handoff.notify_all();
                std::string outcome;
                try {
                    if (r % 2 == 0) {
                        run_sync(sleep_void(60s), token.get());
                        outcome = "void form returned";
                    } else {
                        outcome = "value " + std::to_string(run_sync(sleep_then(60s, 1), token.get()));
                    }
                } catch (const CancelledException& e) {
                    outcome = e.what();
                } catch (const std::exception& e) {
                    outcome = std::string("other: ") + e.what();
                }
                handoff.wait(token.get(), std::memory_order_acquire);
                if (outcome != kPrefix + "run_sync entry" && outcome != kPrefix + "run_sync inner abort") {
                    wrong.fetch_add(1);
                    if (first_wrong[p].empty()) first_wrong[p] = outcome;
                }
            }
            handoff.store(&finished, std::memory_order_release);
            handoff.notify_all();
            partner.join();
        });
    }
    for (auto& t : threads) t.join();
    std::string seen;
    for (const auto& s : first_wrong)
        if (!s.empty()) seen += "[" + s + "] ";
    EXPECT_EQ(wrong.load(), 0) << seen;
}
