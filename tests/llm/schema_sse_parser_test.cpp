// The HTTP stream receiver of the schema-driven provider on recorded streams of each built-in
// format, cut into blocks at random places, with CRLF and CR line ends, and at its limits.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_openai.hpp"
#include "llm_test_util.hpp"
#include "schema_cases.hpp"
#include "schema_provider/sse_parser.hpp"
#include "zelvatro/test/completion_difference.hpp"

namespace zelvatro::llm {
namespace {

using schema_stream::SseParser;

// The result of one parser run. chunks concatenates every text the callback got and chunk_calls
// counts the calls, so two readings can be compared on how text was delivered as well as what.
struct Outcome {
    ChatCompletion result;
    std::string chunks;
    // Counted separately from chunks, since two runs could give the same text in different numbers
    // of calls.
    std::size_t chunk_calls = 0;
    std::string error;  // text of the kept failure
    bool done = false;
    bool stopped = false;  // feed answered false before the last block
};

// Feeds the blocks in order and stops at the first feed that answers false. It then reads the kept
// failure's text, done() and result(). Defaults: status 200, no control, no cancel token, and the
// flat-first reading.
Outcome parse(const SchemaProvider& p, const std::vector<std::string>& blocks, int status = 200,
              SseParser::Control* control = nullptr, const graph::CancelToken* token = nullptr,
              SseParser::Reading reading = SseParser::Reading::flat_first) {
    Outcome out;
    schema_stream::ChunkCallback on_chunk = [&](const std::string& c) {
        out.chunks += c;
        ++out.chunk_calls;
    };
    SseParser parser(p, on_chunk, control, token, reading);
    parser.set_status(status);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!parser.feed(blocks[i].data(), blocks[i].size())) {
            // A false answer on the final block is not counted as stopping early; only blocks left
            // unfed set it.
            out.stopped = i + 1 < blocks.size();
            break;
        }
    }
    // error() holds an exception_ptr, and rethrowing it is the only way to read its message.
    if (parser.error()) {
        try {
            std::rethrow_exception(parser.error());
        } catch (const std::exception& e) {
            out.error = e.what();
        }
    }
    out.done = parser.done();
    out.result = parser.result();
    return out;
}

// The search resumes after the inserted text, so replacing "\n" with "\r\n" does not match the
// newly inserted "\n" again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

struct Call {
    std::string id;  // empty: a generated id is expected
    std::string name;
    std::string arguments;
};

// One recorded stream file with its schema and everything it must yield. When error is non-empty,
// only the error, the streamed chunks and the content are checked.
struct Fixture {
    const char* schema;
    const char* file;
    std::string content;
    std::vector<Call> calls;
    std::string stop;
    // Expected token counts as the parser reports them, compared only when no error is expected.
    int prompt, completion, total;
    std::string error;
};

