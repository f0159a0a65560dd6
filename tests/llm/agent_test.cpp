/*
 * Unit tests for Agent, driven by a ScriptedProvider that returns queued answers and records each
 * call it gets. The tests cover where the system prompt is placed and how tools are registered and
 * dispatched by name. They also cover how run loops through tool calls until a text answer or the
 * iteration cap, how token usage adds up with clamping, and how run_stream splits one unstreamed
 * tool-detection call from streamed later calls. Each test then reads the message vector, which
 * run and run_stream take as input and extend in place.
 */
#include "zelvatro/llm/agent.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <limits>
#include <system_error>

#include "llm_test_util.hpp"
#include "scripted_provider.hpp"

namespace zelvatro::llm {
namespace {

using test::ScriptedProvider;
using test::text_answer;
using test::tool_answer;

// Echoes its arguments with a tag, so that the test sees which tool of a name ran.
class EchoTool : public Tool {
public:
    // The name is the key the agent dispatches by; the tag goes into both the description and
    // every result, so two tools sharing one name can still be told apart.
    EchoTool(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}
    ChatTool get_definition() const override {
        // Accepts any object as arguments; the description "echo <tag>" lets a test see which
        // definition was offered.
        return {name_, "echo " + tag_, json::parse(R"({"type":"object"})")};
    }
    // The result is tag, colon, then compact JSON: arguments {"x":1} under tag second give
    // second:{"x":1}, the string ConstructionAndTools compares against.
    std::string execute(json arguments) override { return tag_ + ":" + arguments.dump(-1); }
    std::string get_name() const override { return name_; }

private:
    std::string name_;
    std::string tag_;
};

// Builds one EchoTool per (name, tag) pair, in order, keeping repeated names, which
// ConstructionAndTools relies on.
std::vector<std::unique_ptr<Tool>> tools(std::vector<std::pair<std::string, std::string>> specs) {
    std::vector<std::unique_ptr<Tool>> out;
    for (auto& [name, tag] : specs) out.push_back(std::make_unique<EchoTool>(name, tag));
    return out;
}

ChatMessage msg(std::string role, std::string content) {
    ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

// Flattens each message to role:content so a whole conversation compares in one EXPECT_EQ; tool
// calls, ids and status are left out.
std::vector<std::string> roles(const std::vector<ChatMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.role + ":" + m.content);
    return out;
}

// With an empty system prompt nothing is inserted. With one, a system message goes to the front
// unless the first message already carries exactly that text. A different leading system message
// stays behind the new one, and an empty list receives just the system message.
TEST(Agent, SystemMessageRules) {
    auto provider = std::make_shared<ScriptedProvider>();
    Agent none(provider, {}, "", "m");
    std::vector<ChatMessage> messages{msg("user", "hi")};
    none.ensure_system_message(messages);
    EXPECT_EQ(roles(messages), (std::vector<std::string>{"user:hi"}));

    Agent agent(provider, {}, "be brief", "m");
    messages = {msg("system", "be brief"), msg("user", "hi")};
    agent.ensure_system_message(messages);
    // The first message already matches, so no second copy is added.
    EXPECT_EQ(messages.size(), 2u);
    messages = {msg("system", "other"), msg("user", "hi")};
    agent.ensure_system_message(messages);
    EXPECT_EQ(roles(messages), (std::vector<std::string>{"system:be brief", "system:other", "user:hi"}));
    messages.clear();
    agent.ensure_system_message(messages);
    EXPECT_EQ(roles(messages), (std::vector<std::string>{"system:be brief"}));
}

TEST(Agent, ConstructionAndTools) {
    test::expect_error<std::invalid_argument>([] { Agent a(nullptr, {}, "", ""); }, "Agent: provider must not be null");

    auto provider = std::make_shared<ScriptedProvider>();
    auto list = tools({{"echo", "first"}, {"other", "o"}});
    // A null entry is dropped: four entries with one null leave three tools.
    list.insert(list.begin() + 1, nullptr);
    list.push_back(std::make_unique<EchoTool>("echo", "second"));
    Agent agent(provider, std::move(list), "", "m");
    // The null is dropped but the repeated name is kept, so there are three pointers and three
    // definitions in their original order.
    ASSERT_EQ(agent.tool_ptrs().size(), 3u);
    auto defs = agent.get_tool_definitions();
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_EQ(defs[0].description, "echo first");
    EXPECT_EQ(defs[2].description, "echo second");
    // tool_map keeps one entry per name and the later tool replaces the earlier, so three tools
    // under two names give two entries.
    EXPECT_EQ(agent.tool_map.size(), 2u);
    EXPECT_EQ(agent.tool_map.at("echo")->get_definition().description, "echo second");

    // The dispatch runs the later tool of a shared name; both definitions are offered.
    provider->answer(tool_answer({{"c1", "echo", R"({"x":1})"}}));
    provider->answer(text_answer("ok"));
    std::vector<ChatMessage> messages{msg("user", "go")};
    EXPECT_EQ(agent.run(messages), "ok");
    // Messages are user, assistant with the call, then the tool result at index 2.
    EXPECT_EQ(messages.at(2).content, R"(second:{"x":1})");
    EXPECT_EQ(provider->calls().at(0).params.tools.size(), 3u);
}

TEST(Agent, RunLoopsThroughToolCalls) {
    auto provider = std::make_shared<ScriptedProvider>();
    // A call naming no registered tool does not stop the run; it becomes a tool message with
    // tool_status error, checked below.
    provider->answer(tool_answer({{"c1", "echo", R"({"q":"a"})"}, {"c2", "missing", "{}"}}));
    provider->answer(text_answer("final answer", 10, 5, 0));
    Agent agent(provider, tools({{"echo", "t"}}), "sys", "model-x");
    std::vector<ChatMessage> messages{msg("user", "question")};
    EXPECT_EQ(agent.run(messages, 5), "final answer");

    // Six messages: the system prompt inserted at 0, the question, the assistant turn with two
    // calls, one tool message per call in call order, then the final answer.
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0].role, "system");
    EXPECT_EQ(messages[2].tool_calls.size(), 2u);
    EXPECT_EQ(messages[3].role, "tool");
    EXPECT_EQ(messages[3].tool_call_id, "c1");
    EXPECT_EQ(messages[3].content, R"(t:{"q":"a"})");
    EXPECT_EQ(messages[4].tool_call_id, "c2");
    EXPECT_EQ(messages[4].tool_status, "error");
    EXPECT_EQ(messages[5].content, "final answer");

