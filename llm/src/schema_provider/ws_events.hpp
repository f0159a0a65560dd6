#pragma once
// Private to the schema provider's sources: reads the JSON event messages of a Responses stream
// received over WebSocket, one message at a time, through the schema's event table.
//
// Failures (thrown from on_message):
//   "openai-responses ws: server closed before response.completed[ (close=<code>[ reason="<text>"])]"
//   "openai-responses ws error: <message>"   an "error" message, or an event whose action is "error"
//   "SchemaProvider WebSocket response exceeds configured limit"   std::length_error
// An exception from on_chunk passes through unchanged. Not thread-safe: one stream, one reader.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zelvatro/core/chat.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::llm {

class WsResponsesReader {
public:
    struct Keys {
        json events;  // the schema's streaming "events" object
        std::string usage_path;
        std::string prompt_tokens_field;
        std::string completion_tokens_field;
        std::string total_tokens_field;
        std::string default_stop_reason;
    };
    using StopReader = std::function<std::string(const json&)>;
    using ChunkCallback = std::function<void(const std::string&)>;

    WsResponsesReader(Keys keys, std::size_t max_response_bytes, StopReader stop_reason, const ChunkCallback& on_chunk);

    // Throws the limit error when a message of `size` bytes would exceed the response limit.
    void admit(std::size_t size) const;
    // Checks admit() first; true once the response is done.
    bool on_message(int op, const std::string& payload);
    ChatCompletion result() const;

    std::uint64_t bytes_received() const noexcept { return received_; }

private:
    struct Block {
        std::string type, id, name, text, arguments;
        std::int32_t index = 0;
    };

    bool apply(const json& message, const std::string& type);
    void read_usage(const json& response);

    Keys keys_;
    std::size_t max_response_bytes_;
    StopReader stop_reason_;
    const ChunkCallback& on_chunk_;
    std::uint64_t received_ = 0;
    std::string content_;
    std::string stream_stop_;
    std::map<int, ToolCall> tool_calls_;
    std::vector<Block> blocks_;
    std::int32_t current_ = -1;
    std::int32_t prompt_ = 0, completion_ = 0, total_ = 0;
};

}  // namespace zelvatro::llm
