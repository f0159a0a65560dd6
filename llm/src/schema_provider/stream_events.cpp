// Named stream events read through the schema's "events" table (HTTP "sse_events" and WebSocket).
#include "stream_events.hpp"

#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "zelvatro/llm/schema_provider/json_path.hpp"

namespace zelvatro::llm::schema_stream {

namespace {

std::string key_of(const json& action, const std::string& key, const char* fallback) {
    return action.value<std::string>(key, std::string(fallback));
}

std::string string_member(const json& object, const std::string& key) {
    return object.value<std::string>(key, std::string());
}

EventBlock* current(EventState& state) {
    if (state.current_block < 0 || static_cast<std::size_t>(state.current_block) >= state.blocks.size()) return nullptr;
    return &state.blocks[static_cast<std::size_t>(state.current_block)];
}

void append_text(EventState& state, EventBlock& block, const std::string& text, const ChunkCallback& on_chunk) {
    state.content += text;
    block.text += text;
    deliver(on_chunk, text);
}

void replace_if_positive(std::int32_t& count, std::int32_t value) {
    if (value >= 1) count = value;
}

void block_start(const json& action, const json& event, EventState& state, bool http) {
    const json* block = json_path::find_path(event, key_of(action, "block_path", http ? "content_block" : "item"));
    if (!block) return;
    EventBlock b;
    b.type = string_member(*block, key_of(action, "type_field", "type"));
    b.index = static_cast<std::int32_t>(state.blocks.size());
    if (b.type == key_of(action, "tool_call_type", http ? "tool_use" : "function_call")) {
        b.id = string_member(*block, key_of(action, "id_field", http ? "id" : "call_id"));
        b.name = string_member(*block, key_of(action, "name_field", "name"));
    }
    state.blocks.push_back(std::move(b));
    state.current_block = state.blocks.back().index;
}

void block_stop(const json& action, EventState& state, bool http) {
    EventBlock* block = current(state);
    state.current_block = -1;
    if (!block || block->type != key_of(action, "tool_call_type", http ? "tool_use" : "function_call")) return;
    ToolCall& call = state.tool_calls[block->index];
    call.id = block->id;
    call.name = block->name;
    // A call without argument deltas takes no arguments; the non-streamed answer reads "{}" too.
    call.arguments = block->arguments.empty() ? std::string("{}") : block->arguments;
}

void typed_delta(const json& action, const json& event, EventState& state, const ChunkCallback& on_chunk) {
    EventBlock* block = current(state);
    if (!block) return;
    const json* delta = json_path::find_path(event, key_of(action, "delta_path", "delta"));
    if (!delta) return;
    const std::string type = string_member(*delta, "type");
    if (type == key_of(action, "text_delta_type", "text_delta")) {
        append_text(state, *block, string_member(*delta, key_of(action, "text_field", "text")), on_chunk);
    } else if (type == key_of(action, "tool_delta_type", "input_json_delta")) {
        block->arguments += string_member(*delta, key_of(action, "tool_args_field", "partial_json"));
    }
}

void done_usage(const SchemaProvider& provider, const json& response, EventState& state, bool http) {
    if (http) {
        state.usage = provider.parse_usage(response);
        return;
    }
    const ResponseConfig& r = provider.response();
    if (r.usage_path.empty()) return;
    const json* usage = json_path::find_path(response, r.usage_path);
    if (!usage || !usage->is_object()) return;
    replace_if_positive(state.usage.prompt_tokens, usage->value<std::int32_t>(r.prompt_tokens_field, 0));
    replace_if_positive(state.usage.completion_tokens, usage->value<std::int32_t>(r.completion_tokens_field, 0));
    if (!r.total_tokens_field.empty())
        replace_if_positive(state.usage.total_tokens, usage->value<std::int32_t>(r.total_tokens_field, 0));
    if (state.usage.total_tokens == 0) {
        const std::int64_t sum =
            static_cast<std::int64_t>(state.usage.prompt_tokens) + state.usage.completion_tokens;
        state.usage.total_tokens = sum > std::numeric_limits<std::int32_t>::max()
                                       ? std::numeric_limits<std::int32_t>::max()
                                       : static_cast<std::int32_t>(sum);
    }
}

std::runtime_error error_event(const json& action, const json& event, bool http) {
    std::string text;
    if (const json* found = json_path::find_path(event, key_of(action, "message_path", "message"));
        found && found->is_string())
        text = found->as_string();
    if (text.empty()) text = "unknown";
    return std::runtime_error((http ? "SchemaProvider stream error: " : "openai-responses ws error: ") + text);
}

std::string close_detail(const std::string& payload) {
    if (payload.size() < 2) return {};
    const unsigned code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    std::string detail = " (close=" + std::to_string(code);
    if (payload.size() > 2) detail += " reason=\"" + payload.substr(2) + "\"";
    return detail + ")";
}

}  // namespace

void deliver(const ChunkCallback& on_chunk, const std::string& text) {
    if (!on_chunk) return;
    try {
        on_chunk(text);
    } catch (...) {
        throw ChunkFailure{std::current_exception()};
    }
}

std::int32_t count_at(const json& doc, const std::string& path) {
    if (path.empty()) return 0;
    const json* found = json_path::find_path(doc, path);
    if (!found || !found->is_number_integer()) return 0;
    try {
        return found->get<std::int32_t>();
    } catch (const json::exception&) {
        return 0;
    }
}

EventResult apply_event(const SchemaProvider& provider, EventTransport transport, const json& events,
                        std::string_view type, const json& event, EventState& state, const ChunkCallback& on_chunk) {
    if (!events.is_object()) return EventResult::next;
    auto entry = events.find(type);
    if (entry == events.end()) return EventResult::next;
    const json& action = *entry;
    const std::string name = key_of(action, "action", "ignore");
    const bool http = transport == EventTransport::http;
    try {
        if (name == "text_delta" || name == "tool_args_delta") {
            EventBlock* block = current(state);
            if (!block) return EventResult::next;
            std::string piece = string_member(event, key_of(action, "delta_field", "delta"));
            if (name == "text_delta")
                append_text(state, *block, piece, on_chunk);
            else
                block->arguments += piece;
        } else if (name == "block_start") {
            block_start(action, event, state, http);
        } else if (name == "block_stop") {
            block_stop(action, state, http);
        } else if (name == "delta") {
            if (http) typed_delta(action, event, state, on_chunk);
        } else if (name == "usage") {
            if (http) {
                replace_if_positive(state.usage.prompt_tokens, count_at(event, key_of(action, "prompt_path", "")));
                replace_if_positive(state.usage.completion_tokens,
                                    count_at(event, key_of(action, "completion_path", "")));
                replace_if_positive(state.usage.total_tokens, count_at(event, key_of(action, "total_path", "")));
            }
        } else if (name == "done") {
            if (const json& response = event["response"]; response.is_object())
                done_usage(provider, response, state, http);
            state.done = true;
            return EventResult::done;
        } else if (name == "error") {
            state.error = std::make_exception_ptr(error_event(action, event, http));
            return EventResult::failed;
        }
    } catch (ChunkFailure& end) {
        state.error = std::move(end.error);
        return EventResult::failed;
    }
    return EventResult::next;
}

bool apply_ws_message(const SchemaProvider& provider, const json& events, int op, const std::string& payload,
                      EventState& state, const ChunkCallback& on_chunk) {
    if (op == 8)
        throw std::runtime_error("openai-responses ws: server closed before response.completed" +
                                 close_detail(payload));
    json message;
    try {
        message = json::parse(payload);
    } catch (const json::parse_error&) {
        return false;
    }
    const std::string type = message.value<std::string>("type", std::string());
    if (type.empty()) return false;
    if (std::string stop = provider.parse_stream_stop_reason(message); !stop.empty())
        state.stop_reason = std::move(stop);
    if (type == "error") {
        std::string text = string_member(message, "message");
        if (text.empty() && message["error"].is_object())
            text = message["error"].value<std::string>("message", std::string("unknown"));
        throw std::runtime_error("openai-responses ws error: " + text);
    }
    switch (apply_event(provider, EventTransport::websocket, events, type, message, state, on_chunk)) {
        case EventResult::next:
            return false;
        case EventResult::done:
            return true;
        case EventResult::failed:
            break;
    }
    std::rethrow_exception(state.error);
}

ChatCompletion assemble(const SchemaProvider& provider, EventState& state) {
    ChatCompletion out;
    out.message.role = "assistant";
    out.message.content = std::move(state.content);
    out.message.tool_calls.reserve(state.tool_calls.size());
    for (auto& [index, call] : state.tool_calls) out.message.tool_calls.push_back(std::move(call));
    state.tool_calls.clear();
    if (!state.stop_reason.empty())
        out.stop_reason = state.stop_reason;
    else if (!out.message.tool_calls.empty())
        out.stop_reason = "tool_use";
    else
        out.stop_reason = provider.response().default_stop_reason;
    out.prompt_tokens = state.usage.prompt_tokens;
    out.completion_tokens = state.usage.completion_tokens;
    out.total_tokens = state.usage.total_tokens;
    return out;
}

}  // namespace zelvatro::llm::schema_stream
