/*
 * Checks the readers that turn raw MCP result JSON into InitializeResult, ToolDefinition,
 * ListToolsPage and CallToolResult. Each reader keeps the whole input in raw, copies the members
 * it knows and fills defaults for absent ones. On a wrong shape it throws runtime_error with a
 * fixed message. MCPError is checked as a runtime_error subclass that also carries a JSON-RPC code
 * and data.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zelvatro/mcp_types/types.hpp"

namespace {

using zelvatro::json;
using namespace zelvatro::mcp;

// The extra member has no field of its own but survives in raw, so unknown members are not lost.
TEST(McpTypes, InitializeResultReadsTheServerAnswer) {
    json raw = json::parse(
        R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},
            "serverInfo":{"name":"s","version":"1"},"instructions":"be nice","extra":1})");
    InitializeResult r = InitializeResult::from_json(raw);
    EXPECT_EQ(r.protocol_version, "2025-11-25");
    EXPECT_EQ(r.capabilities, raw["capabilities"]);
    EXPECT_EQ(r.server_info, raw["serverInfo"]);
    EXPECT_EQ(r.instructions, "be nice");
    EXPECT_EQ(r.raw, raw);

    // Only protocolVersion is required. Missing capabilities and serverInfo default to empty
    // objects, and missing instructions to an empty string.
    InitializeResult bare = InitializeResult::from_json(json::parse(R"({"protocolVersion":"x"})"));
    EXPECT_EQ(bare.capabilities, json::object());
    EXPECT_EQ(bare.server_info, json::object());
    EXPECT_EQ(bare.instructions, "");
}

// Every member the reader knows lands in its own field, with _meta read into meta.
TEST(McpTypes, ToolDefinitionKeepsEveryMemberAndDefaults) {
    json raw = json::parse(R"({"name":"echo","title":"Echo","description":"says it back",
        "icons":[{"src":"a.png"}],"inputSchema":{"type":"object"},"outputSchema":{"type":"object"},
        "annotations":{"readOnlyHint":true},"execution":{"taskSupport":"optional"},"_meta":{"k":1}})");
    ToolDefinition d = ToolDefinition::from_json(raw);
    EXPECT_EQ(d.name, "echo");
    EXPECT_EQ(d.title, "Echo");
    EXPECT_EQ(d.description, "says it back");
    EXPECT_EQ(d.icons, raw["icons"]);
    EXPECT_EQ(d.input_schema, raw["inputSchema"]);
    EXPECT_EQ(d.output_schema, raw["outputSchema"]);
    EXPECT_EQ(d.annotations, raw["annotations"]);
    EXPECT_EQ(d.execution, raw["execution"]);
    EXPECT_EQ(d.meta, raw["_meta"]);
    EXPECT_EQ(d.raw, raw);

    // A minimal definition is compared with a default-constructed one. icons default to an empty
    // array and input_schema to an empty object. output_schema defaults to null, which the output
    // check treats as no schema, and raw of a fresh definition to an empty object.
    ToolDefinition minimal = ToolDefinition::from_json(json::parse(R"({"name":"n"})"));
    ToolDefinition fresh;
    EXPECT_EQ(minimal.icons, fresh.icons);
    EXPECT_EQ(minimal.input_schema, json::object());
    EXPECT_TRUE(minimal.output_schema.is_null());
    EXPECT_EQ(minimal.annotations, json::object());
    EXPECT_TRUE(fresh.icons.is_array() && fresh.icons.empty());
    EXPECT_TRUE(fresh.output_schema.is_null());
    EXPECT_EQ(fresh.raw, json::object());
}

// Tools keep the order the server sent (b before a), not an order sorted by name.
TEST(McpTypes, ListToolsPageReadsToolsInOrderAndTheCursor) {
    ListToolsPage page = ListToolsPage::from_json(
        json::parse(R"({"tools":[{"name":"b"},{"name":"a"}],"nextCursor":"c2","_meta":{"m":true}})"));
    ASSERT_EQ(page.tools.size(), 2u);
    EXPECT_EQ(page.tools[0].name, "b");
    EXPECT_EQ(page.tools[1].name, "a");
    ASSERT_TRUE(page.next_cursor.has_value());
    EXPECT_EQ(*page.next_cursor, "c2");
    EXPECT_EQ(page.meta, json::parse(R"({"m":true})"));

    // An absent nextCursor and an explicit null both mean the last page.
    EXPECT_FALSE(ListToolsPage::from_json(json::parse(R"({"tools":[]})")).next_cursor.has_value());
    EXPECT_FALSE(ListToolsPage::from_json(json::parse(R"({"tools":[],"nextCursor":null})")).next_cursor.has_value());
}

TEST(McpTypes, CallToolResultReadsContentStructuredContentAndErrorFlag) {
    json raw = json::parse(R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"x":1},"isError":true})");
    CallToolResult r = CallToolResult::from_json(raw);
    EXPECT_EQ(r.content, raw["content"]);
    EXPECT_EQ(r.structured_content, raw["structuredContent"]);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.raw, raw);

    // content defaults to an empty array and is_error to false. structuredContent may be any JSON
    // value, here an array, and is null when absent.
    CallToolResult structured_only = CallToolResult::from_json(json::parse(R"({"structuredContent":[1]})"));
    EXPECT_EQ(structured_only.content, json::array());
    EXPECT_FALSE(structured_only.is_error);
    EXPECT_TRUE(CallToolResult::from_json(json::object()).structured_content.is_null());
}

// Each case names the reader, the input and the exact message. A reader that accepts the input
// records a failure, and an exception that is not a runtime_error escapes the loop.
TEST(McpTypes, ReadersRefuseResultsTheyCannotRead) {
    struct Case {
        const char* reader;
        const char* text;
        const char* message;
    };
    // Wrong member types fail as well as missing members, and one bad tool definition fails the
    // whole tools/list read.
    const Case cases[] = {
        {"initialize", R"([])", "MCP initialize result is not an object"},
        {"initialize", R"({})", "MCP initialize result has no string protocolVersion"},
        {"initialize", R"({"protocolVersion":1})", "MCP initialize result has no string protocolVersion"},
        {"initialize", R"({"protocolVersion":"v","capabilities":[]})",
         "MCP initialize result member capabilities must be an object"},
        {"initialize", R"({"protocolVersion":"v","instructions":3})",
         "MCP initialize result member instructions must be a string"},
        {"list", R"({})", "MCP tools/list result has no tools array"},
        {"list", R"({"tools":{}})", "MCP tools/list result has no tools array"},
        {"list", R"({"tools":[],"nextCursor":5})", "MCP tools/list result member nextCursor must be a string"},
        {"list", R"({"tools":[7]})", "MCP tool definition is not an object"},
        {"list", R"({"tools":[{"title":"t"}]})", "MCP tool definition has no string name"},
        {"list", R"({"tools":[{"name":"n","inputSchema":"s"}]})",
         "MCP tool definition member inputSchema must be an object"},
        {"list", R"({"tools":[{"name":"n","description":false}]})",
         "MCP tool definition member description must be a string"},
        {"call", R"(null)", "MCP tools/call result is not an object"},
        {"call", R"({"content":"text"})", "MCP tools/call result member content must be an array"},
        {"call", R"({"content":[],"isError":"yes"})", "MCP tools/call result member isError must be a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json j = json::parse(c.text);
        try {
            if (std::string(c.reader) == "initialize")
                InitializeResult::from_json(j);
            else if (std::string(c.reader) == "list")
                ListToolsPage::from_json(j);
            else
                CallToolResult::from_json(j);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// what() is the message exactly as given, with no code added. Code and data are reached by a
// dynamic_cast from the runtime_error base.
TEST(McpTypes, MCPErrorCarriesCodeMessageAndData) {
    try {
        throw MCPError(-32601, "MCP stdio RPC error: nope", json::parse(R"({"why":"x"})"));
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MCP stdio RPC error: nope");
        const auto* mcp = dynamic_cast<const MCPError*>(&e);
        ASSERT_NE(mcp, nullptr);
        EXPECT_EQ(mcp->code(), -32601);
        EXPECT_EQ(mcp->data(), json::parse(R"({"why":"x"})"));
    }
}

}  // namespace
