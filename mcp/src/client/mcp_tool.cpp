/*
 * Exposes one tool of an MCP server as something that can be called. MCPTool keeps the tool's
 * definition and one way to reach the server: a stdio session, a shared HTTP session with client
 * metadata, or a bare server URL. execute_result_async sends "tools/call" along that route, and
 * execute_async turns the result into text. On the stdio and URL routes, structuredContent is
 * checked against the tool's outputSchema by validate_at, which walks the value and the schema
 * together through const, enum, type, required, properties, additionalProperties and items.
 */
#include "zelvatro/mcp/client/mcp_tool.hpp"

#include <stdexcept>
#include <utility>

#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/mcp/client/client.hpp"

namespace zelvatro::mcp {

namespace {

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
// Past this depth, the walk fails as a mismatch before recursion can grow without limit.
constexpr int kMaxSchemaDepth = 512;

// The raw object takes copies before the fields are moved in, so both hold the same name,
// description and input schema; no output schema is given here.
ToolDefinition legacy_definition(std::string name, std::string description, json input_schema) {
    ToolDefinition definition;
    json raw = json::object();
    raw["name"] = name;
    raw["description"] = description;
    raw["inputSchema"] = input_schema;
    definition.name = std::move(name);
    definition.description = std::move(description);
    definition.input_schema = std::move(input_schema);
    definition.raw = std::move(raw);
    return definition;
}

[[noreturn]] void mismatch(const std::string& path, const std::string& suffix) {
    // Messages read like "MCP structuredContent at $ /a/0 has the wrong JSON type", with the path
    // beginning "$ " as set by validate_tool_result.
    throw std::runtime_error("MCP structuredContent at " + path + suffix);
}

// `path` is one buffer for the whole walk, grown and cut back per level: a copy per level would
// cost the square of the depth.
void validate_at(const json& value, const json& schema, std::string& path, int depth) {
    if (depth > kMaxSchemaDepth) mismatch(path, " is nested too deeply");
    // A schema that is not an object is a schema error, reported with a different message than a
    // value mismatch.
    if (!schema.is_object()) throw std::runtime_error("MCP outputSchema at " + path + " must be an object");

    if (schema.contains("const") && !(value == schema["const"])) mismatch(path, " does not match const");

    // An "enum" that is not an array is ignored.
    if (schema.contains("enum") && schema["enum"].is_array()) {
        bool found = false;
        for (const auto& option : schema["enum"].as_array())
            if (option == value) {
                found = true;
                break;
            }
        if (!found) mismatch(path, " is not in enum");
    }

    // "type" may be a string or an array of strings, where non-string entries are skipped. For
    // example, ["string","null"] accepts null, and any other form of "type" fails.
    if (schema.contains("type")) {
        const json& type = schema["type"];
        bool ok = false;
        if (type.is_string()) {
            ok = MCPTool::schema_type_matches(value, type.as_string());
        } else if (type.is_array()) {
            for (const auto& t : type.as_array())
                if (t.is_string() && MCPTool::schema_type_matches(value, t.as_string())) {
                    ok = true;
                    break;
                }
        }
        if (!ok) mismatch(path, " has the wrong JSON type");
    }

    // Object keywords apply only when the value is an object, and array keywords only when it is
    // an array.
    if (value.is_object()) {
        if (schema.contains("required") && schema["required"].is_array()) {
            for (const auto& key : schema["required"].as_array())
                if (key.is_string() && !value.contains(key.as_string()))
                    mismatch(path, " is missing required property " + key.as_string());
        }
        // A reference, not a copy: a copy of each level's properties makes deep schemas quadratic.
        static const json kNoProperties = json::object();
        const json& listed = schema["properties"];
        // A schema without "properties" acts as if it listed none, so additionalProperties false
        // then rejects every key.
        const json& properties = listed.is_null() ? kNoProperties : listed;
        if (properties.is_object()) {
            for (auto it = properties.begin(); it != properties.end(); ++it)
                if (const auto member = value.find(it.key()); member != value.end()) {
                    const std::size_t length = path.size();
                    path += '/';
                    path += it.key();
                    validate_at(*member, *it, path, depth + 1);
                    // Cutting the path back restores it for the next sibling, so "/a" and then
                    // "/b" never become "/a/b".
                    path.resize(length);
                }
        }
        // Only a false value is enforced, and only when "properties" is an object. For example,
        // properties {"a":{}} with value {"a":1,"b":2} fails with "has unexpected property b".
        const bool additional = schema.value("additionalProperties", true);
        if (!additional && properties.is_object()) {
            for (const auto& item : value.items())
                if (!properties.contains(item.key())) mismatch(path, " has unexpected property " + item.key());
        }
    }

    // Only the single-schema form of "items" is checked, and each element's index is added to the
    // path, as in "/3".
    if (value.is_array() && schema.contains("items") && schema["items"].is_object()) {
        const json& items = schema["items"];
        const std::size_t length = path.size();
        for (std::size_t i = 0; i < value.size(); ++i) {
            path += '/';
            path += std::to_string(i);
            validate_at(value[i], items, path, depth + 1);
            path.resize(length);
        }
    }
}

}  // namespace

MCPTool::MCPTool(std::string server_url_in, std::string name, std::string description, json input_schema)
    : server_url(std::move(server_url_in)),
      definition(legacy_definition(std::move(name), std::move(description), std::move(input_schema))) {}

MCPTool::MCPTool(std::shared_ptr<detail::StdioSession> session, std::string name, std::string description,
                 json input_schema)
    : stdio_session(std::move(session)),
      definition(legacy_definition(std::move(name), std::move(description), std::move(input_schema))) {}

MCPTool::MCPTool(std::shared_ptr<detail::HttpSession> session, std::shared_ptr<detail::ClientMetadata> metadata,
                 ToolDefinition definition_in)
    : http_session(std::move(session)), client_metadata(std::move(metadata)), definition(std::move(definition_in)) {}

MCPTool::MCPTool(std::shared_ptr<detail::StdioSession> session, ToolDefinition definition_in)
    : stdio_session(std::move(session)), definition(std::move(definition_in)) {}

MCPTool::~MCPTool() = default;

ChatTool MCPTool::get_definition() const {
    return ChatTool{definition.name, definition.description, definition.input_schema};
}

std::string MCPTool::get_name() const { return definition.name; }

// The stdio session is tried first, then the HTTP session, then the server URL.
asio::awaitable<CallToolResult> MCPTool::execute_result_async(json args) {
    if (stdio_session) {
        json params = json::object();
        params["name"] = definition.name;
        params["arguments"] = std::move(args);
        CallToolResult result = CallToolResult::from_json(
            co_await stdio_session->rpc_call_async("tools/call", params, kNoDeadline, nullptr));
        validate_tool_result(result, definition.output_schema);
        co_return result;
    }
    if (http_session) {
        MCPClient client(http_session, client_metadata);
        co_return co_await client.call_tool_result_async(definition.name, args);
    }
    // The URL route builds and initializes a fresh client, under the name "zelvatro", on every
    // call.
    MCPClient client(server_url);
    co_await client.initialize_async("zelvatro");
    CallToolResult result = co_await client.call_tool_result_async(definition.name, args);
    validate_tool_result(result, definition.output_schema);
    co_return result;
}

// Blocks the calling thread until the asynchronous call completes.
CallToolResult MCPTool::execute_result(json args) { return async::run_sync(execute_result_async(std::move(args))); }

asio::awaitable<std::string> MCPTool::execute_async(json args) {
    CallToolResult result = co_await execute_result_async(std::move(args));
    std::string text;
    if (result.content.is_array()) {
        for (const auto& item : result.content.as_array()) {
            // Text items are joined with newlines and other items are skipped. For example, text
            // "a", an image and text "b" give "a\nb".
            if (item.value("type", "") != "text") continue;
            if (!text.empty()) text += "\n";
            text += item.value("text", "");
        }
    }
    // With no text, the fallback is structuredContent, then the raw result if content is empty,
    // then content itself, each as compact JSON.
    if (text.empty()) {
        if (!result.structured_content.is_null())
            text = result.structured_content.dump(-1);
        else if (result.content.empty())
            text = result.raw.dump(-1);
        else
            text = result.content.dump(-1);
    }
    // An error result is thrown after its text is built, so the message carries what the tool
    // said.
    if (result.is_error) throw std::runtime_error("MCP tool execution error: " + text);
    co_return text;
}

void MCPTool::validate_tool_result(const CallToolResult& result, const json& output_schema) {
    // Nothing is checked without a schema or for an error result, but a schema with no
    // structuredContent is an error.
    if (output_schema.is_null() || result.is_error) return;
    if (result.structured_content.is_null())
        throw std::runtime_error("MCP tool advertised outputSchema but returned no structuredContent");
    validate_schema_value(result.structured_content, output_schema, "$ ");
}

void MCPTool::validate_schema_value(const json& value, const json& schema, const std::string& path) {
    // Copied once into a mutable buffer that validate_at grows and cuts back.
    std::string walked = path;
    validate_at(value, schema, walked, 0);
}

bool MCPTool::schema_type_matches(const json& value, const std::string& type) {
    if (type == "null") return value.is_null();
    if (type == "boolean") return value.is_boolean();
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "number") return value.is_number();
    // "integer" requires an integer-typed number, while "number" accepts integers too; an unknown
    // type name throws instead of failing to match.
    if (type == "integer") return value.is_number_integer();
    if (type == "string") return value.is_string();
    throw std::invalid_argument("unsupported JSON Schema type: " + type);
}

}  // namespace zelvatro::mcp
