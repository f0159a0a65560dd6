// The graph-backed server through its HTTP surface: lifecycle, the JSON-RPC envelope, the task
// registry's bounds, graph runs, streaming, lookup and cancellation, and the graph adapters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "a2a_test_support.hpp"
#include "raw_http.hpp"
#include "server_test_support.hpp"
#include "zelvatro/a2a/client.hpp"

namespace zelvatro::a2a {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Gate;
using testing::RunningServer;
using testing::rpc;
using testing::send_params;

// Every part's text is appended with no separator, so parts "a" and "b" give "ab". Parts with no
// text add nothing.
std::string text_of(const Message& m) {
    std::string out;
    for (const auto& p : m.parts) out += p.text;
    return out;
}

// A missing answer throws rather than dereferencing an empty result. A body that is not JSON, such
// as the empty body of a 204, also throws from the parse.
json body_of(const httplib::Result& result) {
    if (!result) throw std::runtime_error("no HTTP answer");
    return json::parse(result->body);
}

// 8-4-4-12 lower-case hexadecimal digits.
bool uuid_like(const std::string& id) {
    // 8, 4, 4 and 12 digits plus three dashes make 31 characters. Any other length is rejected
    // before the loop.
    if (id.size() != 31) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // The dashes sit right after each group: the 8 digits take 0..7 (dash at 8), the next 4
        // take 9..12 (dash at 13), the next 4 take 14..17 (dash at 18), and the last 12 take
        // 19..30.
        const bool dash = i == 8 || i == 13 || i == 18;
        // Upper-case hex digits fail here, so an id like "ABCDEF01-..." is not taken as uuid-like.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// ---- lifecycle ------------------------------------------------------------------------------

TEST(A2AServerLifecycle, StartsOnAFreePortStopsAndStartsAgain) {
    // Before any start the port reads 0 and the server is not running.
    A2AServer server(testing::echo_graph(), testing::test_card());
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(server.is_running());
    // Port 0 asks the system for any free port. port() then reports the one actually bound.
    ASSERT_TRUE(server.start_async("127.0.0.1", 0));
    const int first_port = server.port();
    EXPECT_GT(first_port, 0);
    EXPECT_TRUE(server.is_running());
    EXPECT_FALSE(server.start_async("127.0.0.1", 0)) << "a second start while running";

    A2AClient client("http://127.0.0.1:" + std::to_string(first_port));
    // This task exists only to show that the registry outlives the listener across a stop and a
    // new start.
    Task task = client.send_message_sync("one", "kept-task");
    server.stop();
    EXPECT_FALSE(server.is_running());
    // port() keeps reporting the last bound port after stop; it is not reset to 0.
    EXPECT_EQ(server.port(), first_port) << "stop leaves the port";

    // Started again, the registry is the same.
    ASSERT_TRUE(server.start_async("127.0.0.1", 0));
    // The restart asked for port 0 again and may get a different port, so the new client reads
    // server.port() instead of reusing first_port.
    A2AClient again("http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(again.get_task("kept-task").status.state, TaskState::completed);
    server.stop();
}

TEST(A2AServerLifecycle, BindFailures) {
    A2AServer holder(testing::echo_graph(), testing::test_card());
    // The holder keeps the port bound, so a second bind of the same port must fail.
    ASSERT_TRUE(holder.start_async("127.0.0.1", 0));

    A2AServer server(testing::echo_graph(), testing::test_card());
    // The blocking start returns false at once on a bind failure instead of listening.
    EXPECT_FALSE(server.start("127.0.0.1", holder.port())) << "port in use";
    EXPECT_EQ(server.port(), 0) << "a failed bind of a given port keeps the value";
    EXPECT_FALSE(server.start_async("not a host name", 0));
    // An unresolvable host leaves port() at -1, unlike the failed bind of a busy given port above.
    EXPECT_EQ(server.port(), -1);
    EXPECT_FALSE(server.is_running());
    // After failures the server still starts.
    ASSERT_TRUE(server.start_async("127.0.0.1", 0));
    // A server that failed to start twice still binds and reports a real port.
    EXPECT_GT(server.port(), 0);
}

TEST(A2AServerLifecycle, StopRightAfterBindingEndsABlockingStart) {
    // Thirty rounds repeat the narrow window between binding and listening, so a race there shows
    // up at least once.
    for (int round = 0; round < 30; ++round) {
        A2AServer server(testing::echo_graph(), testing::test_card());
        // start blocks while it listens, so it runs on another thread and its result comes back
        // through the future.
        auto started = std::async(std::launch::async, [&] { return server.start("127.0.0.1", 0); });
        // The port is known once bound, before listening begins: stop as early as that.
        while (server.port() == 0) std::this_thread::yield();
        server.stop();
        // A start that kept listening would never end; the bound only has to outlast a slow,
        // loaded sanitizer run joining the server's workers.
        ASSERT_EQ(started.wait_for(30s), std::future_status::ready) << "start kept listening after stop, round " << round;
        // get() rethrows anything start threw, so an exception during the race fails the test.
        started.get();
        EXPECT_FALSE(server.is_running());
    }
}

TEST(A2AServerLifecycle, NullEngineIsRefused) {
    try {
        // A null engine is refused in the constructor, before any card or port is looked at.
        A2AServer server(std::shared_ptr<graph::GraphEngine>{}, testing::test_card());
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "A2AServer: engine is null");
    }
}

TEST(A2AServerLifecycle, CardIsServedAsRead) {
    // The card carries an unknown member "x-extra". Serving it unchanged shows that the stored
    // card keeps members the AgentCard type has no field for.
    const std::string text =
        R"({"name":"raw card","description":"d","url":"http://x/","version":"2","protocolVersion":"0.3.0",)"
        R"("capabilities":{"streaming":true},"defaultInputModes":["text"],"defaultOutputModes":["text"],)"
        R"("skills":[{"id":"s","name":"S","description":"skill","tags":["t"]}],"x-extra":{"kept":[1,2]}})";
    AgentCard card;
    from_json(json::parse(text), card);
    RunningServer running(testing::echo_graph(), nullptr, card);
    auto answer = running.http().Get("/.well-known/agent-card.json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    // The body must equal the compact dump of the parsed source text, including "x-extra", not a
    // card rebuilt from known fields only.
    EXPECT_EQ(answer->body, json::parse(text).dump(-1));
    EXPECT_EQ(A2AClient(running.url()).fetch_agent_card().name, "raw card");
}

// ---- JSON-RPC envelope ---------------------------------------------------------------------------

TEST(A2AServerRpc, EnvelopeAnswers) {
    RunningServer running(testing::echo_graph());
    // Each case lists the raw body, the HTTP status and the whole expected body; only answers with
    // a body are checked for their content type.
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string expected;  // whole body; empty for none
    };
    // Several outcomes are covered here. Unreadable JSON and invalid UTF-8 both give -32700 with a
    // null id. The method name is case-sensitive ("Message/Send" is unknown), and any JSON id,
    // even an array, is echoed. An explicit null id still counts as a request. Missing params look
    // up an empty task id. A body without id, or a batch array, gets a bare 204.
    const Case cases[] = {
        {"not JSON", "{nope", 200, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"invalid UTF-8", "{\"id\":1,\"method\":\"\xff\"}", 200,
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"unknown method, id echoed", rpc("Message/Send", json::object(), "abc"), 200,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":"abc","jsonrpc":"2.0"})"},
        {"method not a string", R"({"jsonrpc":"2.0","id":[1,{"a":null}],"method":7})", 200,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":[1,{"a":null}],"jsonrpc":"2.0"})"},
        {"null id is an id", R"({"id":null,"method":"tasks/get","params":{"id":"none"}})", 200,
         R"({"error":{"code":-32001,"message":"Task not found"},"id":null,"jsonrpc":"2.0"})"},
        {"params missing: empty id looked up", R"({"id":2,"method":"tasks/cancel"})", 200,
         R"({"error":{"code":-32001,"message":"Task not found"},"id":2,"jsonrpc":"2.0"})"},
        {"notification", R"({"jsonrpc":"2.0","method":"message/send","params":{}})", 204, ""},
        {"batch", "[" + rpc("tasks/get", json{{"id", "x"}}) + "]", 204, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = running.post(c.body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.expected);
        // A 204 has no body, so only 200 answers are held to the JSON content type.
        if (c.status == 200) {
            EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
        }
    }
}

TEST(A2AServerRpc, NotificationRunsNothing) {
    // The node runs on a server worker thread, so the counter is atomic.
    std::atomic<int> runs{0};
    RunningServer running(testing::single_node_graph([&](const graph::GraphState&) {
        ++runs;
        return testing::write("response", "ran");
    }));
    json note = json::parse(rpc("message/send", send_params("quiet", "note-task")));
    // Dropping the id turns an otherwise valid send into a notification.
    note.erase("id");
    auto answer = running.post(note.dump(-1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
    EXPECT_EQ(runs.load(), 0);
    // The notification neither ran the graph nor stored its task: a lookup of its task id is
    // -32001.
    EXPECT_EQ(body_of(running.post(rpc("tasks/get", json{{"id", "note-task"}})))["error"]["code"].get<int>(), -32001);
}

TEST(A2AServerRpc, BothMethodNamesAndUnreadableParams) {
    RunningServer running(testing::echo_graph());
    // The 0.3 method name and the 1.x-style name reach the same handler and answer alike.
    for (const char* method : {"message/send", "SendMessage"}) {
        json answer = body_of(running.post(rpc(method, send_params("hi"), 9)));
        EXPECT_EQ(answer["id"].get<int>(), 9);
        EXPECT_EQ(answer["result"]["status"]["state"].get<std::string>(), "completed") << method;
    }
    json bad = send_params("hi");
    // A number where a task id string is expected makes the params unreadable as a whole, giving
    // -32602 and not a default.
    bad["message"]["referenceTaskIds"] = json::array({1});
    json answer = body_of(running.post(rpc("message/send", bad)));
    EXPECT_EQ(answer["error"]["code"].get<int>(), -32602);
    EXPECT_THAT(answer["error"]["message"].get<std::string>(), StartsWith("Invalid params: "));
    // The error carries only code and message: the parse failure's text is not attached as data.
    EXPECT_FALSE(answer["error"].contains("data"));
    // Also for a stream: a plain JSON error, not an event stream.
    auto streamed = running.post(rpc("message/stream", bad));
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(body_of(streamed)["error"]["code"].get<int>(), -32602);

    // Mistyped scalar members take defaults and the message runs.
    json loose = send_params("x");
    // Unlike the id list above, a number for messageId and an array for role are mistyped scalars.
    // They fall back to defaults and the send completes.
    loose["message"]["messageId"] = 5;
    loose["message"]["role"] = json::array();
    EXPECT_EQ(body_of(running.post(rpc("message/send", loose)))["result"]["status"]["state"].get<std::string>(),
              "completed");
}

TEST(A2AServerRpc, BodyOverTheLimitIs413AndNotRead) {
    RunningServer running(testing::echo_graph());
    // 17 << 20 is 17 MiB of spaces, enough to exceed the server's default body limit.
    std::string big(17u << 20, ' ');
    auto answer = running.post(big);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    // Had the body been read, all spaces would give a Parse error answer. The empty 413 body shows
    // it was refused unread.
    EXPECT_EQ(answer->body, "");
    // The server goes on serving.
    EXPECT_EQ(body_of(running.post(rpc("message/send", send_params("after"))))["result"]["status"]["state"]
                  .get<std::string>(),
              "completed");
}

TEST(A2AServerRpc, ChunkedBodyOverTheLimitIs413) {
    auto server = std::make_unique<A2AServer>(testing::echo_graph(), testing::test_card());
    // The limit is set before RunningServer takes the server and starts it.
    server->set_max_request_body(4096);
    RunningServer running(std::move(server));
    httplib::Client client = running.http();
    // Chunked: no Content-Length tells the limit in advance.
    auto answer = client.Post(
        "/",
        [&](std::size_t, httplib::DataSink& sink) {
            std::string piece(1024, ' ');
            // 64 pieces of 1024 bytes send 65536 bytes, sixteen times the 4096 limit, with no
            // Content-Length to refuse on up front.
            for (int i = 0; i < 64; ++i) sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        },
        "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    // A body within the limit is served, chunked too.
    auto small = client.Post(
        "/",
        [&](std::size_t, httplib::DataSink& sink) {
            // The whole request is far below 4096 bytes, so the same chunked path must accept it.
            std::string text = rpc("message/send", send_params("small"));
            sink.write(text.data(), text.size());
            sink.done();
            return true;
        },
        "application/json");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    EXPECT_EQ(body_of(small)["result"]["status"]["state"].get<std::string>(), "completed");
}

TEST(A2AServerRpc, EscapedExceptionIs500WithoutItsText) {
    // The reply is not valid UTF-8: writing the answer throws inside the handler.
    RunningServer running(
        testing::single_node_graph([](const graph::GraphState&) { return testing::write("response", "bad \xff text"); }));
    auto answer = running.post(rpc("message/send", send_params("x")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, "");
    // No header name or value may carry the exception's text, so the 500 reveals nothing of it.
    for (const auto& [name, value] : answer->headers) {
        EXPECT_THAT(name, ::testing::Not(HasSubstr("EXCEPTION"))) << name;
        EXPECT_THAT(value, ::testing::Not(HasSubstr("UTF"))) << name << ": " << value;
    }
}

TEST(A2AServerRpc, KeepAliveConnectionServesManyRequests) {
    RunningServer running(testing::echo_graph());
    httplib::Client client = running.http();
    // Forty requests on one kept-alive connection. A "Connection: close" answer would mean the
    // server ends connections sooner.
    client.set_keep_alive(true);
    for (int i = 0; i < 40; ++i) {
        auto answer = client.Post("/", rpc("tasks/get", json{{"id", "none"}}), "application/json");
        ASSERT_TRUE(answer);
        ASSERT_NE(answer->get_header_value("Connection"), "close") << "closed after " << i + 1 << " requests";
    }
}

// ---- graph runs ---------------------------------------------------------------------------------

TEST(A2AServerGraph, SendAnswersACompletedTask) {
    RunningServer running(testing::echo_graph());
    A2AClient client(running.url());
    Task task = client.send_message_sync("hello");
    EXPECT_EQ(task.status.state, TaskState::completed);
    // Ids the server makes up are checked against the 31-character shape tested by uuid_like.
    EXPECT_TRUE(uuid_like(task.id)) << task.id;
    EXPECT_TRUE(uuid_like(task.contextId)) << task.contextId;
    // Task id and context id are generated separately, never one reused as the other.
    EXPECT_NE(task.id, task.contextId);
    ASSERT_TRUE(task.status.message);
    EXPECT_EQ(task.status.message->role, Role::agent);
    EXPECT_EQ(text_of(*task.status.message), "echo: hello");
    EXPECT_EQ(task.status.message->taskId, task.id);
    EXPECT_TRUE(uuid_like(task.status.message->messageId));
    ASSERT_EQ(task.history.size(), 1u);
    // The single history entry is the agent's reply itself, sharing its message id, not the user's
    // message.
    EXPECT_EQ(task.history[0].messageId, task.status.message->messageId);
    EXPECT_TRUE(task.artifacts.empty());

    // Ids the message carries are kept, an empty one too.
    Task named = client.send_message_sync("again", "my-task", "my-context");
    EXPECT_EQ(named.id, "my-task");
    EXPECT_EQ(named.contextId, "my-context");
    // A retained finished task is run again by a send naming it, and replaced.
    Task rerun = client.send_message_sync("once more", "my-task", "other-context");
    EXPECT_EQ(text_of(*rerun.status.message), "echo: once more");
    Task stored = client.get_task("my-task");
    EXPECT_EQ(text_of(*stored.status.message), "echo: once more");
    EXPECT_EQ(stored.contextId, "other-context");
    json empty_ids = send_params("x");
    // Empty strings count as ids: they are kept, and no fresh uuid is generated for them.
    empty_ids["message"]["taskId"] = "";
    empty_ids["message"]["contextId"] = "";
    json answer = body_of(running.post(rpc("message/send", empty_ids)));
    EXPECT_EQ(answer["result"]["id"].get<std::string>(), "");
    EXPECT_EQ(answer["result"]["contextId"].get<std::string>(), "");
}

TEST(A2AServerGraph, InputTextAndReplyExtraction) {
    // The graph writes, per prompt, what the case asks for; the prompt itself comes back in "seen".
    struct Case {
        const char* what;
        json parts;
        std::function<graph::NodeResult()> writes;
        std::string reply;
        std::string seen;
    };
    // Turns a list of (channel, value) pairs into a node result that writes each pair in order.
    auto writes_of = [](std::vector<std::pair<std::string, json>> list) {
        return [list] {
            graph::NodeResult result;
            for (const auto& [channel, value] : list) result.writes.push_back({channel, value, 0});
            return result;
        };
    };
    const json text_a = json{{"kind", "text"}, {"text", "a"}};
    const json text_b = json{{"kind", "text"}, {"text", "b"}};
    const json data = json{{"kind", "data"}, {"data", json{{"k", 1}}}};
    // Text parts are joined with one space and data parts are skipped, so a, data, b gives "a b".
    // A non-string response is dumped compactly. With no response, the last entry of "messages"
    // supplies the reply, dumped if it is not a string. With neither, the reply is empty.
    std::vector<Case> cases = {
        {"string reply, data part skipped", json::array({text_a, data, text_b}), writes_of({{"response", "hi"}}), "hi",
         "a b"},
        {"object reply as compact JSON", json::array({text_a}), writes_of({{"response", json{{"x", 1}}}}), R"({"x":1})",
         "a"},
        {"no text parts", json::array({data}), writes_of({{"response", "r"}}), "r", ""},
        {"messages fallback", json::array({text_a}),
         writes_of({{"messages", json::array({json{{"content", "first"}}, json{{"content", "done"}}})}}), "done", "a"},
        {"messages fallback, content not a string", json::array({text_a}),
         writes_of({{"messages", json::array({json{{"content", json::array({1})}}})}}), "[1]", "a"},
        {"nothing to reply", json::array({text_a}), writes_of({{"other", 1}}), "", "a"},
    };
    // The node runs on a server thread, while this thread sets current and reads seen, so both sit
    // under one mutex.
    std::mutex mutex;
    std::string seen;
    std::function<graph::NodeResult()> current;
    RunningServer running(testing::single_node_graph([&](const graph::GraphState& s) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = s.get("prompt").get<std::string>();
        return current();
    }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The case's writes are installed before its request is posted, so the node answers
            // with them.
            current = c.writes;
        }
        json params = send_params("unused");
        params["message"]["parts"] = c.parts;
        json task = body_of(running.post(rpc("message/send", params)))["result"];
        EXPECT_EQ(task["status"]["state"].get<std::string>(), "completed");
        // Even the empty reply of the last case arrives as exactly one text part.
        ASSERT_EQ(task["status"]["message"]["parts"].size(), 1u);
        EXPECT_EQ(task["status"]["message"]["parts"][0]["text"].get<std::string>(), c.reply);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen, c.seen);
    }
}

// Text that differs at every offset, with what JSON must escape and characters of several bytes.
std::string varied_text(std::size_t bytes) {
    // The pieces hold what JSON must escape (quote, backslash, newline) and multi-byte UTF-8: é is
    // two bytes, € three.
    static const char* const pieces[] = {"words ", "quote \" ", "back\\slash ", "line\n", "é ", "€ "};
    std::string out;
    // i * 2654435761u wraps in 32 bits: i=1 gives 2654435761, i=2 gives 5308871522 - 4294967296 =
    // 1013904226. The digits differ from step to step, and the result may overshoot bytes by one
    // piece and number.
    for (std::uint32_t i = 0; out.size() < bytes; ++i) {
        out += pieces[i % 6];
        out += std::to_string(i * 2654435761u);
    }
    return out;
}

std::vector<json> stream_frames(std::string body) {
    std::vector<json> frames;
    // Each frame is "data: " (6 characters) plus one JSON line, ended by a blank line.
    for (std::size_t end; (end = body.find("\n\n")) != std::string::npos; body.erase(0, end + 2))
        frames.push_back(json::parse(body.substr(6, end - 6)));
    return frames;
}

TEST(A2AServerGraph, LargeMessagesAndAnswersArriveWhole) {
    // Bodies and answers of megabytes take other paths than small ones (parsed where they were
    // read, their memory given back as they go): the graph must see every byte and the client get
    // every byte back, sent whole, in chunks, as a stream or looked up.
    // Just past the size from which memory goes back to the system as it is freed.
    const std::string one = varied_text((std::size_t{3} << 20) / 2);
    // Dropping 7 bytes removes "words " and "0", so two starts at "quote" and is not a prefix of
    // one.
    const std::string two = varied_text((std::size_t{1} << 20) + 64).substr(7);
    std::mutex mutex;
    std::string seen;
    RunningServer running(testing::single_node_graph([&](const graph::GraphState& s) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = s.get("prompt").get<std::string>();
        return testing::write("response", seen);
    }));
    // Wraps each string as a text part, keeping order and empty strings.
    auto parts = [](std::vector<std::string> texts) {
        json list = json::array();
        for (const std::string& t : texts) list.push_back(json{{"kind", "text"}, {"text", t}});
        return list;
    };
    struct Case {
        const char* what;
        json parts;
        std::string prompt;
    };
    // An empty part still adds its separating space, so one, "", two becomes one + two joined by
    // two spaces. A part with no kind is read as text. A data part's text member is ignored.
    const Case cases[] = {
        {"one large part", parts({one}), one},
        {"large parts joined, an empty one between", parts({one, "", two}), one + "  " + two},
        {"a small part before a large one", parts({"first", two}), "first " + two},
        {"a part without a kind is text", json::array({json{{"text", one}}}), one},
        {"the text of a data part is not read", json::array({json{{"kind", "data"}, {"text", one}}, json{{"text", "x"}}}),
         "x"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A distinct task id per case lets each lookup below find that case's own task.
        const std::string task_id = "large-" + std::to_string(++n);
        json params = send_params("unused", task_id);
        params["message"]["parts"] = c.parts;
        const json task = body_of(running.post(rpc("message/send", params)))["result"];
        {
            std::lock_guard<std::mutex> lock(mutex);
            // EXPECT_TRUE with == keeps a failure from printing megabytes, and reports only the
            // two sizes.
            EXPECT_TRUE(seen == c.prompt) << "the graph saw " << seen.size() << " bytes of " << c.prompt.size();
        }
        EXPECT_TRUE(task["status"]["message"]["parts"][0]["text"].get<std::string>() == c.prompt);

        // Looked up with params padded far past what is read, and answered with the whole reply.
        json lookup = json{{"id", task_id}, {"padding", varied_text((std::size_t{1} << 20) + 1)}};
        const json got = body_of(running.post(rpc("tasks/get", lookup)))["result"];
        EXPECT_EQ(got["id"].get<std::string>(), task_id);
        EXPECT_TRUE(got["status"]["message"]["parts"][0]["text"].get<std::string>() == c.prompt);
    }

    // Streamed: the last frames carry the whole reply.
    auto answer = running.post(rpc("message/stream", send_params(one, "large-stream")));
    ASSERT_TRUE(answer);
    const std::vector<json> frames = stream_frames(answer->body);
    // A stream answers with working, the final completed status and the task, in that order.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[2]["result"]["status"]["message"]["parts"][0]["text"].get<std::string>() == one);

    // A chunked body, chunks cut anywhere in the text.
    const std::string body = rpc("message/send", send_params(two, "large-chunked"));
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes grow as size * 7 + 1: 1, 8, 57, 400, 2801, 19608, 137257, 960800. The cuts
    // therefore fall at uneven offsets, some inside escapes or multi-byte characters.
    for (std::size_t at = 0, size = 1; at < body.size(); at += size, size = size * 7 + 1) {
        const std::string piece = body.substr(at, size);
        char line[24];
        // Chunked framing gives each chunk's length in hex.
        std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
        request += line + piece + "\r\n";
    }
    // A zero-length chunk ends the body.
    request += "0\r\n\r\n";
    // The raw connection sends the hand-cut chunks exactly as built here.
    testing::RawConnection connection(running.port());
    ASSERT_TRUE(connection.send(request));
    auto chunked_answer = connection.read_response(std::chrono::seconds(60));
    ASSERT_TRUE(chunked_answer);
    const json chunked_task = json::parse(chunked_answer->body)["result"];
    EXPECT_TRUE(chunked_task["status"]["message"]["parts"][0]["text"].get<std::string>() == two);
}

TEST(A2AServerGraph, FailuresBecomeFailedTasks) {
    RunningServer running(testing::single_node_graph([](const graph::GraphState&) -> graph::NodeResult {
        // An exception in the node becomes a failed task with an answer, not an RPC error.
        throw std::runtime_error("boom");
    }));
    Task task = A2AClient(running.url()).send_message_sync("x");
    EXPECT_EQ(task.status.state, TaskState::failed);
    ASSERT_TRUE(task.status.message);
    // The node of single_node_graph is named "step", and its error text is kept after the two
    // prefixes.
    EXPECT_EQ(text_of(*task.status.message), "graph run failed: node 'step' failed: boom");
    EXPECT_EQ(task.history.size(), 1u);

    // A graph that never ends its loop hits the step limit: a failure too, not a completion.
    auto loop = std::make_shared<graph::GraphEngine>();
    loop->add_node(std::make_shared<testing::FnNode>("spin", [](const graph::GraphState& s) {
        // Each pass adds one to "response", starting from 1, so the loop never settles.
        return testing::write("response", s.get("response").is_null() ? 1 : s.get("response").get<int>() + 1);
    }));
    // The self-edge keeps "spin" running until the engine's step limit stops the run.
    loop->add_edge("spin", "spin");
    loop->set_entry("spin");
    RunningServer looping(loop);
    Task limited = A2AClient(looping.url()).send_message_sync("x");
    EXPECT_EQ(limited.status.state, TaskState::failed);
    // Only the prefix is fixed; the rest is the engine's own message about the limit.
    EXPECT_THAT(text_of(*limited.status.message), StartsWith("graph run failed: "));
}

TEST(A2AServerGraph, StreamFramesInOrder) {
    RunningServer running(testing::echo_graph());
    // The request id "r1" must be echoed in every frame of the stream.
    auto answer = running.post(rpc("message/stream", send_params("s", "stream-task"), "r1"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/event-stream");
    std::vector<json> frames;
    std::string body = answer->body;
    // The whole body must split into "data: <json>" frames each ended by a blank line, with
    // nothing left over.
    while (!body.empty()) {
        ASSERT_THAT(body, StartsWith("data: "));
        const auto end = body.find("\n\n");
        ASSERT_NE(end, std::string::npos);
        frames.push_back(json::parse(body.substr(6, end - 6)));
        body.erase(0, end + 2);
    }
    ASSERT_EQ(frames.size(), 3u);
    for (const json& f : frames) EXPECT_EQ(f["id"].get<std::string>(), "r1");
    // The first frame is matched whole: a working status with no message, not final. The generated
    // contextId is spliced in from the frame itself.
    EXPECT_EQ(frames[0]["result"].dump(-1),
              R"({"contextId":")" + frames[0]["result"]["contextId"].get<std::string>() +
                  R"(","final":false,"kind":"status-update","status":{"state":"working"},"taskId":"stream-task"})");
    EXPECT_EQ(frames[1]["result"]["kind"].get<std::string>(), "status-update");
    EXPECT_TRUE(frames[1]["result"]["final"].get<bool>());
    EXPECT_EQ(frames[1]["result"]["status"]["state"].get<std::string>(), "completed");
    EXPECT_EQ(frames[2]["result"]["kind"].get<std::string>(), "task");
    // The closing task frame carries the same status as the final status-update.
    EXPECT_EQ(frames[2]["result"]["status"], frames[1]["result"]["status"]);

    // Through our client as well.
    std::vector<StreamEventType> kinds;
    // Returning true from the callback keeps the stream going to its end.
    Task last = A2AClient(running.url()).send_message_stream("t", [&](const StreamEvent& e) {
        kinds.push_back(e.type);
        return true;
    });
    EXPECT_EQ(kinds, (std::vector<StreamEventType>{StreamEventType::status, StreamEventType::status,
                                                   StreamEventType::task}));
    EXPECT_EQ(text_of(*last.status.message), "echo: t");
}

TEST(A2AServerGraph, LookupTrimsHistoryOfTheAnswerOnly) {
    RunningServer running(testing::echo_graph());
    A2AClient(running.url()).send_message_sync("h", "hist-task");
    // Posts a tasks/get with the given params and counts the history in the answer.
    auto history_size = [&](json params) {
        return body_of(running.post(rpc("tasks/get", params)))["result"]["history"].size();
    };
    // historyLength 0 empties the answer's history, yet the later lookups still find the one
    // stored entry. Trimming touches the answer only.
    EXPECT_EQ(history_size(json{{"id", "hist-task"}, {"historyLength", 0}}), 0u);
    EXPECT_EQ(history_size(json{{"id", "hist-task"}, {"historyLength", 1}}), 1u);
    EXPECT_EQ(history_size(json{{"id", "hist-task"}, {"historyLength", 5}}), 1u);
    // A negative, a string, or no historyLength all leave the history whole.
    EXPECT_EQ(history_size(json{{"id", "hist-task"}, {"historyLength", -1}}), 1u);
    EXPECT_EQ(history_size(json{{"id", "hist-task"}, {"historyLength", "2"}}), 1u);
    EXPECT_EQ(history_size(json{{"id", "hist-task"}}), 1u);
    // "GetTask" is the other name of tasks/get.
    EXPECT_EQ(body_of(running.post(rpc("GetTask", json{{"id", "never-seen"}})))["error"]["message"].get<std::string>(),
              "Task not found");
}

// ---- running tasks: cancel, duplicates, the in-flight bound ---------------------------------------

struct GatedServer {
    // The graph's runs wait on this gate until it is opened.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    RunningServer running{testing::gated_graph(gate)};
    // The gate is opened in the destructor body, before the members are destroyed, so held runs
    // can end before the server stops.
    ~GatedServer() { gate->open(); }
};

TEST(A2AServerRuns, CancelDuringTheRunWinsOverItsResult) {
    GatedServer s;
    A2AClient client(s.running.url());
    // The send blocks in the gated graph, so it runs on another thread.
    auto sent = std::async(std::launch::async, [&] { return client.send_message_sync("hold", "cancel-me"); });
    // Once one run waits at the gate, the task is registered as working and a cancel can reach it.
    ASSERT_TRUE(s.gate->wait_for_waiting(1));
    EXPECT_EQ(client.get_task("cancel-me").status.state, TaskState::working);

    Task canceled = client.cancel_task("cancel-me");
    EXPECT_EQ(canceled.status.state, TaskState::canceled);
    // The gate is never opened in this test, yet the held send answers within ten seconds after
    // the cancel.
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    Task reported = sent.get();
    EXPECT_EQ(reported.status.state, TaskState::canceled);
    EXPECT_EQ(reported.id, "cancel-me");
    EXPECT_EQ(client.get_task("cancel-me").status.state, TaskState::canceled);

    // A terminal task is answered unchanged.
    Task done = client.send_message_sync("go", "finished");
    Task after = client.cancel_task("finished");
    // Canceling a terminal task returns it unchanged, completed with its reply.
    EXPECT_EQ(after.status.state, TaskState::completed);
    EXPECT_EQ(text_of(*after.status.message), "echo: go");
    // An unknown id makes the client throw.
    EXPECT_THROW(client.cancel_task("unknown"), std::runtime_error);
}

TEST(A2AServerRuns, CanceledStreamEndsWithACanceledStatus) {
    GatedServer s;
    A2AClient client(s.running.url());
    std::vector<StreamEvent> events;
    // The stream is held at the gate, so it runs on another thread while this one cancels.
    auto streamed = std::async(std::launch::async, [&] {
        return client.send_message_stream(
            "hold",
            [&](const StreamEvent& e) {
                events.push_back(e);
                return true;
            },
            "stream-cancel");
    });
    ASSERT_TRUE(s.gate->wait_for_waiting(1));
    client.cancel_task("stream-cancel");
    ASSERT_EQ(streamed.wait_for(10s), std::future_status::ready);
    Task last = streamed.get();
    // Three events arrive: working, then the final canceled status, then the task.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].status_event->status.state, TaskState::canceled);
    EXPECT_TRUE(events[1].status_event->final);
    EXPECT_EQ(last.status.state, TaskState::canceled);
}

TEST(A2AServerRuns, SecondSendOfARunningTaskIsRejected) {
    GatedServer s;
    A2AClient client(s.running.url());
    auto first = std::async(std::launch::async, [&] { return client.send_message_sync("hold one", "dup"); });
    ASSERT_TRUE(s.gate->wait_for_waiting(1));
    // The first send still holds "dup" at the gate, so this one is answered at once with a
    // rejection.
    Task second = client.send_message_sync("two", "dup");
    EXPECT_EQ(second.status.state, TaskState::rejected);
    EXPECT_EQ(text_of(*second.status.message), "task_id is already running");
    EXPECT_EQ(client.get_task("dup").status.state, TaskState::working) << "a rejection is not stored";
    s.gate->open();
    Task done = first.get();
    EXPECT_EQ(done.status.state, TaskState::completed);
    // Opening the gate lets the held run finish with the gated graph's "released: " reply.
    EXPECT_EQ(text_of(*done.status.message), "released: hold one");
}

TEST(A2AServerRuns, ThirtyThirdTaskIsRejectedWhileLookupsAreServed) {
    GatedServer s;
    A2AClient client(s.running.url());
    // Thirty-two held sends share this client, so its timeout is raised to 60 s.
    client.set_timeout(60s);
    std::vector<std::future<Task>> running;
    // Thirty-two held sends fill the server's in-flight bound.
    for (int i = 0; i < 32; ++i)
        running.push_back(std::async(std::launch::async, [&, i] {
            return client.send_message_sync("hold", "busy-" + std::to_string(i));
        }));
    ASSERT_TRUE(s.gate->wait_for_waiting(32));

    // The 33rd send is rejected at once rather than queued.
    Task over = client.send_message_sync("x", "over");
    EXPECT_EQ(over.status.state, TaskState::rejected);
    EXPECT_EQ(text_of(*over.status.message), "A2A server is at its in-flight task limit");
    // A stream is refused the same way, with its final event.
    std::vector<StreamEvent> events;
    // The refused stream ends after two events: the final rejected status and then the task.
    client.send_message_stream("x", [&](const StreamEvent& e) {
        events.push_back(e);
        return true;
    });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].status_event->status.state, TaskState::rejected);
    EXPECT_TRUE(events[0].status_event->final);

    // Lookups and cancels are still answered while 32 runs hold their workers.
    EXPECT_EQ(client.get_task("busy-3").status.state, TaskState::working);
    EXPECT_EQ(client.cancel_task("busy-0").status.state, TaskState::canceled);
    // The canceled run's send answers canceled, freeing one slot.
    EXPECT_EQ(running[0].get().status.state, TaskState::canceled);

    // One slot is free again.
    auto admitted = std::async(std::launch::async, [&] { return client.send_message_sync("hold late", "late"); });
    ASSERT_TRUE(s.gate->wait_for_waiting(32));
    s.gate->open();
    EXPECT_EQ(admitted.get().status.state, TaskState::completed);
    // The other 31 finish normally once the gate opens.
    for (int i = 1; i < 32; ++i) EXPECT_EQ(running[i].get().status.state, TaskState::completed);
}

TEST(A2AServerRuns, RetainsTheLast1024TasksButNeverARunningOne) {
    GatedServer s;
    A2AClient client(s.running.url());
    // Reports whether a lookup finds the task. The lookup also counts as touching it.
    auto found = [&](const std::string& id) {
        json answer = body_of(s.running.post(rpc("tasks/get", json{{"id", id}})));
        return !answer.contains("error");
    };
    // The least recently touched task is still running when the bound is passed. Its send waits
    // for all the sends below, which can take longer than the 30 s default on a loaded machine.
    A2AClient holder(s.running.url());
    holder.set_timeout(std::chrono::minutes(5));
    auto oldest = std::async(std::launch::async, [&] { return holder.send_message_sync("hold", "running-oldest"); });
    ASSERT_TRUE(s.gate->wait_for_waiting(1));
    // With the running task, 1025 tasks exist, one over the 1024 retained.
    for (int i = 0; i < 1024; ++i) client.send_message_sync("x", "t" + std::to_string(i));
    EXPECT_TRUE(found("running-oldest")) << "a running task is never evicted";
    // The running task is the least recently touched. It is skipped, and t0, the oldest finished
    // task, is evicted instead.
    EXPECT_FALSE(found("t0")) << "the least recently touched finished task is gone";
    EXPECT_TRUE(found("t1"));
    // t1 was just touched by the lookup: the next eviction takes t2.
    client.send_message_sync("x", "t1024");
    EXPECT_TRUE(found("t1"));
    EXPECT_FALSE(found("t2"));
    EXPECT_TRUE(found("t3"));
    EXPECT_TRUE(found("t1024"));
    s.gate->open();
    // Once the gate opens, the held oldest task completes; it was kept the whole time.
    EXPECT_EQ(oldest.get().status.state, TaskState::completed);
}

}  // namespace
}  // namespace zelvatro::a2a
