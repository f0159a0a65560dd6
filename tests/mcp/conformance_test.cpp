// The MCP conformance suite (@modelcontextprotocol/conformance) in client mode, driving
// mcp_conformance_client. Only the scenarios that apply to this client run here: it answers no
// server requests (elicitation), opens no GET stream (SSE resumption) and does no OAuth.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace {

TEST(McpConformance, ClientScenariosPass) {
    for (const char* scenario : {"initialize", "tools_call"}) {
        SCOPED_TRACE(scenario);
        zelvatro::test::TempDir results;  // the suite writes its results below the working directory
        // The suite reports on standard error; the shell joins it to the output read here.
        zelvatro::test::ChildProcess suite(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", zelvatro::test::node22_binary(),
             zelvatro::test::peers_dir() + "/node_modules/@modelcontextprotocol/conformance/dist/index.js", "client",
             "--command", MCP_CONFORMANCE_CLIENT, "--scenario", scenario},
            {}, results.path());
        std::optional<std::string> summary = suite.wait_for_line("Passed: ", std::chrono::seconds(90));
        ASSERT_TRUE(summary) << suite.output();
        EXPECT_NE(summary->find(" 0 failed"), std::string::npos) << suite.output();
        EXPECT_TRUE(suite.wait_for_line("\u2705 OVERALL: PASSED", std::chrono::seconds(30))) << suite.output();
    }
}

}  // namespace
