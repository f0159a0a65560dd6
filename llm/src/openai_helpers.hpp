#pragma once
// Private to the OpenAI provider's sources.

#include <string>
#include <string_view>

#include "zelvatro/core/json.hpp"

namespace zelvatro::llm {
namespace {

// The normalised stop reason of a finish_reason string.
[[maybe_unused]] std::string normalize_finish_reason_text(std::string_view text) {
    if (text == "stop") return "end_turn";
    if (text == "length") return "max_tokens";
    if (text == "tool_calls" || text == "function_call") return "tool_use";
    if (text == "content_filter") return "content_filter";
    return "unknown";
}

// The normalised stop reason of one choice; empty when the choice gives none, so that the caller
// can infer one from the message.
[[maybe_unused]] std::string normalize_finish_reason(const json& choice) {
    const json& reason = choice["finish_reason"];
    if (reason.is_null()) return {};
    return normalize_finish_reason_text(reason.is_string() ? std::string_view(reason.as_string()) : std::string_view());
}

// The chat-completions path under a base URL's path prefix: "/v1" is added unless the prefix
// already ends with it.
[[maybe_unused]] std::string chat_completions_path(std::string prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (prefix.size() >= 3 && prefix.compare(prefix.size() - 3, 3, "/v1") == 0) return prefix + "/chat/completions";
    return prefix + "/v1/chat/completions";
}

}  // namespace
}  // namespace zelvatro::llm
