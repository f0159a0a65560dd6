// Feeds arbitrary bytes, cut into messages at each '\n', to the reader of Responses events
// received over WebSocket, with the built-in schema's event table and a small response limit.
// Only the reader's own failures may escape, and the streamed text must equal the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "schema_provider/ws_events.hpp"
#include "zelvatro/llm/schema_provider/json_path.hpp"

namespace {

zelvatro::llm::WsResponsesReader::Keys keys;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::ifstream in(ZELVATRO_RESPONSES_SCHEMA);
    std::ostringstream text;
    text << in.rdbuf();
    zelvatro::json schema = zelvatro::json::parse(text.str());
    keys.events = schema["streaming"]["events"];
    keys.usage_path = "usage";
    keys.prompt_tokens_field = "input_tokens";
    keys.completion_tokens_field = "output_tokens";
    keys.total_tokens_field = "total_tokens";
    keys.default_stop_reason = "end_turn";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string streamed;
    zelvatro::llm::WsResponsesReader::ChunkCallback on_chunk = [&](const std::string& c) { streamed += c; };
    auto stop = [](const zelvatro::json& m) {
        auto s = zelvatro::llm::json_path::at_path(m, "response.status");
        return s && s->is_string() ? s->as_string() : std::string();
    };
    zelvatro::llm::WsResponsesReader reader(keys, 4096, stop, on_chunk);
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        std::size_t start = 0;
        while (start <= input.size()) {
            std::size_t end = input.find('\n', start);
            if (end == std::string::npos) end = input.size();
            std::string payload = input.substr(start, end - start);
            // A leading 0x08 byte makes the message a close frame.
            const int op = !payload.empty() && payload[0] == '\x08' ? 8 : 1;
            if (op == 8) payload.erase(0, 1);
            if (reader.on_message(op, payload)) break;
            start = end + 1;
        }
    } catch (const std::runtime_error&) {
    } catch (const std::length_error&) {
    }
    zelvatro::ChatCompletion result = reader.result();
    if (result.message.content != streamed) std::abort();
    if (result.total_tokens < 0 || result.prompt_tokens < 0 || result.completion_tokens < 0) std::abort();
    return 0;
}
