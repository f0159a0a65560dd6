/*
 * Checks tool dispatch and the provider base class by running their coroutines to completion with
 * run_sync. Two local tools, an async adder and a synchronous one that always throws, go through a
 * small dispatch helper; the tests expect one "tool" message per call, in call order, with unknown
 * names, bad JSON, missing arguments, thrown errors and gate refusals reported as message content
 * and status rather than as exceptions. A provider that only implements its virtuals shows that
 * complete and invoke route through them, and the defaults of two structs are pinned.
 */
#include <gtest/gtest.h>

#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/core/provider.hpp"
#include "zelvatro/core/tool.hpp"

using namespace zelvatro;

namespace {

// Reads "a" and "b" with at(), so a missing key throws inside the coroutine; call c5, which lacks
// "b", expects that to become an "error" status.
class AddTool : public AsyncTool {
public:
    ChatTool get_definition() const override { return {"add", "adds a and b", json{{"type", "object"}}}; }
    std::string get_name() const override { return "add"; }
    asio::awaitable<std::string> execute_async(json args) override {
        co_return std::to_string(args.at("a").get<int>() + args.at("b").get<int>());
    }
};

class ThrowingTool : public Tool {
public:
    ChatTool get_definition() const override { return {"explode", "", json()}; }
    std::string get_name() const override { return "explode"; }
    std::string execute(json) override { throw std::runtime_error("kaboom"); }
};

// Blocks on the whole dispatch; the gate defaults to empty and the two trailing arguments are
// default-constructed.
std::vector<ChatMessage> dispatch(std::vector<ToolCall> calls, std::vector<Tool*> tools, ToolGate gate = {}) {
    return async::run_sync(dispatch_tool_calls(std::move(calls), std::move(tools), std::move(gate), {}, {}));
}

}  // namespace

TEST(DispatchToolCalls, AnswersEveryCallInOrderAndTurnsFailuresIntoMessages) {
    AddTool add;
    ThrowingTool explode;
    // The tool list ends with a null entry, which dispatch must tolerate while still matching
    // "add" and "explode" by name.
    auto results = dispatch(
        {
            {"c1", "add", R"({"a": 2, "b": 3})"},
            {"c2", "nope", "{}"},
            {"c3", "add", "{not json"},
            {"c4", "explode", ""},
            {"c5", "add", R"({"a": 1})"},
        },
        {&add, &explode, nullptr});
    ASSERT_EQ(results.size(), 5u);
    const char* ids[] = {"c1", "c2", "c3", "c4", "c5"};
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].role, "tool");
        EXPECT_EQ(results[i].tool_call_id, ids[i]);
    }
    EXPECT_EQ(results[0].content, "5");
    EXPECT_EQ(results[0].tool_name, "add");
    EXPECT_EQ(results[0].tool_status, "success");
    EXPECT_EQ(results[1].content, "Error: unknown tool 'nope'");
    EXPECT_EQ(results[1].tool_name, "nope");
    EXPECT_EQ(results[2].tool_status, "error");
    EXPECT_NE(results[2].content.find("invalid arguments for tool 'add'"), std::string::npos);
    // The exception text "kaboom" is kept inside the error content after the tool name.
    EXPECT_EQ(results[3].content, "Error: tool 'explode' failed: kaboom");
    EXPECT_EQ(results[4].tool_status, "error");
}

TEST(DispatchToolCalls, GateCanRefuseACall) {
    AddTool add;
    // Allows every call except the one with id "blocked"; the second field becomes the reason in
    // the denied message.
    ToolGate gate = [](ToolCall call, ToolGateContext) -> asio::awaitable<ToolDecision> {
        co_return ToolDecision{call.id != "blocked", "not allowed"};
    };
    auto results = dispatch({{"ok", "add", R"({"a":1,"b":1})"}, {"blocked", "add", R"({"a":1,"b":1})"}}, {&add}, gate);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].content, "2");
    EXPECT_EQ(results[1].content, "Error: tool call denied: not allowed");
    EXPECT_EQ(results[1].tool_status, "denied");
}

TEST(AsyncTool, BlockingExecuteRunsTheCoroutine) {
    AddTool add;
    EXPECT_EQ(add.execute(json{{"a", 20}, {"b", 22}}), "42");
}

namespace {

class StreamOnlyProvider : public Provider {
public:
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& p) override {
        ChatCompletion c;
        c.message.role = "assistant";
        c.message.content = "async:" + p.model;
        co_return c;
    }
    ChatCompletion complete_stream(const CompletionParams&, const ChunkCallback& on_chunk) override {
        on_chunk("a");
        on_chunk("b");
        ChatCompletion c;
        c.message.content = "ab";
        return c;
    }
    asio::awaitable<ChatCompletion> invoke(const CompletionParams& p, ChunkCallback on_chunk) override {
        // Streams only when a callback is given: the call at 391 yields chunks "a" then "b" and
        // content "ab", while complete at 389 yields "async:m".
        if (on_chunk) co_return co_await complete_stream_async(p, on_chunk);
        co_return co_await complete_async(p);
    }
    std::string get_name() const override { return "fake"; }
};

}  // namespace

TEST(Provider, BaseCompleteAndStreamDispatchThroughTheVirtuals) {
    StreamOnlyProvider p;
    CompletionParams params;
    params.model = "m";
    EXPECT_EQ(p.complete(params).message.content, "async:m");
    std::string seen;
    auto c = async::run_sync(p.invoke(params, [&](const std::string& s) { seen += s; }));
    EXPECT_EQ(seen, "ab");
    EXPECT_EQ(c.message.content, "ab");
    // Pins the defaults: an unset stop reason reads "unknown", and -1 marks max_tokens and timeout
    // as unset.
    ChatCompletion def;
    EXPECT_EQ(def.stop_reason, "unknown");
    EXPECT_EQ(params.temperature, 0.7f);
    EXPECT_EQ(params.max_tokens, -1);
    EXPECT_EQ(params.timeout_seconds, -1);
}
