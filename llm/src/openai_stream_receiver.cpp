/*
 * Turns the byte blocks of a chat completions SSE stream into one ChatCompletion. feed takes each
 * network block, stores any exception in error_ and returns false to stop delivery. consume splits
 * blocks into lines and carries only an unterminated tail in buffer_. end_line and handle_line
 * strip the CR and the "data:" prefix, and handle_event parses each payload, with a flat document
 * first and a selected json tree second. apply_event folds text, tool call pieces, usage and
 * finish reason into members that result() assembles; while status_ is not 200, the body is kept
 * as error text instead.
 */
#include "zelvatro/llm/detail/openai_stream_receiver.hpp"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "openai_helpers.hpp"
#include "zelvatro/core/flat_json.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::llm::detail {

namespace {

// Cap on the bytes of a non-200 body kept for the error message; a larger body throws rather than
// being cut.
constexpr std::size_t kMaxErrorBodyBytes = 65536;

[[noreturn]] void throw_line_limit() {
    throw std::length_error("OpenAIProvider SSE line exceeds configured limit");
}

}  // namespace

OpenAIStreamReceiver::OpenAIStreamReceiver(std::size_t max_sse_line_bytes, std::size_t max_stream_response_bytes,
                                           const ChunkCallback& on_chunk)
    : max_line_(max_sse_line_bytes),
      max_total_(max_stream_response_bytes),
      on_chunk_(on_chunk),
      doc_(std::make_unique<flat::FlatDoc>()) {}

OpenAIStreamReceiver::~OpenAIStreamReceiver() = default;

// noexcept because it runs inside the HTTP client's receive callback; an exception is kept in
// error_ for the caller to rethrow after the transfer. After an error or [DONE], every further
// block is refused.
bool OpenAIStreamReceiver::feed(const char* data, std::size_t size) noexcept {
    if (error_ || done_) return false;
    try {
        consume(data, size);
    } catch (...) {
        error_ = std::current_exception();
        return false;
    }
    // Returns false right after [DONE] as well, so a finished stream stops the transfer even
    // though it succeeded.
    return !done_;
}

void OpenAIStreamReceiver::consume(const char* data, std::size_t size) {
    // Written as a subtraction so the sum cannot overflow; received_ never exceeds max_total_,
    // because a block is counted only after it fits. Example: limit 100, received 90, block 20
    // gives 20 > 10 and throws.
    if (size > max_total_ - received_)
        throw std::length_error("OpenAIProvider stream exceeds configured response limit");
    received_ += size;

    if (status_ != 200) {
        if (size > kMaxErrorBodyBytes - error_body_.size())
            throw std::length_error("OpenAIProvider error response exceeds configured limit");
        error_body_.append(data, size);
        return;
    }

    // Lines are handled where they arrive; only an unterminated one is kept, to be finished by
    // the next block.
    const char* p = data;
    const char* const end = data + size;
    auto line_end = [&]() -> const char* {
        if (p == end) return nullptr;
        return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    };
    // A tail left by the previous block is finished first. If this block has no newline either,
    // the whole block joins the tail; std::min keeps the subtraction from going below zero.
    // Example: max_line_ 10, tail 6, block 5 gives 5 > 4 and throws.
    if (!buffer_.empty()) {
        const char* newline = line_end();
        if (!newline) {
            if (size > max_line_ - std::min(max_line_, buffer_.size())) throw_line_limit();
            buffer_.append(data, size);
            return;
        }
        buffer_.append(p, newline);
        p = newline + 1;
        end_line(buffer_);
        buffer_.clear();
        // Bytes after [DONE] in the same block are never looked at.
        if (done_) return;
    }
    while (const char* newline = line_end()) {
        end_line(std::string_view(p, static_cast<std::size_t>(newline - p)));
        p = newline + 1;
        if (done_) return;
    }
    // The leftover is a line with no newline yet; it is bounded here so the buffer never holds
    // more than max_line_ bytes.
    if (static_cast<std::size_t>(end - p) > max_line_) throw_line_limit();
    buffer_.assign(p, end);
}

void OpenAIStreamReceiver::end_line(std::string_view line) {
    // The length is checked before the CR is dropped, so the CR counts toward the limit.
    if (line.size() > max_line_) throw_line_limit();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle_line(line);
}

