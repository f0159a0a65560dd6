/*
 * Tests the conversion between chat messages, tool definitions and chat-API JSON. messages_to_json
 * and tools_to_json are checked by comparing their compact dumps with expected documents.
 * parse_response_message is checked on a table of choice objects, where loose shapes fall back to
 * defaults, and on malformed choices that must throw json exceptions. A small helper builds
 * messages with only role and content set, and each test adds the remaining fields per case.
 */
#include "zelvatro/llm/openai_codec.hpp"

#include <gtest/gtest.h>

namespace zelvatro {
namespace {

// Only role and content are set here; every other field keeps its default unless a test assigns
// it.
ChatMessage message(std::string role, std::string content) {
    ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

// The expected output shows the per-role rules: a "tool" message keeps only content and
// tool_call_id, dropping name, status, retry flag, calls and images. An assistant message with
// calls and empty content gets content null, with arguments passed through as text even when not
// JSON, and its images ignored. A user message with images gets a part array with a text part only
// when content is non-empty. The role "Tool" is not treated as "tool", so its id is dropped.
TEST(OpenAICodec, EncodesEachKindOfMessage) {
    ChatMessage tool = message("tool", "");
    tool.tool_call_id = "call_1";
    tool.tool_name = "lookup";
    tool.tool_status = "error";
    tool.tool_retryable = true;
    tool.tool_calls = {{"x", "y", "{}"}};
    tool.image_urls = {"https://img/1.png"};

    ChatMessage call_only = message("assistant", "");
    call_only.tool_calls = {{"call_1", "lookup", "{\"q\":\"a\"}"}, {"call_2", "other", "not json"}};

    ChatMessage call_with_text = message("assistant", "let me check");
    call_with_text.tool_calls = {{"call_3", "lookup", "{}"}};
    call_with_text.image_urls = {"https://img/ignored.png"};

    ChatMessage images = message("user", "look");
    images.image_urls = {"https://img/1.png", "data:image/png;base64,AAAA"};
    ChatMessage images_only = message("user", "");
    images_only.image_urls = {"https://img/2.png"};

    ChatMessage tool_upper = message("Tool", "x");
    tool_upper.tool_call_id = "ignored";

    json out = messages_to_json({message("system", "be brief"), tool, call_only, call_with_text, images, images_only,
                                 tool_upper, message("user", "")});

    // The expected text is parsed and dumped with the same settings, so its whitespace and line
    // breaks do not take part in the comparison.
    EXPECT_EQ(out.dump(-1),
              json::parse(R"([
        {"role":"system","content":"be brief"},
        {"role":"tool","content":"","tool_call_id":"call_1"},
        {"role":"assistant","content":null,"tool_calls":[
            {"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}},
            {"id":"call_2","type":"function","function":{"name":"other","arguments":"not json"}}]},
        {"role":"assistant","content":"let me check","tool_calls":[
            {"id":"call_3","type":"function","function":{"name":"lookup","arguments":"{}"}}]},
        {"role":"user","content":[{"type":"text","text":"look"},
            {"type":"image_url","image_url":{"url":"https://img/1.png"}},
            {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},
        {"role":"user","content":[{"type":"image_url","image_url":{"url":"https://img/2.png"}}]},
        {"role":"Tool","content":"x"},
        {"role":"user","content":""}])")
                  .dump(-1));
}

// An empty description stays an empty string, and a default-constructed json for parameters comes
// out as null.
TEST(OpenAICodec, EncodesToolsWithEmptyDescriptionAndNullParameters) {
    json params = json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
    json out = tools_to_json({{"lookup", "finds things", params}, {"bare", "", json()}});
    EXPECT_EQ(out.dump(-1), json::parse(R"([
        {"type":"function","function":{"name":"lookup","description":"finds things",
            "parameters":{"type":"object","properties":{"q":{"type":"string"}}}}},
        {"type":"function","function":{"name":"bare","description":"","parameters":null}}])")
                                .dump(-1));
    // An empty tool list still encodes as an array.
    EXPECT_TRUE(tools_to_json({}).is_array());
}

// Each row gives a choice object and the role, content and calls expected from it. A missing or
// non-string role reads as "assistant", null or missing content reads as "", and tool_calls that
// is not an array gives no calls. Within a call, a missing or non-string id, a missing name, or
// non-string arguments each read as "".
TEST(OpenAICodec, ParsesResponseMessages) {
    struct Case {
        const char* choice;
        const char* role;
        const char* content;
        std::vector<ToolCall> calls;
    };
    const Case cases[] = {
        {R"({"message":{"content":"hi"}})", "assistant", "hi", {}},
        {R"({"message":{"role":"assistant","content":null}})", "assistant", "", {}},
        {R"({"message":{"role":7,"content":"x"}})", "assistant", "x", {}},
        {R"({"message":{"role":"user"}})", "user", "", {}},
        {R"({"message":{"content":"","tool_calls":{"id":"a"}}})", "assistant", "", {}},
        {R"({"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},
                                       {"function":{"name":"g","arguments":{"x":1}}},
                                       {"id":5,"function":{}}]}})",
         "assistant",
         "",
         {{"a", "f", "{\"x\":1}"}, {"", "g", ""}, {"", "", ""}}},
    };
    for (const Case& c : cases) {
        ChatMessage m = parse_response_message(json::parse(c.choice));
        EXPECT_EQ(m.role, c.role) << c.choice;
        EXPECT_EQ(m.content, c.content) << c.choice;
        ASSERT_EQ(m.tool_calls.size(), c.calls.size()) << c.choice;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(m.tool_calls[i].id, c.calls[i].id);
            EXPECT_EQ(m.tool_calls[i].name, c.calls[i].name);
            EXPECT_EQ(m.tool_calls[i].arguments, c.calls[i].arguments);
        }
        // Response parsing leaves tool_call_id, image_urls and tool_retryable at their defaults in
        // every case.
        EXPECT_TRUE(m.tool_call_id.empty() && m.image_urls.empty() && !m.tool_retryable);
    }
}

// A choice with no message, a call with no function, array-shaped content, or a top-level array
// must throw a json exception rather than return a partial message.
TEST(OpenAICodec, MalformedChoicesFailWithJsonErrors) {
    for (const char* choice : {R"({})", R"({"message":{"tool_calls":[{"id":"a"}]}})",
                               R"({"message":{"content":[{"type":"text","text":"x"}]}})", R"([1])"})
        EXPECT_THROW(parse_response_message(json::parse(choice)), json::exception) << choice;
}

}  // namespace
}  // namespace zelvatro
