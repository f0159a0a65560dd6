// The event-table interpreter on its own: the built-in tables of "claude" and "openai-responses"
// driven event by event, on each transport's defaults.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "llm_test_util.hpp"
#include "schema_cases.hpp"
#include "schema_provider/stream_events.hpp"

namespace zelvatro::llm {
namespace {

using schema_stream::apply_event;
using schema_stream::EventResult;
using schema_stream::EventState;
using schema_stream::EventTransport;

// Holds one stream's event state and the chunks its callback received. on_chunk captures this, so
// a copied Sink's callback would still append to the original's chunks; each test builds its Sink
// in place and uses it there.
struct Sink {
    EventState state;
    std::vector<std::string> chunks;
    schema_stream::ChunkCallback on_chunk = [this](const std::string& c) { chunks.push_back(c); };
};

// Applies (type, event text) pairs; the type given is the event's own "type" when empty.
EventResult feed(const SchemaProvider& p, EventTransport t, Sink& run,
                 const std::vector<std::pair<std::string, std::string>>& events) {
    // Starts as next so that an empty event list returns next and applies nothing.
    EventResult last = EventResult::next;
    for (const auto& [type, text] : events) {
        json event = json::parse(text);
        // An explicit type wins. Otherwise the event's own "type" field is used, and it reads ""
        // when the field is absent.
        std::string name = type.empty() ? event.value("type", "") : type;
        // A StreamTable is built from the provider and transport for each event. Everything that
        // carries from one event to the next lives in run.state.
        last = apply_event(schema_stream::StreamTable(p, t), name, event, run.state, run.on_chunk);
        // Stops at the first event that returns done or failed, so events after it are never
        // applied. The trailing "late" delta in the Claude test depends on this.
        if (last != EventResult::next) break;
    }
    return last;
}

// A completion's tool calls as {id, name, arguments}, compared whole.
using Call = std::array<std::string, 3>;
// Turns each tool call into one array, in order, so that a single vector comparison checks the
// order and all three fields at once.
std::vector<Call> calls_of(const ChatCompletion& c) {
    std::vector<Call> out;
    for (const ToolCall& t : c.message.tool_calls) out.push_back({t.id, t.name, t.arguments});
    return out;
}

// Rethrows the stored exception_ptr and returns its what(). This requires state.error to hold an
// exception derived from std::exception; any other kind would escape this function.
std::string error_text(const EventState& state) {
    try {
        std::rethrow_exception(state.error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A Claude message with one text block and two tool_use blocks, ending in message_stop. A text
// delta follows the stop to show that nothing after done is applied.
TEST(SchemaStreamEvents, ClaudeMessageWithTextAndToolCalls) {
    auto p = test::builtin("claude");
    Sink run;
    EventResult r = feed(*p, EventTransport::http, run, {
        {"message_start", R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[],
            "usage":{"input_tokens":25,"output_tokens":1}}})"},
        {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"check."}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
        {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",
            "id":"toolu_1","name":"get_weather","input":{}}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\": "}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
        {"content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use",
            "id":"toolu_2","name":"get_time","input":{}}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":2})"},
        {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":89}})"},
        {"message_stop", R"({"type":"message_stop"})"},
        {"content_block_delta", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"late"}})"},
    });
    // message_stop is the event that returns done.
    EXPECT_EQ(r, EventResult::done);
    EXPECT_TRUE(run.state.done);
    // Only text_delta pieces reach on_chunk. The input_json_delta pieces build arguments and are
    // never streamed as chunks.
    EXPECT_EQ(run.chunks, (std::vector<std::string>{"Let me ", "check."}));
    ChatCompletion c = schema_stream::assemble(*p, run.state);
    EXPECT_EQ(c.message.content, "Let me check.");
    // Block 1's arguments are its partial_json pieces joined in order: "{\"city\": " followed by
    // "\"Paris\"}" gives {"city": "Paris"}.
    EXPECT_EQ(calls_of(c), (std::vector<Call>{{"toolu_1", "get_weather", R"({"city": "Paris"})"},
                                             {"toolu_2", "get_time", "{}"}}));  // the second had no argument deltas
    EXPECT_EQ(c.stop_reason, "tool_use");                // from the calls: the caller sets stream stop reasons
    // Comes from message_start's input_tokens. message_delta carries no input count, so 25 stays.
    EXPECT_EQ(c.prompt_tokens, 25);
    // message_delta's 89 replaces the 1 that message_start gave.
    EXPECT_EQ(c.completion_tokens, 89);
    EXPECT_EQ(c.total_tokens, 114);  // the schema names no total: the sum, as for a whole answer
}

