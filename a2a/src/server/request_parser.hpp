#pragma once
// Reads HTTP/1.x requests from a connection's bytes, fed in pieces of any size. It stops after
// each whole request so that pipelined requests are answered one at a time and in order, and
// bounds what a request may make it hold: the request line and headers, the body and its trailers.
// Only HTTP/1.x is read.
//
// Node's http_parser (Debian's libhttp-parser) reads the request line, the headers and a body of
// declared length. It takes bare CR and bare LF as line ends where a proxy in front may not, so
// the head's line ends are checked here before it sees them, and chunked bodies are decoded by a
// strict reader of our own: a request that two readers could frame differently is refused. The
// first fault in the bytes decides the status, however the bytes were cut.

#include <http_parser.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "chunked_body.hpp"
#include "http_request.hpp"

namespace zelvatro::a2a {

class RequestParser {
public:
    struct Limits {
        std::size_t max_head_bytes;  // request line and headers, up to the blank line
        std::size_t max_body_bytes;  // the body, de-chunked
    };
    enum class Event {
        more,               // every byte offered was taken; the request is not whole yet
        continue_expected,  // headers read; the client waits for "100 Continue" before its body
        request,            // a whole request: take_request()
        error,              // not readable further: answer error_status() and close
    };
    struct Step {
        Event event;
        std::size_t consumed;  // bytes of the offered data taken
    };

    explicit RequestParser(Limits limits);
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Parses from the start of `data` and stops at the first event. The bytes not consumed are
    // offered again (with what follows them) by the next call. After `error` nothing more is read.
    Step feed(std::string_view data);
    // The request of the last `request` event; reading goes on with the next feed.
    HttpRequest take_request();
    // 400 (malformed, or not HTTP/1.x), 413 (body or chunk extensions over the limit), 431 (request
    // line and headers, or trailer fields, over the limit) or 501 (a transfer coding besides chunked).
    int error_status() const { return error_status_; }
    // Bytes of a request have been taken and its headers are not complete.
    bool reading_head() const { return head_bytes_ > 0 && !head_done_; }
    // The headers are complete and the body is not.
    bool reading_body() const { return head_done_ && !message_done_; }

private:
    struct Callbacks;
    // Where the head's line ends stand: what the bytes read so far of the head end with.
    enum class Line { before_request, before_request_cr, in_line, line_cr, line_start, end_cr };
    // How many of `data` (the next bytes of the head) may go to http_parser: all, up to the end of
    // the head, or up to a fault (`fault` set). `line` is advanced over them.
    static std::size_t scan_head(std::string_view data, Line& line, bool& fault);
    void reset_message();
    void store_header();
    // The framing rules that http_parser leaves to its caller; an error status, or 0.
    int check_head() const;
    Step fail(int status, std::size_t consumed);
    Step read_chunks(std::string_view data, std::size_t consumed_before);

    http_parser parser_;
    Limits limits_;
    HttpRequest request_;
    std::string field_;       // the header name being read
    std::string value_;       // and its value
    bool in_value_ = false;
    Line line_ = Line::before_request;
    // Trailer fields after a chunked body are checked and dropped (never merged into the headers),
    // bounded like the head.
    ChunkedBody chunks_;
    bool chunked_ = false;   // the body is chunked; http_parser was told it has none
    bool in_chunks_ = false;  // the chunked body is being read
    bool expects_continue_ = false;
    bool continue_pending_ = false;
    bool head_done_ = false;
    bool message_done_ = false;
    bool paused_ = false;
    bool failed_ = false;
    int error_status_ = 0;
    std::size_t head_bytes_ = 0;
};

}  // namespace zelvatro::a2a