// Built once, in a function-local static.
const std::vector<Fixture>& fixtures() {
    // The gemini tool fixture lists empty ids, so each of its three calls must get a generated,
    // distinct id, and its last call has empty arguments.
    static const std::vector<Fixture> all = {
        {"openai", "tool_calls.sse", "", {{"call_a", "f", R"({"city":"Paris"})"}, {"call_b", "g", "{}"}}, "tool_use", 30, 20, 50, ""},
        {"openai", "crlf.sse", "Hello, world \xC3\xA9\xE2\x9C\x93", {}, "end_turn", 12, 4, 16, ""},
        {"openai_responses", "schema_sse/responses_text_tool.sse", "Let me look that up \xE2\x80\x94 one moment.",
         {{"call_weather_1", "get_weather", R"({"city":"Paris"})"}}, "tool_use", 37, 21, 58, ""},
        {"openai_responses", "schema_sse/responses_incomplete.sse", "Once upon a time", {}, "max_tokens", 12, 4, 16, ""},
        {"openai_responses", "schema_sse/responses_failed.sse", "Partial", {}, "", 0, 0, 0,
         "SchemaProvider stream error: The server had an error while processing your request."},
        {"openai_responses", "schema_sse/responses_error.sse", "", {}, "", 0, 0, 0,
         "SchemaProvider stream error: Rate limit reached for requests"},
        // The message in the event's error object.
        {"openai_responses", "schema_sse/responses_quota_error.sse", "", {}, "", 0, 0, 0,
         "SchemaProvider stream error: You exceeded your current quota, please check your plan and billing details."},
        {"claude", "schema_sse/claude_text_tool.sse", "Okay, let me check the weather in caf\xC3\xA9 town.",
         {{"toolu_01", "get_weather", R"({"location": "San Francisco, CA"})"}, {"toolu_02", "get_time", "{}"}},
         "tool_use", 472, 89, 561, ""},
        {"claude", "schema_sse/claude_max_tokens.sse", "Hello!", {}, "max_tokens", 25, 15, 40, ""},
        {"claude", "schema_sse/claude_error.sse", "Hel", {}, "", 25, 1, 0, "SchemaProvider stream error: Overloaded"},
        // The last cumulative input count, from message_delta.
        {"claude", "schema_sse/claude_cumulative_usage.sse", "Paris is the capital of France.", {}, "end_turn", 61, 12, 73,
         ""},
        // Input whole in the block, no delta; then an empty delta and the input's text, which replace it.
        {"claude", "schema_sse/claude_block_input.sse", "",
         {{"toolu_07", "roll_dice", R"({"count":2,"sides":6})"}, {"toolu_08", "get_weather", R"({"city": "Lyon"})"}},
         "tool_use", 310, 57, 367, ""},
        // A call in message_start's content comes before the streamed ones.
        {"claude", "schema_sse/claude_start_content.sse", "",
         {{"toolu_09", "lookup_order", R"({"order_id":"A-1001"})"}, {"toolu_10", "lookup_order", R"({"order_id":"A-1002"})"}},
         "tool_use", 512, 48, 560, ""},
        {"gemini", "schema_sse/gemini_text.sse", "The capital of France is Paris.", {}, "end_turn", 8, 7, 15, ""},
        {"gemini", "schema_sse/gemini_tool.sse", "Checking both.",
         {{"", "get_weather", R"({"city":"Paris"})"}, {"", "get_weather", R"({"city":"Rome"})"}, {"", "get_time", ""}},
         "end_turn", 30, 14, 44, ""},
        // Thought parts are no answer text.
        {"gemini", "schema_sse/gemini_thoughts.sse", "Water boils at 100 \xC2\xB0" "C at sea level.", {}, "end_turn", 11, 10, 96, ""},
    };
    return all;
}

// Content must equal both the text delivered through the callback and the final message, so
// nothing is streamed that the result lacks, or the reverse.
void expect_fixture(const Fixture& f, const Outcome& got) {
    EXPECT_EQ(got.error, f.error);
    EXPECT_EQ(got.chunks, f.content);
    EXPECT_EQ(got.result.message.content, f.content);
    // A failed stream is not judged on stop reason, usage or calls.
    if (!f.error.empty()) return;
    EXPECT_EQ(got.result.stop_reason, f.stop);
    EXPECT_EQ(got.result.prompt_tokens, f.prompt);
    EXPECT_EQ(got.result.completion_tokens, f.completion);
    EXPECT_EQ(got.result.total_tokens, f.total);
    ASSERT_EQ(got.result.message.tool_calls.size(), f.calls.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < f.calls.size(); ++i) {
        const ToolCall& call = got.result.message.tool_calls[i];
        if (f.calls[i].id.empty())
            EXPECT_TRUE(std::regex_match(call.id, std::regex("call_[0-9A-Za-z]{24}"))) << call.id;
        else
            EXPECT_EQ(call.id, f.calls[i].id);
        ids.insert(call.id);
        EXPECT_EQ(call.name, f.calls[i].name);
        EXPECT_EQ(call.arguments, f.calls[i].arguments);
    }
    // Every call id, given or generated, must be distinct from the others.
    EXPECT_EQ(ids.size(), f.calls.size());
}