// Deltas and stops with no open block, a usage count of 0, two message_starts and an unknown event
// name. None of them opens a block or adds content.
TEST(SchemaStreamEvents, DeltasOutsideABlockAndStopsWithoutOne) {
    auto p = test::builtin("claude");
    Sink run;
    feed(*p, EventTransport::http, run, {
        {"content_block_delta", R"({"delta":{"type":"text_delta","text":"lost"}})"},
        {"content_block_stop", R"({})"},
        {"message_delta", R"({"usage":{"output_tokens":0}})"},  // 0 never replaces a count
        {"message_start", R"({"message":{"usage":{"input_tokens":7}}})"},
        {"message_start", R"({"message":{"usage":{"input_tokens":3}}})"},  // a smaller positive one does
        {"no_such_event", R"({"delta":{"type":"text_delta","text":"x"}})"},
    });
    // The delta arrives before any content_block_start, so it is neither streamed nor kept.
    EXPECT_TRUE(run.chunks.empty());
    // -1 is the value when no block is open. A stop without an index leaves it there.
    EXPECT_EQ(run.state.current_block, -1);
    EXPECT_TRUE(run.state.content.empty());
    // The first message_start gives 7 and the second gives 3. The later positive count replaces
    // the earlier one, so 3 remains.
    EXPECT_EQ(run.state.usage.prompt_tokens, 3);
    // The only completion count seen was 0, and 0 never sets a count.
    EXPECT_EQ(run.state.usage.completion_tokens, 0);
}

// The same openai-responses events on both transports: the table's members are explicit, so only
// "done" differs (parse_usage on HTTP; positive counts and a computed total on WebSocket).
TEST(SchemaStreamEvents, ResponsesEventsOnBothTransports) {
    // Every type is empty, so feed takes each event's name from its own "type" field.
    const std::vector<std::pair<std::string, std::string>> events = {
        {"", R"({"type":"response.created","response":{"status":"in_progress"}})"},
        {"", R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})"},
        {"", R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"Hi"})"},
        {"", R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":" there"})"},
        {"", R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message"}})"},
        {"", R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_1",
            "call_id":"call_9","name":"get_weather","arguments":""}})"},
        {"", R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"{\"city\":"})"},
        {"", R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"\"Oslo\"}"})"},
        {"", R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call"}})"},
        {"", R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":11,"output_tokens":6}}})"},
    };
    auto p = test::builtin("openai_responses");
    // The same events are replayed with a fresh Sink on each transport, so the results of one run
    // cannot carry into the other.
    for (EventTransport t : {EventTransport::http, EventTransport::websocket}) {
        SCOPED_TRACE(t == EventTransport::http ? "http" : "websocket");
        Sink run;
        EXPECT_EQ(feed(*p, t, run, events), EventResult::done);
        EXPECT_EQ(run.chunks, (std::vector<std::string>{"Hi", " there"}));
        ChatCompletion c = schema_stream::assemble(*p, run.state);
        EXPECT_EQ(c.message.content, "Hi there");
        // The call's id comes from the item's call_id, "call_9", and not from its item id, "fc_1".
        // The two argument deltas join into {"city":"Oslo"}.
        EXPECT_EQ(calls_of(c), (std::vector<Call>{{"call_9", "get_weather", R"({"city":"Oslo"})"}}));
        EXPECT_EQ(c.prompt_tokens, 11);
        EXPECT_EQ(c.completion_tokens, 6);
        // The schema names "total_tokens"; the answer has none.
        EXPECT_EQ(c.total_tokens, t == EventTransport::http ? 0 : 17);
    }
}

