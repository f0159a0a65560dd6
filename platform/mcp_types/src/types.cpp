/*
 * Reads MCP results from parsed JSON into plain records and implements the JSON-RPC error
 * exception. Each from_json checks that it was given an object, tests its required members
 * directly, and reads optional ones through helpers that turn null into an empty default and
 * refuse any other wrong type. Every failure is a std::runtime_error built by fail().
 */
#include "zelvatro/mcp_types/types.hpp"

#include <utility>

namespace zelvatro::mcp {

// The message goes to std::runtime_error, whose what() this class returns unchanged; the code and
// data are kept beside it.
MCPError::MCPError(int code, std::string message, json data)
    : std::runtime_error(std::move(message)), code_(code), data_(std::move(data)) {}

MCPError::~MCPError() = default;

const char* MCPError::what() const noexcept { return std::runtime_error::what(); }

namespace {

// Joins the two parts: a `what` of "tool definition" and a text of "has no string name" give "MCP
// tool definition has no string name".
[[noreturn]] void fail(const std::string& what, const std::string& text) {
    throw std::runtime_error("MCP " + what + " " + text);
}

const json& require_object(const json& j, const std::string& what) {
    if (!j.is_object()) fail(what, "is not an object");
    return j;
}

// Members the protocol makes optional: absent or null gives the default, any other type is refused.
json object_member(const json& j, const char* key, const std::string& what) {
    const json& m = j[key];
    if (m.is_null()) return json::object();
    if (!m.is_object()) fail(what, std::string("member ") + key + " must be an object");
    return m;
}

json array_member(const json& j, const char* key, const std::string& what) {
    const json& m = j[key];
    if (m.is_null()) return json::array();
    if (!m.is_array()) fail(what, std::string("member ") + key + " must be an array");
    return m;
}

std::string string_member(const json& j, const char* key, const std::string& what) {
    const json& m = j[key];
    // A null member and an empty string both give an empty result, so the record cannot tell them
    // apart.
    if (m.is_null()) return {};
    if (!m.is_string()) fail(what, std::string("member ") + key + " must be a string");
    return m.as_string();
}

}  // namespace

InitializeResult InitializeResult::from_json(const json& result) {
    const std::string what = "initialize result";
    require_object(result, what);
    // The required member is tested here rather than through string_member, which would accept
    // null as an empty version.
    if (!result["protocolVersion"].is_string()) fail(what, "has no string protocolVersion");
    InitializeResult r;
    r.protocol_version = result["protocolVersion"].as_string();
    r.capabilities = object_member(result, "capabilities", what);
    r.server_info = object_member(result, "serverInfo", what);
    r.instructions = string_member(result, "instructions", what);
    // raw keeps the whole result, including members that no field copies out.
    r.raw = result;
    return r;
}

ToolDefinition ToolDefinition::from_json(const json& definition) {
    const std::string what = "tool definition";
    require_object(definition, what);
    if (!definition["name"].is_string()) fail(what, "has no string name");
    ToolDefinition d;
    d.name = definition["name"].as_string();
    d.title = string_member(definition, "title", what);
    d.description = string_member(definition, "description", what);
    d.icons = array_member(definition, "icons", what);
    d.input_schema = object_member(definition, "inputSchema", what);
    // Kept as given: the output check reports a schema that is not an object where it is used.
    d.output_schema = definition["outputSchema"];
    d.annotations = object_member(definition, "annotations", what);
    d.execution = object_member(definition, "execution", what);
    d.meta = object_member(definition, "_meta", what);
    d.raw = definition;
    return d;
}

ListToolsPage ListToolsPage::from_json(const json& result) {
    const std::string what = "tools/list result";
    require_object(result, what);
    // Unlike content in tools/call, tools is required, so an absent or null tools fails here.
    if (!result["tools"].is_array()) fail(what, "has no tools array");
    ListToolsPage page;
    const auto& tools = result["tools"].as_array();
    page.tools.reserve(tools.size());
    // One unreadable definition throws out of the whole page, so no partial list is returned.
    for (const auto& t : tools) page.tools.push_back(ToolDefinition::from_json(t));
    const json& cursor = result["nextCursor"];
    // An empty string still counts as a cursor and gives next_cursor a value; only null leaves it
    // empty.
    if (cursor.is_string())
        page.next_cursor = cursor.as_string();
    else if (!cursor.is_null())
        fail(what, "member nextCursor must be a string");
    page.meta = object_member(result, "_meta", what);
    page.raw = result;
    return page;
}

CallToolResult CallToolResult::from_json(const json& result) {
    const std::string what = "tools/call result";
    require_object(result, what);
    CallToolResult r;
    r.content = array_member(result, "content", what);
    // Kept as given, of any type; its shape is not checked here.
    r.structured_content = result["structuredContent"];
    const json& is_error = result["isError"];
    // A null isError leaves is_error false.
    if (is_error.is_boolean())
        r.is_error = is_error.get<bool>();
    else if (!is_error.is_null())
        fail(what, "member isError must be a boolean");
    r.meta = object_member(result, "_meta", what);
    r.raw = result;
    return r;
}

}  // namespace zelvatro::mcp
