/*
 * Turns the messages of one WebSocket response stream into a ChatCompletion. on_message charges
 * each payload against the byte limit, fails on a close frame, and hands typed JSON messages to
 * apply, which performs the action the schema's event table gives that type. Blocks collect text
 * and tool arguments; finished tool-call blocks land in tool_calls_ keyed by block index. Once
 * on_message returns true, result() assembles the answer.
 */
#include "ws_events.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "zelvatro/llm/schema_provider/json_path.hpp"

namespace zelvatro::llm {

namespace {

std::string text_of(const json& object, const std::string& key) { return object.value<std::string>(key, std::string()); }

std::string key_of(const json& action, const char* key, const char* fallback) {
    return action.value<std::string>(key, std::string(fallback));
}

// Only the upper end is clamped, since the sums it takes are of counts never below 0: 2e9 plus 2e9
// gives 2147483647.
std::int32_t saturate(std::int64_t n) {
    if (n > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(n);
}

// The first two bytes are the close code, high byte first, the rest the reason: bytes 0x03 0xE8
// give 1000. Fewer than two bytes add nothing.
std::string close_detail(const std::string& payload) {
    if (payload.size() < 2) return {};
    const unsigned code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    std::string detail = " (close=" + std::to_string(code);
    if (payload.size() > 2) detail += " reason=\"" + payload.substr(2) + "\"";
    return detail + ")";
}

}  // namespace

// on_chunk is kept by reference, so the callback must outlive the reader.
WsResponsesReader::WsResponsesReader(Keys keys, std::size_t max_response_bytes, StopReader stop_reason,
                                     const ChunkCallback& on_chunk)
    : keys_(std::move(keys)),
      max_response_bytes_(max_response_bytes),
      stop_reason_(std::move(stop_reason)),
      on_chunk_(on_chunk) {}

// room is 0 rather than a wrapped value once received_ passes the limit: limit 100 with 90
// received admits 10 bytes and throws at 11.
void WsResponsesReader::admit(std::size_t size) const {
    const std::uint64_t room = received_ > max_response_bytes_ ? 0 : max_response_bytes_ - received_;
    if (size > room) throw std::length_error("SchemaProvider WebSocket response exceeds configured limit");
}

// Payloads that are not JSON, or lack a "type", are ignored but still counted toward the limit.
bool WsResponsesReader::on_message(int op, const std::string& payload) {
    admit(payload.size());
    if (op == 8)
        throw std::runtime_error("openai-responses ws: server closed before response.completed" +
                                 close_detail(payload));
    bool done = false;
    json message;
    bool parsed = true;
    try {
        message = json::parse(payload);
    } catch (const json::parse_error&) {
        parsed = false;
    }
    if (parsed) {
        const std::string type = message.value<std::string>("type", std::string());
        if (!type.empty()) done = apply(message, type);
    }
    received_ += payload.size();
    return done;
}

bool WsResponsesReader::apply(const json& message, const std::string& type) {
    // The stop reader sees every typed message, errors included; the last non-empty answer wins.
    if (std::string stop = stop_reason_(message); !stop.empty()) stream_stop_ = std::move(stop);
    // An "error" type throws whatever the table says: top-level message first, then error.message,
    // "unknown" if that object lacks one.
    if (type == "error") {
        std::string text = text_of(message, "message");
        if (text.empty() && message["error"].is_object())
            text = message["error"].value<std::string>("message", std::string("unknown"));
        throw std::runtime_error("openai-responses ws error: " + text);
    }
    if (!keys_.events.is_object() || !keys_.events.contains(type)) return false;
    const json& action = keys_.events[type];
    const std::string name = key_of(action, "action", "ignore");
    // current_ is -1 between a block_stop and the next block_start, so deltas arriving then are
    // dropped.
    const bool has_block = current_ >= 0 && static_cast<std::size_t>(current_) < blocks_.size();

    if (name == "block_start") {
        auto block = json_path::at_path(message, key_of(action, "block_path", "item"));
        if (!block) return false;
        Block b;
        b.type = text_of(*block, key_of(action, "type_field", "type"));
        // The block's position in blocks_, which later orders the tool calls.
        b.index = static_cast<std::int32_t>(blocks_.size());
        if (b.type == key_of(action, "tool_call_type", "function_call")) {
            b.id = text_of(*block, key_of(action, "id_field", "call_id"));
            b.name = text_of(*block, key_of(action, "name_field", "name"));
        }
        blocks_.push_back(std::move(b));
        current_ = blocks_.back().index;
    } else if (name == "text_delta") {
        if (!has_block) return false;
        const std::string text = text_of(message, key_of(action, "delta_field", "delta"));
        content_ += text;
        blocks_[static_cast<std::size_t>(current_)].text += text;
        if (on_chunk_) on_chunk_(text);
    } else if (name == "tool_args_delta") {
        if (!has_block) return false;
        blocks_[static_cast<std::size_t>(current_)].arguments += text_of(message, key_of(action, "delta_field", "delta"));
    } else if (name == "block_stop") {
        if (has_block) {
            const Block& b = blocks_[static_cast<std::size_t>(current_)];
            if (b.type == key_of(action, "tool_call_type", "function_call"))
                tool_calls_[b.index] = ToolCall{b.id, b.name, b.arguments};
        }
        current_ = -1;
    } else if (name == "done") {
        if (message["response"].is_object()) read_usage(message["response"]);
        return true;
    } else if (name == "error") {
        // A failed response must not read as a finished one with a partial answer.
        std::string text;
        // Taken only when the value at message_path is a string; otherwise "unknown".
        if (auto at = json_path::at_path(message, key_of(action, "message_path", "message")); at && at->is_string())
            text = at->as_string();
        throw std::runtime_error("openai-responses ws error: " + (text.empty() ? std::string("unknown") : text));
    }
    return false;
}

// Only positive values replace stored counts. The total falls back to prompt plus completion while
// still 0: 120 and 30 with no total field give 150.
void WsResponsesReader::read_usage(const json& response) {
    if (keys_.usage_path.empty()) return;
    auto u = json_path::at_path(response, keys_.usage_path);
    if (!u || !u->is_object()) return;
    const std::int32_t prompt = u->value<std::int32_t>(keys_.prompt_tokens_field, 0);
    const std::int32_t completion = u->value<std::int32_t>(keys_.completion_tokens_field, 0);
    if (prompt >= 1) prompt_ = prompt;
    if (completion >= 1) completion_ = completion;
    if (!keys_.total_tokens_field.empty()) {
        const std::int32_t total = u->value<std::int32_t>(keys_.total_tokens_field, 0);
        if (total >= 1) total_ = total;
    }
    if (total_ == 0) total_ = saturate(static_cast<std::int64_t>(prompt_) + completion_);
}

ChatCompletion WsResponsesReader::result() const {
    ChatCompletion r;
    r.message.role = "assistant";
    r.message.content = content_;
    for (const auto& [index, call] : tool_calls_) r.message.tool_calls.push_back(call);
    // A stop reason from the stream wins; otherwise any tool call gives "tool_use", else the
    // default.
    if (!stream_stop_.empty())
        r.stop_reason = stream_stop_;
    else
        r.stop_reason = r.message.tool_calls.empty() ? keys_.default_stop_reason : std::string("tool_use");
    r.prompt_tokens = prompt_;
    r.completion_tokens = completion_;
    r.total_tokens = total_;
    return r;
}

}  // namespace zelvatro::llm
