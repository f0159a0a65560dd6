// Arbitrary bytes through the HTTP stream receiver of the schema-driven provider. The first byte
// picks the built-in schema (bits 0-1), small limits (bit 2) and an error status (bit 3); the
// second seeds the block sizes. The same body is fed once whole and once cut into blocks of 1 to
// 64 bytes: both must agree, and agree with a whole read that takes every event as a json tree
// (no flat reading); the streamed text must equal the content, no count may be negative and the
// carried line must stay within the line limit. Nothing may escape the receiver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "schema_provider/sse_parser.hpp"
#include "zelvatro/test/completion_difference.hpp"

namespace {

using namespace zelvatro;
using llm::schema_stream::SseParser;

const char* const kSchemas[] = {"openai", "openai_responses", "claude", "gemini"};
std::unique_ptr<llm::SchemaProvider> providers[8];

struct Outcome {
    ChatCompletion result;
    std::string streamed;
    std::string error;
    bool done = false;
};


Outcome run(const llm::SchemaProvider& provider, int status, std::string_view body, std::uint32_t seed,
            SseParser::Reading reading = SseParser::Reading::flat_first) {
    Outcome out;
    llm::schema_stream::ChunkCallback on_chunk = [&](const std::string& c) { out.streamed += c; };
    SseParser parser(provider, on_chunk, nullptr, nullptr, reading);
    parser.set_status(status);
    for (std::size_t at = 0; at < body.size();) {
        std::size_t n = body.size() - at;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (seed >> 16) % 64);
        }
        const bool go = parser.feed(body.data() + at, n);
        if (parser.pending_bytes() > provider.config().max_sse_line_bytes) std::abort();
        at += n;
        if (!go) break;
    }
    out.error = test::describe_error(parser.error());
    if (out.error == "unknown") std::abort();  // only standard exceptions are kept
    out.done = parser.done();
    out.result = parser.result();
    return out;
}

void check(const Outcome& o) {
    if (o.result.message.content != o.streamed) std::abort();
    if (o.result.prompt_tokens < 0 || o.result.completion_tokens < 0 || o.result.total_tokens < 0) std::abort();
}

// Gemini's calls carry no id: each read generates a fresh one.
void same(const Outcome& x, const Outcome& y, bool generated_ids) {
    if (x.error != y.error || x.done != y.done || !test::completion_difference(x.result, y.result, !generated_ids).empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (int i = 0; i < 8; ++i) {
        llm::SchemaProvider::Config config;
        config.schema = kSchemas[i & 3];
        config.api_key = "k";
        if (i & 4) {
            config.max_sse_line_bytes = 256;
            // Below libFuzzer's default maximum input length, so that the limit is reached.
            config.max_stream_response_bytes = 1024;
        }
        providers[i] = llm::SchemaProvider::create(config);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const llm::SchemaProvider& provider = *providers[data[0] & 7];
    const int status = data[0] & 8 ? 500 : 200;
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Outcome whole = run(provider, status, body, 0);
    const Outcome cut = run(provider, status, body, 1u + data[1]);
    const Outcome tree = run(provider, status, body, 0, SseParser::Reading::tree_only);
    check(whole);
    check(cut);
    const bool generated_ids = (data[0] & 3) == 3;
    same(whole, tree, generated_ids);
    // Over the response limit, a whole block is refused before a done event inside it is read.
    if (body.size() > provider.config().max_stream_response_bytes) return 0;
    same(whole, cut, generated_ids);
    return 0;
}
