#pragma once
// The body receiver of OpenAIProvider::complete_stream: turns the bytes of a chat-completions
// Server-Sent-Event stream into a ChatCompletion under the configured size limits. Exposed for
// the provider's tests, benchmark and fuzz target; applications use the provider.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zelvatro/core/chat.hpp"

namespace zelvatro::flat {
class FlatDoc;
}

namespace zelvatro::llm::detail {

class OpenAIStreamReceiver {
public:
    using ChunkCallback = std::function<void(const std::string&)>;

    // `on_chunk` is borrowed and may be empty.
    OpenAIStreamReceiver(std::size_t max_sse_line_bytes, std::size_t max_stream_response_bytes,
                         const ChunkCallback& on_chunk);
    ~OpenAIStreamReceiver();
    OpenAIStreamReceiver(const OpenAIStreamReceiver&) = delete;
    OpenAIStreamReceiver& operator=(const OpenAIStreamReceiver&) = delete;

    void set_status(int status) noexcept { status_ = status; }
    int status() const noexcept { return status_; }

    // One block of body bytes. Returns false when the transfer must stop: after "[DONE]" or after a
    // failure, which is then kept in error() (nothing escapes from here).
    bool feed(const char* data, std::size_t size) noexcept;

    std::exception_ptr error() const noexcept { return error_; }
    bool done() const noexcept { return done_; }
    const std::string& error_body() const noexcept { return error_body_; }
    // Bytes of an unterminated line.
    std::string pending_line() const { return buffer_; }
    bool has_pending_line() const noexcept { return !buffer_.empty(); }

    // Every event through json's tree reader, never the flat one: for the tests and the fuzz
    // target that hold the two to the same results.
    void use_tree_reader_only() noexcept { tree_only_ = true; }

    // The completion assembled so far: the accumulated content, the tool calls by index, the last
    // stop reason (or one inferred from the calls) and the last usage counts.
    ChatCompletion result() const;

private:
    void consume(const char* data, std::size_t size);
    void end_line(std::string_view line);
    void handle_line(std::string_view line);
    void handle_event(std::string_view payload);
    // One event, read through either view of its text (flat_json.hpp).
    template <class View>
    void apply_event(const View& v, typename View::Node event, std::string_view payload);
    void emit(std::string_view text);

    std::size_t max_line_;
    std::size_t max_total_;
    const ChunkCallback& on_chunk_;

    int status_ = 0;
    std::size_t received_ = 0;
    std::string buffer_;  // an unterminated line
    std::string error_body_;
    std::string content_;
    std::string stop_reason_;
    std::int32_t prompt_tokens_ = 0;
    std::int32_t completion_tokens_ = 0;
    std::int32_t total_tokens_ = 0;
    std::map<std::int32_t, ToolCall> tool_calls_;
    bool done_ = false;
    bool tree_only_ = false;
    std::exception_ptr error_;

    // Kept between events, so that reading one allocates nothing once they have grown.
    std::unique_ptr<flat::FlatDoc> doc_;
    std::string chunk_;
};

}  // namespace zelvatro::llm::detail
