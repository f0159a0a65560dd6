// HTTP/1.x requests on http_parser: the parser pauses after each request's headers when the
// client waits for "100 Continue", and after each whole request.
#include "request_parser.hpp"

#include "request_body.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace zelvatro::a2a {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of an origin-form ("/p?q") or absolute-form ("http://h/p?q") target, percent-decoded;
// a "%" not followed by two hexadecimal digits stays as it is.
std::string decoded_path(std::string_view target) {
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        const std::size_t authority = target.find("//") + 2;
        const std::size_t slash = target.find_first_of("/?#", authority);
        target = slash == std::string_view::npos || target[slash] != '/' ? std::string_view("/") : target.substr(slash);
    }
    target = target.substr(0, target.find_first_of("?#"));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size()) {
            const int high = hex_value(target[i + 1]);
            const int low = hex_value(target[i + 2]);
            if (high >= 0 && low >= 0) {
                path += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        path += target[i];
    }
    return path;
}

// RFC 9110 token characters: a header name holding anything else (whitespace before the colon
// above all) is refused, since a proxy in front may frame the request by other headers than ours.
bool is_token(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !HeaderNameLess()(a, b) && !HeaderNameLess()(b, a);
}

}  // namespace

struct RequestParser::Callbacks {
    static RequestParser& self(http_parser* parser) { return *static_cast<RequestParser*>(parser->data); }

    static int message_begin(http_parser* parser) {
        self(parser).reset_message();
        return 0;
    }
    static int url(http_parser* parser, const char* at, std::size_t length) {
        self(parser).request_.target.append(at, length);
        return 0;
    }
    static int header_field(http_parser* parser, const char* at, std::size_t length) {
        RequestParser& s = self(parser);
        if (!is_token({at, length})) {
            s.error_status_ = 400;
            return -1;
        }
        if (s.in_value_) s.store_header();
        s.field_.append(at, length);
        return 0;
    }
    static int header_value(http_parser* parser, const char* at, std::size_t length) {
        RequestParser& s = self(parser);
        s.in_value_ = true;
        s.value_.append(at, length);
        return 0;
    }
    // Returns 1 for a chunked body: http_parser then takes the request as bodiless, and the body
    // is read by our own reader.
    static int headers_complete(http_parser* parser) {
        RequestParser& s = self(parser);
        if (s.in_value_) s.store_header();
        s.head_done_ = true;
        if (parser->http_major != 1) {
            s.error_status_ = 400;
            return -1;
        }
        HttpRequest& request = s.request_;
        request.method = http_method_str(static_cast<http_method>(parser->method));
        request.version_major = parser->http_major;
        request.version_minor = parser->http_minor;
        request.path = decoded_path(request.target);
        if (const int status = s.check_head()) {
            s.error_status_ = status;
            return -1;
        }
        s.chunked_ = (parser->flags & F_CHUNKED) != 0;
        const bool declared = (parser->flags & F_CONTENTLENGTH) != 0 && !s.chunked_;
        if (declared && parser->content_length > s.limits_.max_body_bytes) {
            s.error_status_ = 413;
            return -1;
        }
        if (declared) reserve_body(request.body, parser->content_length);
        const bool has_body = s.chunked_ || (declared && parser->content_length > 0);
        const bool http11 = parser->http_minor >= 1;
        if (has_body && s.expects_continue_ && http11) {
            s.continue_pending_ = true;
            http_parser_pause(parser, 1);
        }
        return s.chunked_ ? 1 : 0;
    }
    static int body(http_parser* parser, const char* at, std::size_t length) {
        RequestParser& s = self(parser);
        if (length > s.limits_.max_body_bytes - s.request_.body.size()) {
            s.error_status_ = 413;
            return -1;
        }
        // http_parser counts down what is left of a declared length.
        const bool declared = (parser->flags & F_CONTENTLENGTH) != 0 && (parser->flags & F_CHUNKED) == 0;
        append_body(s.request_.body, {at, length}, declared ? s.request_.body.size() + length + parser->content_length : 0);
        return 0;
    }
    static int message_complete(http_parser* parser) {
        RequestParser& s = self(parser);
        // After an upgrade or CONNECT the parser reads nothing more of the connection. An HTTP/1.0
        // request with a transfer coding is framed in a way an HTTP/1.0 proxy does not know: it is
        // answered, and the connection closed.
        s.request_.keep_alive = http_should_keep_alive(parser) != 0 && parser->upgrade == 0 &&
                                !(s.request_.version_minor == 0 && s.request_.has_header("Transfer-Encoding"));
        if (s.chunked_) {
            s.in_chunks_ = true;
            s.chunks_.reset();
        } else {
            s.message_done_ = true;
        }
        http_parser_pause(parser, 1);
        return 0;
    }

    static const http_parser_settings& settings() {
        static const http_parser_settings table = [] {
            http_parser_settings s;
            http_parser_settings_init(&s);
            s.on_message_begin = message_begin;
            s.on_url = url;
            s.on_header_field = header_field;
            s.on_header_value = header_value;
            s.on_headers_complete = headers_complete;
            s.on_body = body;
            s.on_message_complete = message_complete;
            return s;
        }();
        return table;
    }
};

RequestParser::RequestParser(Limits limits)
    : limits_(limits), chunks_({limits.max_body_bytes, limits.max_head_bytes, limits.max_head_bytes}) {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
}

void RequestParser::reset_message() {
    request_ = HttpRequest();
    field_.clear();
    value_.clear();
    in_value_ = false;
    expects_continue_ = false;
    continue_pending_ = false;
    head_done_ = false;
    message_done_ = false;
    chunked_ = false;
    in_chunks_ = false;
}

