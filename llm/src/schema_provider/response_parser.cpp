// Response reading of the schema-driven provider: message, usage and stop reason.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "zelvatro/llm/schema_provider/json_path.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm {

namespace {

// A missing member reads as an empty string.
std::string string_member(const json& object, const std::string& key) {
    return object.value<std::string>(key, std::string());
}

// Pieces join with a newline, and nothing is added before the first piece: "a" then "b" give
// "a\nb".
void append_piece(std::string& text, const std::string& piece) {
    if (!text.empty()) text += '\n';
    text += piece;
}

// String arguments pass through as is only when the schema says arguments are strings. Anything
// else, such as an object {"x":1}, is returned as its dump(-1) text.
std::string arguments_text(const json& value, bool args_is_string) {
    if (args_is_string && value.is_string()) return value.as_string();
    return value.dump(-1);
}

// A tool call whose id, name and arguments are members of one block or item.
ToolCall named_call(const json& object, const std::string& id_field, const ResponseConfig& r) {
    // Missing arguments leave call.arguments as default-constructed; they are not replaced with
    // "{}".
    ToolCall call;
    call.id = string_member(object, id_field);
    call.name = string_member(object, r.tool_call_name_field);
    if (object.contains(r.tool_call_args_field))
        call.arguments = arguments_text(object[r.tool_call_args_field], r.tool_call_args_is_string);
    return call;
}

// An integer member as a 32-bit count; out of range, below zero or of another type reads as 0,
// as the stream's usage deltas read it: a count is never negative, whichever path read it.
std::int64_t count_member(const json& object, const std::string& key) {
    // The result is 64-bit, so parse_usage can add two counts without overflow: two counts at the
    // 32-bit maximum sum to 4294967294.
    return std::max(object.value<std::int32_t>(key, 0), 0);
}

// Only the upper bound is clamped, since every count is already zero or more: 2147483647 + 10
// saturates to 2147483647.
int saturate(std::int64_t n) {
    return n > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : static_cast<int>(n);
}

// Tries three sources in order. A string at path maps through stop_reason_map, and unmapped values
// read "unknown"; a non-string there falls through to the next source. Once the status path is
// present it decides alone, giving "" for non-strings or unmapped values without reaching the
// block reason. A non-empty block reason maps through block_reason_map, defaulting to
// "content_filter". An empty result means no reason was found.
std::string stop_reason_at(const json& doc, const std::string& path, const std::string& status_path,
                           const ResponseConfig& r) {
    if (!path.empty()) {
        if (const json* value = json_path::find_path(doc, path)) {
            std::string candidate;
            if (value->is_string()) {
                auto it = r.stop_reason_map.find(value->as_string());
                candidate = it == r.stop_reason_map.end() ? "unknown" : it->second;
            }
            if (!candidate.empty()) return candidate;
        }
    }
    if (!status_path.empty()) {
        if (const json* value = json_path::find_path(doc, status_path)) {
            if (!value->is_string()) return {};
            auto it = r.stop_reason_status_map.find(value->as_string());
            return it == r.stop_reason_status_map.end() ? std::string() : it->second;
        }
    }
    // A refused prompt carries no answer and no finish reason; it must not read as a normal end.
    if (!r.block_reason_path.empty()) {
        if (const json* value = json_path::find_path(doc, r.block_reason_path); value && value->is_string() &&
                                                                         !value->as_string().empty()) {
            auto it = r.block_reason_map.find(value->as_string());
            return it == r.block_reason_map.end() ? std::string("content_filter") : it->second;
        }
    }
    return {};
}

}  // namespace

