#pragma once
// Server-Sent Events framing as the A2A client reads it: the payloads of "data:" lines.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvatro::a2a {

// Cuts a body that arrives in pieces into events. Lines end at "\r\n", "\r" or "\n"; an empty
// line ends an event. Each "data:" line of a finished event is one payload (lines are not
// joined), with the prefix and every leading space removed; other lines are ignored. An event
// still unfinished after `max_event_bytes` bytes throws std::runtime_error, and the cutter never
// holds more than that for one event, so an endless event cannot exhaust memory. What remains
// when the body ends is never delivered. Not thread-safe: one cutter per stream.
class SseEventCutter {
public:
    static constexpr std::size_t max_event_bytes = std::size_t{16} * 1024 * 1024;

    using PayloadHandler = std::function<void(std::string_view payload)>;

    // Calls `on_payload` for each payload of each event the piece completes, in order.
    void feed(std::string_view piece, const PayloadHandler& on_payload);

private:
    void end_line(std::string_view line, const PayloadHandler& on_payload);
    void end_buffered_line();
    void deliver(const PayloadHandler& on_payload);
    void add_event_bytes(std::size_t n);
    void append(std::string_view bytes);

    // The payloads of the unfinished event, each followed by "\n" (no payload holds one), then from
    // `line_start_` the unfinished line. One buffer, grown in powers of two up to the cap, so the
    // event's memory stays within the cap.
    std::string buffer_;
    std::size_t line_start_ = 0;
    std::size_t event_bytes_ = 0;  // bytes of the unfinished event before the unfinished line
    bool after_cr_ = false;        // a "\n" right after a "\r" ends no second line
};

// The JSON text of a JSON-RPC answer body. A body is read as an event stream only when it begins
// with "data:" or has "data:" at the start of a line; then the first such line's payload counts.
// Anything else is the JSON text itself, even when its strings contain "data: ".
std::string_view rpc_answer_payload(std::string_view body);

}  // namespace zelvatro::a2a
