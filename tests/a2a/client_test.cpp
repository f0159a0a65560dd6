// The client against a scripted HTTP server: wire format, error texts, streaming edge cases and
// card discovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "a2a_test_support.hpp"
#include "zelvatro/a2a/client.hpp"
#include "zelvatro/test/child_process.hpp"

namespace zelvatro::a2a {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::closed_port;
using testing::get_json;

class ScriptedClient : public ::testing::Test {
protected:
    // The peer process is started once for the whole suite and shared by every test, so its
    // request log keeps growing across tests; helpers read the log rather than assume a fresh
    // server.
    static void SetUpTestSuite() { peer_ = new test::NodePeer("a2a/scripted_server.mjs"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    static std::string url(const std::string& path) { return peer_->base_url() + path; }
    // The error JSON is URL-encoded into the query so the /rpc-error route can answer with it as
    // the JSON-RPC error member; FailureTexts shows each such input turning into a client error
    // text.
    static std::string rpc_error_url(const std::string& error) {
        return url("/rpc-error?error=" + testing::url_encode(error));
    }
    // Each log entry is an object with path, method, headers and the raw body string, read from
    // the peer's /_log route on its port.
    static json log() { return get_json(peer_->port, "/_log"); }
    // The newest entry is the request just made only while nothing else talks to the peer in
    // between, which holds because tests run one at a time against this single peer.
    static json last_request() {
        json entries = log();
        return entries.as_array().back();
    }
    // The body is logged as text, so it is parsed again to compare JSON-RPC members instead of
    // exact bytes.
    static json last_rpc() { return json::parse(last_request()["body"].as_string()); }
    // Requests logged since `mark` entries.
    static std::vector<json> since(std::size_t mark) {
        json entries = log();
        return {entries.as_array().begin() + static_cast<std::ptrdiff_t>(mark), entries.as_array().end()};
    }
    static std::size_t log_size() { return log().size(); }

    // Any std::exception becomes its what() text, and a call that does not throw returns a
    // sentinel, so a missing failure shows as a string mismatch rather than escaping the test.
    template <class F>
    static std::string error_of(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no exception)";
    }

    static test::NodePeer* peer_;
};
test::NodePeer* ScriptedClient::peer_ = nullptr;

// The first call on a new client carries id 1 and the next id 2, and no authorization header is
// sent until one is set.
TEST_F(ScriptedClient, RequestsCarryCountedIdsHeadersAndThePrefixPath) {
    A2AClient client(url("/echo/a"));
    json first = client.rpc_call("m/one", json{{"k", 1}});
    json req = last_request();
    EXPECT_EQ(req["path"], json("/echo/a"));
    EXPECT_EQ(req["headers"]["content-type"], json("application/json"));
    EXPECT_EQ(req["headers"]["accept"], json("application/json, text/event-stream"));
    EXPECT_FALSE(req["headers"].contains("authorization"));
    EXPECT_EQ(json::parse(req["body"].as_string()),
              json::parse(R"({"jsonrpc":"2.0","id":1,"method":"m/one","params":{"k":1}})"));
    // The /echo route puts the called method name in the result metadata, which lets tests see
    // which name reached the server.
    EXPECT_EQ(first["metadata"]["method"], json("m/one"));

    client.set_authorization_header("Token abc");
    EXPECT_EQ(client.request_authorization_header(), "Token abc");
    client.rpc_call("m/two", json::object());
    req = last_request();
    EXPECT_EQ(req["headers"]["authorization"], json("Token abc"));
    EXPECT_EQ(json::parse(req["body"].as_string())["id"], json(2));
}

// Everything from /.well-known/agent-card.json onward is cut, along with trailing slashes, and an
// empty path becomes "/".
TEST_F(ScriptedClient, BaseUrlIsCutAtTheCardPathAndTrailingSlashes) {
    struct Case {
        std::string base;
        const char* path;
    };
    const Case cases[] = {
        {url("/echo/x/.well-known/agent-card.json/tail"), "/echo/x"},
        {url("/echo///"), "/echo"},
        {url("/echo/.well-known/agent-card.json"), "/echo"},
        {url(""), "/"},
        {url("/"), "/"},
    };
    for (const auto& c : cases) {
        A2AClient client(c.base);
        try {
            client.rpc_call("m", json::object());
        } catch (const std::runtime_error&) {
            // "/" has no script: only the path matters here.
        }
        // The log is read after the call, so it holds the path the client posted to even when the
        // call threw.
        EXPECT_EQ(last_request()["path"], json(c.path)) << c.base;
    }
}

// A zero or negative history length omits historyLength from the params, while a positive one
// includes it; the expected text lists keys in sorted order.
TEST_F(ScriptedClient, TaskOperationsSendTheirParams) {
    A2AClient client(url("/echo"));
    client.get_task("t1", 0);
    EXPECT_EQ(last_rpc()["params"].dump(-1), R"({"id":"t1"})");
    EXPECT_EQ(last_rpc()["method"], json("tasks/get"));
    client.get_task("t1", -2);
    EXPECT_EQ(last_rpc()["params"].dump(-1), R"({"id":"t1"})");
    Task t = client.get_task("t1", 5);
    EXPECT_EQ(last_rpc()["params"].dump(-1), R"({"historyLength":5,"id":"t1"})");
    // The echo route answers with a task whose id is "t" whatever id was requested.
    EXPECT_EQ(t.id, "t");
    EXPECT_EQ(t.status.state, TaskState::completed);

    client.cancel_task("t9");
    EXPECT_EQ(last_rpc()["method"], json("tasks/cancel"));
    EXPECT_EQ(last_rpc()["params"].dump(-1), R"({"id":"t9"})");

    // An empty context id is left out of the message entirely rather than being sent as an empty
    // string.
    client.send_message_sync("hello", "task-1", "");
    json message = last_rpc()["params"]["message"];
    EXPECT_EQ(last_rpc()["method"], json("message/send"));
    EXPECT_EQ(message["role"], json("user"));
    EXPECT_EQ(message["taskId"], json("task-1"));
    EXPECT_FALSE(message.contains("contextId"));
    EXPECT_EQ(message["parts"].dump(-1), R"([{"kind":"text","text":"hello"}])");
}

// The counter is shared by every client in the process. Each message id is the prefix followed by
// the counter as sixteen zero-padded lowercase hex digits.
TEST_F(ScriptedClient, TextSendsDrawConsecutiveProcessWideMessageIds) {
    A2AClient one(url("/echo"));
    A2AClient two(url("/echo"));
    one.send_message_sync("a");
    std::string first = last_rpc()["params"]["message"]["messageId"].as_string();
    two.send_message_sync("b");
    std::string second = last_rpc()["params"]["message"]["messageId"].as_string();

    unsigned long long a = 0, b = 0;
    // The length check comes first, so the sscanf calls below cannot quietly accept a shorter or
    // longer number.
    ASSERT_EQ(first.size(), std::string("zv-a2a-msg-").size() + 16);
    ASSERT_EQ(std::sscanf(first.c_str(), "zv-a2a-msg-%16llx", &a), 1) << first;
    ASSERT_EQ(std::sscanf(second.c_str(), "zv-a2a-msg-%16llx", &b), 1) << second;
    // For example, a = 0x2a must give b = 0x2b; this holds because no other send runs between the
    // two calls.
    EXPECT_EQ(b, a + 1);
    char expected[40];
    // Formatting with %016llx checks the zero padding and lowercase digits; a counter value of 5
    // must read zv-a2a-msg-0000000000000005.
    std::snprintf(expected, sizeof expected, "zv-a2a-msg-%016llx", a);
    EXPECT_EQ(first, expected);
}

// This route rejects message/send, so the client sends the call once more as SendMessage, with the
// same params and the next id from the counter. That leaves exactly two requests in the log.
TEST_F(ScriptedClient, UnknownMethodIsRetriedUnderTheOtherNameWithANewId) {
    A2AClient client(url("/http404-32601"));
    std::size_t mark = log_size();
    Task t = client.send_message_sync("x");
    auto requests = since(mark);
    ASSERT_EQ(requests.size(), 2u);
    json first = json::parse(requests[0]["body"].as_string());
    json second = json::parse(requests[1]["body"].as_string());
    EXPECT_EQ(first["method"], json("message/send"));
    EXPECT_EQ(first["id"], json(1));
    EXPECT_EQ(second["method"], json("SendMessage"));
    EXPECT_EQ(second["id"], json(2));
    EXPECT_EQ(second["params"], first["params"]);
    // The returned metadata names SendMessage, so the result comes from the retried request.
    EXPECT_EQ(t.metadata["method"], json("SendMessage"));

    // A JSON-RPC "Method not found" under both names: the second answer reaches the caller.
    A2AClient both(rpc_error_url(R"({"code":-32601,"message":"Method not found"})"));
    mark = log_size();
    // get_task goes out as tasks/get and then as GetTask; when both fail, the second error text is
    // what reaches the caller.
    EXPECT_EQ(error_of([&] { both.get_task("t"); }), "A2A RPC error (code=-32601): Method not found");
    requests = since(mark);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::parse(requests[1]["body"].as_string())["method"], json("GetTask"));

