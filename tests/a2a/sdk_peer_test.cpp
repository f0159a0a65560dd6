// The client against the official A2A JavaScript SDK servers: 0.3, and 1.x with and without its
// legacy 0.3 JSON-RPC layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "a2a_test_support.hpp"
#include "zelvatro/a2a/client.hpp"
#include "zelvatro/test/child_process.hpp"

namespace zelvatro::a2a {
namespace {

using ::testing::StartsWith;
using testing::get_json;

// Runs f and returns the message of the std::exception it throws, or "(no exception)" when it
// returns normally, so a test can compare the client's whole error text as one string; anything
// thrown that does not derive from std::exception passes through.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Joins the text of every part in order, so parts "echo: " and "hi" give "echo: hi", and a message
// with no parts gives "".
std::string text_of(const Message& m) {
    std::string out;
    for (const auto& p : m.parts) out += p.text;
    return out;
}

// One peer process serves the whole suite: it starts before the first test and is deleted after
// the last, so its tasks and its card-fetch record carry over from one test to the next. The
// card-delay argument holds the card answer back for 300 ms, which gives two fetches time to
// overlap.
class SdkV03 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new test::NodePeer("a2a/echo_agent_v03.mjs", {"--card-delay-ms", "300"}); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    static test::NodePeer* peer_;
};
test::NodePeer* SdkV03::peer_ = nullptr;

TEST_F(SdkV03, SendGetAndCancel) {
    A2AClient client(peer_->base_url());
    Task task = client.send_message_sync("hello");
    EXPECT_EQ(task.kind, "task");
    EXPECT_FALSE(task.id.empty());
    EXPECT_FALSE(task.contextId.empty());
    EXPECT_EQ(task.status.state, TaskState::completed);
    ASSERT_TRUE(task.status.message.has_value());
    EXPECT_EQ(task.status.message->role, Role::agent);
    EXPECT_EQ(text_of(*task.status.message), "echo: hello");
    ASSERT_FALSE(task.history.empty());
    EXPECT_EQ(text_of(task.history.front()), "hello");

    // A history length of 1 trims the answer to a single message, while 5 returns the whole
    // history, so the task's history here has at most five entries.
    Task again = client.get_task(task.id, 1);
    EXPECT_EQ(again.id, task.id);
    EXPECT_EQ(again.history.size(), 1u);
    EXPECT_EQ(client.get_task(task.id, 5).history.size(), task.history.size());

    // The client's error text is "A2A RPC error (code=N): " followed by the server's message; a
    // task that has already completed cannot be canceled and gives -32002.
    EXPECT_EQ(error_of([&] { client.cancel_task(task.id); }),
              "A2A RPC error (code=-32002): Task not cancelable: " + task.id);
    EXPECT_EQ(error_of([&] { client.get_task("no-such-task"); }),
              "A2A RPC error (code=-32001): Task not found: no-such-task");
    EXPECT_EQ(error_of([&] { client.rpc_call("tasks/nonsense", json::object()); }),
              "A2A RPC error (code=-32601): Method not found: tasks/nonsense");
}

// The peer answers the prompt "bare" with a Message rather than a Task. The client wraps it as a
// completed task with an empty id, the message's context id, and that agent message as its only
// history entry.
TEST_F(SdkV03, BareMessageResultBecomesACompletedTask) {
    A2AClient client(peer_->base_url());
    Task task = client.send_message_sync("bare");
    EXPECT_EQ(task.status.state, TaskState::completed);
    EXPECT_EQ(task.id, "");
    EXPECT_FALSE(task.contextId.empty());
    ASSERT_EQ(task.history.size(), 1u);
    EXPECT_EQ(task.history[0].role, Role::agent);
    EXPECT_EQ(text_of(task.history[0]), "echo: bare");
}

TEST_F(SdkV03, StreamDeliversTheTaskThenItsStatusUpdatesInOrder) {
    A2AClient client(peer_->base_url());
    std::vector<std::string> seen;
    Task result = client.send_message_stream("streamed", [&](const StreamEvent& e) {
        if (e.task) seen.push_back("task " + task_state_to_string(e.task->status.state));
        if (e.status_event)
            seen.push_back("status " + task_state_to_string(e.status_event->status.state) +
                           (e.status_event->final ? " final" : ""));
        return true;
    });
    // The first event carries the task in the submitted state, then come the working and completed
    // status updates, and only the last one is flagged final.
    EXPECT_EQ(seen, (std::vector<std::string>{"task submitted", "status working", "status completed final"}));
    EXPECT_FALSE(result.id.empty());
    EXPECT_EQ(client.get_task(result.id).status.state, TaskState::completed);
}

// The base URL already names the card path. Two threads fetch the card at once, but the peer must
// record only one GET, and that GET must carry no Authorization header even though the client has
// one set for its RPC calls.
TEST_F(SdkV03, ConcurrentCardFetchesShareOneGetWithoutAuthorization) {
    A2AClient client(peer_->base_url() + "/.well-known/agent-card.json");
    client.set_authorization_header("Bearer secret");
    // The peer is shared by the suite, so earlier tests may already have fetched the card; only
    // the growth past this count is checked.
    std::size_t before = get_json(peer_->port, "/_stats")["cardGets"].size();

    AgentCard other;
    std::thread t([&] { other = client.fetch_agent_card(); });
    AgentCard mine = client.fetch_agent_card();
    t.join();

    EXPECT_EQ(mine.name, "echo agent");
    EXPECT_EQ(other.name, "echo agent");
    EXPECT_EQ(mine.protocolVersion, "0.3.0");
    EXPECT_TRUE(mine.capabilities.streaming);
    EXPECT_EQ(mine.skills, std::vector<std::string>{"echo"});
    json gets = get_json(peer_->port, "/_stats")["cardGets"];
    ASSERT_EQ(gets.size(), before + 1);
    // The newest recorded GET is the one both fetches shared, and its authorization entry is null.
    EXPECT_TRUE(gets.as_array().back()["authorization"].is_null());
}

// The 1.x SDK server: its legacy layer answers the 0.3 method names and shapes; without it the
// client falls back to the 1.x method names.
class SdkV1 : public ::testing::Test {
protected:
    // Joins the JSON-RPC method names the peer recorded, in the order they arrived, each followed
    // by a space: two calls give "message/send tasks/get ".
    static std::string methods(std::uint16_t port) {
        std::string out;
        json stats = get_json(port, "/_stats");
        for (const auto& r : stats["requests"].as_array()) out += r["method"].as_string() + " ";
        return out;
    }
};

TEST_F(SdkV1, LegacyLayerAnswersTheSameCalls) {
    // Each test here starts its own peer, so its request record holds only this test's calls.
    test::NodePeer peer("a2a/echo_agent_v1.mjs");
    A2AClient client(peer.base_url());
    Task task = client.send_message_sync("hello");
    EXPECT_EQ(task.status.state, TaskState::completed);
    EXPECT_FALSE(task.id.empty());
    ASSERT_TRUE(task.status.message.has_value());
    EXPECT_EQ(text_of(*task.status.message), "echo: hello");

    EXPECT_EQ(client.get_task(task.id).id, task.id);

    std::vector<StreamEventType> types;
    Task streamed = client.send_message_stream("s", [&](const StreamEvent& e) {
        types.push_back(e.type);
        return true;
    });
    EXPECT_FALSE(types.empty());
    EXPECT_EQ(types.front(), StreamEventType::task);
    EXPECT_EQ(streamed.status.state, TaskState::completed);

    AgentCard card = client.fetch_agent_card();
    EXPECT_EQ(card.name, "echo agent 1.x");
    EXPECT_EQ(card.raw["supportedInterfaces"][0]["protocolVersion"], json("0.3"));
    // Exactly three RPC calls, all with 0.3 names; the card fetch is a plain GET and is not in
    // this record.
    EXPECT_EQ(methods(peer.port), "message/send tasks/get message/stream ");
}

TEST_F(SdkV1, WithoutTheLegacyLayerTheOtherMethodNameIsUsed) {
    test::NodePeer peer("a2a/echo_agent_v1.mjs", {"--no-compat"});
    A2AClient client(peer.base_url());
    Task task = client.send_message_sync("hello");
    // The 0.3 name message/send is tried first, and only after it fails does the client send
    // SendMessage.
    EXPECT_EQ(methods(peer.port), "message/send SendMessage ");
    // The 1.x answer is not a 0.3 Task: it arrives whole in the metadata.
    EXPECT_EQ(task.status.state, TaskState::unknown);
    // The client does not map the 1.x answer onto its Task fields, so the state stays unknown and
    // the 1.x task can only be read from the metadata.
    EXPECT_EQ(task.metadata["task"]["status"]["state"], json("TASK_STATE_COMPLETED"));
    EXPECT_EQ(task.metadata["task"]["status"]["message"]["parts"][0]["text"], json("echo: hello"));
}

}  // namespace
}  // namespace zelvatro::a2a