// Each fixture is parsed whole, then cut at places chosen by seeds 1 to 20, then with every line
// end rewritten; all runs must yield the same fixture.
TEST(SchemaSseParser, FixturesWholeRechunkedAndWithOtherLineEnds) {
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.file);
        auto p = test::builtin(f.schema);
        const std::string text = test::llm_fixture(f.file);
        expect_fixture(f, parse(*p, {text}));
        for (unsigned seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(seed);
            expect_fixture(f, parse(*p, test::rechunk(text, seed)));
        }
        // Lines end at "\n", "\r\n" or a lone "\r", as the event-stream syntax says.
        const std::string lf = replace_all(text, "\r\n", "\n");
        // Starting from the LF-only text keeps files that already use CRLF from ending up with CR
        // CR LF.
        expect_fixture(f, parse(*p, test::rechunk(replace_all(lf, "\n", "\r\n"), 7)));
        expect_fixture(f, parse(*p, test::rechunk(replace_all(lf, "\n", "\r"), 8)));
        // Lone CRs in blocks of size 1.
        expect_fixture(f, parse(*p, test::pieces(replace_all(lf, "\n", "\r"), 1)));
    }
}

// A provider whose per-line and whole-stream byte limits are given, for testing the limits.
std::unique_ptr<SchemaProvider> limited(const std::string& schema, std::size_t line, std::size_t total) {
    SchemaProvider::Config c;
    c.schema = schema;
    c.max_sse_line_bytes = line;
    c.max_stream_response_bytes = total;
    return SchemaProvider::create(c);
}

// The exact messages the two limits raise, compared as text.
const char* const kLine = "SchemaProvider SSE line exceeds configured limit";
const char* const kTotal = "SchemaProvider stream exceeds configured response limit";

// A line may hold 32 bytes, and a CR before its LF counts toward them. An unfinished line fails as
// soon as it passes the limit, even when the extra byte arrives in a later block. The whole stream
// may hold 100 bytes, and 101 fails.
TEST(SchemaSseParser, LineAndResponseLimits) {
    auto p = limited("openai", 32, 100);
    // A leading colon makes the line an SSE comment, so only its length matters: 2 + 30 = 32
    // bytes.
    const std::string at_limit = ": " + std::string(30, 'x');  // 32 bytes, a comment
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        std::string error;
    };
    const Case cases[] = {
        {"line of the limit", {at_limit + "\n"}, ""},
        {"line of the limit in bytes", test::pieces(at_limit + "\n", 1), ""},
        {"one more byte", {at_limit + "y\n"}, kLine},
        {"a CR counts", {at_limit + "\r\n"}, kLine},
        {"unfinished line over the limit", {at_limit + "y"}, kLine},
        {"unfinished line over the limit across blocks", {at_limit, "y"}, kLine},
        {"unfinished line of the limit", {at_limit}, ""},
        {"total of the limit", {std::string(100, '\n')}, ""},
        {"total one over", {std::string(99, '\n'), "\n\n"}, kTotal},
    };
    // An empty expected error means the run must end with no failure at all.
    for (const Case& k : cases) {
        Outcome got = parse(*p, k.blocks);
        EXPECT_EQ(got.error, k.error) << k.what;
    }
    // The response limit covers error bodies too.
    EXPECT_EQ(parse(*p, {std::string(101, 'e')}, 500).error, kTotal);
}

// With any status but 200, 0 included, the body is kept as an error body of up to 65536 bytes
// across feeds. One byte more makes feed answer false and keeps a std::length_error.
TEST(SchemaSseParser, ErrorBodyIsKeptUpTo64KiB) {
    auto p = test::builtin("openai");
    const std::string body(65536, 'e');
    for (int status : {0, 429, 500}) {
        // An empty callback is passed.
        schema_stream::ChunkCallback none;
        SseParser parser(*p, none, nullptr, nullptr);
        parser.set_status(status);
        // Two feeds of 40000 and 25536 bytes reach exactly 65536.
        EXPECT_TRUE(parser.feed(body.data(), 40000));
        EXPECT_TRUE(parser.feed(body.data() + 40000, body.size() - 40000));
        EXPECT_EQ(parser.error_body(), body);
        EXPECT_FALSE(parser.feed("e", 1));
        ASSERT_TRUE(parser.error());
        EXPECT_THROW(std::rethrow_exception(parser.error()), std::length_error);
    }
}

