// The caller node: what it sends and writes, run alone against a scripted server and through the
// graph engine against the official 0.3 SDK server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "a2a_test_support.hpp"
#include "zelvatro/a2a/a2a_caller_node.hpp"
#include "zelvatro/test/child_process.hpp"

namespace zelvatro::a2a {
namespace {

using ::testing::HasSubstr;
using testing::get_json;

// Builds a node input whose graph state holds only the given channels; the other input fields keep
// their defaults.
graph::NodeInput input_with(std::map<std::string, json> channels) {
    graph::NodeInput input;
    input.state = graph::GraphState(std::move(channels));
    return input;
}

// Renders each write as channel=compact JSON/mode followed by a space, for example out="b"/0 , so
// a whole result compares as one string.
std::string writes_of(const graph::NodeResult& result) {
    std::string out;
    for (const auto& w : result.writes) out += w.channel + "=" + w.value.dump(-1) + "/" + std::to_string(w.mode) + " ";
    return out;
}

TEST(A2ACallerNode, RefusesANullClient) {
    try {
        // The exception message names the node, here 'n'.
        A2ACallerNode node("n", nullptr, "in", "out");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "A2ACallerNode 'n': client must not be null");
    }
    // Construction does not contact the client, so a client pointing at port 1 is still accepted.
    A2ACallerNode node("caller", std::make_shared<A2AClient>("http://127.0.0.1:1"), "in", "out");
    EXPECT_EQ(node.get_name(), "caller");
}

class CallerNodeScripted : public ::testing::Test {
protected:
    // One Node child process serves every test in the suite; it is created once and deleted in
    // TearDownTestSuite.
    static void SetUpTestSuite() { peer_ = new test::NodePeer("a2a/scripted_server.mjs"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    static std::shared_ptr<A2AClient> client(const std::string& path) {
        return std::make_shared<A2AClient>(peer_->base_url() + path);
    }
    // Fetches the scripted server's /_log, the list of requests it has received.
    static json log() { return get_json(peer_->port, "/_log"); }
    static json last_message() {
        json entries = log();
        // Takes the body of the last logged request, parses it as JSON-RPC and returns
        // params.message, the message the node actually sent.
        return json::parse(entries.as_array().back()["body"].as_string())["params"]["message"];
    }
    static test::NodePeer* peer_;
};
test::NodePeer* CallerNodeScripted::peer_ = nullptr;

TEST_F(CallerNodeScripted, EmptyMessageIdFailsBeforeSending) {
    // The factory returns an empty string, so the run must throw before sending; the unchanged log
    // size proves nothing reached the server.
    A2ACallerNode node("n", client("/echo"), "in", "out", [] { return std::string(); });
    std::size_t before = log().size();
    try {
        async::run_sync(node.run(input_with({{"in", json("x")}})));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "A2ACallerNode 'n': message ID factory returned empty ID");
    }
    EXPECT_EQ(log().size(), before);
}

// Nodes built without a factory share one process-wide counter. Ids are "zv-a2a-call-" plus 16
// zero-padded hex digits, and the second node's id is the first's plus one, whichever node makes
// the call.
TEST_F(CallerNodeScripted, DefaultMessageIdsCountUpProcessWide) {
    A2ACallerNode one("a", client("/echo"), "in", "out");
    A2ACallerNode two("b", client("/echo"), "in", "out");
    async::run_sync(one.run(input_with({})));
    std::string first = last_message()["messageId"].as_string();
    async::run_sync(two.run(input_with({})));
    std::string second = last_message()["messageId"].as_string();
    unsigned long long a = 0, b = 0;
    // %16llx reads up to 16 hex digits into a; the snprintf below then checks the zero padding.
    // For example, a = 0x1f must print as zv-a2a-call-000000000000001f.
    ASSERT_EQ(std::sscanf(first.c_str(), "zv-a2a-call-%16llx", &a), 1) << first;
    ASSERT_EQ(std::sscanf(second.c_str(), "zv-a2a-call-%16llx", &b), 1) << second;
    EXPECT_EQ(b, a + 1);
    char expected[40];
    std::snprintf(expected, sizeof expected, "zv-a2a-call-%016llx", a);
    EXPECT_EQ(first, expected);
}

TEST_F(CallerNodeScripted, SendsTheInputAsTextAndStringIdsOnly) {
    struct Case {
        std::map<std::string, json> channels;
        const char* message;
    };
    // A string input is sent as is, and a missing input channel sends empty text. An object input
    // is sent as its compact JSON dump. Ids come from the output channel name plus _task_id and
    // _context_id: string ids are sent even when empty, and non-string ids (7, {}) are left out.
    const Case cases[] = {
        {{{"in", json("hello")}},
         R"({"kind":"message","messageId":"id-1","parts":[{"kind":"text","text":"hello"}],"role":"user"})"},
        {{}, R"({"kind":"message","messageId":"id-1","parts":[{"kind":"text","text":""}],"role":"user"})"},
        {{{"in", json::parse(R"({"a":1})")}, {"out_task_id", json("")}, {"out_context_id", json("c")}},
         R"({"contextId":"c","kind":"message","messageId":"id-1","parts":[{"kind":"text","text":"{\"a\":1}"}],)"
         R"("role":"user","taskId":""})"},
        {{{"in", json(5)}, {"out_task_id", json(7)}, {"out_context_id", json::object()}},
         R"({"kind":"message","messageId":"id-1","parts":[{"kind":"text","text":"5"}],"role":"user"})"},
    };
    // A fixed id factory makes the whole sent message comparable byte for byte.
    A2ACallerNode node("n", client("/echo"), "in", "out", [] { return std::string("id-1"); });
    for (const auto& c : cases) {
        async::run_sync(node.run(input_with(c.channels)));
        // dump(-1) prints keys in sorted order, which is why the expected strings list contextId,
        // kind, messageId, parts, role, taskId.
        EXPECT_EQ(last_message().dump(-1), c.message);
    }
}