    // run never streams; every call carries the agent's model, all tool definitions, timeout -1,
    // no cancel token and temperature 0.7.
    auto calls = provider->calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) {
        EXPECT_FALSE(c.streamed);
        EXPECT_EQ(c.params.model, "model-x");
        EXPECT_EQ(c.params.tools.size(), 1u);
        EXPECT_EQ(c.params.timeout_seconds, -1);
        EXPECT_FALSE(c.params.cancel_token);
        EXPECT_FLOAT_EQ(c.params.temperature, 0.7f);
    }
    // The first request sees system and user; the second adds the assistant turn and both tool
    // results, five in all. The final answer is appended only after the call returns.
    EXPECT_EQ(calls[0].params.messages.size(), 2u);
    EXPECT_EQ(calls[1].params.messages.size(), 5u);
    // The totals match the second answer alone, because its reported total of 0 is replaced by
    // prompt plus completion, 10 + 5 = 15.
    EXPECT_EQ(agent.usage->prompt_tokens, 10);
    EXPECT_EQ(agent.usage->total_tokens, 15);
}

// A cap below 1 throws before any provider call, but only after the system message is inserted;
// the error text repeats the cap as given, negatives included.
TEST(Agent, MaxIterations) {
    auto provider = std::make_shared<ScriptedProvider>();
    Agent agent(provider, tools({{"echo", "t"}}), "sys", "m");
    std::vector<ChatMessage> messages{msg("user", "q")};
    test::expect_error<std::runtime_error>([&] { agent.run(messages, 0); }, "Agent exceeded max iterations (0)");
    EXPECT_EQ(messages.size(), 2u);  // the system message went in, no call was made
    EXPECT_TRUE(provider->calls().empty());
    // run_stream checks the cap the same way.
    test::expect_error<std::runtime_error>([&] { agent.run_stream(messages, {}, -2); },
                                           "Agent exceeded max iterations (-2)");

    // One iteration with a tool call ends in the error, after the results are appended.
    provider->answer(tool_answer({{"c1", "echo", "{}"}}));
    // With cap 1 the only allowed call returns a tool call; its result is appended, then the cap
    // error is raised instead of a second request.
    test::expect_error<std::runtime_error>([&] { agent.run(messages, 1); }, "Agent exceeded max iterations (1)");
    EXPECT_EQ(roles(messages).back(), "tool:t:{}");

    // With cap 2 both iterations answer with tool calls, so both results are appended and the last
    // belongs to c3.
    provider->answer(tool_answer({{"c2", "echo", "{}"}}));
    provider->answer(tool_answer({{"c3", "echo", "{}"}}));
    test::expect_error<std::runtime_error>([&] { agent.run_stream(messages, {}, 2); },
                                           "Agent exceeded max iterations (2)");
    EXPECT_EQ(messages.back().tool_call_id, "c3");

    // A failing provider leaves what was appended before it.
    provider->answer(tool_answer({{"c4", "echo", "{}"}}));
    provider->fail(std::runtime_error("API error (HTTP 500): x"));
    std::size_t before = messages.size();
    test::expect_error<std::runtime_error>([&] { agent.run(messages, 3); }, "API error (HTTP 500): x");
    // Two messages more: the assistant turn carrying c4 and its tool result. The second call's
    // exception passes through with its own text.
    EXPECT_EQ(messages.size(), before + 2);
}

