#include "zelvatro/llm/detail/openai_stream_receiver.hpp"

#include <stdexcept>
#include <string_view>

#include "openai_helpers.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::llm::detail {

namespace {

constexpr std::size_t kMaxErrorBodyBytes = 65536;

[[noreturn]] void throw_line_limit() {
    throw std::length_error("OpenAIProvider SSE line exceeds configured limit");
}

}  // namespace

OpenAIStreamReceiver::OpenAIStreamReceiver(std::size_t max_sse_line_bytes, std::size_t max_stream_response_bytes,
                                           const ChunkCallback& on_chunk)
    : max_line_(max_sse_line_bytes), max_total_(max_stream_response_bytes), on_chunk_(on_chunk) {}

bool OpenAIStreamReceiver::feed(const char* data, std::size_t size) noexcept {
    if (error_ || done_) return false;
    try {
        consume(data, size);
    } catch (...) {
        error_ = std::current_exception();
        return false;
    }
    return !done_;
}

void OpenAIStreamReceiver::consume(const char* data, std::size_t size) {
    if (size > max_total_ - received_)
        throw std::length_error("OpenAIProvider stream exceeds configured response limit");
    received_ += size;

    if (status_ != 200) {
        if (size > kMaxErrorBodyBytes - error_body_.size())
            throw std::length_error("OpenAIProvider error response exceeds configured limit");
        error_body_.append(data, size);
        return;
    }

    buffer_.append(data, size);
    // Only the new bytes can hold a line end; what came before was searched already.
    std::size_t search_from = buffer_.size() - size;
    if (search_from < consumed_) search_from = consumed_;
    for (;;) {
        std::size_t newline = buffer_.find('\n', search_from);
        if (newline == std::string::npos) break;
        std::string_view line(buffer_.data() + consumed_, newline - consumed_);
        if (line.size() > max_line_) throw_line_limit();
        consumed_ = newline + 1;
        search_from = consumed_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        handle_line(line);
        if (done_) {
            buffer_.clear();
            consumed_ = 0;
            return;
        }
    }
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    if (buffer_.size() > max_line_) throw_line_limit();
}

void OpenAIStreamReceiver::handle_line(std::string_view line) {
    constexpr std::string_view prefix = "data:";
    if (line.substr(0, prefix.size()) != prefix) return;
    std::string_view payload = line.substr(prefix.size());
    if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    if (payload.empty()) return;
    if (payload == "[DONE]") {
        done_ = true;
        return;
    }
    handle_event(payload);
}

void OpenAIStreamReceiver::handle_event(std::string_view payload) {
    // Only these members are built; the rest of each event is checked and dropped.
    static const json wanted = json::parse(
        R"({"error":true,"usage":true,"choices":{"finish_reason":true,"delta":{"content":true,"tool_calls":true}}})");
    json event;
    try {
        event = json::parse_selected(payload, wanted);
    } catch (const json::exception& e) {
        throw std::runtime_error("Malformed SSE data JSON: " + std::string(payload) + " (" + e.what() + ")");
    }
    if (!event.is_object()) return;
    if (event.contains("error")) throw std::runtime_error("API stream error: " + std::string(payload));

    if (const json& usage = event["usage"]; !usage.is_null()) {
        std::int32_t prompt = usage.value<std::int32_t>("prompt_tokens", 0);
        std::int32_t completion = usage.value<std::int32_t>("completion_tokens", 0);
        // 32-bit addition, wrapping rather than overflowing
        auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(prompt) + static_cast<std::uint32_t>(completion));
        prompt_tokens_ = prompt;
        completion_tokens_ = completion;
        total_tokens_ = usage.value<std::int32_t>("total_tokens", sum);
    }

    const json& choices = event["choices"];
    if (!choices.is_array() || choices.empty()) return;
    const json& choice = choices[0];
    if (std::string reason = normalize_finish_reason(choice); !reason.empty()) stop_reason_ = std::move(reason);

    const json& delta = choice["delta"];
    if (const json& content = delta["content"]; !content.is_null()) {
        const std::string& text = content.as_string();
        content_ += text;
        if (on_chunk_) on_chunk_(text);
    }

    const json& calls = delta["tool_calls"];
    if (!calls.is_array()) return;
    for (const json& element : calls.as_array()) {
        const json& id = element["id"];
        const json& function = element["function"];
        const bool has_id = element.contains("id");
        const bool has_name = function.contains("name");
        const bool has_arguments = function.contains("arguments");
        if (!has_id && !has_name && !has_arguments) continue;
        ToolCall& call = tool_calls_[element.value<std::int32_t>("index", 0)];
        if (has_id) call.id = id.as_string();
        if (has_name) call.name += function["name"].as_string();
        if (has_arguments) call.arguments += function["arguments"].as_string();
    }
}

ChatCompletion OpenAIStreamReceiver::result() const {
    ChatCompletion out;
    out.message.role = "assistant";
    out.message.content = content_;
    out.message.tool_calls.reserve(tool_calls_.size());
    for (const auto& [index, call] : tool_calls_) out.message.tool_calls.push_back(call);
    if (!stop_reason_.empty())
        out.stop_reason = stop_reason_;
    else
        out.stop_reason = out.message.tool_calls.empty() ? "end_turn" : "tool_use";
    out.prompt_tokens = prompt_tokens_;
    out.completion_tokens = completion_tokens_;
    out.total_tokens = total_tokens_;
    return out;
}

}  // namespace zelvatro::llm::detail
