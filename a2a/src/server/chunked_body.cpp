// The chunked coding, byte by byte outside the chunks' data.
#include "chunked_body.hpp"

#include <algorithm>

#include "http_chars.hpp"
#include "request_body.hpp"

namespace zelvatro::a2a {

namespace {

using http_chars::hex_digit;
using http_chars::is_blank;
using http_chars::is_field_char;
using http_chars::is_tchar;

// Longest size read: sixteen hexadecimal digits hold any 64-bit size.
constexpr int max_size_digits = 16;

}  // namespace

// Puts the parser back at the start of a size line with all counters cleared. A finished body only
// returns state_ to size, so extension and trailer byte counts keep adding up until reset is
// called.
void ChunkedBody::reset() {
    state_ = State::size;
    chunk_ = 0;
    digits_ = 0;
    extension_bytes_ = 0;
    trailer_bytes_ = 0;
    status_ = 0;
}

// Failure is sticky: read returns error at once until reset is called, and status_ keeps the HTTP
// status to answer with.
ChunkedBody::Result ChunkedBody::fail(int status) {
    state_ = State::failed;
    status_ = status;
    return Result::error;
}

// Feeds the next slice of a chunked body. Chunk data is appended to body, and consumed reports how
// far into data the parser got. The result is more when the slice ran out, done after the final
// CRLF, and error at the byte that broke a rule.
ChunkedBody::Result ChunkedBody::read(std::string_view data, std::string& body, std::size_t& consumed) {
    consumed = 0;
    if (state_ == State::failed) return Result::error;
    std::size_t at = 0;
    while (at < data.size()) {
        // Chunk data is copied in bulk instead of byte by byte, up to the end of the chunk or of
        // the slice, whichever comes first.
        if (state_ == State::data) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, data.size() - at));
            // Grown with room for the JSON parser, which then reads it where it lies.
            append_body(body, {data.data() + at, take}, 0);
            at += take;
            chunk_ -= take;
            if (chunk_ == 0) state_ = State::data_cr;
            continue;
        }
        const auto c = static_cast<unsigned char>(data[at]);
        consumed = at;  // the byte at fault is not taken
        switch (state_) {
            // A size line starts with at least one hex digit; for example "1a\r\n" goes '1' to
            // chunk 1, then 'a' to 1*16+10=26, then CR to size_lf.
            case State::size:
            case State::size_digits: {
                const int digit = hex_digit(c);
                if (digit >= 0) {
                    // Leading zeros count too, so seventeen zeros fail with 400 even though their
                    // value is 0.
                    if (++digits_ > max_size_digits) return fail(400);
                    chunk_ = chunk_ * 16 + static_cast<unsigned>(digit);
                    // Checked after every digit, so an oversized size fails early. With 1000 bytes
                    // allowed and an empty body, "3e9" goes 3, then 62, then 1001 and fails with
                    // 413 on the '9'.
                    if (chunk_ > limits_.max_body_bytes - body.size()) return fail(413);
                    state_ = State::size_digits;
                    break;
                }
                // A size line with no digits at all is malformed.
                if (state_ == State::size) return fail(400);
                if (c == '\r') {
                    state_ = State::size_lf;
                    break;
                }
                // After the digits, only a blank or ';' may start the extension part, and that
                // byte counts toward the extension limit.
                if (c != ';' && !is_blank(c)) return fail(400);
                if (++extension_bytes_ > limits_.max_extension_bytes) return fail(413);
                state_ = c == ';' ? State::extension_name_at : State::extension_space;
                break;
            }
            case State::extension_space:
            case State::extension_name_at:
            case State::extension_name:
            case State::extension_name_end:
            case State::extension_value_at:
            case State::extension_token:
            case State::extension_quoted:
            case State::extension_escape:
            case State::extension_quoted_end: {
                // A size line may end after a name, a value or a closing quote, never after a blank.
                if (c == '\r' && (state_ == State::extension_name || state_ == State::extension_token ||
                                  state_ == State::extension_quoted_end)) {
                    state_ = State::size_lf;
                    break;
                }
                // A CR that ends the line is not counted; every other extension byte is, and going
                // over the limit gives 413.
                if (++extension_bytes_ > limits_.max_extension_bytes) return fail(413);
                switch (state_) {
                    case State::extension_space:
                        if (c == ';')
                            state_ = State::extension_name_at;
                        else if (!is_blank(c))
                            return fail(400);
                        break;
                    case State::extension_name_at:
                        if (is_tchar(c))
                            state_ = State::extension_name;
                        else if (!is_blank(c))
                            return fail(400);
                        break;
                    // A blank after a name moves to name_end, where only '=', ';' or more blanks
                    // may follow; a second token there fails.
                    case State::extension_name:
                    case State::extension_name_end:
                        if (c == '=')
                            state_ = State::extension_value_at;
                        else if (c == ';')
                            state_ = State::extension_name_at;
                        else if (is_blank(c))
                            state_ = State::extension_name_end;
                        else if (!is_tchar(c) || state_ == State::extension_name_end)
                            return fail(400);
                        break;
                    case State::extension_value_at:
                        if (c == '"')
                            state_ = State::extension_quoted;
                        else if (is_tchar(c))
                            state_ = State::extension_token;
                        else if (!is_blank(c))
                            return fail(400);
                        break;
                    case State::extension_token:
                    case State::extension_quoted_end:
                        if (c == ';')
                            state_ = State::extension_name_at;
                        else if (is_blank(c))
                            state_ = State::extension_space;
                        else if (!is_tchar(c) || state_ == State::extension_quoted_end)
                            return fail(400);
                        break;
                    // Inside quotes any field character is allowed; a backslash escapes the next
                    // byte, which must itself be a field character.
                    case State::extension_quoted:
                        if (c == '"')
                            state_ = State::extension_quoted_end;
                        else if (c == '\\')
                            state_ = State::extension_escape;
                        else if (!is_field_char(c))
                            return fail(400);
                        break;
                    case State::extension_escape:
                        if (!is_field_char(c)) return fail(400);
                        state_ = State::extension_quoted;
                        break;
                    default:
                        break;
                }
                break;
            }
            // A zero-size chunk ends the data and moves to the trailer section; any other size
            // starts the data. digits_ is cleared for the next size line.
            case State::size_lf:
                if (c != '\n') return fail(400);
                digits_ = 0;
                state_ = chunk_ == 0 ? State::trailer_line : State::data;
                break;
            // Each chunk's data must be followed by exactly CRLF before the next size line.
            case State::data_cr:
                if (c != '\r') return fail(400);
                state_ = State::data_lf;
                break;
            case State::data_lf:
                if (c != '\n') return fail(400);
                state_ = State::size;
                break;
            case State::trailer_line:
            case State::trailer_name:
            case State::trailer_value:
            case State::trailer_lf:
            case State::end_lf:
                // Every trailer byte counts, the final CRLF included, and going over the limit
                // gives 431.
                if (++trailer_bytes_ > limits_.max_trailer_bytes) return fail(431);
                switch (state_) {
                    // An empty line (a CR first) ends the body; otherwise a new trailer field must
                    // start with a token character.
                    case State::trailer_line:
                        // A blank here would fold the line into the last field.
                        if (c == '\r')
                            state_ = State::end_lf;
                        else if (is_tchar(c))
                            state_ = State::trailer_name;
                        else
                            return fail(400);
                        break;
                    case State::trailer_name:
                        if (c == ':')
                            state_ = State::trailer_value;
                        else if (!is_tchar(c))
                            return fail(400);
                        break;
                    // Trailer values are only checked, byte by byte, up to the CR; they are not
                    // stored anywhere.
                    case State::trailer_value:
                        if (c == '\r')
                            state_ = State::trailer_lf;
                        else if (!is_field_char(c))
                            return fail(400);
                        break;
                    case State::trailer_lf:
                        if (c != '\n') return fail(400);
                        state_ = State::trailer_line;
                        break;
                    case State::end_lf:
                        if (c != '\n') return fail(400);
                        // Consumed stops just past the final LF, so any bytes after it in data are
                        // left for the caller.
                        consumed = at + 1;
                        state_ = State::size;
                        return Result::done;
                    default:
                        break;
                }
                break;
            case State::data:
            case State::failed:
                break;
        }
        ++at;
    }
    // The whole slice was taken and the body is not finished yet, so the caller should read more
    // and call again.
    consumed = at;
    return Result::more;
}

}  // namespace zelvatro::a2a
