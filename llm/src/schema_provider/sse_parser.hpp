#pragma once
// The body receiver of SchemaProvider::complete_stream_http: guards the size limits, keeps the
// error body of a non-200 answer, cuts a 200 body into Server-Sent-Event lines ("\n", "\r\n" or
// "\r" before "\n" dropped) and reads each line by the schema's "streaming" section, in the
// format "sse_data" (data lines, delta or parts layout) or "sse_events" (named events through
// the event table, stream_events.hpp). In the parts layout a part whose "thought_field" member
// is true is the model's thinking: its text is neither content nor passed to on_chunk. Each byte
// is scanned for a line end once. An event is read flat (zelvatro/core/flat_json.hpp) when its
// text allows, else as a json tree; both give the same results.
//
// Failures it keeps in error() and answers stop for:
//   "SchemaProvider stream exceeds configured response limit"  std::length_error
//   "SchemaProvider error response exceeds configured limit"   std::length_error (65536 bytes)
//   "SchemaProvider SSE line exceeds configured limit"         std::length_error
//   "SchemaProvider stream error: <message>"                   std::runtime_error (an "error" event)
//   whatever on_chunk threw; std::bad_alloc
// Any other failure inside one line (malformed JSON, a member of an unexpected type) skips the
// rest of that line; what it changed before stays.
//
// Not thread-safe: the transfer's thread feeds it; only the control's flag and the token are
// read from other threads (each under its own guard).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "stream_events.hpp"
#include "zelvatro/bridge/cancel_token.hpp"

namespace zelvatro::llm::schema_stream {

class SseParser {
public:
    using Control = SchemaProvider::StreamCancelControl;

    enum class Reading : std::uint8_t {
        flat_first,  // the flat reading where the text allows
        tree_only,   // every event as a json tree (to check the flat reading against)
    };

    // All borrowed; `on_chunk` may be empty, `control` and `token` null.
    SseParser(const SchemaProvider& provider, const ChunkCallback& on_chunk, Control* control,
              const graph::CancelToken* token, Reading reading = Reading::flat_first);

    void set_status(int status) noexcept { status_ = status; }
    int status() const noexcept { return status_; }

    // One block of body bytes; false when the transfer must stop (end of stream, cancellation,
    // a kept failure). Nothing escapes.
    bool feed(const char* data, std::size_t size) noexcept;

    bool done() const noexcept { return state_.done; }
    std::exception_ptr error() const noexcept { return state_.error; }
    const std::string& error_body() const noexcept { return error_body_; }
    std::size_t pending_bytes() const noexcept { return line_.size(); }
    std::uint64_t bytes_received() const noexcept { return received_; }

    // The completion gathered so far (moves text and calls out; call once).
    ChatCompletion result() { return assemble(provider_, state_); }

private:
    bool consume(const char* data, std::size_t size);
    bool stop_requested() const;
    // false: stop reading (done or a kept failure).
    bool line(std::string_view text);
    void data_line(std::string_view text);
    void events_line(std::string_view text);
    // Calls f(view, node) with the event read flat or as a tree.
    template <class F>
    void read_event(std::string_view payload, F&& f);
    template <class View>
    void data_event(const View& v, typename View::Node event);
    void emit(std::string_view text);

    const SchemaProvider& provider_;
    const StreamConfig& stream_;
    const ChunkCallback& on_chunk_;
    Control* control_;
    const graph::CancelToken* token_;
    std::size_t max_line_;
    std::size_t max_total_;
    bool events_format_;
    bool parts_layout_;
    bool flat_;
    json keep_;  // the members of an event that either reading takes; null: all
    std::optional<flat::Selection> selection_;  // keep_, for the flat reading
    StreamTable table_;
    FlatDoc doc_;

    int status_ = 0;
    std::uint64_t received_ = 0;
    std::string error_body_;
    std::string line_;        // an unfinished line carried over from earlier blocks
    std::string event_name_;  // "sse_events": the name for the next data line
    std::int32_t next_part_ = 0;
    EventState state_;
};

}  // namespace zelvatro::llm::schema_stream
