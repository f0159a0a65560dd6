/*
 * Drives GraphEngine through RunInvocation with small test nodes. FnNode turns a plain function of
 * the state into a node, and SleepyNode waits a minute on a timer so that cancellation has
 * something to interrupt. The run helper builds one request for thread "t" with the input, a step
 * limit that defaults to 25 and an optional cancel token, and returns the invocation's result.
 * Tests check channel writes along a chain, the step limit on a loop, failure reporting,
 * cancellation before and during a run, and refused topology.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelvatro/core/graph.hpp"

using namespace std::chrono_literals;
using namespace zelvatro;
using graph::InvocationResult;

namespace {

// A node whose step is a plain function of the state, run as a coroutine.
class FnNode : public graph::GraphNode {
public:
    FnNode(std::string name, std::function<graph::NodeResult(const graph::GraphState&)> fn)
        : name_(std::move(name)), fn_(std::move(fn)) {}
    // fn_ runs when the coroutine is first resumed, and any exception it throws comes out of the
    // awaitable.
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override { co_return fn_(input.state); }
    std::string get_name() const override { return name_; }

private:
    std::string name_;
    std::function<graph::NodeResult(const graph::GraphState&)> fn_;
};

class SleepyNode : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput) override {
        // 60 s is far beyond the test's 10 s bound, so finishing in time shows the wait was
        // aborted.
        asio::steady_timer t(co_await asio::this_coro::executor, 60s);
        co_await t.async_wait(asio::use_awaitable);
        co_return graph::NodeResult{};
    }
    std::string get_name() const override { return "sleepy"; }
};

// One node result holding a single write of value to channel.
graph::NodeResult write(std::string channel, json value) {
    graph::NodeResult r;
    r.writes.push_back({std::move(channel), std::move(value), 0});
    return r;
}

std::shared_ptr<graph::GraphNode> fn(std::string name, std::function<graph::NodeResult(const graph::GraphState&)> f) {
    return std::make_shared<FnNode>(std::move(name), std::move(f));
}

InvocationResult run(std::shared_ptr<graph::GraphEngine> engine, json input, std::uint32_t limit = 25,
                     std::shared_ptr<graph::CancelToken> token = nullptr) {
    graph::RunInvocationRequest request;
    request.config.thread_id = "t";
    request.config.input = std::move(input);
    request.config.step_limit = limit;
    request.config.cancel_token = std::move(token);
    return graph::RunInvocation(std::move(engine), std::move(request)).run();
}

}  // namespace

TEST(GraphEngine, RunsAChainAndLastWriteWins) {
    auto engine = std::make_shared<graph::GraphEngine>();
    engine->chain({
        fn("a", [](const graph::GraphState& s) { return write("out", s.get("in").get<int>() + 1); }),
        fn("b", [](const graph::GraphState& s) { return write("out", s.get("out").get<int>() * 10); }),
        fn("c", [](const graph::GraphState& s) { return write("seen_empty", s.get("nothing").is_null()); }),
    });
    // in=4: a writes out=5, b reads 5 and writes 50, and c finds "nothing" never written, so it
    // reads as null.
    auto r = run(engine, json{{"in", 4}});
    ASSERT_EQ(r.status, InvocationResult::completed) << r.error;
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->steps, 3u);
    // In the final state, each channel's value sits under a "value" key.
    EXPECT_EQ(r.result->final_state.dump(),
              R"({"channels":{"in":{"value":4},"out":{"value":50},"seen_empty":{"value":true}}})");
}

TEST(GraphEngine, StepLimitStopsALoop) {
    auto engine = std::make_shared<graph::GraphEngine>();
    engine->add_node(fn("ping", [](const graph::GraphState& s) { return write("n", s.get("n").get<int>() + 1); }));
    engine->add_node(fn("pong", [](const graph::GraphState&) { return graph::NodeResult{}; }));
    engine->add_edge("ping", "pong");
    engine->add_edge("pong", "ping");
    engine->set_entry("ping");
    // With limit 5 the steps are ping, pong, ping, pong, ping, so ping runs three times and n ends
    // at 3.
    auto r = run(engine, json{{"n", 0}}, 5);
    EXPECT_EQ(r.status, InvocationResult::step_limit_reached);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->final_state["channels"]["n"]["value"], json(3));
}

TEST(GraphEngine, ThrowingNodeGivesAFailureResult) {
    auto engine = std::make_shared<graph::GraphEngine>();
    engine->chain({fn("boom", [](const graph::GraphState&) -> graph::NodeResult { throw std::runtime_error("bad"); })});
    auto r = run(engine, json::object());
    EXPECT_EQ(r.status, InvocationResult::failed);
    // A failure names the node and carries the exception's text.
    EXPECT_EQ(r.error, "node 'boom' failed: bad");

    auto empty = std::make_shared<graph::GraphEngine>();
    // An engine with no nodes, and an input that is not an object, both report failed rather than
    // throw.
    EXPECT_EQ(run(empty, json::object()).status, InvocationResult::failed);
    EXPECT_EQ(run(engine, json("not an object")).status, InvocationResult::failed);
}

TEST(GraphEngine, CancellingTheTokenAbortsASuspendedNodePromptly) {
    auto engine = std::make_shared<graph::GraphEngine>();
    engine->chain({std::make_shared<SleepyNode>()});
    auto token = std::make_shared<graph::CancelToken>();
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        // Cancels from another thread 50 ms in, while SleepyNode is suspended on its timer.
        token->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = run(engine, json::object(), 25, token);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(r.status, InvocationResult::cancelled);
    EXPECT_LT(took, 10s);

    // A token cancelled before the run: no node runs.
    bool ran = false;
    auto engine2 = std::make_shared<graph::GraphEngine>();
    engine2->chain({fn("x", [&](const graph::GraphState&) {
        ran = true;
        return graph::NodeResult{};
    })});
    auto cancelled = std::make_shared<graph::CancelToken>();
    cancelled->cancel();
    EXPECT_EQ(run(engine2, json::object(), 25, cancelled).status, InvocationResult::cancelled);
    // A token cancelled before the run stops it before the first node is called.
    EXPECT_FALSE(ran);
}

TEST(GraphEngine, RefusesBadTopology) {
    graph::GraphEngine engine;
    EXPECT_THROW(engine.add_node(nullptr), std::invalid_argument);
    engine.add_node(fn("a", [](const graph::GraphState&) { return graph::NodeResult{}; }));
    // A second node with an existing name is refused.
    EXPECT_THROW(engine.add_node(fn("a", [](const graph::GraphState&) { return graph::NodeResult{}; })),
                 std::invalid_argument);
    // Edges and the entry must name nodes that were already added.
    EXPECT_THROW(engine.add_edge("a", "missing"), std::invalid_argument);
    EXPECT_THROW(engine.set_entry("missing"), std::invalid_argument);
}
