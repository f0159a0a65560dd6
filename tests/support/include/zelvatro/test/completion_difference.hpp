#pragma once
// For the tests and fuzz targets that hold two readings of one stream (flat and tree, whole and
// cut into blocks) to the same result: how a kept failure reads, and where two completions differ.
// Header only, without GoogleTest, so that the fuzz targets can use it too.

#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "zelvatro/core/chat.hpp"

namespace zelvatro::test {

// "<type>: <text>" of a kept failure, "unknown" for one that is not a std::exception, empty for none.
inline std::string describe_error(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "unknown";
    }
}

// The first field in which `a` and `b` differ, as "<field>: <a> | <b>"; empty when they agree.
// `compare_ids`: false for readers that generate a fresh id for each call they read.
inline std::string completion_difference(const ChatCompletion& a, const ChatCompletion& b, bool compare_ids = true) {
    const auto differ = [](const std::string& field, const auto& x, const auto& y) -> std::string {
        if (x == y) return {};
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>)
            return field + ": \"" + x + "\" | \"" + y + "\"";
        else
            return field + ": " + std::to_string(x) + " | " + std::to_string(y);
    };
    std::string d;
    if (!(d = differ("content", a.message.content, b.message.content)).empty() ||
        !(d = differ("stop_reason", a.stop_reason, b.stop_reason)).empty() ||
        !(d = differ("prompt_tokens", a.prompt_tokens, b.prompt_tokens)).empty() ||
        !(d = differ("completion_tokens", a.completion_tokens, b.completion_tokens)).empty() ||
        !(d = differ("total_tokens", a.total_tokens, b.total_tokens)).empty() ||
        !(d = differ("tool_calls", a.message.tool_calls.size(), b.message.tool_calls.size())).empty())
        return d;
    for (std::size_t i = 0; i < a.message.tool_calls.size(); ++i) {
        const ToolCall& x = a.message.tool_calls[i];
        const ToolCall& y = b.message.tool_calls[i];
        const std::string call = "tool_calls[" + std::to_string(i) + "].";
        if ((compare_ids && !(d = differ(call + "id", x.id, y.id)).empty()) ||
            !(d = differ(call + "name", x.name, y.name)).empty() ||
            !(d = differ(call + "arguments", x.arguments, y.arguments)).empty())
            return d;
    }
    return {};
}

}  // namespace zelvatro::test
