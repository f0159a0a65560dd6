#pragma once
// Records of the MCP protocol as the client reads them from JSON-RPC results, and the exception
// for a JSON-RPC error response. Each record keeps the JSON it was read from as `raw`.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvatro/core/json.hpp"

namespace zelvatro::mcp {

// A JSON-RPC error response: what() is the message.
class MCPError : public std::runtime_error {
public:
    MCPError(int code, std::string message, json data);
    ~MCPError() override;
    const char* what() const noexcept override;

    int code() const noexcept { return code_; }
    const json& data() const noexcept { return data_; }

private:
    int code_;
    json data_;
};

// The "result" of "initialize".
struct InitializeResult {
    std::string protocol_version;
    json capabilities = json::object();
    json server_info = json::object();
    std::string instructions;
    json raw = json::object();

    // Throws std::runtime_error when the result is not an object, has no string "protocolVersion",
    // or a member of the wrong type.
    static InitializeResult from_json(const json& result);
};

// One entry of "tools/list".
struct ToolDefinition {
    std::string name;
    std::string title;
    std::string description;
    json icons = json::array();
    json input_schema = json::object();
    json output_schema;  // null when the server gives none
    json annotations = json::object();
    json execution = json::object();
    json meta = json::object();  // "_meta"
    json raw = json::object();   // the definition as received

    // Throws std::runtime_error when the definition is not an object, has no string "name", or a
    // member of the wrong type.
    static ToolDefinition from_json(const json& definition);
};

// One page of "tools/list".
struct ListToolsPage {
    std::vector<ToolDefinition> tools;
    std::optional<std::string> next_cursor;  // no value when the result has none
    json meta = json::object();              // "_meta"
    json raw = json::object();

    // Throws std::runtime_error when the result is not an object, "tools" is not an array of
    // readable definitions, or "nextCursor" is neither absent, null nor a string.
    static ListToolsPage from_json(const json& result);
};

// The "result" of "tools/call".
struct CallToolResult {
    json content = json::array();
    json structured_content;  // null when absent
    bool is_error = false;
    json meta = json::object();  // "_meta"
    json raw = json::object();

    // Throws std::runtime_error when the result is not an object, "content" is not an array or
    // "isError" is not a boolean.
    static CallToolResult from_json(const json& result);
};

}  // namespace zelvatro::mcp