// An action object that names nothing but its action reads each transport's defaults.
TEST(SchemaStreamEvents, TransportDefaults) {
    // Each entry names only its action, except "usage", which also names prompt_path "n". The tool
    // type, the id field, the block field and the delta shape therefore come from the transport.
    auto p = test::from_text(R"({"streaming":{"format":"sse_events","events":{
        "start":{"action":"block_start"},"stop":{"action":"block_stop"},"text":{"action":"text_delta"},
        "args":{"action":"tool_args_delta"},"typed":{"action":"delta"},"use":{"action":"usage","prompt_path":"n"}}}})");
    // One transport's start event and the call and prompt count it should produce.
    struct Case {
        EventTransport transport;
        const char* start;
        std::string id, name, arguments, content;
        int prompt;
    };
    // Over HTTP, both the string delta "[1]" and the typed partial_json "x" add to the arguments,
    // giving "[1]x". Over WebSocket only "[1]" does. The usage event's n=4 gives a prompt count of
    // 4 over HTTP and 0 over WebSocket.
    const Case cases[] = {
        {EventTransport::http, R"({"content_block":{"type":"tool_use","id":"a","name":"f"}})", "a", "f", "[1]x", "", 4},
        {EventTransport::websocket, R"({"item":{"type":"function_call","call_id":"b","name":"g"}})", "b", "g", "[1]", "", 0},
    };
    for (const Case& k : cases) {
        Sink run;
        // The same five events on each transport: a start, two kinds of argument delta, usage and
        // a stop.
        feed(*p, k.transport, run, {
            {"start", k.start},
            {"args", R"({"delta":"[1]"})"},
            {"typed", R"({"delta":{"type":"input_json_delta","partial_json":"x"}})"},
            {"use", R"({"n":4})"},
            {"stop", "{}"},
        });
        ChatCompletion c = schema_stream::assemble(*p, run.state);
        EXPECT_EQ(calls_of(c), (std::vector<Call>{{k.id, k.name, k.arguments}}));
        EXPECT_EQ(c.prompt_tokens, k.prompt);
        // No event supplies a stop reason, so the reason comes from the call that was kept.
        EXPECT_EQ(c.stop_reason, "tool_use");
    }
    // A block of another type than the transport's tool type keeps no call.
    Sink run;
    // Over WebSocket the tool type is function_call, so this tool_use block starts no call.
    feed(*p, EventTransport::websocket, run, {{"start", R"({"item":{"type":"tool_use","id":"a"}})"}, {"stop", "{}"}});
    EXPECT_TRUE(run.state.tool_calls.empty());
}

// A table entry may be a list of actions, applied in order until one ends the stream. "blocks"
// reads whole blocks at its path; a block's input becomes its arguments only where the action
// names "arguments_field".
TEST(SchemaStreamEvents, ActionListsAndWholeBlocks) {
    // "first" is a list of four actions. The third, "done", ends the stream, so the final usage
    // action never runs. "nowhere" is a blocks action with no blocks_path.
    auto p = test::from_text(R"({"response":{"tool_call_args_is_string":false},"streaming":{"format":"sse_events","events":{
        "first":[{"action":"usage","prompt_path":"n"},{"action":"blocks","blocks_path":"list","arguments_field":"input"},
                 {"action":"done"},{"action":"usage","completion_path":"n"}],
        "plain":{"action":"blocks","blocks_path":"list"},
        "nowhere":{"action":"blocks"},
        "start":{"action":"block_start","arguments_field":"input"},
        "args":{"action":"tool_args_delta"},
        "stop":{"action":"block_stop"}}}})");
    Sink run;
    // The "nowhere" event adds no call "z". The 7 inside "plain"'s list is not a block and is
    // skipped.
    EXPECT_EQ(feed(*p, EventTransport::http, run, {
        {"nowhere", R"([{"type":"tool_use","id":"z"}])"},
        {"start", R"({"content_block":{"type":"tool_use","id":"s","name":"h","input":{"k":1}}})"},
        // Whole blocks leave the open block open.
        {"plain", R"({"list":[{"type":"tool_use","id":"a","name":"f","input":{"x":1}},7]})"},
        {"args", R"({"delta":"{\"k\":"})"},  // replaces the block's input
        {"args", R"({"delta":"2}"})"},
        {"stop", "{}"},
        {"first", R"({"n":5,"list":[{"type":"text","text":"not streamed"},{"type":"tool_use","id":"b","name":"g","input":{"y":2}}]})"},
    }), EventResult::done);
    ChatCompletion c = schema_stream::assemble(*p, run.state);
    // "s" comes first because its block opened before "plain" added "a". Its input {"k":1} was
    // replaced by the deltas "{\"k\":" and "2}". "a" gets "{}" because "plain" names no
    // arguments_field. "b" keeps its input because "first" names arguments_field "input".
    EXPECT_EQ(calls_of(c), (std::vector<Call>{{"s", "h", R"({"k":2})"}, {"a", "f", "{}"}, {"b", "g", R"({"y":2})"}}));
    // The text block that "blocks" reads adds nothing to the content.
    EXPECT_EQ(c.message.content, "");
    // Set by the first action in the "first" list, which reads n=5.
    EXPECT_EQ(c.prompt_tokens, 5);
    EXPECT_EQ(c.completion_tokens, 0);  // after "done"
}

