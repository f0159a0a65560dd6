// The structured-output check of MCP tool results.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "zelvatro/mcp/client/mcp_tool.hpp"

namespace {

// Bytes asked of operator new while `counting` is set: the growth test below reads them.
std::atomic<bool> counting{false};
std::atomic<std::size_t> counted_bytes{0};

}  // namespace

// Every unaligned form is replaced, so that each pair of new and delete meets in malloc and free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Only this nothrow form counts bytes, and every other form of new calls it, so each
    // allocation is counted once. Relaxed order suffices because the check runs and the counter is
    // read on the same thread.
    if (counting.load(std::memory_order_relaxed)) counted_bytes.fetch_add(size, std::memory_order_relaxed);
    // malloc(0) may return null, which the throwing form would turn into bad_alloc, so a zero-byte
    // request asks for one byte.
    return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size) {
    // A null from malloc becomes bad_alloc, as the throwing form of new requires.
    if (void* p = operator new(size, std::nothrow)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
// The sized forms ignore the size and free, matching the malloc above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using zelvatro::json;
using zelvatro::mcp::CallToolResult;
using zelvatro::mcp::MCPTool;

// Builds a result that holds only structured content and the error flag, then runs the static
// validator. An invalid_argument, which a malformed schema such as an unknown type raises, is
// prefixed with "invalid: ". Any other runtime_error returns its message bare. invalid_argument is
// caught first because it derives from runtime_error.
std::string check(const json& structured, const json& schema, bool is_error = false) {
    CallToolResult result;
    result.structured_content = structured;
    result.is_error = is_error;
    try {
        MCPTool::validate_tool_result(result, schema);
        return "ok";
    } catch (const std::invalid_argument& e) {
        return std::string("invalid: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

json parse(const char* text) { return json::parse(text); }

// {key: inner}, moving inner in: nesting by copies would cost the square of the depth.
json wrap(json inner, const char* key) {
    json outer = json::object();
    outer[key] = std::move(inner);
    return outer;
}

// Each case gives structured content or none, a schema, and the exact outcome. Paths are written
// as "$ " followed by a JSON pointer, so a root-level message shows two spaces and a nested one
// shows, for example, "$ /items/1". Non-string entries in a type list or a required list are
// passed over: ["string",7,"null"] still rejects 3, and required ["k",3,"m"] still reports m.
TEST(McpOutputSchema, Cases) {
    struct Case {
        const char* structured;  // nullptr: no structured content
        const char* schema;
        std::string expected;
    } cases[] = {
        {nullptr, "null", "ok"},
        {R"({"a":1})", "null", "ok"},
        {nullptr, R"({"type":"object"})", "MCP tool advertised outputSchema but returned no structuredContent"},
        {"{}", R"({"type":"object","required":["id"]})", "MCP structuredContent at $  is missing required property id"},
        {R"({"n":"x"})", R"({"type":"object","properties":{"n":{"type":"integer"}}})",
         "MCP structuredContent at $ /n has the wrong JSON type"},
        {R"({"n":1.5})", R"({"properties":{"n":{"type":"integer"}}})", "MCP structuredContent at $ /n has the wrong JSON type"},
        {R"({"n":2})", R"({"properties":{"n":{"type":"number"}}})", "ok"},
        {R"({"a":1})", R"({"additionalProperties":false})", "MCP structuredContent at $  has unexpected property a"},
        {R"({"a":1,"b":2})", R"({"properties":{"a":{}},"additionalProperties":false})",
         "MCP structuredContent at $  has unexpected property b"},
        {R"({"a":1,"b":2})", R"({"properties":{"a":{}},"additionalProperties":{"type":"string"}})", "ok"},
        {R"({"a":1})", R"({"properties":null,"additionalProperties":false})", "MCP structuredContent at $  has unexpected property a"},
        {R"({"s":null})", R"({"properties":{"s":{"type":["string","null"]}}})", "ok"},
        {R"({"s":3})", R"({"properties":{"s":{"type":["string",7,"null"]}}})", "MCP structuredContent at $ /s has the wrong JSON type"},
        {R"({"s":3})", R"({"properties":{"s":{"type":5}}})", "MCP structuredContent at $ /s has the wrong JSON type"},
        {R"({"f":1})", R"({"properties":{"f":{"type":"float"}}})", "invalid: unsupported JSON Schema type: float"},
        {R"({"items":[1,"x"]})", R"({"properties":{"items":{"type":"array","items":{"type":"integer"}}}})",
         "MCP structuredContent at $ /items/1 has the wrong JSON type"},
        {R"({"k":"b"})", R"({"properties":{"k":{"enum":["a",1]}}})", "MCP structuredContent at $ /k is not in enum"},
        {R"({"k":"b"})", R"({"properties":{"k":{"enum":"b"}}})", "ok"},
        {R"({"k":1})", R"({"properties":{"k":{"const":1.0}}})", "MCP structuredContent at $ /k does not match const"},
        {R"({"k":{"x":[1]}})", R"({"properties":{"k":{"const":{"x":[1]}}}})", "ok"},
        {R"({"k":1})", R"({"properties":{"k":true}})", "MCP outputSchema at $ /k must be an object"},
        {R"({})", R"([])", "MCP outputSchema at $  must be an object"},
        {R"({"k":"abc"})", R"({"properties":{"k":{"type":"string","maxLength":1,"pattern":"^z"}}})", "ok"},
        {R"({"k":1})", R"({"required":["k",3,"m"]})", "MCP structuredContent at $  is missing required property m"},
    };
    // SCOPED_TRACE names the failing case, because every case shares one EXPECT_EQ.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.structured ? c.structured : "<none>") + " against " + c.schema);
        // A null json stands for no structured content, which is how the nullptr cases reach the
        // validator.
        EXPECT_EQ(check(c.structured ? parse(c.structured) : json(), parse(c.schema)), c.expected);
    }
}

// With is_error set, the validator passes the result without applying the schema, so even missing
// or mistyped structured content is accepted.
TEST(McpOutputSchema, ErrorResultsAreNotChecked) {
    EXPECT_EQ(check(json(), parse(R"({"type":"object"})"), true), "ok");
    EXPECT_EQ(check(parse(R"({"a":"x"})"), parse(R"({"properties":{"a":{"type":"integer"}}})"), true), "ok");
}

TEST(McpOutputSchema, DeepNestingStopsWithAnError) {
    // 600 levels of {"a": ...} against a schema nested as deep: stopped, not followed.
    json value = 1;
    json schema = json::object({{"type", "integer"}});
    // Each step wraps the value as {"a": v} and the schema as {"properties": {"a": s}}, so both
    // reach the same depth.
    for (int i = 0; i < 600; ++i) {
        value = wrap(std::move(value), "a");
        schema = wrap(wrap(std::move(schema), "a"), "properties");
    }
    std::string error = check(value, schema);
    // The message starts at the root path and ends with the depth error instead of a type error at
    // the bottom.
    EXPECT_EQ(error.rfind("MCP structuredContent at $ /a/a/", 0), 0u) << error.substr(0, 80);
    EXPECT_EQ(error.substr(error.size() - 21), " is nested too deeply");

    // 500 levels are still checked to the bottom.
    json shallow = 1;
    json shallow_schema = json::object({{"type", "string"}});
    for (int i = 0; i < 500; ++i) {
        shallow = wrap(std::move(shallow), "a");
        shallow_schema = wrap(wrap(std::move(shallow_schema), "a"), "properties");
    }
    error = check(shallow, shallow_schema);
    // At 500 levels the walk reaches the bottom, where the integer 1 fails the string type.
    EXPECT_EQ(error.substr(error.size() - 24), " has the wrong JSON type");
}

// Bytes allocated while checking a chain `levels` deep, down to a wrong type at the bottom.
std::size_t bytes_to_check_chain(int levels) {
    // A longer key than in the test above makes any per-level copy of the path cost more bytes.
    json value = 1;
    json schema = json::object({{"type", "string"}});
    for (int i = 0; i < levels; ++i) {
        value = wrap(std::move(value), "field_name");
        schema = wrap(wrap(std::move(schema), "field_name"), "properties");
    }
    CallToolResult result;
    result.structured_content = std::move(value);
    std::string error = "ok";
    // Counting is switched on only around the call, so building the value and the schema is not
    // counted.
    counted_bytes = 0;
    counting = true;
    try {
        MCPTool::validate_tool_result(result, schema);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    counting = false;
    // Reaching the type error proves the walk went all the way down, so the bytes measure a full
    // check rather than an early stop.
    EXPECT_TRUE(error.ends_with(" has the wrong JSON type")) << error.substr(0, 80);
    return counted_bytes;
}

TEST(McpOutputSchema, CheckCostGrowsWithTheDepthNotItsSquare) {
    // Twice the depth, about twice the memory: a walk that copies each level's subschema, or its
    // path so far, allocates four times as much.
    const std::size_t shallow = bytes_to_check_chain(200);
    const std::size_t deep = bytes_to_check_chain(400);
    // A factor of 3 leaves room above the linear 2x while still failing the 4x of a quadratic
    // walk. For example, 10 kB at 200 levels must stay under 30 kB at 400.
    EXPECT_LT(deep, 3 * shallow) << shallow << " bytes for 200 levels, " << deep << " for 400";
}

}  // namespace
