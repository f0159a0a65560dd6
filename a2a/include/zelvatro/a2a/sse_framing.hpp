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
// joined), with the prefix and every leading space removed; other lines are ignored. Each byte is
// scanned once. An event still unfinished after `max_event_bytes` bytes throws
// std::runtime_error, so an endless event cannot exhaust memory. What remains when the body ends
// is never delivered.
class SseEventCutter {
public:
    static constexpr std::size_t max_event_bytes = std::size_t{16} * 1024 * 1024;

    using PayloadHandler = std::function<void(std::string_view payload)>;

    // Calls `on_payload` for each payload of each event the piece completes, in order.
    void feed(std::string_view piece, const PayloadHandler& on_payload);

private:
    void end_line(std::string_view line, const PayloadHandler& on_payload);
    void add_event_bytes(std::size_t n);

    std::string line_;                  // the unfinished line
    std::vector<std::string> payloads_;  // data lines of the unfinished event
    std::size_t event_bytes_ = 0;       // bytes of the unfinished event before `line_`
    bool after_cr_ = false;             // a "\n" right after a "\r" ends no second line
};

// The JSON text of a JSON-RPC answer body. A body is read as an event stream only when it begins
// with "data:" or has "data:" at the start of a line; then the first such line's payload counts.
// Anything else is the JSON text itself, even when its strings contain "data: ".
std::string_view rpc_answer_payload(std::string_view body);

}  // namespace zelvatro::a2a