TEST(SchemaStreamEvents, ErrorEventsEndTheCall) {
    struct Case {
        const char* schema;
        EventTransport transport;
        const char* type;
        const char* event;
        const char* text;
    };
    // Order of the message for openai-responses errors: the event's own non-empty "message" first,
    // then error.message, then "unknown". Over WebSocket the prefix is "openai-responses ws
    // error:".
    const Case cases[] = {
        {"claude", EventTransport::http, "error",
         R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         "SchemaProvider stream error: Overloaded"},
        {"openai_responses", EventTransport::http, "response.failed",
         R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"The model failed"}}})",
         "SchemaProvider stream error: The model failed"},
        {"openai_responses", EventTransport::websocket, "response.failed",
         R"({"type":"response.failed","response":{"status":"failed","error":null}})",
         "openai-responses ws error: unknown"},
        {"openai_responses", EventTransport::http, "error",
         R"({"type":"error","code":"ERR","message":"Invalid request","param":null})",
         "SchemaProvider stream error: Invalid request"},
        // The message in the error object when the event has none of its own, as over WebSocket.
        {"openai_responses", EventTransport::http, "error",
         R"({"type":"error","sequence_number":1,"error":{"type":"insufficient_quota","code":"insufficient_quota",
            "message":"You exceeded your current quota","param":null}})",
         "SchemaProvider stream error: You exceeded your current quota"},
        {"openai_responses", EventTransport::http, "error", R"({"type":"error","message":"","error":{"message":"B"}})",
         "SchemaProvider stream error: B"},
        {"openai_responses", EventTransport::http, "error", R"({"type":"error","message":"A","error":{"message":"B"}})",
         "SchemaProvider stream error: A"},
        {"openai_responses", EventTransport::http, "error", R"({"type":"error","code":"x","error":{"code":"y"}})",
         "SchemaProvider stream error: unknown"},
    };
    // A fresh provider and Sink for each case, so each error is the first and only event its state
    // sees.
    for (const Case& k : cases) {
        auto p = test::builtin(k.schema);
        Sink run;
        // A single error event is enough to return failed.
        EXPECT_EQ(feed(*p, k.transport, run, {{k.type, k.event}}), EventResult::failed) << k.text;
        EXPECT_EQ(error_text(run.state), k.text);
        // A failure does not mark the stream done.
        EXPECT_FALSE(run.state.done);
    }
}

TEST(SchemaStreamEvents, ThrowingOnChunkEndsTheCallAndKeepsWhatCameBefore) {
    auto p = test::builtin("openai_responses");
    Sink run;
    int calls = 0;
    // The second call throws before it can push, so only the first chunk is recorded.
    run.on_chunk = [&](const std::string& c) {
        if (++calls == 2) throw std::invalid_argument("consumer gave up");
        run.chunks.push_back(c);
    };
    // These events carry no output_index. The text deltas still reach the message item that was
    // added.
    EventResult r = feed(*p, EventTransport::http, run, {
        {"", R"({"type":"response.output_item.added","item":{"type":"message"}})"},
        {"", R"({"type":"response.output_text.delta","delta":"a"})"},
        {"", R"({"type":"response.output_text.delta","delta":"b"})"},
        {"", R"({"type":"response.output_text.delta","delta":"c"})"},
    });
    // The exception thrown by the callback turns into a failed result instead of leaving feed.
    EXPECT_EQ(r, EventResult::failed);
    EXPECT_EQ(error_text(run.state), "consumer gave up");
    // The stored exception keeps its original type, std::invalid_argument.
    EXPECT_THROW(std::rethrow_exception(run.state.error), std::invalid_argument);
    EXPECT_EQ(run.chunks, std::vector<std::string>{"a"});
    // Holds "ab" even though the callback threw on "b": each delta is appended to the content
    // before on_chunk sees it.
    EXPECT_EQ(run.state.content, "ab");
}

