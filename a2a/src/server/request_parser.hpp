#pragma once
// Reads HTTP/1.x requests from a connection's bytes, fed in pieces of any size. It stops after
// each whole request so that pipelined requests are answered one at a time and in order, and
// bounds what a request may make it hold: the request line and headers, the body and its trailers.
// Only HTTP/1.x is read.
//
// One reader decides everything about a request's framing: the request line and each field line
// are read byte by byte by HTTP/1.1's grammar, the target is judged for its form as it ends (a
// path, a URI with a scheme, "*", or CONNECT's host and port) and its routing path taken from it,
// and Content-Length, Transfer-Encoding, Connection, Host, Expect and Upgrade are judged from the
// fields it read. A request that another reader (a proxy in front) could frame or route
// differently is refused; the first fault in the bytes decides the status, however the bytes were
// cut. Chunked bodies are decoded by ChunkedBody.

#include <cstddef>
#include <cstdint>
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
    bool reading_head() const { return head_bytes_ > 0 && state_ < State::declared_body; }
    // The headers are complete and the body is not.
    bool reading_body() const { return state_ == State::declared_body || state_ == State::chunked_body; }

private:
    enum class State {
        // The head, in the order its parts come.
        before_request,     // empty lines before the request line are allowed
        before_request_lf,  // the LF of such a line
        method,
        target,
        version,  // "HTTP/" DIGIT "." DIGIT, `version_at_` bytes of it read
        request_line_lf,
        line_start,  // a field line, or the blank line that ends the head
        name,
        value_start,  // blanks before a value
        value,
        field_lf,
        end_lf,
        // After the head.
        declared_body,
        chunked_body,
        done,  // a whole request waits for take_request()
        failed,
    };

    Step fail(int status, std::size_t consumed);
    // Reads head bytes from `data` until the head ends (true) or `data` or the head's budget runs
    // out, or a fault (state failed); `at` is advanced over what was taken.
    bool read_head(std::string_view data, std::size_t& at);
    // Stores the field just read, without the blanks that end its value.
    void store_field();
    // Judges the fields of a complete head, fixes the framing and the keep-alive flag: an error
    // status, or 0.
    int finish_head();

    Limits limits_;
    State state_ = State::before_request;
    HttpRequest request_;
    std::string name_;   // the field name being read
    std::string value_;  // and its value, without its leading blanks
    int version_at_ = 0;
    std::size_t head_bytes_ = 0;
    std::uint64_t body_left_ = 0;  // of a declared body
    bool expects_continue_ = false;
    // Trailer fields after a chunked body are checked and dropped (never merged into the headers),
    // bounded like the head.
    ChunkedBody chunks_;
    int error_status_ = 0;
};

}  // namespace zelvatro::a2a
