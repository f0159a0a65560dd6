/*
 * Converts between the library's chat types and the OpenAI chat-completions JSON shape. Messages
 * and tool definitions are encoded for a request body, and one response choice is decoded back
 * into a ChatMessage. Each encoder builds a fresh JSON array, and the decoder reads only role,
 * content and tool calls.
 */
#include "zelvatro/llm/openai_codec.hpp"

namespace zelvatro {

json messages_to_json(const std::vector<ChatMessage>& messages) {
    json out = json::array();
    auto& items = out.as_array_mut();
    items.reserve(messages.size());
    for (const ChatMessage& m : messages) {
        json entry = json::object();
        entry["role"] = m.role;
        // A tool result carries only its text and the id it answers; any tool calls or images on
        // it are not encoded.
        if (m.role == "tool") {
            entry["content"] = m.content;
            entry["tool_call_id"] = m.tool_call_id;
        } else if (!m.tool_calls.empty()) {
            // An assistant turn with tool calls sends null content when it has no text, and its
            // images are not encoded.
            entry["content"] = m.content.empty() ? json(nullptr) : json(m.content);
            json calls = json::array();
            for (const ToolCall& call : m.tool_calls) {
                json function = json::object();
                function["name"] = call.name;
                function["arguments"] = call.arguments;
                json c = json::object();
                c["id"] = call.id;
                c["type"] = "function";
                c["function"] = std::move(function);
                calls.push_back(std::move(c));
            }
            entry["tool_calls"] = std::move(calls);
        } else if (!m.image_urls.empty()) {
            json parts = json::array();
            // With images, the content becomes a parts array. The text part comes first and is
            // left out when empty.
            if (!m.content.empty()) {
                json text = json::object();
                text["type"] = "text";
                text["text"] = m.content;
                parts.push_back(std::move(text));
            }
            for (const std::string& url : m.image_urls) {
                json image = json::object();
                image["url"] = url;
                json part = json::object();
                part["type"] = "image_url";
                part["image_url"] = std::move(image);
                parts.push_back(std::move(part));
            }
            entry["content"] = std::move(parts);
        } else {
            entry["content"] = m.content;
        }
        items.push_back(std::move(entry));
    }
    return out;
}

json tools_to_json(const std::vector<ChatTool>& tools) {
    json out = json::array();
    for (const ChatTool& tool : tools) {
        json function = json::object();
        function["name"] = tool.name;
        function["description"] = tool.description;
        function["parameters"] = tool.parameters;
        json entry = json::object();
        entry["type"] = "function";
        entry["function"] = std::move(function);
        out.push_back(std::move(entry));
    }
    return out;
}

ChatMessage parse_response_message(const json& choice) {
    const json& message = choice.at("message");
    ChatMessage out;
    out.role = message.value("role", "assistant");
    // Absent or null content leaves an empty string, as for a reply that only calls tools.
    if (message.contains("content") && !message["content"].is_null()) out.content = message["content"].get<std::string>();
    if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
        for (const json& element : message["tool_calls"].as_array()) {
            ToolCall call;
            call.id = element.value("id", "");
            // Each tool call must have a function object, read with at and no default. Its id,
            // name and arguments default to empty, and the arguments stay an unparsed string.
            const json& function = element.at("function");
            call.name = function.value("name", "");
            call.arguments = function.value("arguments", "");
            out.tool_calls.push_back(std::move(call));
        }
    }
    return out;
}

}  // namespace zelvatro
