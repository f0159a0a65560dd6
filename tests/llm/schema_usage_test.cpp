// Token counts on every path of the schema-driven provider that reads them: the whole answer, the
// HTTP stream (both event formats, flat and tree reading) and the WebSocket mode, for each
// built-in schema. A count below zero reads as 0, so no path hands out a negative count, and a
// later event's negative count never replaces an earlier positive one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "schema_cases.hpp"
#include "schema_provider/sse_parser.hpp"
#include "schema_provider/stream_events.hpp"

namespace zelvatro::llm {
namespace {

enum class Path { answer, http_stream, websocket };

// The counts the path reads from `input`: an answer, a stream body, or WebSocket messages one a line.
TokenUsage read_counts(const SchemaProvider& p, Path path, const std::string& input,
                       schema_stream::SseParser::Reading reading) {
    const schema_stream::ChunkCallback no_chunks;  // the parser keeps a reference
    ChatCompletion c;
    switch (path) {
        case Path::answer:
            return p.parse_usage(json::parse(input));
        case Path::http_stream: {
            schema_stream::SseParser parser(p, no_chunks, nullptr, nullptr, reading);
            parser.set_status(200);
            parser.feed(input.data(), input.size());
            EXPECT_FALSE(parser.error());
            c = parser.result();
            break;
        }
        case Path::websocket: {
            schema_stream::StreamTable table(p, schema_stream::EventTransport::websocket);
            schema_stream::EventState state;
            std::istringstream lines(input);
            for (std::string message; std::getline(lines, message);)
                schema_stream::apply_ws_message(table, 1, message, state, no_chunks);
            c = schema_stream::assemble(p, state);
            break;
        }
    }
    return {c.prompt_tokens, c.completion_tokens, c.total_tokens};
}

TEST(SchemaUsage, NegativeCountsReadAsZeroOnEveryPath) {
    const struct {
        const char* schema;
        Path path;
        std::string input;
        TokenUsage want;
    } cases[] = {
        {"openai", Path::answer,
         R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":-5,"completion_tokens":7,"total_tokens":-8}})",
         {0, 7, 0}},
        {"openai_responses", Path::answer, R"({"output":[],"usage":{"input_tokens":-5,"output_tokens":7,"total_tokens":-8}})",
         {0, 7, 0}},
        // No total key: the total is the sum of the counts as read.
        {"claude", Path::answer, R"({"content":[],"usage":{"input_tokens":-5,"output_tokens":7}})", {0, 7, 7}},
        {"claude", Path::answer, R"({"usage":{"input_tokens":-2147483648,"output_tokens":-1}})", {0, 0, 0}},
        {"gemini", Path::answer,
         R"({"candidates":[],"usageMetadata":{"promptTokenCount":-5,"candidatesTokenCount":7,"totalTokenCount":-8}})",
         {0, 7, 0}},

        // The final event replaces all three counts.
        {"openai_responses", Path::http_stream,
         R"(data: {"type":"response.completed","response":{"usage":{"total_tokens":-8}}})" "\n",
         {0, 0, 0}},
        {"openai_responses", Path::http_stream,
         "event: response.output_item.added\n" R"(data: {"item":{"type":"message"}})" "\n\n"
         "event: response.completed\n"
         R"(data: {"response":{"usage":{"input_tokens":-5,"output_tokens":7,"total_tokens":-8}}})" "\n\n",
         {0, 7, 0}},
        // Deltas: a count that is not positive leaves the one before.
        {"claude", Path::http_stream,
         "event: message_start\n" R"(data: {"message":{"usage":{"input_tokens":-5,"output_tokens":3}}})" "\n\n"
         "event: message_delta\n" R"(data: {"usage":{"output_tokens":-7}})" "\n\n"
         "event: message_stop\ndata: {}\n\n",
         {0, 3, 3}},
        {"openai", Path::http_stream,
         R"(data: {"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":7,"total_tokens":11}})" "\n\n"
         R"(data: {"choices":[],"usage":{"prompt_tokens":-5,"completion_tokens":-1,"total_tokens":-8}})" "\n\n"
         "data: [DONE]\n\n",
         {4, 7, 11}},
        {"gemini", Path::http_stream,
         R"(data: {"candidates":[],"usageMetadata":{"promptTokenCount":-5,"candidatesTokenCount":7,"totalTokenCount":-8}})" "\n\n",
         {0, 7, 0}},

        // Without a positive total the WebSocket mode sums the counts.
        {"openai_responses", Path::websocket,
         R"({"type":"response.completed","response":{"usage":{"input_tokens":-5,"output_tokens":7,"total_tokens":-8}}})",
         {0, 7, 7}},
        {"openai_responses", Path::websocket,
         R"({"type":"response.completed","response":{"usage":{"total_tokens":-8}}})", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto p = test::builtin(c.schema);
        for (auto reading : {schema_stream::SseParser::Reading::flat_first, schema_stream::SseParser::Reading::tree_only}) {
            if (reading == schema_stream::SseParser::Reading::tree_only && c.path != Path::http_stream) continue;
            SCOPED_TRACE(std::string(c.schema) + ": " + c.input);
            const TokenUsage got = read_counts(*p, c.path, c.input, reading);
            EXPECT_EQ(got.prompt_tokens, c.want.prompt_tokens);
            EXPECT_EQ(got.completion_tokens, c.want.completion_tokens);
            EXPECT_EQ(got.total_tokens, c.want.total_tokens);
        }
    }
}

}  // namespace
}  // namespace zelvatro::llm
