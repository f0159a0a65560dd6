#pragma once
// Interpretation of named stream events through a provider schema's "events" table, shared by the
// HTTP "sse_events" format and the WebSocket mode. The table is read once per stream
// (StreamTable); the caller frames and reads each event (as a json tree or a FlatDoc), takes its
// stop reason, names its type and hands it here (apply_ws_message does that part for one
// WebSocket message); the state it owns gathers text, blocks, tool calls and counts until
// assemble() turns it into the completion.
//
// The two transports read the same table with different defaults and actions:
//   action          HTTP                                   WebSocket
//   "usage"         counts at prompt/completion/total_path  nothing
//   "block_start"   block_path "content_block", id "id",    block_path "item", id "call_id",
//                   tool_call_type "tool_use"               tool_call_type "function_call"
//   "delta"         typed text/argument delta               nothing
//   "block_stop"    tool_call_type "tool_use"               tool_call_type "function_call"
//   "blocks"        every element of the array at "blocks_path" (none: nothing) is a block
//                   opened and closed at once, read with block_start's members and defaults
//   "done"          counts = parse_usage(event.response)    counts >= 1 from event.response at the
//                                                           response section's usage keys; total
//                                                           falls back to prompt + completion
//   "error"         ends the call: std::runtime_error with the first non-empty string at
//                   "message_path" (a path or a list of paths tried in order; "message");
//                   prefixed "SchemaProvider stream error: " (HTTP) or "openai-responses ws error: "
//                   (WebSocket); "unknown" when none holds one
// On both, "block_start" and "blocks" read "arguments_field" (none by default): the member of a
// tool-call block whose value gives the call its arguments, as the whole answer reads them, until
// the block's first argument delta, which replaces them (a service may send a call's input whole
// in the block and no delta, or whole blocks in a message's first event). A table entry may also
// be a list of action objects, applied in order.
//
// Not thread-safe: one state per call, used on one thread at a time.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/core/chat.hpp"
#include "zelvatro/core/flat_json.hpp"
#include "zelvatro/core/json.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm::schema_stream {

using flat::count_at;
using flat::find;
using flat::FlatDoc;
using flat::FlatView;
using flat::int32_member;
using flat::Path;
using flat::string_member;
using flat::TreeView;

using ChunkCallback = std::function<void(const std::string&)>;

// One open content block of an event stream.
struct EventBlock {
    std::string type;
    std::string id;    // tool-call blocks only
    std::string name;  // tool-call blocks only
    std::string arguments;
    std::int32_t index = 0;  // position among this stream's blocks; keys its tool call
    bool arguments_from_block = false;  // `arguments` came whole with the block; a delta replaces them
};

// Thrown by deliver() when on_chunk threw: carries that exception past the handlers that skip
// malformed content, so that it ends the call.
struct ChunkFailure {
    std::exception_ptr error;
};

// Passes `text` to `on_chunk` when it is set.
void deliver(const ChunkCallback& on_chunk, const std::string& text);

enum class EventTransport : std::uint8_t { http, websocket };

// What one stream has gathered. Created by the caller, one per call.
struct EventState {
    std::string content;
    std::string stop_reason;  // last non-empty stream stop reason; the caller writes it
    std::map<int, ToolCall> tool_calls;
    std::vector<EventBlock> blocks;
    std::int32_t current_block = -1;  // -1: none
    TokenUsage usage;                 // written by "usage" and "done"
    bool done = false;
    std::exception_ptr error;  // the failure when apply_event answered failed
    std::string chunk;         // the text being handed to on_chunk (its buffer is kept)
};

enum class EventResult : std::uint8_t {
    next,    // read the next event
    done,    // a "done" action: the stream is complete (state.done is set)
    failed,  // an "error" action, or on_chunk threw: state.error holds it; end the call with it
};

