/*
 * Cuts a Server-Sent Events byte stream that arrives in arbitrary pieces into events, and hands
 * each event's data-line payloads to a handler. feed splits each piece at CR, LF or CRLF, keeping
 * a partial line in line_ and a trailing CR in after_cr_, so that a CRLF split across two pieces
 * counts as one line end. end_line collects payloads until a blank line ends the event, and
 * add_event_bytes keeps each event within max_event_bytes. rpc_answer_payload pulls the first data
 * payload out of a complete response body, or returns the body whole when it has no data line.
 */
#include "zelvatro/a2a/sse_framing.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace zelvatro::a2a {

namespace {

constexpr std::string_view kData = "data:";

// First "\r" or "\n" at or after `pos`; memchr is far faster than a per-byte set test.
std::size_t find_line_end(std::string_view text, std::size_t pos) {
    const char* begin = text.data() + pos;
    std::size_t rest = text.size() - pos;
    const void* lf = std::memchr(begin, '\n', rest);
    std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : rest;
    // Looks for CR only before the first LF, so bytes past it are never scanned; in "ab\r\ncd"
    // lf_at is 3 and the CR at 2 is returned.
    const void* cr = std::memchr(begin, '\r', lf_at);
    std::size_t at = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - begin) : lf_at;
    // at equals rest only when neither byte was found.
    return at == rest ? std::string_view::npos : pos + at;
}

std::string_view strip_data_prefix(std::string_view line) {
    // Expects a line that starts with "data:", which both callers check first; every leading space
    // is dropped, not just one.
    line.remove_prefix(kData.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}

}  // namespace

void SseEventCutter::add_event_bytes(std::size_t n) {
    // The subtraction avoids overflow in n + event_bytes_; it relies on event_bytes_ never
    // exceeding max_event_bytes, which this check itself maintains.
    if (n > max_event_bytes - event_bytes_)
        throw std::runtime_error("A2A stream event exceeds " + std::to_string(max_event_bytes) + " bytes");
    event_bytes_ += n;
}

void SseEventCutter::end_line(std::string_view line, const PayloadHandler& on_payload) {
    if (line.empty()) {
        // Handed on one by one from a local list, so a handler that throws leaves no half state.
        std::vector<std::string> payloads = std::move(payloads_);
        payloads_.clear();
        event_bytes_ = 0;
        for (const auto& payload : payloads) on_payload(payload);
        return;
    }
    // The +1 counts the line terminator, so every line, data or not, counts toward the cap.
    add_event_bytes(line.size() + 1);
    if (line.substr(0, kData.size()) == kData) payloads_.emplace_back(strip_data_prefix(line));
}

void SseEventCutter::feed(std::string_view piece, const PayloadHandler& on_payload) {
    std::size_t pos = 0;
    // A CR that ended the last piece may be half of a CRLF; skipping the LF keeps it from reading
    // as an empty line, which would end the event early.
    if (after_cr_ && !piece.empty()) {
        after_cr_ = false;
        if (piece.front() == '\n') pos = 1;
    }
    while (pos < piece.size()) {
        std::size_t end = find_line_end(piece, pos);
        if (end == std::string_view::npos) {
            std::string_view rest = piece.substr(pos);
            if (rest.size() + line_.size() > max_event_bytes - event_bytes_)
                throw std::runtime_error("A2A stream event exceeds " + std::to_string(max_event_bytes) +
                                         " bytes");
            line_.append(rest);
            return;
        }
        // With nothing carried over, the line is passed as a view into the piece and is not
        // copied.
        if (line_.empty()) {
            end_line(piece.substr(pos, end - pos), on_payload);
        } else {
            line_.append(piece.substr(pos, end - pos));
            // line_ is emptied before end_line runs, so a handler that throws does not leave a
            // stale partial line behind.
            std::string line = std::move(line_);
            line_.clear();
            end_line(line, on_payload);
        }
        pos = end + 1;
        if (piece[end] == '\r') {
            if (pos < piece.size()) {
                if (piece[pos] == '\n') ++pos;
            } else {
                after_cr_ = true;
            }
        }
    }
}

std::string_view rpc_answer_payload(std::string_view body) {
    std::size_t start = std::string_view::npos;
    if (body.substr(0, kData.size()) == kData) {
        start = 0;
    } else {
        // A later "data:" counts only at the start of a line; at is at least 1 here because
        // position 0 was ruled out above.
        for (std::size_t at = body.find(kData); at != std::string_view::npos; at = body.find(kData, at + 1)) {
            if (body[at - 1] == '\n' || body[at - 1] == '\r') {
                start = at;
                break;
            }
        }
    }
    if (start == std::string_view::npos) return body;
    std::string_view line = body.substr(start);
    // Only the first data line is kept; if no line end follows, find_first_of returns npos and the
    // rest of the body is kept.
    line = line.substr(0, line.find_first_of("\r\n"));
    return strip_data_prefix(line);
}

}  // namespace zelvatro::a2a