void RequestParser::store_header() {
    if (equals_ignoring_case(field_, "Expect") && equals_ignoring_case(value_, "100-continue")) expects_continue_ = true;
    request_.headers.emplace(std::move(field_), std::move(value_));
    field_.clear();
    value_.clear();
    in_value_ = false;
}

int RequestParser::check_head() const {
    // One Host, and in HTTP/1.1 always one: which of two a proxy checked is anyone's guess.
    const std::size_t hosts = request_.headers.count("Host");
    if (hosts > 1 || (hosts == 0 && request_.version_minor >= 1)) return 400;
    // Chunked must come last, once (else the body's end is unknown), and alone, since no other
    // coding is decoded here.
    std::size_t chunked = 0, others = 0;
    bool chunked_last = false;
    const auto [first, last] = request_.headers.equal_range("Transfer-Encoding");
    for (auto it = first; it != last; ++it) {
        std::string_view list = it->second;
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            chunked_last = equals_ignoring_case(coding, "chunked");
            ++(chunked_last ? chunked : others);
        }
    }
    if (chunked + others > 0 && !chunked_last) return 400;
    if (chunked > 1) return 400;
    if (others > 0) return 501;
    return 0;
}

std::size_t RequestParser::scan_head(std::string_view data, Line& line, bool& fault) {
    fault = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        // Neither the request line nor a field holds a control character but a tab (http_parser
        // lets some through, NUL at the start of a value among them).
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7f) {
            fault = true;
            return i;
        }
        switch (line) {
            case Line::before_request:  // empty lines before a request are allowed
                line = c == '\r' ? Line::before_request_cr : Line::in_line;
                if (c == '\n') fault = true;
                break;
            case Line::before_request_cr:
                if (c != '\n') fault = true;
                line = Line::before_request;
                break;
            case Line::in_line:
                if (c == '\r') line = Line::line_cr;
                if (c == '\n') fault = true;
                break;
            case Line::line_cr:
                if (c != '\n') fault = true;
                line = Line::line_start;
                break;
            case Line::line_start:
                // A blank at the start of a line folds it into the field before (or, after the
                // request line, starts a field some readers drop).
                if (c == '\n' || c == ' ' || c == '\t') fault = true;
                line = c == '\r' ? Line::end_cr : Line::in_line;
                break;
            case Line::end_cr:
                if (c != '\n') {
                    fault = true;
                    break;
                }
                line = Line::before_request;
                return i + 1;
        }
        if (fault) return i;
    }
    return data.size();
}

RequestParser::Step RequestParser::fail(int status, std::size_t consumed) {
    failed_ = true;
    if (error_status_ == 0) error_status_ = status;
    return {Event::error, consumed};
}

RequestParser::Step RequestParser::read_chunks(std::string_view data, std::size_t consumed_before) {
    std::size_t consumed = 0;
    const ChunkedBody::Result result = chunks_.read(data, request_.body, consumed);
    consumed += consumed_before;
    if (result == ChunkedBody::Result::error) return fail(chunks_.error_status(), consumed);
    if (result == ChunkedBody::Result::more) return {Event::more, consumed};
    in_chunks_ = false;
    message_done_ = true;
    return {Event::request, consumed};
}

RequestParser::Step RequestParser::feed(std::string_view data) {
    if (failed_) return {Event::error, 0};
    if (message_done_) {
        // The last request was not taken: it stays the event.
        return {Event::request, 0};
    }
    // http_parser reads no bytes as the end of the connection.
    if (data.empty()) return {Event::more, 0};
    if (in_chunks_) return read_chunks(data, 0);
    if (paused_) {
        http_parser_pause(&parser_, 0);
        paused_ = false;
    }
    continue_pending_ = false;
    const bool in_head = !head_done_;
    std::size_t offered = data.size();
    bool fault = false;
    Line line = line_;
    if (in_head) {
        // The head's budget falls at the same byte however the bytes come: past it, the next byte
        // is refused, unless a fault comes first.
        if (head_bytes_ >= limits_.max_head_bytes) return fail(431, 0);
        offered = std::min(offered, limits_.max_head_bytes - head_bytes_);
        offered = scan_head(data.substr(0, offered), line, fault);
    }
    const std::size_t consumed =
        offered == 0 ? 0 : http_parser_execute(&parser_, &Callbacks::settings(), data.data(), offered);
    if (in_head && !head_done_) {
        head_bytes_ += consumed;
        if (consumed == offered) line_ = line;
    }

    const http_errno error = HTTP_PARSER_ERRNO(&parser_);
    if (error == HPE_PAUSED) {
        paused_ = true;
        if (message_done_) return {Event::request, consumed};
        if (continue_pending_) return {Event::continue_expected, consumed};
        if (in_chunks_) return read_chunks(data.substr(consumed), consumed);
        // Not paused by us: treat as malformed rather than loop.
        return fail(400, consumed);
    }
    if (error != HPE_OK) return fail(error == HPE_HEADER_OVERFLOW ? 431 : 400, consumed);
    if (fault) return fail(400, consumed);
    if (consumed < offered) {
        // The parser stops early only after an upgrade request, which message_complete handled.
        return fail(400, consumed);
    }
    return {Event::more, consumed};
}

HttpRequest RequestParser::take_request() {
    HttpRequest request = std::move(request_);
    request_ = HttpRequest();
    message_done_ = false;
    head_done_ = false;
    head_bytes_ = 0;
    line_ = Line::before_request;
    return request;
}

}  // namespace zelvatro::a2a