TEST_F(CallerNodeScripted, ReplyTextAndIdWrites) {
    struct Case {
        const char* name;
        const char* task;
        const char* writes;
    };
    // Tracing the first case: "a" starts the reply. The empty text part then adds a "\n" separator
    // because the reply is no longer empty, giving "a\n". The data part is skipped, and "b" adds
    // "\n" + "b", giving "a\n\nb". Parts of one artifact are joined the same way, as "x\ny".
    const Case cases[] = {
        {"separator before every text part once the reply is not empty",
         R"({"kind":"task","id":"t","contextId":"c","history":[{"role":"agent","parts":[
             {"kind":"text","text":"a"},{"kind":"text","text":""},{"kind":"data","data":1},{"kind":"text","text":"b"}]}]})",
         R"(out="a\n\nb"/0 out_task_id="t"/0 out_context_id="c"/0 )"},
        {"leading empty text adds no separator",
         R"({"kind":"task","id":"t","history":[{"role":"agent","parts":[{"kind":"text","text":""},{"kind":"text","text":"b"}]}]})",
         R"(out="b"/0 out_task_id="t"/0 )"},
        {"only the last history message counts",
         R"({"kind":"task","history":[{"role":"agent","parts":[{"kind":"text","text":"old"}]},{"role":"agent","parts":[{"kind":"text","text":"new"}]}],
             "artifacts":[{"parts":[{"kind":"text","text":"art"}]}]})",
         R"(out="new"/0 )"},
        {"no history: the first artifact only",
         R"({"kind":"task","contextId":"c","artifacts":[{"parts":[{"kind":"text","text":"x"},{"kind":"text","text":"y"}]},
             {"parts":[{"kind":"text","text":"z"}]}]})",
         R"(out="x\ny"/0 out_context_id="c"/0 )"},
        {"a last message of the user is no reply",
         R"({"kind":"task","history":[{"role":"user","parts":[{"kind":"text","text":"question"}]}],
             "artifacts":[{"parts":[{"kind":"text","text":"answer"}]}]})",
         R"(out="answer"/0 )"},
        {"agent message without text falls back to the artifact",
         R"({"kind":"task","history":[{"role":"agent","parts":[{"kind":"data","data":{}}]}],
             "artifacts":[{"parts":[{"kind":"text","text":"answer"}]}]})",
         R"(out="answer"/0 )"},
        {"a failed task is reported through its text",
         R"({"kind":"task","id":"t","status":{"state":"failed"},"history":[{"role":"agent","parts":[{"kind":"text","text":"x"}]}]})",
         R"(out="x"/0 out_task_id="t"/0 )"},
        {"nothing to say", R"({"kind":"task"})", R"(out=""/0 )"},
    };
    // Each case's task JSON is sent as the message text, and the /mirror route answers with that
    // text as the task. This lets each case script the exact reply.
    A2ACallerNode node("n", client("/mirror"), "in", "out");
    for (const auto& c : cases) {
        // Parsing and re-dumping turns the multi-line raw literal into compact JSON before it is
        // sent.
        std::string task = json::parse(c.task).dump(-1);
        graph::NodeResult result = async::run_sync(node.run(input_with({{"in", json(task)}})));
        EXPECT_EQ(writes_of(result), c.writes) << c.name;
        // Every case writes only channels: the node never routes to other nodes and leaves
        // metadata null. Every write uses mode 0, and the id channels are written only when the
        // task carries those ids.
        EXPECT_TRUE(result.goto_nodes.empty());
        EXPECT_TRUE(result.metadata.is_null());
    }
}

