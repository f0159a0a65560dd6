// The client program the MCP conformance suite drives in client mode: the server URL is the last
// argument and MCP_CONFORMANCE_SCENARIO names the scenario. Exits 0 when the client did its part.

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "zelvatro/mcp/client/client.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* scenario_env = std::getenv("MCP_CONFORMANCE_SCENARIO");
    const std::string scenario = scenario_env ? scenario_env : "";
    try {
        zelvatro::mcp::MCPClient client(argv[argc - 1]);
        client.initialize("zelvatro-conformance");
        auto definitions = client.get_tool_definitions();
        if (scenario == "tools_call") {
            for (const auto& d : definitions) {
                if (d.name != "add_numbers") continue;
                auto result = client.call_tool_result("add_numbers", zelvatro::json::object({{"a", 2}, {"b", 3}}));
                if (result.is_error) return 1;
            }
        } else {
            // Any other scenario: call each listed tool without arguments once.
            for (const auto& d : definitions) client.call_tool(d.name, zelvatro::json::object());
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