TEST(Agent, UsageAccumulation) {
    struct Case {
        int p, c, t;
        std::int64_t dp, dc, dt;
    };
    // Each case feeds one answer with prompt p, completion c and total t, and expects counters dp,
    // dc, dt. Negative values count as 0. A total below prompt plus completion becomes that sum; a
    // larger one is kept. So 10, 5, 20 gives 20, 10, 5, 12 gives 15, and -5, 3, -1 gives 0, 3, 3.
    const Case cases[] = {
        {10, 5, 0, 10, 5, 15}, {10, 5, 20, 10, 5, 20}, {10, 5, 12, 10, 5, 15},
        {-3, 0, 0, 0, 0, 0},   {0, 0, 7, 0, 0, 7},     {-5, 3, -1, 0, 3, 3},
    };
    for (const Case& c : cases) {
        auto provider = std::make_shared<ScriptedProvider>();
        provider->answer(text_answer("x", c.p, c.c, c.t));
        Agent agent(provider, {}, "", "m");
        agent.complete({msg("user", "q")});
        EXPECT_EQ(agent.usage->prompt_tokens, c.dp) << c.p << "," << c.c << "," << c.t;
        EXPECT_EQ(agent.usage->completion_tokens, c.dc);
        EXPECT_EQ(agent.usage->total_tokens, c.dt);
    }

    auto provider = std::make_shared<ScriptedProvider>();
    provider->answer(text_answer("x", 10, 5, 0));
    Agent agent(provider, {}, "ignored by complete", "m");
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Additions saturate at the int64 maximum instead of wrapping: max - 3 plus 10 ends at max,
    // and a total already at max stays there.
    agent.usage->prompt_tokens = max - 3;
    agent.usage->completion_tokens = -8;  // read as 0
    agent.usage->total_tokens = max;
    agent.complete({msg("user", "q")});
    EXPECT_EQ(agent.usage->prompt_tokens, max);
    EXPECT_EQ(agent.usage->completion_tokens, 5);
    EXPECT_EQ(agent.usage->total_tokens, max);
    auto calls = provider->calls();
    EXPECT_EQ(calls.at(0).params.messages.size(), 1u);  // complete adds no system prompt
    EXPECT_TRUE(calls.at(0).params.tools.empty());
}

// Phase one asks without streaming, under tool_detection_timeout_seconds; its text answer draft is
// thrown away rather than appended. Phase two repeats the request streamed with no timeout, and
// only its text reaches the callback and the messages.
TEST(Agent, RunStreamWithoutToolsAsksTwiceAndStreamsTheSecond) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->answer(text_answer("draft", 3, 1, 4));
    provider->answer(text_answer("streamed answer", 3, 2, 5));
    Agent agent(provider, tools({{"echo", "t"}}), "", "m");
    agent.tool_detection_timeout_seconds = 7;
    std::vector<ChatMessage> messages{msg("user", "q")};
    std::string chunks;
    EXPECT_EQ(agent.run_stream(messages, [&](const std::string& c) { chunks += c; }), "streamed answer");
    EXPECT_EQ(chunks, "streamed answer");
    EXPECT_EQ(roles(messages), (std::vector<std::string>{"user:q", "assistant:streamed answer"}));
    auto calls = provider->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].streamed);
    EXPECT_EQ(calls[0].params.timeout_seconds, 7);
    EXPECT_TRUE(calls[1].streamed);
    EXPECT_EQ(calls[1].params.timeout_seconds, -1);
    // The streamed request still holds only the user message: the draft never entered the
    // conversation, and an empty system prompt inserts nothing.
    EXPECT_EQ(calls[1].params.messages.size(), 1u);
    // Both phases count toward usage: 4 + 5 = 9.
    EXPECT_EQ(agent.usage->total_tokens, 9);
}

