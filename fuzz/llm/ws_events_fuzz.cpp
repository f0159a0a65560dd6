// Feeds arbitrary bytes, cut into messages at each '\n', to the event interpreter as the
// WebSocket mode reads them, with the built-in "openai-responses" table. Only the documented
// failures may escape (their texts are std::runtime_error, json errors included), and the
// streamed text must equal the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "schema_provider/stream_events.hpp"

namespace {

using namespace zelvatro;

std::unique_ptr<llm::SchemaProvider> provider;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    llm::SchemaProvider::Config config;
    config.schema = "openai_responses";
    provider = llm::SchemaProvider::create(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string streamed;
    llm::schema_stream::ChunkCallback on_chunk = [&](const std::string& c) { streamed += c; };
    llm::schema_stream::EventState state;
    const llm::schema_stream::StreamTable events(*provider, llm::schema_stream::EventTransport::websocket);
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
            if (llm::schema_stream::apply_ws_message(events, op, payload, state, on_chunk)) break;
            start = end + 1;
        }
    } catch (const std::runtime_error&) {
    }
    ChatCompletion result = llm::schema_stream::assemble(*provider, state);
    if (result.message.content != streamed) std::abort();
    if (result.total_tokens < 0 || result.prompt_tokens < 0 || result.completion_tokens < 0) std::abort();
    return 0;
}