// Reads the assistant message according to the strategy. Only choices_message throws when its path
// is missing. The others return an empty assistant message when their list is absent or not an
// array.
ChatMessage SchemaProvider::parse_response(const json& response) const {
    const ResponseConfig& r = response_;
    ChatMessage message;
    message.role = "assistant";
    switch (r.strategy) {
        case ResponseStrategy::choices_message: {
            auto found = json_path::at_path(response, r.message_path);
            if (!found) throw std::runtime_error("SchemaProvider: cannot find message at path: " + r.message_path);
            const json& m = *found;
            // A message without a role field keeps "assistant".
            message.role = m.value<std::string>(r.role_field, std::string("assistant"));
            // Null or absent content leaves the text empty.
            if (m.is_object() && m.contains(r.content_field) && !m[r.content_field].is_null())
                message.content = m[r.content_field].get<std::string>();
            if (m.is_object() && m[r.tool_calls_field].is_array()) {
                for (const json& element : m[r.tool_calls_field]) {
                    ToolCall call;
                    call.id = string_member(element, r.tool_call_id_field);
                    if (auto name = json_path::at_path(element, r.tool_call_name_path); name && name->is_string())
                        call.name = name->as_string();
                    if (auto args = json_path::at_path(element, r.tool_call_args_path))
                        call.arguments = arguments_text(*args, r.tool_call_args_is_string);
                    message.tool_calls.push_back(std::move(call));
                }
            }
            break;
        }
        case ResponseStrategy::content_array: {
            auto blocks = json_path::at_path(response, r.content_path);
            if (!blocks || !blocks->is_array()) break;
            // The role is read from the top level of the response, not from a block.
            message.role = response.value<std::string>(r.role_field, std::string("assistant"));
            for (const json& block : *blocks) {
                const std::string type = string_member(block, "type");
                if (type == r.text_type) {
                    append_piece(message.content, string_member(block, r.text_field));
                } else if (type == r.tool_use_type) {
                    message.tool_calls.push_back(named_call(block, r.tool_call_id_field, r));
                }
            }
            break;
        }
        case ResponseStrategy::candidates_parts: {
            auto parts = json_path::at_path(response, r.parts_path);
            if (!parts || !parts->is_array()) break;
            for (const json& part : *parts) {
                // Thought parts add no text, but a function call on the same part is still read.
                const bool thought = !r.thought_field.empty() && part[r.thought_field].is_boolean() &&
                                     part[r.thought_field].get<bool>();
                if (part[r.text_field].is_string() && !thought)
                    append_piece(message.content, part[r.text_field].as_string());
                if (part.contains(r.function_call_field)) {
                    const json& fc = part[r.function_call_field];
                    ToolCall call;
                    // No id is read from the part, so each call gets a generated one.
                    call.id = generate_tool_call_id();
                    call.name = string_member(fc, r.tool_call_name_field);
                    // Arguments are always dumped as JSON text here, whatever
                    // tool_call_args_is_string says.
                    if (fc.contains(r.tool_call_args_field)) call.arguments = fc[r.tool_call_args_field].dump(-1);
                    message.tool_calls.push_back(std::move(call));
                }
            }
            break;
        }
        case ResponseStrategy::output_array: {
            auto items = json_path::at_path(response, r.output_path);
            if (!items || !items->is_array()) break;
            for (const json& item : *items) {
                const std::string type = string_member(item, "type");
                // Only blocks of text_type inside message items add text; other item and block
                // types are ignored.
                if (type == r.message_item_type && item[r.message_content_field].is_array()) {
                    for (const json& block : item[r.message_content_field])
                        if (string_member(block, "type") == r.text_type)
                            append_piece(message.content, string_member(block, r.text_field));
                } else if (type == r.function_call_item_type) {
                    message.tool_calls.push_back(named_call(item, r.function_call_id_field, r));
                }
            }
            break;
        }
    }
    return message;
}

// Without a usage object, a default TokenUsage is returned. When no total field name is
// configured, the total is prompt plus completion.
TokenUsage SchemaProvider::parse_usage(const json& response) const {
    const ResponseConfig& r = response_;
    auto u = json_path::at_path(response, r.usage_path);
    if (!u) return {};
    const std::int64_t prompt = count_member(*u, r.prompt_tokens_field);
    const std::int64_t completion = count_member(*u, r.completion_tokens_field);
    const std::int64_t total =
        r.total_tokens_field.empty() ? prompt + completion : count_member(*u, r.total_tokens_field);
    return {saturate(prompt), saturate(completion), saturate(total)};
}

std::string SchemaProvider::parse_stop_reason(const json& response) const {
    return stop_reason_at(response, response_.stop_reason_path, response_.stop_reason_status_path, response_);
}

// Streaming events use their own paths, but the maps come from the response section.
std::string SchemaProvider::parse_stream_stop_reason(const json& event) const {
    return stop_reason_at(event, streaming_.stop_reason_path, streaming_.stop_reason_status_path, response_);
}

}  // namespace zelvatro::llm