// Only the first call is the unstreamed detection; after it returns a tool call, every later
// iteration is streamed with no timeout.
TEST(Agent, RunStreamWithToolsStreamsTheLaterIterations) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->answer(tool_answer({{"c1", "echo", R"({"n":1})"}}));
    provider->answer(tool_answer({{"c2", "echo", R"({"n":2})"}}));
    provider->answer(text_answer("done"));
    Agent agent(provider, tools({{"echo", "t"}}), "", "m");
    std::vector<ChatMessage> messages{msg("user", "q")};
    std::string chunks;
    EXPECT_EQ(agent.run_stream(messages, [&](const std::string& c) { chunks += "[" + c + "]"; }, 3), "done");
    // Each bracket pair is one callback: the streamed iteration that returned a tool call passed
    // an empty chunk, then the last iteration passed done.
    EXPECT_EQ(chunks, "[][done]");
    auto calls = provider->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[0].streamed);
    EXPECT_TRUE(calls[1].streamed);
    EXPECT_TRUE(calls[2].streamed);
    EXPECT_EQ(calls[2].params.timeout_seconds, -1);
    // Six messages: user, then an assistant turn and a tool result for each of the two calls, then
    // done.
    EXPECT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[4].content, R"(t:{"n":2})");
}

TEST(Agent, RunStreamReportsADetectionTimeout) {
    auto provider = std::make_shared<ScriptedProvider>();
    const std::error_code timed_out = asio::error::make_error_code(asio::error::timed_out);
    provider->fail(std::system_error(timed_out, "HTTP request timed out"));
    Agent agent(provider, {}, "", "m");
    std::vector<ChatMessage> messages{msg("user", "q")};
    try {
        agent.run_stream(messages, {});
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), timed_out);
        // The caught text once, and the reason once.
        const std::string inner = std::system_error(timed_out, "HTTP request timed out").what();
        EXPECT_EQ(std::string(e.what()), "Agent::run_stream tool-detection phase timed out: " + inner);
    }

    // Another system error passes unchanged.
    const std::error_code refused = asio::error::make_error_code(asio::error::connection_refused);
    provider->fail(std::system_error(refused, "connect"));
    try {
        agent.run_stream(messages, {});
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), refused);
        EXPECT_EQ(std::string(e.what()), std::system_error(refused, "connect").what());
    }
}

// Takes the provider's place: records each params with whether a chunk callback came along, feeds
// one chunk when it did, and answers with text and 1 + 1 = 2 tokens.
class RecordingInterposition : public RuntimeInterpositionController {
public:
    ChatCompletion invoke(CompletionParams params, std::function<void(const std::string&)> on_chunk) override {
        seen.push_back({std::move(params), static_cast<bool>(on_chunk)});
        if (on_chunk) on_chunk("via controller");
        return text_answer("via controller", 1, 1, 2);
    }
    std::vector<ScriptedProvider::Call> seen;
};

// run makes one unstreamed call; run_stream makes an unstreamed detection call and then a streamed
// one. That is three controller calls and none to the provider, and three answers of 2 tokens give
// 6.
TEST(Agent, InterpositionReplacesTheProvider) {
    auto provider = std::make_shared<ScriptedProvider>();
    auto controller = std::make_shared<RecordingInterposition>();
    Agent agent(provider, {}, "sys", "m");
    agent.set_runtime_interposition(controller);
    std::vector<ChatMessage> messages{msg("user", "q")};
    EXPECT_EQ(agent.run(messages), "via controller");
    EXPECT_EQ(agent.run_stream(messages, [](const std::string&) {}), "via controller");
    EXPECT_TRUE(provider->calls().empty());
    ASSERT_EQ(controller->seen.size(), 3u);
    EXPECT_FALSE(controller->seen[0].streamed);
    EXPECT_FALSE(controller->seen[1].streamed);
    EXPECT_TRUE(controller->seen[2].streamed);
    EXPECT_EQ(agent.usage->total_tokens, 6);

    // Clearing the controller sends calls back to the provider.
    agent.set_runtime_interposition(nullptr);
    provider->answer(text_answer("direct"));
    EXPECT_EQ(agent.complete({msg("user", "q")}).message.content, "direct");
}

}  // namespace
}  // namespace zelvatro::llm
