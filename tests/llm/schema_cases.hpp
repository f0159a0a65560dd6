#pragma once
// Conversations every built-in schema is checked on; shared by the body tests and the program
// that writes the bodies for the SDK type checks.

#include <memory>
#include <string>
#include <vector>

#include "zelvatro/core/chat.hpp"
#include "zelvatro/core/json.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::test {

struct SchemaCase {
    std::string name;
    CompletionParams params;
};

inline ChatMessage msg(std::string role, std::string content) {
    ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

inline ChatMessage tool_result(std::string id, std::string name, std::string content) {
    ChatMessage m = msg("tool", std::move(content));
    m.tool_call_id = std::move(id);
    m.tool_name = std::move(name);
    return m;
}

inline ChatTool weather_tool() {
    return ChatTool{"get_weather", "Weather of a city",
                    json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")};
}

inline std::vector<SchemaCase> schema_cases() {
    std::vector<SchemaCase> cases;
    auto add = [&](std::string name, std::vector<ChatMessage> messages) -> CompletionParams& {
        CompletionParams p;
        p.model = "m-1";
        p.temperature = -1;
        p.messages = std::move(messages);
        cases.push_back({std::move(name), std::move(p)});
        return cases.back().params;
    };

    add("plain", {msg("user", "hi")});

    CompletionParams& sampled = add("system_and_sampling", {msg("system", "S1"), msg("system", "S2"), msg("user", "hi")});
    sampled.temperature = 0;
    sampled.max_tokens = 100;

    ChatMessage look = msg("user", "look");
    look.image_urls = {"data:image/png;base64,iVBOR"};
    add("image", {look});

    ChatMessage checking = msg("assistant", "checking");
    checking.tool_calls = {{"call_1", "get_weather", R"({"city":"Paris"})"}};
    CompletionParams& round = add("tool_round", {msg("user", "weather?"), checking, tool_result("call_1", "get_weather", "sunny")});
    round.tools = {weather_tool()};
    round.extra_fields = json::parse(R"({"provider":{"order":["x"]},"not_listed":1})");

    ChatMessage two = msg("assistant", "");
    two.tool_calls = {{"call_1", "get_weather", R"({"city":"Paris"})"}, {"call_2", "get_weather", R"({"city":"Rome"})"}};
    CompletionParams& results = add("two_tool_results", {two, tool_result("call_1", "get_weather", "sunny"),
                                                          tool_result("call_2", "get_weather", R"({"temp":21})"),
                                                          msg("user", "next")});
    results.tools = {weather_tool()};
    return cases;
}

// A built-in schema's provider, with the schema's own base URL.
inline std::unique_ptr<llm::SchemaProvider> builtin(const std::string& key) {
    llm::SchemaProvider::Config c;
    c.schema = key;
    return llm::SchemaProvider::create(c);
}

// A built-in schema's configuration for a local service: a key, a default model, a 20 s timeout,
// plain HTTP allowed on loopback.
inline llm::SchemaProvider::Config local_config(const std::string& schema, const std::string& base_url) {
    llm::SchemaProvider::Config c;
    c.schema = schema;
    c.api_key = "sk-test";
    c.base_url = base_url;
    c.default_model = "m-1";
    c.timeout_seconds = 20;
    c.allow_plaintext_loopback = true;
    return c;
}

// A provider from a schema text, reachable over plain HTTP on loopback.
inline std::unique_ptr<llm::SchemaProvider> from_text(const std::string& text) {
    llm::SchemaProvider::Config c;
    c.base_url = "http://127.0.0.1:9";
    c.allow_plaintext_loopback = true;
    return std::make_unique<llm::SchemaProvider>(c, json::parse(text));
}

}  // namespace zelvatro::test