// One WebSocket message at a time: what fails the call, what is skipped, and that the rest reads
// the same table as the HTTP events.
TEST(SchemaStreamEvents, WebSocketMessages) {
    auto p = test::builtin("openai_responses");
    // A single table serves every message below. All per-stream state lives in each Sink.
    const schema_stream::StreamTable events(*p, EventTransport::websocket);
    const std::string closed = "openai-responses ws: server closed before response.completed";
    // Op 8 is a close frame. Its payload is either a close code followed by a reason, a code
    // alone, or nothing, and the text holds as much as the payload gives. For op 1, an error with
    // only a top-level "code" yields an empty message, while one with only error.code yields
    // "unknown".
    const struct {
        int op;
        std::string payload;
        std::string error;
    } failures[] = {
        {8, std::string("\x03\xe8") + "bye", closed + " (close=1000 reason=\"bye\")"},
        {8, "\x03\xe8", closed + " (close=1000)"},
        {8, "", closed},
        {1, R"({"type":"error","message":"Rate limit reached"})", "openai-responses ws error: Rate limit reached"},
        {1, R"({"type":"error","error":{"code":"x"}})", "openai-responses ws error: unknown"},
        {1, R"({"type":"error","code":"x"})", "openai-responses ws error: "},
        {1, R"({"type":"response.failed","response":{"error":{"message":"boom"}}})", "openai-responses ws error: boom"},
    };
    for (const auto& k : failures) {
        SCOPED_TRACE(k.payload);
        Sink run;
        // Each failure first opens a message item, so the failure arrives during a stream that is
        // already in progress.
        schema_stream::apply_ws_message(events, 1, R"({"type":"response.output_item.added","item":{"type":"message"}})",
                                        run.state, run.on_chunk);
        try {
            // apply_ws_message reports a failure by throwing std::runtime_error, not through a
            // return value.
            schema_stream::apply_ws_message(events, k.op, k.payload, run.state, run.on_chunk);
            // Reached only when the message did not throw.
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), k.error);
        }
    }

    Sink run;
    // A message that is not JSON, one with no type, one with an empty type and one with an unknown
    // type are each skipped. The return is false and nothing is thrown.
    for (const char* skipped : {"not json", R"({"delta":"x"})", R"({"type":""})", R"({"type":"no.such.event"})"})
        EXPECT_FALSE(schema_stream::apply_ws_message(events, 1, skipped, run.state, run.on_chunk)) << skipped;
    const char* stream[] = {
        R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"c1","name":"f","arguments":""}})",
        R"({"type":"response.output_item.done","item":{"type":"function_call"}})",
        R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},
            "usage":{"input_tokens":3,"output_tokens":4}}})",
    };
    // The return is true only for the message that ends the stream. Here that is
    // response.incomplete.
    EXPECT_FALSE(schema_stream::apply_ws_message(events, 1, stream[0], run.state, run.on_chunk));
    EXPECT_FALSE(schema_stream::apply_ws_message(events, 1, stream[1], run.state, run.on_chunk));
    EXPECT_TRUE(schema_stream::apply_ws_message(events, 1, stream[2], run.state, run.on_chunk));
    ChatCompletion c = schema_stream::assemble(*p, run.state);
    // Streamed with no argument deltas: the empty text, as the whole answer's "arguments": "" reads.
    EXPECT_EQ(calls_of(c), (std::vector<Call>{{"c1", "f", ""}}));
    // The incomplete reason "max_output_tokens" becomes the stop reason "max_tokens".
    EXPECT_EQ(c.stop_reason, "max_tokens");
    // No total is given, so the total is the sum 3 + 4 = 7.
    EXPECT_EQ(c.total_tokens, 7);
}

// count_at follows a dotted path, with array positions written as numbers. A negative integer
// comes back as it is. The empty path, an object, 4294967296, a string, a float, a missing key and
// an index past the end all give 0.
TEST(SchemaStreamEvents, CountAt) {
    const json doc = json::parse(R"({"a":{"n":5,"neg":-2,"big":4294967296,"s":"7","f":1.5},"l":[3]})");
    EXPECT_EQ(schema_stream::count_at(doc, "a.n"), 5);
    EXPECT_EQ(schema_stream::count_at(doc, "a.neg"), -2);
    EXPECT_EQ(schema_stream::count_at(doc, "l.0"), 3);
    for (const char* path : {"", "a", "a.big", "a.s", "a.f", "a.missing", "l.1"})
        EXPECT_EQ(schema_stream::count_at(doc, path), 0) << path;
}

}  // namespace
}  // namespace zelvatro::llm
