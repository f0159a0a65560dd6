/*
 * Checks how CancelToken forks into a tree and how it hands cancellation to an asio strand.
 * Cancelling a token reaches every token forked from it, whether the fork came before or after the
 * cancel, but it never reaches the parent, and a child keeps working after its parent is gone.
 * bind_executor returns a strand for the token. While a CancelExecutorLease is held, a cancel
 * posts an emission there, and the tests count it with poll(). The last two tests race fork and
 * bind against cancel from a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "zelvatro/bridge/cancel_token.hpp"

using zelvatro::graph::CancelExecutorLease;
using zelvatro::graph::CancelledException;
using zelvatro::graph::CancelToken;

TEST(CancelledException, MessageIsTheFixedPrefixAndThePlace) {
    CancelledException e("x");
    // 24 ASCII bytes, three escaped bytes and a space make 28 bytes in all.
    const std::string prefix = "zelvatro: run cancelled \xE2\x80\x94 ";
    EXPECT_EQ(prefix.size(), 28u);
    EXPECT_EQ(std::string(e.what()), prefix + "x");
    // A caller that catches runtime_error therefore also catches a cancellation.
    static_assert(std::is_base_of_v<std::runtime_error, CancelledException>);
}

TEST(CancelToken, CancelReachesDescendantsIncludingLaterForks) {
    auto root = std::make_shared<CancelToken>();
    auto child = root->fork();
    auto grandchild = child->fork();
    EXPECT_FALSE(grandchild->is_cancelled());
    root->cancel();
    EXPECT_TRUE(root->is_cancelled());
    EXPECT_TRUE(child->is_cancelled());
    EXPECT_TRUE(grandchild->is_cancelled());
    // Forks taken after the cancel start out already cancelled.
    EXPECT_TRUE(root->fork()->is_cancelled());
    EXPECT_TRUE(grandchild->fork()->is_cancelled());
}

TEST(CancelToken, CancellingAChildLeavesTheParentAlone) {
    auto root = std::make_shared<CancelToken>();
    auto a = root->fork();
    auto b = root->fork();
    a->cancel();
    EXPECT_FALSE(root->is_cancelled());
    EXPECT_FALSE(b->is_cancelled());
}

TEST(CancelToken, ChildOutlivesItsParent) {
    std::shared_ptr<CancelToken> child;
    {
        auto root = std::make_shared<CancelToken>();
        child = root->fork();
        root->cancel();
    }
    EXPECT_TRUE(child->is_cancelled());
    // The parent dies at once, yet its fork stays usable on its own and can still be cancelled.
    auto orphan = std::make_shared<CancelToken>()->fork();
    EXPECT_FALSE(orphan->is_cancelled());
    orphan->cancel();
    EXPECT_TRUE(orphan->is_cancelled());
}

TEST(CancelToken, ManyForksUnderOneParentDoNotAccumulate) {
    auto root = std::make_shared<CancelToken>();
    std::weak_ptr<CancelToken> first = root->fork();
    // It expires at once, so the parent does not keep its children alive.
    EXPECT_TRUE(first.expired());
    for (int i = 0; i < 100000; ++i) (void)root->fork();
    // Each fork prunes the dead entries, so one live child remains reachable and nothing else.
    auto live = root->fork();
    root->cancel();
    EXPECT_TRUE(live->is_cancelled());
}

// Emission counting: an operation bound to the slot records whether it was aborted.
TEST(CancelToken, BindingACancelledTokenQueuesAnEmissionOnTheStrand) {
    asio::io_context loop;
    auto token = std::make_shared<CancelToken>()->fork();
    token->cancel();
    // The timer below runs on this strand, which is where the cancel posts its emission.
    auto strand = token->bind_executor(loop.get_executor());
    ASSERT_TRUE(strand);
    CancelExecutorLease lease(token);
    asio::steady_timer timer(strand, std::chrono::hours(1));
    bool aborted = false;
    // The emission is queued behind this connection, so it reaches the timer.
    timer.async_wait(asio::bind_cancellation_slot(token->slot(), [&](std::error_code ec) {
        aborted = ec == asio::error::operation_aborted;
    }));
    // run_for bounds the test, because without the emission the one-hour timer would keep the loop
    // busy.
    loop.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(aborted);
}

TEST(CancelToken, EmptyExecutorUnbinds) {
    auto token = std::make_shared<CancelToken>()->fork();
    // An empty executor binds nothing and gives back an empty strand.
    EXPECT_FALSE(token->bind_executor(asio::any_io_executor()));
    token->cancel();  // nothing bound: nothing posted, nothing crashes
    EXPECT_TRUE(token->is_cancelled());
}

TEST(CancelToken, SecondCancelAndCancelAfterLeaseDoNotPost) {
    asio::io_context loop;
    auto token = std::make_shared<CancelToken>()->fork();
    {
        auto strand = token->bind_executor(loop.get_executor());
        CancelExecutorLease lease(token);
    }
    // The lease ended with the block above, so neither cancel posts anything and poll() runs no
    // handler.
    token->cancel();
    token->cancel();
    EXPECT_EQ(loop.poll(), 0u);

    asio::io_context loop2;
    auto bound = std::make_shared<CancelToken>()->fork();
    auto strand = bound->bind_executor(loop2.get_executor());
    CancelExecutorLease lease(bound);
    // Two cancels under a live lease post a single emission, so poll() runs exactly one handler.
    bound->cancel();
    bound->cancel();
    EXPECT_EQ(loop2.poll(), 1u);
}

// Races under ThreadSanitizer: a fork concurrent with its parent's cancel is always cancelled.
TEST(CancelToken, ForkRacingCancelAlwaysEndsCancelled) {
    for (int round = 0; round < 200; ++round) {
        auto root = std::make_shared<CancelToken>();
        std::vector<std::shared_ptr<CancelToken>> kids(64);
        std::atomic<bool> go{false};
        // Both threads spin on go, so that fork and cancel start as close together as possible.
        std::thread forker([&] {
            while (!go.load()) {
            }
            for (auto& k : kids) k = root->fork();
        });
        std::thread canceller([&] {
            while (!go.load()) {
            }
            root->cancel();
        });
        go = true;
        forker.join();
        canceller.join();
        for (auto& k : kids) ASSERT_TRUE(k->is_cancelled());
    }
}

// Cancel racing bind: whichever side wins, an emission is posted to the bound strand.
TEST(CancelToken, CancelRacingBindIsNeverLost) {
    for (int round = 0; round < 500; ++round) {
        asio::io_context loop;
        auto token = std::make_shared<CancelToken>()->fork();
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            while (!go.load()) {
            }
            token->cancel();
        });
        go = true;
        // Binds on this thread while the other cancels; in either order, poll must find at least
        // one posted handler.
        auto strand = token->bind_executor(loop.get_executor());
        CancelExecutorLease lease(token);
        canceller.join();
        ASSERT_GE(loop.poll(), 1u);
    }
}