void OpenAIStreamReceiver::handle_line(std::string_view line) {
    constexpr std::string_view prefix = "data:";
    // Lines of other SSE fields, comments and blank lines are ignored; each data line is handled
    // as a whole event, and lines are never joined.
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
    // Only these members are indexed or built; the rest of each event is checked and dropped.
    static const json wanted = json::parse(
        R"({"error":true,"usage":true,"choices":{"finish_reason":true,"delta":{"content":true,"tool_calls":true}}})");
    static const flat::Selection selection(wanted);
    // A payload the flat reader refuses is parsed again as a tree, so the tree parser decides
    // whether it is malformed and what error text to give.
    if (!tree_only_ && doc_->read(payload, &selection)) {
        apply_event(flat::FlatView(*doc_), doc_->root(), payload);
        return;
    }
    json event;
    try {
        event = json::parse_selected(payload, wanted);
    } catch (const json::exception& e) {
        throw std::runtime_error("Malformed SSE data JSON: " + std::string(payload) + " (" + e.what() + ")");
    }
    apply_event(flat::TreeView(), &event, payload);
}

// content_ grows whether or not a callback is set; the callback is handed chunk_, a reused member
// that is overwritten by the next emit.
void OpenAIStreamReceiver::emit(std::string_view text) {
    content_ += text;
    if (!on_chunk_) return;
    chunk_.assign(text);
    on_chunk_(chunk_);
}

// The views answer as json's const accessors would, so each failure (a member of the wrong type)
// comes at the same point, after the same effects, whichever view reads the event.
template <class View>
void OpenAIStreamReceiver::apply_event(const View& v, typename View::Node event, std::string_view payload) {
    using Node = typename View::Node;
    if (!v.is_object(event)) return;
    const auto [error, usage, choices] = v.members(event, "error", "usage", "choices");
    // Only the presence of an error member counts, whatever its value; the whole payload goes into
    // the message.
    if (error) throw std::runtime_error("API stream error: " + std::string(payload));

    if (usage && !v.is_null(usage)) {
        std::int32_t prompt = flat::int32_member(v, usage, "prompt_tokens");
        std::int32_t completion = flat::int32_member(v, usage, "completion_tokens");
        // 32-bit addition, wrapping rather than overflowing
        auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(prompt) + static_cast<std::uint32_t>(completion));
        prompt_tokens_ = prompt;
        completion_tokens_ = completion;
        total_tokens_ = flat::int32_member(v, usage, "total_tokens", sum);
    }

    if (!choices || !v.is_array(choices)) return;
    // Only the first choice is read; other choices are dropped.
    Node choice = v.element(choices, 0);
    if (!choice) return;
    const auto [reason, delta] = v.members(choice, "finish_reason", "delta");
    // A finish_reason that is not a string is normalized from empty text.
    if (reason && !v.is_null(reason))
        stop_reason_ = normalize_finish_reason_text(v.is_string(reason) ? v.text(reason) : std::string_view());
    if (!delta) return;
    const auto [content, calls] = v.members(delta, "content", "tool_calls");
    if (content && !v.is_null(content)) emit(v.text(content));

    if (!calls || !v.is_array(calls)) return;
    v.each(calls, [&](Node element) {
        const auto [id, function] = v.members(element, "id", "function");
        const auto [name, arguments] = function ? v.members(function, "name", "arguments") : std::array<Node, 2>{};
        // An element that has only an index (or nothing) changes no call.
        if (!id && !name && !arguments) return;
        // Pieces with the same index merge into one call: the id is replaced, while the name and
        // arguments are appended. Example: arguments "{\"a\"" and then ":1}" give "{\"a\":1}".
        ToolCall& call = tool_calls_[flat::int32_member(v, element, "index")];
        if (id) call.id = v.text(id);
        if (name) call.name += v.text(name);
        if (arguments) call.arguments += v.text(arguments);
    });
}

ChatCompletion OpenAIStreamReceiver::result() const {
    ChatCompletion out;
    out.message.role = "assistant";
    out.message.content = content_;
    out.message.tool_calls.reserve(tool_calls_.size());
    for (const auto& [index, call] : tool_calls_) out.message.tool_calls.push_back(call);
    // Without a reported reason, the result is "tool_use" when any tool call arrived and
    // "end_turn" otherwise.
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