// A data line whose JSON fails, or whose content has the wrong type, is dropped whole, its tool
// call "lost" included. "data:" with no blank is not read at all. A fragment with only an index
// adds no call. A zero count keeps the earlier value (prompt stays 9). The total 3 is kept as
// sent, not recomputed. Lines after [DONE] are ignored.
TEST(SchemaSseParser, DataLinesThatFailAreSkipped) {
    auto p = test::builtin("openai");
    const std::string stream =
        "data: {not json\n"
        "data: {\"choices\":[{\"delta\":{\"content\":5,\"tool_calls\":[{\"index\":0,\"id\":\"lost\"}]}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
        "data:{\"choices\":[{\"delta\":{\"content\":\"no blank\"}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2}]}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":0}}\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":4,\"total_tokens\":3}}\n"
        "data: [DONE]\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n";
    Outcome got = parse(*p, {stream});
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.result.message.content, "ab");
    EXPECT_TRUE(got.result.message.tool_calls.empty());  // neither the skipped nor the empty fragment
    EXPECT_EQ(got.result.prompt_tokens, 9);
    EXPECT_EQ(got.result.completion_tokens, 4);
    EXPECT_EQ(got.result.total_tokens, 3);
    EXPECT_EQ(got.result.stop_reason, "end_turn");  // the schema's default
}

// For gemini, "data: [DONE]" is no end: done stays false, feed keeps answering true and later
// events are still read.
TEST(SchemaSseParser, GeminiHasNoEndSignal) {
    auto p = test::builtin("gemini");
    Outcome got = parse(*p, {"data: [DONE]\n", "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]}}]}\n"});
    EXPECT_FALSE(got.done);
    EXPECT_FALSE(got.stopped);
    EXPECT_EQ(got.result.message.content, "x");
}

// An event line names only the data line after it; a blank line drops the name, and an unnamed
// data line is read by its own "type" member.
TEST(SchemaSseParser, EventNamesApplyToTheNextDataLineOnly) {
    auto p = test::builtin("claude");
    const std::string start = "event: content_block_start\ndata: {\"content_block\":{\"type\":\"text\"}}\n\n";
    const std::string delta = "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"T\"}}\n";
    // Named x, then an empty line: the event's own type decides.
    EXPECT_EQ(parse(*p, {start + "event: message_stop\n\n" + delta}).result.message.content, "T");
    // Without the empty line the name holds: a stop, then nothing more.
    Outcome named = parse(*p, {start + "event: message_stop\n" + delta});
    // The named stop marks the stream done, so the delta after it adds no text.
    EXPECT_TRUE(named.done);
    EXPECT_EQ(named.result.message.content, "");
    // Lines without the blank after the colon, ids and comments are skipped.
    Outcome skipped = parse(*p, {start + "event:message_stop\nid: 4\n: hi\n" + delta});
    // "event:message_stop" lacks the blank after the colon, so it names nothing and the delta is
    // read by its own type.
    EXPECT_FALSE(skipped.done);
    EXPECT_EQ(skipped.result.message.content, "T");
}

// A throw from the callback makes feed answer false and is kept as the parser's error. The text
// "b" is already in the result when the callback throws, so content is "ab", and "c" is never
// read.
TEST(SchemaSseParser, ThrowingOnChunkStopsTheStream) {
    auto p = test::builtin("openai");
    schema_stream::ChunkCallback on_chunk = [](const std::string& c) {
        if (c == "b") throw std::runtime_error("consumer failed");
    };
    SseParser parser(*p, on_chunk, nullptr, nullptr);
    parser.set_status(200);
    const std::string stream = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
                               "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n"
                               "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n";
    EXPECT_FALSE(parser.feed(stream.data(), stream.size()));
    ASSERT_TRUE(parser.error());
    test::expect_error<std::runtime_error>([&] { std::rethrow_exception(parser.error()); }, "consumer failed");
    EXPECT_EQ(parser.result().message.content, "ab");
}

// A stop or cancellation set before the first block makes feed answer false with no failure kept
// and nothing read.
TEST(SchemaSseParser, StopsOnCancellationWithoutAFailure) {
    auto p = test::builtin("openai");
    const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";
    SseParser::Control control;
    control.stopped = true;
    // stopped is true because a second block was still waiting to be fed.
    Outcome by_control = parse(*p, {line, line}, 200, &control);
    EXPECT_TRUE(by_control.stopped);
    EXPECT_EQ(by_control.error, "");
    EXPECT_EQ(by_control.result.message.content, "");

    // A cancelled token has the same effect as a set control flag.
    graph::CancelToken token;
    token.cancel();
    Outcome by_token = parse(*p, {line, line}, 200, nullptr, &token);
    EXPECT_TRUE(by_token.stopped);
    EXPECT_EQ(by_token.result.message.content, "");
}


