// A Copy Ninja harness served by our A2A server and called by the official JavaScript SDK client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "a2a_test_support.hpp"
#include "zelvatro/a2a/agent_card_candidate.hpp"
#include "zelvatro/a2a/server/a2a_server.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace zelvatro::a2a {
namespace {

// The harness answers text T with this prefix, then T, then ")". The example pair maps "ping" that
// way, and the test expects the same shape for "hi there".
const std::string kAnswerPrefix = "Hello, World! I have received your request (";

// The card is parsed once into typed form via from_json, and the raw JSON is kept in card_json so
// the digest is taken over the exact document.
CollectedAgentCard source_card() {
    json card = json::parse(R"({
        "name": "source agent", "description": "an agent", "version": "1.2.3",
        "url": "https://agent.example/rpc", "capabilities": {"streaming": false},
        "defaultInputModes": ["text"], "defaultOutputModes": ["text"],
        "skills": [{"id": "echo", "name": "Echo", "description": "echoes", "tags": []}]})");
    CollectedAgentCard collected;
    from_json(card, collected.card);
    collected.provenance = {"https://agent.example", "https://git.example/agent.git", "0123abcd", "MIT"};
    collected.card_json = card;
    return collected;
}

// Writes the compact dump (-1 means no indentation) to a temp file and runs sha256sum on it. That
// output begins with 64 hex digits followed by the file name, and substr keeps only the digits.
std::string digest_of(const CollectedAgentCard& collected) {
    test::TempDir dir;
    std::ofstream(dir.file("card.json"), std::ios::binary) << collected.card_json.dump(-1);
    std::FILE* pipe = ::popen(("sha256sum " + dir.file("card.json")).c_str(), "r");
    char buffer[128] = {};
    // If the pipe yields no line, out stays empty and the result is just "sha256:".
    std::string out = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    ::pclose(pipe);
    return "sha256:" + out.substr(0, 64);
}

TEST(CopyNinjaServed, TheSdkClientReadsTheHarnessCardAndGetsTheTemplateAnswer) {
    CollectedAgentCard collected = source_card();
    // card_sha256 is set before compiling, and the candidate's card_sha256 is then handed to
    // materialize_copy_ninja.
    collected.card_sha256 = digest_of(collected);
    AgentCardCompatibilityCandidate candidate = AgentCardCandidateCompiler::compile(collected);
    // The harness is built from the candidate, its digest, the template id and one example pair.
    // It is shared between the graph node and the card the server publishes.
    auto harness = std::make_shared<const CopyNinjaHarness>(materialize_copy_ninja(
        candidate, {candidate.card_sha256, "copy-ninja.hello-world-echo.v1", {{"ping", kAnswerPrefix + "ping)"}}}));

    // The graph has a single node, and that node is the entry.
    auto engine = std::make_shared<graph::GraphEngine>();
    engine->add_node(std::make_shared<CopyNinjaNode>("ninja", harness));
    engine->set_entry("ninja");

    const int port = testing::closed_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The server publishes the card the harness builds for this base URL, which the client reads
    // back.
    A2AServer server(engine, harness->agent_card(base));
    ASSERT_TRUE(server.start_async("127.0.0.1", port));

    // The client script gets the base URL and the message text. Its working directory is the peers
    // directory.
    test::ChildProcess client({test::node_binary(), test::peers_dir() + "/a2a/harness_sdk_client.mjs", base, "hi there"},
                              {}, test::peers_dir());
    // Waits up to 60 seconds for a line starting with "RESULT ".
    auto line = client.wait_for_line("RESULT ", std::chrono::seconds(60));
    // The server stops as soon as the client has answered, before any assertion can return early.
    server.stop();
    ASSERT_TRUE(line) << client.output();
    // substr(7) skips the seven characters of "RESULT ".
    json result = json::parse(line->substr(7));
    SCOPED_TRACE(result.dump(-1));
    ASSERT_FALSE(result.contains("error"));
    // The card the client read carries the candidate id as its name, the fixed version and tag,
    // and otherwise equals the harness card's JSON exactly.
    EXPECT_EQ(result["card"]["name"], json(candidate.candidate_id));
    EXPECT_EQ(result["card"]["version"], json("0.0.0-copy-ninja-poc"));
    EXPECT_EQ(result["card"]["skills"][0]["tags"], json::array({"copy-ninja-poc"}));
    EXPECT_EQ(result["card"], harness->agent_card(base).raw);
    EXPECT_EQ(result["kind"], json("task"));
    EXPECT_EQ(result["state"], json("completed"));
    EXPECT_EQ(result["reply"], json(kAnswerPrefix + "hi there)"));
}

}  // namespace
}  // namespace zelvatro::a2a