// One entry of the "events" table with the members its action reads, each already taken from
// the action object (a member that is absent or no string reads as its default).
struct EventAction {
    enum class Kind : std::uint8_t {
        ignore,  // also every unknown action, and "delta" and "usage" on the WebSocket
        text_delta,
        tool_args_delta,
        block_start,
        blocks,
        block_stop,
        delta,
        usage,
        done,
        error,
    };
    Kind kind = Kind::ignore;
    std::string delta_field;   // text_delta, tool_args_delta
    Path path;                 // block_start: block_path; blocks: blocks_path; delta: delta_path
    std::vector<Path> message_paths;  // error
    std::string type_field;    // block_start, blocks
    std::string id_field;      // block_start, blocks
    std::string name_field;    // block_start, blocks
    std::string arguments_field;  // block_start, blocks; empty: none
    std::string tool_call_type;  // block_start, blocks, block_stop
    std::string text_delta_type, text_field, tool_delta_type, tool_args_field;  // delta
    Path prompt_path, completion_path, total_path;                             // usage
};

// A provider's stream schema read once for one transport: the event table by type, and the
// paths of the stop reason, usage and (format "sse_data") deltas, split. Borrows the provider.
class StreamTable {
public:
    StreamTable(const SchemaProvider& provider, EventTransport transport);
    // With another copy of the "events" object than the provider's own.
    StreamTable(const SchemaProvider& provider, EventTransport transport, const json& events);

    const SchemaProvider& provider() const noexcept { return provider_; }
    EventTransport transport() const noexcept { return transport_; }
    // The actions of `type`, in order; null when the table does not list it.
    const std::vector<EventAction>* actions(std::string_view type) const;

    // provider().parse_stream_stop_reason on either view.
    template <class View>
    std::string stop_reason(const View& v, typename View::Node event) const;
    // provider().parse_usage of a response object on either view.
    template <class View>
    TokenUsage usage(const View& v, typename View::Node response) const;

    // The streaming section's paths (format "sse_data") and the response section's usage path.
    Path delta_path, tool_call_name_path, tool_call_args_path, parts_path, usage_path;

private:
    const SchemaProvider& provider_;
    EventTransport transport_;
    std::vector<std::pair<std::string, std::vector<EventAction>>> actions_;  // sorted by type
    Path stop_path_, status_path_, block_reason_path_;
};

// Calls f with each action object of an entry of the "events" table: the entry itself, or each
// element of a list of them, in order.
template <class F>
void each_action(const json& entry, F&& f) {
    if (!entry.is_array()) {
        f(entry);
        return;
    }
    for (const json& element : entry) f(element);
}

// Applies the actions that the table gives `type` to `event`, until one ends the stream. A type
// the table does not list, and an action this transport does not know, change nothing.
// Throws only for malformed event content (json type errors, an oversized path index): the HTTP
// format skips the rest of that line, the WebSocket mode ends the call. What the event changed
// before the throw stays. std::bad_alloc always passes through. `on_chunk` may be empty.
template <class View>
EventResult apply_event(const StreamTable& table, std::string_view type, const View& v, typename View::Node event,
                        EventState& state, const ChunkCallback& on_chunk);
EventResult apply_event(const StreamTable& table, std::string_view type, const json& event, EventState& state,
                        const ChunkCallback& on_chunk);

// One received message of the WebSocket mode, by the same table: a close frame (op 8) fails, a
// payload that is not JSON or has no "type" is skipped, the stop reason is taken, a message of
// type "error" fails before the table is read, and the rest goes to apply_event. True once the
// response is done. Failures (thrown):
//   "openai-responses ws: server closed before response.completed[ (close=<code>[ reason="<text>"])]"
//   "openai-responses ws error: <message>"   the message's "message", else its error object's
//                                            ("unknown" when that has none); an "error" action
//   json type errors of malformed event content; whatever on_chunk threw
// The response size limit is the caller's: it counts every payload, skipped ones included.
bool apply_ws_message(const StreamTable& table, int op, const std::string& payload, EventState& state,
                      const ChunkCallback& on_chunk);

// The integer at `path` of `doc` as a 32-bit count: 0 when the path is empty, leads nowhere, or
// holds no integer in range.
std::int32_t count_at(const json& doc, const std::string& path);

// The final completion: accumulated content, tool calls in key order, the stream stop reason or
// else "tool_use" with calls, else the response section's default; counts as gathered, except
// that a schema whose response section names no total gets prompt + completion when the stream
// gave none, as its whole answers do. Moves the text and calls out of `state`.
ChatCompletion assemble(const SchemaProvider& provider, EventState& state);

}  // namespace zelvatro::llm::schema_stream