    // Any other failure is not retried.
    A2AClient other(rpc_error_url(R"({"code":-32000,"message":"nope"})"));
    mark = log_size();
    EXPECT_EQ(error_of([&] { other.cancel_task("t"); }), "A2A RPC error (code=-32000): nope");
    EXPECT_EQ(since(mark).size(), 1u);
}

// Each route is tried through rpc_call and through send_message_sync, so both paths must give
// identical texts. The cases show the format: a code is dumped in parentheses, a present message
// adds a colon followed by its text only if it is a string, an empty object gives the bare prefix,
// and a non-object error is dumped whole.
TEST_F(ScriptedClient, FailureTexts) {
    struct Case {
        std::string base;
        const char* text;
    };
    const Case cases[] = {
        {rpc_error_url(R"({"code":-32601,"message":"Method not found"})"),
         "A2A RPC error (code=-32601): Method not found"},
        {rpc_error_url(R"({"message":"m"})"), "A2A RPC error: m"},
        {rpc_error_url(R"({})"), "A2A RPC error"},
        {rpc_error_url(R"("x")"), "A2A RPC error: \"x\""},
        {rpc_error_url(R"({"code":"c","message":5})"), "A2A RPC error (code=\"c\"): "},
        {rpc_error_url(R"([1,2])"), "A2A RPC error: [1,2]"},
        {url("/http500"), "A2A error (HTTP 500): boom"},
    };
    for (const auto& c : cases) {
        A2AClient client(c.base);
        EXPECT_EQ(error_of([&] { client.rpc_call("m", json::object()); }), c.text) << c.base;
        EXPECT_EQ(error_of([&] { client.send_message_sync("m"); }), c.text) << c.base;
    }

    // Only the prefix is checked, because the parser's own detail follows it.
    A2AClient not_json(url("/not-json"));
    EXPECT_THAT(error_of([&] { not_json.rpc_call("m", json::object()); }),
                StartsWith("A2A response not valid JSON: "));

    // closed_port supplies a port with no listener. Checking that the first occurrence of the
    // reason sits at the very end proves the transport reason appears exactly once, as the last
    // part.
    A2AClient refused("http://127.0.0.1:" + std::to_string(closed_port()));
    const std::string refusal = error_of([&] { refused.rpc_call("m", json::object()); });
    EXPECT_THAT(refusal, StartsWith("A2A request failed: HTTP request failed"));
    const std::string reason = "Couldn't connect to server";
    EXPECT_TRUE(refusal.ends_with(": " + reason)) << refusal;
    EXPECT_EQ(refusal.find(reason), refusal.size() - reason.size()) << refusal;

    // rpc_call lets invalid_argument through for a bad scheme. send_message_sync instead reports
    // the same failure as runtime_error carrying only the scheme message.
    A2AClient bad_url("ftp://127.0.0.1:1");
    EXPECT_THROW(bad_url.rpc_call("m", json::object()), std::invalid_argument);
    try {
        bad_url.send_message_sync("m");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument&) {
        ADD_FAILURE() << "the fallback path reports every first failure as runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "unsupported HTTP endpoint scheme");
    }

    // A null error member counts as no error, and the call then returns an empty object.
    A2AClient null_error(rpc_error_url(R"(null)"));
    EXPECT_EQ(null_error.rpc_call("m", json::object()), json::object());
}

// The default is 30 seconds. A 1 second limit against the hanging route fails well inside the 15
// second bound, which would not hold if the default still applied.
TEST_F(ScriptedClient, TimeoutFailsTheRequestAndZeroMeansNone) {
    A2AClient client(url("/hang"));
    EXPECT_EQ(client.request_timeout(), std::chrono::seconds(30));
    client.set_timeout(std::chrono::seconds(1));
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(error_of([&] { client.rpc_call("m", json::object()); }), StartsWith("A2A request failed: "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

    // With no timeout a slow answer still arrives.
    A2AClient patient(url("/echo"));
    // Both zero and negative durations turn the limit off rather than expiring at once.
    patient.set_timeout(std::chrono::seconds(0));
    EXPECT_EQ(patient.get_task("t").id, "t");
    patient.set_timeout(std::chrono::seconds(-5));
    EXPECT_EQ(patient.get_task("t").id, "t");
}

TEST_F(ScriptedClient, AnswerBodiesAndResultCoercion) {
    // A result that arrives as an event stream is still read as the task.
    A2AClient sse(url("/sse-answer"));
    Task t = sse.send_message_sync("x");
    EXPECT_EQ(t.id, "t");
    EXPECT_EQ(t.status.state, TaskState::working);

    // "data: " inside a JSON string does not make the body an event stream.
    A2AClient data_in_json(url("/data-in-json"));
    t = data_in_json.send_message_sync("x");
    EXPECT_EQ(t.metadata["note"], json("data: {\"x\":1}"));

    // /mirror returns the sent text as the result. A message result becomes a completed task with
    // an empty id and the message's contextId, and the message is both the status message and the
    // only history entry.
    A2AClient mirror(url("/mirror"));
    t = mirror.send_message_sync(R"({"kind":"message","messageId":"m","contextId":"c","parts":[]})");
    EXPECT_EQ(t.id, "");
    EXPECT_EQ(t.contextId, "c");
    EXPECT_EQ(t.status.state, TaskState::completed);
    ASSERT_TRUE(t.status.message.has_value());
    EXPECT_EQ(t.status.message->messageId, "m");
    ASSERT_EQ(t.history.size(), 1u);
    EXPECT_EQ(t.history[0].messageId, "m");

    // The message's taskId becomes the task id, and a missing contextId stays empty.
    t = mirror.send_message_sync(R"({"kind":"message","messageId":"m","taskId":"tt","role":"agent"})");
    EXPECT_EQ(t.id, "tt");
    EXPECT_EQ(t.contextId, "");

    // An object that is neither a task nor a message gives state unknown and is kept whole as the
    // metadata.
    t = mirror.send_message_sync(R"({"x":1})");
    EXPECT_EQ(t.status.state, TaskState::unknown);
    EXPECT_EQ(t.metadata, json::parse(R"({"x":1})"));

    // A null result becomes an empty object from rpc_call, and through get_task a task with state
    // unknown and empty metadata.
    A2AClient null_result(url("/result-null"));
    EXPECT_EQ(null_result.rpc_call("m", json::object()), json::object());
    t = null_result.get_task("t");
    EXPECT_EQ(t.status.state, TaskState::unknown);
    EXPECT_EQ(t.metadata, json::object());
}

TEST_F(ScriptedClient, StreamWithCrlfFramingDeliversEveryEvent) {
    A2AClient client(url("/stream-crlf"));
    client.rpc_call("m", json::object());  // the stream shares the request-id counter
    std::vector<StreamEventType> types;
    Task result = client.send_message_stream("go", [&](const StreamEvent& e) {
        types.push_back(e.type);
        return true;
    });
    EXPECT_EQ(types, (std::vector<StreamEventType>{StreamEventType::task, StreamEventType::status,
                                                   StreamEventType::artifact}));
    // The returned task is the latest Task event delivered, here t1.
    EXPECT_EQ(result.id, "t1");
    json req = last_request();
    EXPECT_EQ(req["headers"]["accept"], json("text/event-stream"));
    EXPECT_EQ(req["headers"]["content-type"], json("application/json"));
    json body = json::parse(req["body"].as_string());
    EXPECT_EQ(body["method"], json("message/stream"));
    // The id is 2 because the preceding rpc_call on this client used id 1.
    EXPECT_EQ(body["id"], json(2));
    EXPECT_EQ(body["params"]["message"]["parts"][0]["text"], json("go"));
}

// Error envelopes and non-JSON events reach no callback. A false return ends delivery after that
// event, and a callback that throws ends the call.
TEST_F(ScriptedClient, StreamSkipsErrorEnvelopesAndNonJsonAndHonoursStop) {
    A2AClient client(url("/stream-error"));
    std::vector<std::string> seen;
    Task result = client.send_message_stream("go", [&](const StreamEvent& e) {
        if (e.task) seen.push_back("task " + e.task->id);
        if (e.status_event) seen.push_back("status " + task_state_to_string(e.status_event->status.state));
        return true;
    });
    // The failed state arrives as a status event, and the result follows the last task event, t2.
    EXPECT_EQ(seen, (std::vector<std::string>{"task t1", "status failed", "task t2"}));
    EXPECT_EQ(result.id, "t2");

    seen.clear();
    result = client.send_message_stream("go", [&](const StreamEvent& e) {
        seen.push_back(e.task ? e.task->id : "other");
        return false;
    });
    // Stopping after the first event leaves t1 as both the only event seen and the result.
    EXPECT_EQ(seen, std::vector<std::string>{"t1"});
    EXPECT_EQ(result.id, "t1");  // later Task events no longer count

    // What the callback throws ends the call with that exception.
    EXPECT_THROW(client.send_message_stream("go", [](const StreamEvent&) -> bool { throw std::logic_error("mine"); }),
                 std::logic_error);

    // An empty callback is allowed.
    EXPECT_EQ(client.send_message_stream("go", nullptr).id, "t2");
}

// An HTTP error status on a stream is not raised: no events arrive, and the default task has an
// empty id and state submitted. Transport and scheme failures escape as system_error and
// invalid_argument, without the runtime_error wrapping rpc_call applies.
TEST_F(ScriptedClient, StreamRaisesNothingForHttpErrorsButPassesTransportFailures) {
    A2AClient failing(url("/http500"));
    int events = 0;
    // The comma expression counts the event and then returns true.
    Task result = failing.send_message_stream("go", [&](const StreamEvent&) { return ++events, true; });
    EXPECT_EQ(events, 0);
    EXPECT_EQ(result.status.state, TaskState::submitted);
    EXPECT_EQ(result.id, "");

    A2AClient refused("http://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_THROW(refused.send_message_stream("go", nullptr), std::system_error);

    A2AClient bad_url("ftp://127.0.0.1:1");
    EXPECT_THROW(bad_url.send_message_stream("go", nullptr), std::invalid_argument);
}

TEST_F(ScriptedClient, EndlessStreamEventFailsAtTheCap) {
    A2AClient client(url("/stream-endless"));
    // An event that never ends hits the size cap for a single event, and the error names the cap.
    EXPECT_THAT(error_of([&] { client.send_message_stream("go", nullptr); }), HasSubstr("exceeds 16777216 bytes"));
    // The peer is still serving.
    EXPECT_EQ(A2AClient(url("/echo")).get_task("t").id, "t");
}

// The card is fetched with GET from the base path plus /.well-known/agent-card.json, without the
// authorization header. A false argument reuses the cached card; true sends a new request every
// time.
TEST_F(ScriptedClient, CardIsReadFromThePrefixWithoutAuthorizationAndCached) {
    A2AClient client(url("/agents/a"));
    client.set_authorization_header("Bearer secret");
    std::size_t mark = log_size();
    AgentCard card = client.fetch_agent_card(false);
    EXPECT_EQ(card.name, "scripted");
    // raw keeps the card JSON as received next to the parsed fields.
    EXPECT_EQ(card.raw["name"], json("scripted"));
    auto requests = since(mark);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], json("/agents/a/.well-known/agent-card.json"));
    EXPECT_EQ(requests[0]["method"], json("GET"));
    EXPECT_EQ(requests[0]["headers"]["accept"], json("application/json"));
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));

