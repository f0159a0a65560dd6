#pragma once
// One tool of an MCP server as a runtime tool. Three modes: over a shared stdio session, over a
// shared HTTP session with its client state (both as made by MCPClient::get_tools), or a legacy
// mode that knows only the server URL and makes, initializes and drops a client per call.
// Also the structured-output check: a result's structuredContent against the tool's outputSchema,
// with a small JSON Schema subset (const, enum, type, required, properties,
// additionalProperties, items).

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "zelvatro/core/chat.hpp"
#include "zelvatro/core/json.hpp"
#include "zelvatro/core/tool.hpp"
#include "zelvatro/mcp_types/types.hpp"

namespace zelvatro::mcp {

namespace detail {
class HttpSession;
class StdioSession;
struct ClientMetadata;
}  // namespace detail

class MCPTool : public AsyncTool {
public:
    MCPTool(std::string server_url, std::string name, std::string description, json input_schema);
    MCPTool(std::shared_ptr<detail::StdioSession> session, std::string name, std::string description,
            json input_schema);
    MCPTool(std::shared_ptr<detail::HttpSession> session, std::shared_ptr<detail::ClientMetadata> metadata,
            ToolDefinition definition);
    MCPTool(std::shared_ptr<detail::StdioSession> session, ToolDefinition definition);
    ~MCPTool() override;

    ChatTool get_definition() const override;
    std::string get_name() const override;
    // The text for a model: the text items joined by line feeds, else the structured content, the
    // raw result or the content in compact JSON. A result flagged isError throws.
    asio::awaitable<std::string> execute_async(json args) override;

    asio::awaitable<CallToolResult> execute_result_async(json args);
    CallToolResult execute_result(json args);

    // Throws std::runtime_error on a mismatch; a null schema accepts anything. A result flagged
    // isError is not checked, so that the tool's own error reaches the caller.
    static void validate_tool_result(const CallToolResult& result, const json& output_schema);
    // Throws std::runtime_error on the first mismatch; nesting deeper than 512 levels is refused
    // ("... is nested too deeply") rather than followed.
    static void validate_schema_value(const json& value, const json& schema, const std::string& path);
    static bool schema_type_matches(const json& value, const std::string& type);

    std::string server_url;
    std::shared_ptr<detail::HttpSession> http_session;
    std::shared_ptr<detail::ClientMetadata> client_metadata;
    std::shared_ptr<detail::StdioSession> stdio_session;
    ToolDefinition definition;
};

}  // namespace zelvatro::mcp
