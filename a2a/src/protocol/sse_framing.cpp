/*
 * Cuts a Server-Sent Events byte stream into events and passes each event's data lines to a
 * handler; also picks the first data line out of a whole response body. SseEventCutter::feed finds
 * CR, LF or CRLF line ends, even when split across pieces, and keeps an unfinished line at the
 * buffer tail from line_start_. Finished data lines are kept without their prefix and with "\n"
 * added; other lines are dropped, and a blank line triggers deliver. event_bytes_ counts every
 * line of the current event against max_event_bytes.
 */
#include "zelvatro/a2a/sse_framing.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <stdexcept>
#include <utility>

namespace zelvatro::a2a {

namespace {

constexpr std::string_view kData = "data:";
static_assert((SseEventCutter::max_event_bytes & (SseEventCutter::max_event_bytes - 1)) == 0,
              "the buffer grows in powers of two up to the cap");

// First "\r" or "\n" at or after `pos`; memchr is far faster than a per-byte set test.
std::size_t find_line_end(std::string_view text, std::size_t pos) {
    // A CR is searched for only before the first LF, so whichever comes first wins. "ab\r\n" from
    // 0 gives 2; no terminator gives npos.
    const char* begin = text.data() + pos;
    std::size_t rest = text.size() - pos;
    const void* lf = std::memchr(begin, '\n', rest);
    std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : rest;
    const void* cr = std::memchr(begin, '\r', lf_at);
    std::size_t at = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - begin) : lf_at;
    return at == rest ? std::string_view::npos : pos + at;
}

std::string_view strip_data_prefix(std::string_view line) {
    // Assumes the caller already matched "data:"; it removes that prefix and every leading space
    // after it.
    line.remove_prefix(kData.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}

[[noreturn]] void throw_too_big() {
    throw std::runtime_error("A2A stream event exceeds " + std::to_string(SseEventCutter::max_event_bytes) +
                             " bytes");
}

}  // namespace

void SseEventCutter::add_event_bytes(std::size_t n) {
    // Written as a subtraction so it cannot overflow, which keeps event_bytes_ at or below
    // max_event_bytes.
    if (n > max_event_bytes - event_bytes_) throw_too_big();
    event_bytes_ += n;
}

void SseEventCutter::append(std::string_view bytes) {
    const std::size_t need = buffer_.size() + bytes.size();
    if (need > buffer_.capacity()) {
        // Powers of two end exactly at the cap (itself one); the default growth would overshoot it.
        std::size_t capacity = 256;
        while (capacity < need) capacity *= 2;
        // A need of 300 reserves 512. Because of std::max, a need beyond the cap is still reserved
        // whole.
        buffer_.reserve(std::max(need, std::min(capacity, max_event_bytes)));
    }
    buffer_.append(bytes);
}

void SseEventCutter::deliver(const PayloadHandler& on_payload) {
    // Handed on from a local copy, so a handler that throws leaves no half state.
    std::string payloads = std::move(buffer_);
    // Cleared explicitly, since a moved-from string's contents are unspecified.
    buffer_.clear();
    line_start_ = 0;
    event_bytes_ = 0;
    std::string_view rest(payloads);
    // Every kept payload ends in '\n', so find always succeeds: "a\nb\n" gives "a", then "b". An
    // event with no data lines delivers nothing.
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        on_payload(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
}

void SseEventCutter::end_line(std::string_view line, const PayloadHandler& on_payload) {
    if (line.empty()) {
        deliver(on_payload);
        return;
    }
    // The +1 counts the terminator. Non-data lines still count toward the cap, though they are not
    // kept.
    add_event_bytes(line.size() + 1);
    if (line.substr(0, kData.size()) == kData) {
        append(strip_data_prefix(line));
        append("\n");
        line_start_ = buffer_.size();
    }
}

// The unfinished line, now complete, is at the end of the buffer.
// It is never empty, so it never ends an event.
void SseEventCutter::end_buffered_line() {
    std::string_view line = std::string_view(buffer_).substr(line_start_);
    add_event_bytes(line.size() + 1);
    if (line.substr(0, kData.size()) == kData) {
        std::size_t strip = line.size() - strip_data_prefix(line).size();
        buffer_.erase(line_start_, strip);
        buffer_.push_back('\n');  // fits: the prefix just removed left room
        line_start_ = buffer_.size();
    } else {
        // A buffered line that is not data is dropped from the buffer.
        buffer_.resize(line_start_);
    }
}

void SseEventCutter::feed(std::string_view piece, const PayloadHandler& on_payload) {
    std::size_t pos = 0;
    // A CR that ended the previous piece set after_cr_, so a leading LF here completes that CRLF
    // and is skipped.
    if (after_cr_ && !piece.empty()) {
        after_cr_ = false;
        if (piece.front() == '\n') pos = 1;
    }
    while (pos < piece.size()) {
        std::size_t end = find_line_end(piece, pos);
        const std::size_t pending = buffer_.size() - line_start_;
        const std::size_t part = (end == std::string_view::npos ? piece.size() : end) - pos;
        // Checked before appending, so the buffer never grows past the cap.
        if (pending + part > max_event_bytes - event_bytes_) throw_too_big();
        if (end == std::string_view::npos) {
            append(piece.substr(pos));
            return;
        }
        // A line lying wholly within this piece is handled as a view, without copying.
        if (pending == 0) {
            end_line(piece.substr(pos, part), on_payload);
        } else {
            append(piece.substr(pos, part));
            end_buffered_line();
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

// Matches "data:" only at the body start or right after a line break, and returns the first such
// line's payload. A body with none is returned unchanged.
std::string_view rpc_answer_payload(std::string_view body) {
    std::size_t start = std::string_view::npos;
    if (body.substr(0, kData.size()) == kData) {
        start = 0;
    } else {
        for (std::size_t at = body.find(kData); at != std::string_view::npos; at = body.find(kData, at + 1)) {
            // at is never 0 here, because a body starting with "data:" took the first branch, so
            // at - 1 is in range.
            if (body[at - 1] == '\n' || body[at - 1] == '\r') {
                start = at;
                break;
            }
        }
    }
    if (start == std::string_view::npos) return body;
    std::string_view line = body.substr(start);
    line = line.substr(0, line.find_first_of("\r\n"));
    return strip_data_prefix(line);
}

}  // namespace zelvatro::a2a