// Through the graph engine against the SDK's 0.3 server.
class CallerNodeGraph : public ::testing::Test {
protected:
    // The whole suite shares one echo agent built on the SDK's 0.3 server.
    static void SetUpTestSuite() { peer_ = new test::NodePeer("a2a/echo_agent_v03.mjs"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    // Builds a one-node graph that reads "question" and writes "reply" plus "reply_task_id" and
    // "reply_context_id". It runs the graph synchronously under thread id "t".
    static graph::InvocationResult run_graph(const std::string& path, graph::GraphState state) {
        auto engine = std::make_shared<graph::GraphEngine>();
        engine->add_node(std::make_shared<A2ACallerNode>(
            "remote", std::make_shared<A2AClient>(peer_->base_url() + path), "question", "reply"));
        engine->set_entry("remote");
        graph::RunInvocationRequest request;
        request.config.thread_id = "t";
        request.initial_state = std::move(state);
        return graph::RunInvocation(engine, std::move(request)).run();
    }
    // Each final-state channel is an object whose "value" field holds the channel's content.
    static json channels(const graph::InvocationResult& r) { return r.result->final_state["channels"]; }
    static json value(const graph::InvocationResult& r, const char* channel) {
        return channels(r)[channel]["value"];
    }
    static test::NodePeer* peer_;
};
test::NodePeer* CallerNodeGraph::peer_ = nullptr;

TEST_F(CallerNodeGraph, StatusReplyThenASecondRunContinuesTheTask) {
    graph::InvocationResult first = run_graph("/status", graph::GraphState({{"question", json("hi")}}));
    ASSERT_EQ(first.status, graph::InvocationResult::completed) << first.error;
    EXPECT_EQ(value(first, "reply"), json("first: hi"));
    std::string task_id = value(first, "reply_task_id").as_string();
    std::string context_id = value(first, "reply_context_id").as_string();
    EXPECT_FALSE(task_id.empty());
    EXPECT_FALSE(context_id.empty());

    graph::GraphState carried;
    json first_channels = channels(first);
    // Copies every channel value from the first run, so the reply ids flow back into the node's
    // input. The node then sends them as taskId and contextId, and the agent answers with "again:"
    // instead of "first:".
    for (const auto& item : first_channels.items()) carried.set(item.key(), item.value()["value"]);
    carried.set("question", json("more"));
    graph::InvocationResult second = run_graph("/status", carried);
    ASSERT_EQ(second.status, graph::InvocationResult::completed) << second.error;
    EXPECT_EQ(value(second, "reply"), json("again: more"));
    EXPECT_EQ(value(second, "reply_task_id"), json(task_id));
    EXPECT_EQ(value(second, "reply_context_id"), json(context_id));

    json stats = get_json(peer_->port, "/_stats");
    // The last request the agent recorded shows the ids the node actually sent on the second run.
    json sent = stats["requests"].as_array().back()["params"]["message"];
    EXPECT_EQ(sent["taskId"], json(task_id));
    EXPECT_EQ(sent["contextId"], json(context_id));
}

TEST_F(CallerNodeGraph, ArtifactOnlyReply) {
    graph::InvocationResult r = run_graph("/artifact", graph::GraphState({{"question", json("q")}}));
    ASSERT_EQ(r.status, graph::InvocationResult::completed) << r.error;
    EXPECT_EQ(value(r, "reply"), json("artifact: q"));
    EXPECT_FALSE(value(r, "reply_task_id").as_string().empty());
}

TEST_F(CallerNodeGraph, PeerErrorFailsTheRunAndWritesNothing) {
    graph::InvocationResult r =
        run_graph("/", graph::GraphState({{"question", json("q")}, {"reply_task_id", json("no-such-task")}}));
    EXPECT_EQ(r.status, graph::InvocationResult::failed);
    EXPECT_THAT(r.error, HasSubstr("A2A RPC error (code=-32001): Task not found: no-such-task"));
    ASSERT_TRUE(r.result.has_value());
    EXPECT_FALSE(channels(r).contains("reply"));
    EXPECT_FALSE(channels(r).contains("reply_context_id"));
}

}  // namespace
}  // namespace zelvatro::a2a