// Events of unusual form, each read flat where the flat reader takes it and as a json tree: both
// readings must give the same stream. Most bodies end with an ordinary delta, so a reading that
// lost its footing on an odd line shows.
TEST(SchemaSseParser, FlatAndTreeReadingsAgree) {
    // One hundred nested arrays, 200 bytes in all, to test deep nesting.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // Builds an unnamed event: a data line and the blank line that ends it.
    const auto chat = [](const std::string& event) { return "data: " + event + "\n\n"; };
    const std::string chat_tail = chat(R"({"choices":[{"delta":{"content":"."}}]})");
    // Builds an event with an event-name line before its data.
    const auto named = [](const char* name, const std::string& event) {
        return std::string("event: ") + name + "\ndata: " + event + "\n\n";
    };
    const std::string claude_head = named("content_block_start", R"({"content_block":{"type":"text"}})");
    const std::string claude_tail = named("content_block_delta", R"({"delta":{"type":"text_delta","text":"."}})");
    struct Case {
        const char* schema;
        std::string body;
        std::string content;  // expected, when not empty
        std::string stop;     // expected, when not empty
    };
    // Expected content and stop are checked only when non-empty; the case of refused texts expects
    // nothing and is judged on agreement alone.
    const Case cases[] = {
        // Escapes, a surrogate pair, raw UTF-8, DEL.
        {"openai",
         chat(R"({"choices":[{"delta":{"content":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00 )" "\xC3\xA9" "\xF0\x9F\x98\x80" "\x7f" R"("}}]})") +
             chat_tail,
         "a\"b\\c/d\n\t" "\xC3\xA9" "\xF0\x9F\x98\x80" " " "\xC3\xA9" "\xF0\x9F\x98\x80" "\x7f" ".", ""},
        // Repeated names keep the last value, at every level.
        {"openai",
         chat(R"({"choices":[{"delta":{"content":"x","content":"y"}}],"choices":[{"delta":{"content":"z"}}]})") + chat_tail, "z.",
         ""},
        // Tool calls as an object: its members in name order, a repeated one once.
        {"openai",
         chat(R"({"choices":[{"delta":{"tool_calls":{"b":{"index":1,"id":"B","function":{"name":"g"}},)"
              R"("a":{"index":0,"id":"A","function":{"name":"f","arguments":"{}"}},"b":{"index":1,"id":"C"}}}}]})") +
             chat_tail,
         ".", "tool_use"},
        // A member of the wrong type skips the rest of its line; an id that is no string adds no call.
        {"openai",
         chat(R"({"choices":[{"delta":{"content":5}}]})") + chat(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":7}]}}]})") +
             chat(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"h"}},{"index":4,"id":null}]}}]})") + chat_tail,
         ".", ""},
        // Counts beyond 32 bits, negative, decimal, with an exponent, beyond 64 bits, of another type.
        {"openai",
         chat(R"({"usage":{"prompt_tokens":12345678901,"completion_tokens":-3,"total_tokens":7.0},"choices":[]})") +
             chat(R"({"usage":{"prompt_tokens":1e2,"completion_tokens":123456789012345678901234,"total_tokens":true}})") +
             chat(R"({"usage":{"prompt_tokens":-0,"completion_tokens":2.5e-1,"total_tokens":0.000000000000000000000000001}})") +
             chat(R"({"usage":{"prompt_tokens":"4","completion_tokens":2147483647,"total_tokens":2147483648}})") + chat_tail,
         ".", ""},
        // Finish reasons: mapped, unknown, not a string.
        {"openai", chat(R"({"choices":[{"delta":{},"finish_reason":"length"}]})") + chat_tail, ".", "max_tokens"},
        {"openai", chat(R"({"choices":[{"delta":{},"finish_reason":"odd"}]})") + chat(R"({"choices":[{"finish_reason":5}]})") + chat_tail,
         ".", "unknown"},
        // Texts that json::parse refuses, or that the flat reader leaves to it.
        {"openai",
         chat(R"({"choices":[{"delta":{"content":"a"}}]} trailing)") + chat(R"({"choices":[{"delta":{"content":"\u0000"}}]})") +
             chat(R"({"choices":[{"delta":{"content":"\ud800"}}]})") + chat(R"({"choices":[{"delta":{"content":"\udc00b"}}]})") +
             chat("{\"choices\":[{\"delta\":{\"content\":\"\x01\"}}]}") + chat("{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}") +
             chat("{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}") +
             chat(R"({"ch\u006fices":[{"delta":{"content":"k"}}]})") +
             chat("\xEF\xBB\xBF" R"({"choices":[{"delta":{"content":"m"}}]})") +
             chat(R"({"d":)" + deep + R"(,"choices":[{"delta":{"content":"n"}}]})") + chat(R"(["x"])") + chat(R"("x")") +
             chat(R"({"choices":[{"delta":{"content":"\x"}}]})") + chat(R"({"choices":[{"delta":{"content":"o"}}],})") +
             chat(R"({"choices":[{"delta":{"content":"p"}}]}  )") + chat(R"(  {"choices" : [ {"delta": {"content" :"q"} } ] })") +
             chat(R"({"a":01})") + chat(R"({"a":1.})") + chat(R"({"a":-})") + chat(R"({"a":tru})") + chat(R"({"a":nulls})") +
             chat_tail,
         "", ""},
        // Gemini: a part is thinking only when its flag is true.
        {"gemini",
         chat(R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true},{"text":"b","thought":false},)"
              R"({"text":"c","thought":"true"},{"text":"d","thought":null},{"thought":true,"functionCall":{"name":"f"}}]}}]})"),
         "bcd", "tool_use"},
        // Gemini: a call's arguments are their compact text whatever their form; a refused prompt.
        {"gemini",
         chat(R"({"candidates":[{"content":{"parts":[{"text":"t"},{"functionCall":{"name":"f",)"
              R"("args":{"b":1.50,"a":"\u00e9","a":[2, 3e1, {"z":null,"y":false}]}}},{"functionCall":{}},7,"s"]},"finishReason":"STOP"}]})") +
             chat(R"({"promptFeedback":{"blockReason":"SAFETY"}})") +
             chat(R"({"candidates":[{"content":{"parts":{"text":"no array"}}}]})") +
             chat(R"({"candidates":[{"content":{"parts":[{"text":"."}]}}]})"),
         "t.", "content_filter"},
        // Claude: the name from the event line or from "type"; deltas of both kinds; usage; stop.
        {"claude",
         claude_head + named("content_block_delta", R"({"delta":{"type":"text_delta","text":"\u00e9\n"}})") +
             "data: " R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b"}})" "\n\n" +
             named("message_start", R"({"message":{"usage":{"input_tokens":3000000000,"output_tokens":4}}})") +
             named("content_block_delta", R"({"delta":{"type":"text_delta","text":7}})") + named("content_block_stop", "{}") +
             named("content_block_start", R"({"content_block":{"type":"tool_use","id":"t1","name":"f"}})") +
             named("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
             named("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
             named("content_block_stop", "{}") + claude_head +
             named("message_delta", R"({"delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":9}})") + claude_tail +
             named("message_stop", "{}"),
         "\xC3\xA9" "\nb.", "max_tokens"},
        {"claude", claude_head + named("error", R"({"type":"error","error":{"type":"x","message":"Over\u006coaded"}})") + claude_tail,
         "", ""},
        // Claude: whole blocks in the first event, input whole in a block, a delta that replaces it.
        {"claude",
         named("message_start", R"({"message":{"content":[{"type":"tool_use","id":"t0","name":"f",)"
                                R"("input":{"b":[1,{"c":null}],"a":"\u00e9"}},{"type":"text","text":"x"},7],"usage":{"input_tokens":2}}})") +
             named("content_block_start", R"({"content_block":{"type":"tool_use","id":"t1","name":"g","input":{"k":true}}})") +
             named("content_block_stop", "{}") +
             named("content_block_start", R"({"content_block":{"type":"tool_use","id":"t2","name":"h","input":{"k":1}}})") +
             named("content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{\"k\":2}"}})") +
             named("content_block_stop", "{}") + claude_head + claude_tail,
         ".", "tool_use"},
        // Responses: usage at the end of an incomplete answer; a failure's message.
        {"openai_responses",
         named("response.output_item.added", R"({"item":{"type":"message"}})") +
             named("response.output_text.delta", R"({"delta":"h\u0069"})") +
             named("response.incomplete", R"({"response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
                                          R"("usage":{"input_tokens":5,"output_tokens":6,"total_tokens":11}}})"),
         "hi", "max_tokens"},
        {"openai_responses",
         named("response.output_item.added", R"({"item":{"type":"message"}})") + named("response.output_text.delta", R"({"delta":"a"})") +
             named("response.failed", R"({"response":{"status":"failed","error":{"message":"boom \u2014 now"}}})"),
         "a", ""},
    };
    // Each body is parsed whole, once flat-first and once as a tree only, and every outcome field
    // must match.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        auto p = test::builtin(k.schema);
        const Outcome flat = parse(*p, {k.body});
        // tree_only skips the flat reader, so every event goes through the json tree.
        const Outcome tree = parse(*p, {k.body}, 200, nullptr, nullptr, SseParser::Reading::tree_only);
        EXPECT_EQ(flat.error, tree.error);
        EXPECT_EQ(flat.done, tree.done);
        EXPECT_EQ(flat.chunks, tree.chunks);
        EXPECT_EQ(flat.chunk_calls, tree.chunk_calls);
        // gemini's ids are generated
        EXPECT_EQ(test::completion_difference(flat.result, tree.result, std::string(k.schema) != "gemini"), "");
        // Agreement alone can hide a shared mistake, so the cases that give an expected value also
        // check it.
        if (!k.content.empty()) {
            EXPECT_EQ(flat.result.message.content, k.content);
        }
        if (!k.stop.empty()) {
            EXPECT_EQ(flat.result.stop_reason, k.stop);
        }
    }
}

