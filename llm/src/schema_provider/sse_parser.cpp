// Server-Sent-Event lines of the schema provider's HTTP stream, read by the "streaming" section.
#include "sse_parser.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <new>
#include <stdexcept>
#include <vector>


namespace zelvatro::llm::schema_stream {

namespace {

constexpr std::size_t kMaxErrorBodyBytes = 65536;

// The first '\n' or '\r' in [p, end), or null: one pass over the bytes.
const char* line_end(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')))));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    for (; p < end; ++p)
        if (*p == '\n' || *p == '\r') return p;
    return nullptr;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

void replace_if_positive(std::int32_t& count, std::int32_t value) {
    if (value >= 1) count = value;
}

// Adds the top-level member that `path` starts at to `keep`; false when the path reads the event
// itself or may index an array, which only a whole event answers.
bool keep_first_segment(json& keep, std::string_view path) {
    const std::string_view first = path.substr(0, path.find('.'));
    if (first.empty() || first.find_first_not_of("0123456789") == std::string_view::npos) return false;
    keep[std::string(first)] = true;
    return true;
}

// The top-level members of an event that the readers below (and the event table's actions) look
// at, as a selection for json::parse_selected: the others are checked but not built. Null (parse
// everything) when a path reads the whole event or the event table holds something unexpected.
json members_read(const SchemaProvider& provider) {
    const StreamConfig& s = provider.streaming();
    const ResponseConfig& r = provider.response();
    json keep = json::object();
    const auto path = [&](const std::string& p) { return p.empty() || keep_first_segment(keep, p); };
    if (!path(s.stop_reason_path) || !path(s.stop_reason_status_path) || !path(r.block_reason_path)) return json();
    if (s.format == StreamFormat::sse_data) {
        if (!path(r.usage_path)) return json();
        const std::string& content = s.delta_strategy == "candidates_parts" ? s.parts_path : s.delta_path;
        if (content.empty() || !path(content)) return json();
        return keep;
    }
    keep["type"] = true;      // the event's name when no "event:" line gave one
    keep["response"] = true;  // read by "done"
    if (!s.events.is_object()) return keep;
    // An action's path member, or its default when absent; false when it is not a usable path.
    const auto action_path = [&](const json& action, const char* key, const char* fallback) {
        const json& value = action[key];
        if (value.is_null()) return path(fallback);
        return value.is_string() && !value.as_string().empty() && path(value.as_string());
    };
    std::vector<const json*> actions;
    for (const json& entry : s.events) each_action(entry, [&](const json& action) { actions.push_back(&action); });
    for (const json* each : actions) {
        const json& action = *each;
        if (!action.is_object()) return json();
        const json& name = action["action"];
        if (name.is_null()) continue;  // "ignore"
        if (!name.is_string()) return json();
        const std::string& kind = name.as_string();
        if (kind == "block_start") {
            if (!action_path(action, "block_path", "content_block")) return json();
        } else if (kind == "blocks") {
            // No path reads nothing.
            const json& value = action["blocks_path"];
            if (!value.is_null() && !value.is_string()) return json();
            if (value.is_string() && !value.as_string().empty() && !path(value.as_string())) return json();
        } else if (kind == "delta") {
            if (!action_path(action, "delta_path", "delta")) return json();
        } else if (kind == "text_delta" || kind == "tool_args_delta") {
            // A member name, not a path.
            const json& field = action["delta_field"];
            if (!field.is_null() && !field.is_string()) return json();
            keep[field.is_null() ? std::string("delta") : field.as_string()] = true;
        } else if (kind == "usage") {
            for (const char* key : {"prompt_path", "completion_path", "total_path"}) {
                const json& value = action[key];
                if (value.is_null()) continue;
                if (!value.is_string()) return json();
                if (!path(value.as_string())) return json();
            }
        } else if (kind == "error") {
            const json& paths = action["message_path"];
            if (!paths.is_array()) {
                if (!action_path(action, "message_path", "message")) return json();
                continue;
            }
            for (const json& p : paths)
                if (!p.is_string() || p.as_string().empty() || !path(p.as_string())) return json();
        }
    }
    return keep;
}

}  // namespace

SseParser::SseParser(const SchemaProvider& provider, const ChunkCallback& on_chunk, Control* control,
                     const graph::CancelToken* token, Reading reading)
    : provider_(provider),
      stream_(provider.streaming()),
      on_chunk_(on_chunk),
      control_(control),
      token_(token),
      max_line_(provider.config().max_sse_line_bytes),
      max_total_(provider.config().max_stream_response_bytes),
      events_format_(provider.streaming().format == StreamFormat::sse_events),
      parts_layout_(provider.streaming().delta_strategy == "candidates_parts"),
      flat_(reading == Reading::flat_first),
      keep_(members_read(provider)),
      table_(provider, EventTransport::http) {
    if (!keep_.is_null()) selection_.emplace(keep_);
}

template <class F>
void SseParser::read_event(std::string_view payload, F&& f) {
    if (flat_ && doc_.read(payload, selection_ ? &*selection_ : nullptr)) {
        const FlatView view(doc_);
        f(view, doc_.root());
        return;
    }
    const json event = keep_.is_null() ? json::parse(payload) : json::parse_selected(payload, keep_);
    f(TreeView(), &event);
}

// Flattened: every text delta comes through here, and in a unit this size GCC would otherwise
// leave the string copy to an out-of-line call.
[[gnu::flatten]] void SseParser::emit(std::string_view text) {
    state_.content += text;
    if (!on_chunk_) return;
    state_.chunk.assign(text);
    deliver(on_chunk_, state_.chunk);
}

bool SseParser::feed(const char* data, std::size_t size) noexcept {
    if (state_.error || state_.done) return false;
    try {
        return consume(data, size);
    } catch (...) {
        // Only allocation can fail out here; a line's own failures are handled in line().
        state_.error = std::current_exception();
        return false;
    }
}

bool SseParser::stop_requested() const {
    if (token_ && token_->is_cancelled()) return true;
    if (!control_) return false;
    std::lock_guard<std::mutex> lock(control_->mutex);
    return control_->stopped;
}

bool SseParser::consume(const char* data, std::size_t size) {
    const std::uint64_t room = received_ > max_total_ ? 0 : max_total_ - received_;
    if (size > room) {
        state_.error = std::make_exception_ptr(
            std::length_error("SchemaProvider stream exceeds configured response limit"));
        return false;
    }
    received_ += size;

    if (status_ != 200) {
        const std::size_t held = error_body_.size() > kMaxErrorBodyBytes ? kMaxErrorBodyBytes : error_body_.size();
        if (size > kMaxErrorBodyBytes - held) {
            state_.error =
                std::make_exception_ptr(std::length_error("SchemaProvider error response exceeds configured limit"));
            return false;
        }
        error_body_.append(data, size);
        return true;
    }
    if (stop_requested()) return false;

    const auto line_too_long = [this] {
        state_.error = std::make_exception_ptr(std::length_error("SchemaProvider SSE line exceeds configured limit"));
        return false;
    };
    // Hands over one line: the carried bytes plus [from, to); `cut` bytes of terminator follow it
    // and count toward its length when they are a '\r'.
    const auto emit = [&](const char* from, const char* to, bool counted_cr) -> bool {
        std::size_t length = line_.size() + static_cast<std::size_t>(to - from) + (counted_cr ? 1 : 0);
        if (length > max_line_) return line_too_long();
        if (stop_requested()) return false;
        bool go;
        if (line_.empty()) {
            go = line(std::string_view(from, static_cast<std::size_t>(to - from)));
        } else {
            line_.append(from, static_cast<std::size_t>(to - from));
            go = line(line_);
            line_.clear();
        }
        return go;
    };

    const char* p = data;
    const char* end = data + size;
    // A '\r' that ended the previous block ends a line unless this block begins with '\n'.
    if (!line_.empty() && line_.back() == '\r' && p < end && *p != '\n') {
        line_.pop_back();
        if (!emit(p, p, true)) return false;
    }
    while (p < end) {
        const char* eol = line_end(p, end);
        if (!eol) break;
        if (*eol == '\n') {
            // A '\r' carried from the previous block and this '\n' end the carried line.
            const bool crlf = eol == p && !line_.empty() && line_.back() == '\r';
            if (crlf) line_.pop_back();
            if (!emit(p, eol, crlf)) return false;
            p = eol + 1;
            continue;
        }
        // A '\r': with a '\n' after it one line end, alone one as well (as the event-stream
        // format allows); at the end of the block the next block decides.
        if (eol + 1 == end) break;
        if (!emit(p, eol, true)) return false;
        p = eol[1] == '\n' ? eol + 2 : eol + 1;
    }
    if (line_.size() + static_cast<std::size_t>(end - p) > max_line_) return line_too_long();
    line_.append(p, static_cast<std::size_t>(end - p));
    return true;
}

bool SseParser::line(std::string_view text) {
    try {
        if (events_format_)
            events_line(text);
        else
            data_line(text);
    } catch (ChunkFailure& failure) {
        state_.error = std::move(failure.error);
        return false;
    } catch (const std::bad_alloc&) {
        state_.error = std::current_exception();
        return false;
    } catch (...) {
        // Malformed event data: the rest of this line is skipped, the stream goes on.
    }
    return !state_.done && !state_.error;
}

template <class View>
void SseParser::data_event(const View& v, typename View::Node event) {
    using Node = typename View::Node;
    if (std::string stop = table_.stop_reason(v, event); !stop.empty()) state_.stop_reason = std::move(stop);

    const ResponseConfig& r = provider_.response();
    if (!table_.usage_path.empty()) {
        if (Node usage = find(v, event, table_.usage_path); usage && v.is_object(usage)) {
            replace_if_positive(state_.usage.prompt_tokens, int32_member(v, usage, r.prompt_tokens_field));
            replace_if_positive(state_.usage.completion_tokens, int32_member(v, usage, r.completion_tokens_field));
            if (!r.total_tokens_field.empty())
                replace_if_positive(state_.usage.total_tokens, int32_member(v, usage, r.total_tokens_field));
        }
    }

    if (!parts_layout_) {
        Node delta = find(v, event, table_.delta_path);
        if (!delta) return;
        if (Node content = v.member(delta, stream_.content_field); content && !v.is_null(content))
            emit(v.text(content));
        Node calls = v.member(delta, stream_.tool_calls_field);
        if (!calls) return;
        v.each(calls, [&](Node element) {
            const int index = int32_member(v, element, stream_.tool_call_index_field);
            ToolCall* call = nullptr;
            const auto entry = [&]() -> ToolCall& {
                if (!call) call = &state_.tool_calls[index];
                return *call;
            };
            if (Node id = v.member(element, stream_.tool_call_id_field)) {
                const std::string_view text = v.text(id);
                entry().id = text;
            }
            if (Node name = find(v, element, table_.tool_call_name_path); name && v.is_string(name))
                entry().name += v.text(name);
            if (Node args = find(v, element, table_.tool_call_args_path); args && v.is_string(args))
                entry().arguments += v.text(args);
        });
        return;
    }

    Node parts = find(v, event, table_.parts_path);
    if (!parts || !v.is_array(parts)) return;
    v.each(parts, [&](Node part) {
        // One pass over the part's members. A part whose thought_field is true is the model's
        // thinking, not answer text; an empty thought_field marks none.
        const auto [text, function, flag] =
            v.members(part, std::string_view(stream_.text_field), std::string_view(stream_.function_call_field),
                      std::string_view(stream_.thought_field));
        const bool thought = !stream_.thought_field.empty() && flag && v.is_true(flag);
        if (text && v.is_string(text) && !thought) emit(v.text(text));
        if (!function) return;
        ToolCall call;
        call.id = SchemaProvider::generate_tool_call_id();
        call.name = string_member(v, function, stream_.tool_call_name_field);
        if (Node args = v.member(function, stream_.tool_call_args_field)) call.arguments = v.dump(args);
        state_.tool_calls[next_part_++] = std::move(call);
    });
}

void SseParser::data_line(std::string_view text) {
    std::string_view payload = text;
    if (!stream_.prefix.empty()) {
        if (!starts_with(text, stream_.prefix)) return;
        payload.remove_prefix(stream_.prefix.size());
    }
    if (!stream_.done_signal.empty() && payload == stream_.done_signal) {
        state_.done = true;
        return;
    }
    if (payload.empty()) return;
    read_event(payload, [this](const auto& v, auto event) { data_event(v, event); });
}

void SseParser::events_line(std::string_view text) {
    if (text.empty()) {
        event_name_.clear();
        return;
    }
    if (starts_with(text, "event: ")) {
        event_name_.assign(text.substr(7));
        return;
    }
    if (!starts_with(text, "data: ")) return;
    std::string_view payload = text.substr(6);
    if (payload.empty()) return;
    if (!stream_.done_signal.empty() && payload == stream_.done_signal) {
        state_.done = true;
        return;
    }
    read_event(payload, [this](const auto& v, auto event) {
        if (std::string stop = table_.stop_reason(v, event); !stop.empty()) state_.stop_reason = std::move(stop);
        // From here the name is used up, however the event ends; its buffer stays for the next one.
        struct Forget {
            std::string& name;
            ~Forget() { name.clear(); }
        } forget{event_name_};
        std::string_view type = event_name_;
        if (type.empty()) type = string_member(v, event, "type");
        apply_event(table_, type, v, event, state_, on_chunk_);
    });
}

}  // namespace zelvatro::llm::schema_stream
