// The graph adapters alone, and the structured adapter's artifact through a served graph.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "a2a_test_support.hpp"
#include "server_test_support.hpp"
#include "zelvatro/a2a/client.hpp"
#include "zelvatro/a2a/server/graph_agent_adapter.hpp"

namespace zelvatro::a2a {
namespace {

// By default the prompt channel feeds the run and response is the output channel. No artifact is
// built even though the response channel holds a value.
TEST(GraphAgentAdapter, DefaultMapping) {
    GraphAgentAdapter adapter;
    EXPECT_EQ(adapter.input_channel(), "prompt");
    EXPECT_EQ(adapter.output_channel(), "response");
    // The initial state is one object keyed by the input channel, holding the message text.
    EXPECT_EQ(adapter.build_initial_state("t").dump(-1), R"({"prompt":"t"})");
    EXPECT_FALSE(adapter.build_output_artifact(json::parse(R"({"channels":{"response":{"value":1}}})"), "id"));
}

// build_initial_state reads the virtual input_channel, so overriding only that method moves the
// key. StructuredOutputAdapter's fourth argument sets the same channel.
TEST(GraphAgentAdapter, InitialStateFollowsAnOverriddenInputChannel) {
    struct Renamed : GraphAgentAdapter {
        std::string input_channel() const override { return "question"; }
    };
    EXPECT_EQ(Renamed().build_initial_state("q").dump(-1), R"({"question":"q"})");
    EXPECT_EQ(StructuredOutputAdapter("c", 1, "d", "in").build_initial_state("x").dump(-1), R"({"in":"x"})");
}

// Each bad combination must throw std::invalid_argument with this exact text.
TEST(StructuredOutputAdapter, ConstructionChecks) {
    struct Case {
        std::string contract;
        int version;
        std::string data_channel;
        const char* error;
    };
    const Case cases[] = {
        {"", 1, "d", "structured output contract is required"},
        {" \t\r\n", 1, "d", "structured output contract is required"},
        {"c", 0, "d", "structured output version must be positive"},
        {"c", -3, "", "structured output version must be positive"},
        {"c", 1, "", "structured output data channel is required"},
    };
    for (const Case& c : cases) {
        try {
            StructuredOutputAdapter adapter(c.contract, c.version, c.data_channel, "");
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << "no exception for " << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // The input channel is not checked.
    EXPECT_EQ(StructuredOutputAdapter("c", 1, "d", "").input_channel(), "");
}

TEST(StructuredOutputAdapter, ArtifactFromTheDataChannel) {
    // The data comes from channel "d", while the text reply still comes from "response".
    StructuredOutputAdapter adapter("report.v1", 3, "d", "prompt");
    EXPECT_EQ(adapter.output_channel(), "response");
    auto artifact = adapter.build_output_artifact(json::parse(R"({"channels":{"d":{"value":[1,2]}}})"), "t1");
    ASSERT_TRUE(artifact);
    json written;
    to_json(written, *artifact);
    // The artifact id is the task id plus "-artifact". The contract names both the artifact and
    // the data part, which also holds the value and the version.
    EXPECT_EQ(written.dump(-1),
              R"({"artifactId":"t1-artifact","name":"report.v1","parts":[{"data":{"contract":"report.v1","value":[1,2],"version":3},"kind":"data"}]})");
    // A missing channels object, a missing channel, a channel without "value", or another channel
    // each give no artifact.
    for (const char* state : {R"({})", R"({"channels":{}})", R"({"channels":{"d":{}}})", R"({"channels":{"e":{"value":1}}})"})
        EXPECT_FALSE(adapter.build_output_artifact(json::parse(state), "t1")) << state;
    // A null value is still a value.
    EXPECT_TRUE(adapter.build_output_artifact(json::parse(R"({"channels":{"d":{"value":null}}})"), "t1"));
}

// The node reads "question", the adapter's input channel. It writes text to "response" and an
// object to the "facts" data channel.
TEST(StructuredOutputAdapter, ServedGraphAnswersWithTheArtifact) {
    auto engine = testing::single_node_graph([](const graph::GraphState& s) {
        graph::NodeResult result;
        result.writes.push_back({"response", "summary of " + s.get("question").get<std::string>(), 0});
        result.writes.push_back({"facts", json{{"n", 2}}, 0});
        return result;
    });
    testing::RunningServer running(engine, std::make_shared<StructuredOutputAdapter>("facts.v2", 2, "facts", "question"));
    // The artifact id "structured-artifact" follows the id-plus-"-artifact" rule shown above, so
    // "structured" is the id the task runs under.
    Task task = A2AClient(running.url()).send_message_sync("q", "structured");
    EXPECT_EQ(task.status.state, TaskState::completed);
    EXPECT_EQ(task.status.message->parts.at(0).text, "summary of q");
    ASSERT_EQ(task.artifacts.size(), 1u);
    EXPECT_EQ(task.artifacts[0].artifactId, "structured-artifact");
    EXPECT_EQ(task.artifacts[0].parts.at(0).data.dump(-1), R"({"contract":"facts.v2","value":{"n":2},"version":2})");
}

// An exception from the adapter ends the task as failed. The status text is "graph run failed: "
// followed by the exception text.
TEST(GraphAgentAdapter, ThrowingAdapterFailsTheRun) {
    struct Broken : GraphAgentAdapter {
        json build_initial_state(const std::string&) const override { throw std::runtime_error("no state"); }
    };
    testing::RunningServer running(testing::echo_graph(), std::make_shared<Broken>());
    Task task = A2AClient(running.url()).send_message_sync("x");
    EXPECT_EQ(task.status.state, TaskState::failed);
    EXPECT_EQ(task.status.message->parts.at(0).text, "graph run failed: no state");
}

}  // namespace
}  // namespace zelvatro::a2a
