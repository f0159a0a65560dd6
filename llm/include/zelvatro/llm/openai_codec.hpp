#pragma once
// The OpenAI chat-completions encoding of the chat records.

#include <vector>

#include "zelvatro/core/chat.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro {

// The request's "messages" array. Tool messages carry only role, content and tool_call_id; an
// assistant message with tool calls sends no images; images turn the content into an array of parts.
json messages_to_json(const std::vector<ChatMessage>& messages);

// The request's "tools" array, each wrapped as a "function" tool.
json tools_to_json(const std::vector<ChatTool>& tools);

// The message of one element of a response's "choices". Malformed members fail with json's errors.
ChatMessage parse_response_message(const json& choice);

}  // namespace zelvatro