    client.fetch_agent_card(false);
    EXPECT_EQ(since(mark).size(), 1u);
    client.fetch_agent_card(true);
    client.fetch_agent_card(true);
    EXPECT_EQ(since(mark).size(), 3u);

    A2AClient root(url(""));
    root.fetch_agent_card();
    // An empty base path puts the card path at the server root with one slash.
    EXPECT_EQ(last_request()["path"], json("/.well-known/agent-card.json"));
}

// Failed fetches are never cached, so each call after a failure sends a new request.
TEST_F(ScriptedClient, CardFailuresLeaveTheCacheEmpty) {
    A2AClient missing(url("/card-404"));
    std::size_t mark = log_size();
    EXPECT_EQ(error_of([&] { missing.fetch_agent_card(); }), "A2A AgentCard discovery error (HTTP 404): no card here");
    EXPECT_EQ(error_of([&] { missing.fetch_agent_card(); }), "A2A AgentCard discovery error (HTTP 404): no card here");
    EXPECT_EQ(since(mark).size(), 2u);

    // Two callers at once: the one that waited runs its own fetch after the first failed.
    mark = log_size();
    std::string other;
    std::thread t([&] { other = error_of([&] { missing.fetch_agent_card(); }); });
    std::string mine = error_of([&] { missing.fetch_agent_card(); });
    t.join();
    EXPECT_THAT(mine, StartsWith("A2A AgentCard discovery error (HTTP 404)"));
    EXPECT_THAT(other, StartsWith("A2A AgentCard discovery error (HTTP 404)"));
    // Two requests arrive however the threads interleave, since neither call reuses the other's
    // failure.
    EXPECT_EQ(since(mark).size(), 2u);

    A2AClient bad(url("/card-bad"));
    EXPECT_THAT(error_of([&] { bad.fetch_agent_card(); }), StartsWith("A2A AgentCard not valid JSON: "));

    A2AClient refused("http://127.0.0.1:" + std::to_string(closed_port()));
    // Transport failures use the "discovery failed" prefix, while HTTP statuses use "discovery
    // error".
    EXPECT_THAT(error_of([&] { refused.fetch_agent_card(); }), StartsWith("A2A AgentCard discovery failed: "));

    A2AClient bad_url("ftp://127.0.0.1:1");
    // A bad scheme escapes as invalid_argument, as it does from rpc_call.
    EXPECT_THROW(bad_url.fetch_agent_card(), std::invalid_argument);
}

}  // namespace
}  // namespace zelvatro::a2a
