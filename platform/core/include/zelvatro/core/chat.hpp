#pragma once
// Chat records shared by providers, wrappers and agents.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvatro/bridge/cancel_token.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro {

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text exactly as the service sent it
};

struct ChatMessage {
    std::string role;  // "system", "user", "assistant" or "tool"
    std::string content;
    std::vector<ToolCall> tool_calls;
    std::string tool_call_id;
    std::string tool_name;
    std::string tool_status;
    bool tool_retryable = false;
    bool tool_effect_uncertain = false;
    std::vector<std::string> image_urls;
};

struct ChatTool {
    std::string name;
    std::string description;
    json parameters;  // JSON Schema of the arguments
};

struct CompletionParams {
    std::string model;  // empty: the provider's configured model
    std::vector<ChatMessage> messages;
    std::vector<ChatTool> tools;
    float temperature = 0.7f;  // negative or NaN: not sent
    std::int32_t max_tokens = -1;  // below 1: not sent
    std::shared_ptr<graph::CancelToken> cancel_token;
    json extra_fields;
    std::int32_t timeout_seconds = -1;  // below 1: the provider's configured timeout
};

struct ChatCompletion {
    ChatMessage message;
    std::string stop_reason = "unknown";
    std::int32_t prompt_tokens = 0;
    std::int32_t completion_tokens = 0;
    std::int32_t total_tokens = 0;
};

// HTTP 429 from a service; retry_after_seconds is -1 when the service gave no usable value.
class RateLimitError : public std::runtime_error {
public:
    RateLimitError(const std::string& message, std::int32_t retry_after)
        : std::runtime_error(message), retry_after_seconds(retry_after) {}
    std::int32_t retry_after_seconds = -1;
};

}  // namespace zelvatro
