// Named stream events read through the schema's "events" table (HTTP "sse_events" and WebSocket).
#include "stream_events.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>


namespace zelvatro::llm::schema_stream {

namespace {

// json::value<std::string>(key, fallback) on an action object.
std::string key_of(const json& action, const char* key, const char* fallback) {
    return action.value<std::string>(key, std::string(fallback));
}

// Turns one action object into an EventAction, choosing defaults by transport. For example,
// {"action":"block_start"} on the WebSocket gets path "item", id_field "call_id" and
// tool_call_type "function_call". An unknown action name, and "delta" or "usage" off HTTP, come
// back with kind ignore.
EventAction compile(const json& entry, bool http) {
    EventAction a;
    const std::string name = key_of(entry, "action", "ignore");
    using K = EventAction::Kind;
    // Shared by "block_start" and "blocks", so both read a block's members with the same keys and
    // transport defaults.
    const auto block_members = [&] {
        a.type_field = key_of(entry, "type_field", "type");
        a.tool_call_type = key_of(entry, "tool_call_type", http ? "tool_use" : "function_call");
        a.id_field = key_of(entry, "id_field", http ? "id" : "call_id");
        a.name_field = key_of(entry, "name_field", "name");
        // Left empty by default, and open_block then never takes arguments from the block itself.
        a.arguments_field = key_of(entry, "arguments_field", "");
    };
    if (name == "text_delta" || name == "tool_args_delta") {
        a.kind = name == "text_delta" ? K::text_delta : K::tool_args_delta;
        a.delta_field = key_of(entry, "delta_field", "delta");
    } else if (name == "block_start") {
        a.kind = K::block_start;
        a.path = Path(key_of(entry, "block_path", http ? "content_block" : "item"));
        block_members();
    } else if (name == "blocks") {
        a.kind = K::blocks;
        // Defaults to an empty path, which blocks() treats as "do nothing".
        a.path = Path(key_of(entry, "blocks_path", ""));
        block_members();
    } else if (name == "block_stop") {
        a.kind = K::block_stop;
        a.tool_call_type = key_of(entry, "tool_call_type", http ? "tool_use" : "function_call");
    } else if (name == "delta") {
        // Returns before kind is set, so on the WebSocket this entry stays ignore and is a no-op.
        if (!http) return a;
        a.kind = K::delta;
        a.path = Path(key_of(entry, "delta_path", "delta"));
        a.text_delta_type = key_of(entry, "text_delta_type", "text_delta");
        a.text_field = key_of(entry, "text_field", "text");
        a.tool_delta_type = key_of(entry, "tool_delta_type", "input_json_delta");
        a.tool_args_field = key_of(entry, "tool_args_field", "partial_json");
    } else if (name == "usage") {
        if (!http) return a;
        a.kind = K::usage;
        a.prompt_path = Path(key_of(entry, "prompt_path", ""));
        a.completion_path = Path(key_of(entry, "completion_path", ""));
        a.total_path = Path(key_of(entry, "total_path", ""));
    } else if (name == "done") {
        a.kind = K::done;
    } else if (name == "error") {
        a.kind = K::error;
        // A list keeps only its string elements, in order. A list with no strings leaves
        // message_paths empty, and error_event then reports "unknown".
        if (const json& paths = entry["message_path"]; paths.is_array()) {
            for (const json& path : paths)
                if (path.is_string()) a.message_paths.emplace_back(path.as_string());
        } else {
            a.message_paths.emplace_back(key_of(entry, "message_path", "message"));
        }
    }
    return a;
}

std::vector<EventAction> compile_entry(const json& entry, bool http) {
    std::vector<EventAction> actions;
    // One EventAction per action object: a list entry yields its actions in list order, and
    // apply_event runs them in that order.
    each_action(entry, [&](const json& action) { actions.push_back(compile(action, http)); });
    return actions;
}

// Equality spelled out: once the reader grew, GCC stopped inlining string_view's compare here,
// which cost the text-delta path of every streamed event.
inline bool same_text(std::string_view a, const std::string& b) noexcept {
    // The empty check short-circuits before memcmp, so memcmp is never handed an empty view's data
    // pointer, which may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Holds only references for one apply_event call. Every change it makes lands in `state`, so
// nothing is lost when the Reader goes away.
template <class View>
struct Reader {
    using Node = typename View::Node;
    const StreamTable& table;
    const View& v;
    EventState& state;
    const ChunkCallback& on_chunk;

    // Null means no open block: current_block is -1, or an index the blocks vector does not reach.
    // Callers then drop the event's deltas.
    EventBlock* current() {
        if (state.current_block < 0 || static_cast<std::size_t>(state.current_block) >= state.blocks.size())
            return nullptr;
        return &state.blocks[static_cast<std::size_t>(state.current_block)];
    }

    // The text goes to the answer only: no block's own copy is kept, since nothing reads it.
    void append_text(std::string_view text) {
        // Content grows even without a callback. The chunk buffer is reused, so its capacity
        // carries over between deltas. deliver may throw ChunkFailure after the text has already
        // been appended.
        state.content += text;
        if (!on_chunk) return;
        state.chunk.assign(text);
        deliver(on_chunk, state.chunk);
    }

    // Appends the block that `block` describes; a tool-call block takes its id and name. Out of
    // line, as blocks() is: rare, and the per-event switch stays small.
    [[gnu::noinline]] void open_block(const EventAction& a, Node block) {
        EventBlock b;
        b.type = string_member(v, block, a.type_field);
        // Set before push_back, so it equals the block's final position. For example, the third
        // block gets index 2. block_start uses it as current_block, and close_block uses it as the
        // tool_calls key.
        b.index = static_cast<std::int32_t>(state.blocks.size());
        if (b.type == a.tool_call_type) {
            b.id = string_member(v, block, a.id_field);
            b.name = string_member(v, block, a.name_field);
            if (!a.arguments_field.empty()) {
                if (Node args = v.member(block, a.arguments_field)) {
                    // Raw text is kept only when the schema reads arguments as a string and the
                    // member is one. Anything else, such as an object {"a":1}, is dumped to JSON
                    // text.
                    const bool as_text = table.provider().response().tool_call_args_is_string && v.is_string(args);
                    b.arguments = as_text ? std::string(v.text(args)) : v.dump(args);
                    b.arguments_from_block = true;
                }
            }
        }
        state.blocks.push_back(std::move(b));
    }

    // Out of line too: a block stop and argument pieces are rarer than text deltas.
    [[gnu::noinline]] void close_block(const EventBlock& block, const std::string& tool_call_type) {
        if (block.type != tool_call_type) return;
        // operator[] creates the entry keyed by block index, and closing the same block again
        // overwrites it. The ordered map makes assemble list calls in block order.
        ToolCall& call = state.tool_calls[block.index];
        call.id = block.id;
        call.name = block.name;
        // A call streamed without argument deltas reads as the whole answer reads it: "{}" where
        // that answer carries the arguments as an object (Claude's "input": {}), else the empty
        // text the service sent.
        const bool object_arguments = !table.provider().response().tool_call_args_is_string;
        // Parses as (empty && object_arguments) ? "{}" : arguments. A string-arguments schema
        // keeps the empty text.
        call.arguments = block.arguments.empty() && object_arguments ? std::string("{}") : block.arguments;
    }

    [[gnu::noinline]] static void add_arguments(EventBlock& block, std::string_view piece) {
        // The first delta throws away arguments that came whole with the block, and later deltas
        // append. For example, the block gives "{}", then deltas "{\"a\"" and ":1}" leave
        // "{\"a\":1}".
        if (block.arguments_from_block) {
            block.arguments.clear();
            block.arguments_from_block = false;
        }
        block.arguments += piece;
    }

    void block_start(const EventAction& a, Node event) {
        Node block = find(v, event, a.path);
        // When the path finds nothing, no block is opened and the current block stays as it was.
        if (!block) return;
        open_block(a, block);
        // The new block becomes current without closing the previous one, which gets no tool call
        // unless a block_stop came for it first.
        state.current_block = state.blocks.back().index;
    }

    // Whole blocks: each is opened and closed at once; the current block stays as it was.
    [[gnu::noinline]] void blocks(const EventAction& a, Node event) {
        if (a.path.empty()) return;
        Node list = find(v, event, a.path);
        // A value at the path that is not an array is ignored, like a missing one.
        if (!list || !v.is_array(list)) return;
        v.each(list, [&](Node block) {
            open_block(a, block);
            // back() is the block just appended by open_block.
            close_block(state.blocks.back(), a.tool_call_type);
        });
    }

    void block_stop(const EventAction& a) {
        EventBlock* block = current();
        // Cleared before closing, so a repeated block_stop finds no current block and does
        // nothing.
        state.current_block = -1;
        if (block) close_block(*block, a.tool_call_type);
    }

    void typed_delta(const EventAction& a, Node event) {
        EventBlock* block = current();
        // Even a text delta needs an open block here; without one the event changes nothing.
        if (!block) return;
        Node delta = find(v, event, a.path);
        if (!delta) return;
        // The delta's kind is always read from the fixed member "type". A type matching neither
        // configured name is ignored.
        const std::string_view type = string_member(v, delta, "type");
        if (same_text(type, a.text_delta_type))
            append_text(string_member(v, delta, a.text_field));
        else if (same_text(type, a.tool_delta_type))
            add_arguments(*block, string_member(v, delta, a.tool_args_field));
    }

    void done_usage(Node response) {
        // On HTTP the whole usage is replaced by what usage() returns, including counts written
        // earlier by "usage" actions.
        if (table.transport() == EventTransport::http) {
            state.usage = table.usage(v, response);
            return;
        }
        const ResponseConfig& r = table.provider().response();
        if (table.usage_path.empty()) return;
        Node usage = find(v, response, table.usage_path);
        if (!usage || !v.is_object(usage)) return;
        // Only counts of 1 or more replace a value, so a missing or zero key keeps an earlier
        // count.
        const auto replace_if_positive = [](std::int32_t& count, std::int32_t value) {
            if (value >= 1) count = value;
        };
        replace_if_positive(state.usage.prompt_tokens, int32_member(v, usage, r.prompt_tokens_field));
        replace_if_positive(state.usage.completion_tokens, int32_member(v, usage, r.completion_tokens_field));
        if (!r.total_tokens_field.empty())
            replace_if_positive(state.usage.total_tokens, int32_member(v, usage, r.total_tokens_field));
        // The sum is taken in 64 bits and clamped. For example, 2,000,000,000 + 2,000,000,000
        // gives INT32_MAX, not a wrapped negative.
        if (state.usage.total_tokens == 0) {
            const std::int64_t sum =
                static_cast<std::int64_t>(state.usage.prompt_tokens) + state.usage.completion_tokens;
            state.usage.total_tokens = sum > std::numeric_limits<std::int32_t>::max()
                                           ? std::numeric_limits<std::int32_t>::max()
                                           : static_cast<std::int32_t>(sum);
        }
    }

    // Builds the exception without throwing it; apply stores it in state.error. The first path
    // that holds a non-empty string wins.
    std::runtime_error error_event(const EventAction& a, Node event) {
        std::string text;
        for (const Path& path : a.message_paths) {
            if (Node found = find(v, event, path); found && v.is_string(found) && !v.text(found).empty()) {
                text = v.text(found);
                break;
            }
        }
        if (text.empty()) text = "unknown";
        const bool http = table.transport() == EventTransport::http;
        return std::runtime_error((http ? "SchemaProvider stream error: " : "openai-responses ws error: ") + text);
    }

    // Returns next for every kind except done and error, so apply_event goes on to the entry's
    // following actions.
    EventResult apply(const EventAction& a, Node event) {
        using K = EventAction::Kind;
        switch (a.kind) {
            case K::ignore: break;
            case K::text_delta:
            case K::tool_args_delta: {
                EventBlock* block = current();
                // Plain text and argument deltas also need an open block. Text still goes to the
                // answer, not to the block.
                if (!block) break;
                const std::string_view piece = string_member(v, event, a.delta_field);
                if (a.kind == K::text_delta)
                    append_text(piece);
                else
                    add_arguments(*block, piece);
                break;
            }
            case K::block_start: block_start(a, event); break;
            case K::blocks: blocks(a, event); break;
            case K::block_stop: block_stop(a); break;
            case K::delta: typed_delta(a, event); break;
            case K::usage: {
                // The same rule as done_usage. count_at gives 0 for an empty or dead path, so
                // unset paths leave counts alone.
                const auto replace_if_positive = [](std::int32_t& count, std::int32_t value) {
                    if (value >= 1) count = value;
                };
                replace_if_positive(state.usage.prompt_tokens, count_at(v, event, a.prompt_path));
                replace_if_positive(state.usage.completion_tokens, count_at(v, event, a.completion_path));
                replace_if_positive(state.usage.total_tokens, count_at(v, event, a.total_path));
                break;
            }
            case K::done:
                // The stream still ends when the event has no "response" object; only the counts
                // are skipped.
                if (Node response = v.member(event, "response"); response && v.is_object(response))
                    done_usage(response);
                state.done = true;
                return EventResult::done;
            case K::error:
                // Stored rather than thrown, so the caller decides how the call ends.
                state.error = std::make_exception_ptr(error_event(a, event));
                return EventResult::failed;
        }
        return EventResult::next;
    }
};

// The first two payload bytes form a big-endian close code, and the rest is the reason. For
// example, bytes 0x03 0xE8 give " (close=1000)". A payload under 2 bytes adds nothing.
std::string close_detail(const std::string& payload) {
    if (payload.size() < 2) return {};
    const unsigned code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    std::string detail = " (close=" + std::to_string(code);
    if (payload.size() > 2) detail += " reason=\"" + payload.substr(2) + "\"";
    return detail + ")";
}

// Clamps only the top. Negative inputs pass through, but count_member never produces them.
std::int32_t saturate(std::int64_t n) {
    return n > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                        : static_cast<std::int32_t>(n);
}

// A count below zero reads as 0, as the deltas' counts do.
template <class View>
std::int64_t count_member(const View& v, typename View::Node usage, const std::string& key) {
    // Widened to 64 bits, so prompt + completion in usage() cannot overflow before saturate.
    return std::max(int32_member(v, usage, key), std::int32_t{0});
}

}  // namespace

// Delegates with the provider's own "events" object.
StreamTable::StreamTable(const SchemaProvider& provider, EventTransport transport)
    : StreamTable(provider, transport, provider.streaming().events) {}

StreamTable::StreamTable(const SchemaProvider& provider, EventTransport transport, const json& events)
    : provider_(provider), transport_(transport) {
    const StreamConfig& s = provider.streaming();
    const ResponseConfig& r = provider.response();
    delta_path = Path(s.delta_path);
    tool_call_name_path = Path(s.tool_call_name_path);
    tool_call_args_path = Path(s.tool_call_args_path);
    parts_path = Path(s.parts_path);
    usage_path = Path(r.usage_path);
    stop_path_ = Path(s.stop_reason_path);
    status_path_ = Path(s.stop_reason_status_path);
    block_reason_path_ = Path(r.block_reason_path);
    // The paths are set even without an events object. actions_ then stays empty and every type
    // gets null.
    if (!events.is_object()) return;
    const bool http = transport == EventTransport::http;
    // Objects iterate in key order, so the list comes out sorted.
    for (const auto& item : events.items()) actions_.emplace_back(item.key(), compile_entry(item.value(), http));
}

const std::vector<EventAction>* StreamTable::actions(std::string_view type) const {
    // Binary search; it needs actions_ sorted by type, as the constructor builds it.
    auto it = std::lower_bound(actions_.begin(), actions_.end(), type,
                               [](const auto& entry, std::string_view t) { return std::string_view(entry.first) < t; });
    return it != actions_.end() && it->first == type ? &it->second : nullptr;
}

template <class View>
std::string StreamTable::stop_reason(const View& v, typename View::Node event) const {
    const ResponseConfig& r = provider_.response();
    // A string is mapped, and an unmapped one becomes "unknown". A non-string gives an empty
    // candidate and falls through to the status path.
    if (!stop_path_.empty()) {
        if (typename View::Node value = find(v, event, stop_path_)) {
            std::string candidate;
            if (v.is_string(value)) {
                auto it = r.stop_reason_map.find(std::string(v.text(value)));
                candidate = it == r.stop_reason_map.end() ? "unknown" : it->second;
            }
            if (!candidate.empty()) return candidate;
        }
    }
    if (!status_path_.empty()) {
        if (typename View::Node value = find(v, event, status_path_)) {
            // Once the status path finds a value, its answer is final: a non-string or unmapped
            // status gives empty, and the block reason is not checked.
            if (!v.is_string(value)) return {};
            auto it = r.stop_reason_status_map.find(std::string(v.text(value)));
            return it == r.stop_reason_status_map.end() ? std::string() : it->second;
        }
    }
    // A refused prompt carries no answer and no finish reason; it must not read as a normal end.
    if (!block_reason_path_.empty()) {
        if (typename View::Node value = find(v, event, block_reason_path_);
            value && v.is_string(value) && !v.text(value).empty()) {
            auto it = r.block_reason_map.find(std::string(v.text(value)));
            // An unmapped block reason still ends as "content_filter".
            return it == r.block_reason_map.end() ? std::string("content_filter") : it->second;
        }
    }
    return {};
}

template <class View>
TokenUsage StreamTable::usage(const View& v, typename View::Node response) const {
    const ResponseConfig& r = provider_.response();
    typename View::Node u = find(v, response, usage_path);
    if (!u) return {};
    const std::int64_t prompt = count_member(v, u, r.prompt_tokens_field);
    const std::int64_t completion = count_member(v, u, r.completion_tokens_field);
    // Summed in 64 bits when the schema names no total. For example, 10 + 5 gives 15, and saturate
    // keeps each count within int32.
    const std::int64_t total =
        r.total_tokens_field.empty() ? prompt + completion : count_member(v, u, r.total_tokens_field);
    return {saturate(prompt), saturate(completion), saturate(total)};
}

template <class View>
EventResult apply_event(const StreamTable& table, std::string_view type, const View& v, typename View::Node event,
                        EventState& state, const ChunkCallback& on_chunk) {
    // A type the table does not list returns next untouched.
    const std::vector<EventAction>* actions = table.actions(type);
    if (!actions) return EventResult::next;
    try {
        Reader<View> reader{table, v, state, on_chunk};
        for (const EventAction& action : *actions)
            if (EventResult r = reader.apply(action, event); r != EventResult::next) return r;
        return EventResult::next;
    } catch (ChunkFailure& end) {
        state.error = std::move(end.error);
        return EventResult::failed;
    }
}

// Explicit instantiations for both views, since the template bodies live only in this file.
template std::string StreamTable::stop_reason(const TreeView&, TreeView::Node) const;
template std::string StreamTable::stop_reason(const FlatView&, FlatView::Node) const;
template TokenUsage StreamTable::usage(const TreeView&, TreeView::Node) const;
template TokenUsage StreamTable::usage(const FlatView&, FlatView::Node) const;
template EventResult apply_event(const StreamTable&, std::string_view, const TreeView&, TreeView::Node, EventState&,
                                 const ChunkCallback&);
template EventResult apply_event(const StreamTable&, std::string_view, const FlatView&, FlatView::Node, EventState&,
                                 const ChunkCallback&);

EventResult apply_event(const StreamTable& table, std::string_view type, const json& event, EventState& state,
                        const ChunkCallback& on_chunk) {
    // Wraps the json tree in a TreeView, whose nodes are json pointers.
    return apply_event(table, type, TreeView(), &event, state, on_chunk);
}

void deliver(const ChunkCallback& on_chunk, const std::string& text) {
    if (!on_chunk) return;
    try {
        on_chunk(text);
    } catch (...) {
        // Wrapping the callback's exception keeps it apart from content errors, so apply_event can
        // end the call with it.
        throw ChunkFailure{std::current_exception()};
    }
}

std::int32_t count_at(const json& doc, const std::string& path) { return count_at(TreeView(), &doc, Path(path)); }

bool apply_ws_message(const StreamTable& table, int op, const std::string& payload, EventState& state,
                      const ChunkCallback& on_chunk) {
    // Opcode 8 is a WebSocket close frame; the stream cannot finish after it.
    if (op == 8)
        throw std::runtime_error("openai-responses ws: server closed before response.completed" +
                                 close_detail(payload));
    json message;
    try {
        message = json::parse(payload);
    } catch (const json::parse_error&) {
        // A payload that is not JSON is skipped, not treated as done.
        return false;
    }
    const std::string type = message.value<std::string>("type", std::string());
    if (type.empty()) return false;
    // Taken from every typed message before the error check and the table. Only a non-empty reason
    // overwrites, so the last non-empty one wins.
    if (std::string stop = table.stop_reason(TreeView(), &message); !stop.empty())
        state.stop_reason = std::move(stop);
    if (type == "error") {
        std::string text = message.value<std::string>("message", std::string());
        // A top-level "message" is preferred, and the error object's "message" comes next. If
        // there is neither and "error" is no object, the text stays empty.
        if (text.empty() && message["error"].is_object())
            text = message["error"].value<std::string>("message", std::string("unknown"));
        throw std::runtime_error("openai-responses ws error: " + text);
    }
    switch (apply_event(table, type, message, state, on_chunk)) {
        case EventResult::next:
            return false;
        case EventResult::done:
            return true;
        case EventResult::failed:
            break;
    }
    // Only the failed result gets here; it rethrows what the Reader stored.
    std::rethrow_exception(state.error);
}

ChatCompletion assemble(const SchemaProvider& provider, EventState& state) {
    ChatCompletion out;
    out.message.role = "assistant";
    // Moves the text out; the state is not meant to be reused for content afterwards.
    out.message.content = std::move(state.content);
    out.message.tool_calls.reserve(state.tool_calls.size());
    // Map order is block index order, so calls come out in the order their blocks opened.
    for (auto& [index, call] : state.tool_calls) out.message.tool_calls.push_back(std::move(call));
    state.tool_calls.clear();
    // Priority: the stream's own stop reason, then "tool_use" when any call exists, then the
    // schema default.
    if (!state.stop_reason.empty())
        out.stop_reason = state.stop_reason;
    else if (!out.message.tool_calls.empty())
        out.stop_reason = "tool_use";
    else
        out.stop_reason = provider.response().default_stop_reason;
    out.prompt_tokens = state.usage.prompt_tokens;
    out.completion_tokens = state.usage.completion_tokens;
    out.total_tokens = state.usage.total_tokens;
    // Derived only when the schema names no total field. With a total field, a zero total stays
    // zero.
    if (out.total_tokens == 0 && provider.response().total_tokens_field.empty())
        out.total_tokens = saturate(static_cast<std::int64_t>(out.prompt_tokens) + out.completion_tokens);
    return out;
}

}  // namespace zelvatro::llm::schema_stream