// The flat reader takes the events services send, escapes and all, and leaves the rest to the tree.
TEST(SchemaSseParser, FlatReaderTakesPlainEventsOnly) {
    using schema_stream::Path;
    // read answers whether the flat reader takes a document. Those it refuses go to the json tree.
    schema_stream::FlatDoc doc;
    for (const char* text : {
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"caf\u00e9 \"x\"\n"}})",
             "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xC3\xA9\"},\"logprobs\":null,\"finish_reason\":null}]}",
             R"( {"a" : [ 1 , -2.5 , true , false , null , { } , [ ] ] } )",
         })
        EXPECT_TRUE(doc.read(text)) << text;
    for (const char* text : {R"({"a":1e3})", R"({"\u0061":1})", "\xEF\xBB\xBF{}", R"([1])", R"({"a":"\u0000"})",
                             R"({"a":1234567890123456789})", R"({} {})", R"({"a":"\ud800"})"})
        EXPECT_FALSE(doc.read(text)) << text;
    // The view is built once and used after each later read of the same doc.
    const schema_stream::FlatView v(doc);
    // The repeated "a" keeps only its last value, so "a.b" is gone while "a.c" is found.
    ASSERT_TRUE(doc.read(R"({"a":{"b":[10,"x\ty"]},"a":{"c":1}})"));
    EXPECT_EQ(schema_stream::count_at(v, doc.root(), Path("a.c")), 1);
    EXPECT_EQ(schema_stream::find(v, doc.root(), Path("a.b")), nullptr);  // the last "a" only
    ASSERT_TRUE(doc.read(R"({"a":{"b":[10,"x\ty"]}})"));
    // count_at gives the integer at a path; here element 0 of the array.
    EXPECT_EQ(schema_stream::count_at(v, doc.root(), Path("a.b.0")), 10);
    // An index past the array's end finds nothing rather than failing.
    EXPECT_EQ(schema_stream::find(v, doc.root(), Path("a.b.2")), nullptr);
    const auto* s = schema_stream::find(v, doc.root(), Path("a.b.1"));
    ASSERT_NE(s, nullptr);
    // text returns the decoded string, with the "\t" escape turned into a tab.
    EXPECT_EQ(v.text(s), "x\ty");
    // An index too large to read as a number throws std::out_of_range instead of returning
    // nullptr.
    EXPECT_THROW(schema_stream::find(v, doc.root(), Path("a.b.99999999999999999999")), std::out_of_range);
}

}  // namespace
}  // namespace zelvatro::llm
