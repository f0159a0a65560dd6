// HTTP/1.x requests: the head byte by byte (runs of like bytes at a time), a declared body as it
// comes, a chunked one through ChunkedBody.
#include "request_parser.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "http_chars.hpp"
#include "request_body.hpp"

namespace zelvatro::a2a {

namespace {

using http_chars::field_char;
using http_chars::is;
using http_chars::is_alpha;
using http_chars::is_blank;
using http_chars::is_digit;
using http_chars::tchar;
using http_chars::vchar;

// How many bytes of `data` from `at` up to `end` are of class `cls`.
std::size_t run_of(std::string_view data, std::size_t at, std::size_t end, unsigned char cls) {
    std::size_t i = at;
    while (i < end && is(data[i], cls)) ++i;
    return i - at;
}

// Appends to `to` the bytes of class `cls` from `at` on (up to `end`) and steps over them; true
// when another byte follows them before `end`.
bool take_run(std::string_view data, std::size_t& at, std::size_t end, unsigned char cls, std::string& to) {
    const std::size_t run = run_of(data, at, end, cls);
    to.append(data.data() + at, run);
    at += run;
    return at < end;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !HeaderNameLess()(a, b) && !HeaderNameLess()(b, a);
}

// Calls `member` with each member of a comma-separated list, its blanks trimmed; empty members
// included (the caller decides what they mean). With `quoted_texts` (a list whose members may
// hold them), a comma inside a quoted text separates nothing.
template <class Member>
void for_each_member(std::string_view list, bool quoted_texts, Member member) {
    std::size_t from = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (quoted && list[i] == '\\') {
            ++i;
        } else if (list[i] == '"' && quoted_texts) {
            quoted = !quoted;
        } else if (list[i] == ',' && !quoted) {
            member(trimmed(list.substr(from, i - from)));
            from = i + 1;
        }
    }
    member(trimmed(list.substr(std::min(from, list.size()))));
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

// A transfer coding: a token, then parameters (";" name "=" token or quoted text). `name` is the
// token; `parameters` whether any follow it. False when the member is no such thing.
bool read_coding(std::string_view member, std::string_view& name, bool& parameters) {
    std::size_t at = run_of(member, 0, member.size(), tchar);
    if (at == 0) return false;
    name = member.substr(0, at);
    parameters = false;
    for (;;) {
        at = skip_blanks(member, at);
        if (at == member.size()) return true;
        if (member[at] != ';') return false;
        parameters = true;
        at = skip_blanks(member, at + 1);
        const std::size_t key = run_of(member, at, member.size(), tchar);
        if (key == 0) return false;
        at = skip_blanks(member, at + key);
        if (at == member.size() || member[at] != '=') return false;
        at = skip_blanks(member, at + 1);
        if (at < member.size() && member[at] == '"') {
            for (++at; at < member.size() && member[at] != '"'; ++at)
                if (member[at] == '\\') ++at;
            if (at >= member.size()) return false;
            ++at;
        } else {
            const std::size_t value = run_of(member, at, member.size(), tchar);
            if (value == 0) return false;
            at += value;
        }
    }
}

// Whether `host` is made of a host name's characters (unreserved and sub-delims, and "%" with two
// hexadecimal digits) and those in `besides`.
bool host_chars(std::string_view host, std::string_view besides = "") {
    constexpr std::string_view marks = "-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '%') {
            if (host.size() - i < 3 || http_chars::hex_digit(host[i + 1]) < 0 || http_chars::hex_digit(host[i + 2]) < 0)
                return false;
            i += 2;
        } else if (!is_alpha(c) && !is_digit(c) && marks.find(c) == marks.npos && besides.find(c) == besides.npos) {
            return false;
        }
    }
    return true;
}

// The length of the scheme that begins `target` when "://" follows it, else 0.
std::size_t scheme_length(std::string_view target) {
    if (target.empty() || !is_alpha(target[0])) return 0;
    std::size_t at = 1;
    while (at < target.size() && (is_alpha(target[at]) || is_digit(target[at]) || target[at] == '+' ||
                                  target[at] == '-' || target[at] == '.'))
        ++at;
    return target.substr(at, 3) == "://" ? at : 0;
}

// A host (a name, or an address in brackets), ":" and a port: what CONNECT names.
bool authority_form(std::string_view target) {
    const std::size_t colon = target.rfind(':');
    if (colon == target.npos || colon == 0 || colon + 1 == target.size()) return false;
    for (std::size_t i = colon + 1; i < target.size(); ++i)
        if (!is_digit(target[i])) return false;
    const std::string_view host = target.substr(0, colon);
    if (host.front() != '[') return host_chars(host);
    return host.size() > 2 && host.back() == ']' && host_chars(host.substr(1, host.size() - 2), ":");
}

// The percent-decoded path that routes a request-target, or nothing when the target is in none of
// HTTP/1.1's forms for this method: a target a front end would find no path in is not read as
// one. The path of an origin-form target ("/p?q") is itself, of an absolute-form one
// ("http://h/p?q", the scheme in any case) what follows its authority, or "/". Another scheme, "*"
// and CONNECT's "host:port" route as they stand, and so reach no route. A "%" not followed by two
// hexadecimal digits stays as it is.
std::optional<std::string> target_path(std::string_view method, std::string_view target) {
    if (const std::size_t scheme = scheme_length(target)) {
        const std::size_t authority = scheme + 3;
        const std::size_t end = std::min(target.find_first_of("/?#", authority), target.size());
        if (end == authority) return std::nullopt;
        const std::string_view name = target.substr(0, scheme);
        if (equals_ignoring_case(name, "http") || equals_ignoring_case(name, "https"))
            target = end < target.size() && target[end] == '/' ? target.substr(end) : std::string_view("/");
    } else {
        const bool form = !target.empty() && (target.front() == '/' || target == "*" ||
                                              (method == "CONNECT" && authority_form(target)));
        if (!form) return std::nullopt;
    }
    target = target.substr(0, target.find_first_of("?#"));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size()) {
            const int high = http_chars::hex_digit(target[i + 1]);
            const int low = http_chars::hex_digit(target[i + 2]);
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

}  // namespace

RequestParser::RequestParser(Limits limits)
    : limits_(limits), chunks_({limits.max_body_bytes, limits.max_head_bytes, limits.max_head_bytes}) {}

RequestParser::Step RequestParser::fail(int status, std::size_t consumed) {
    state_ = State::failed;
    if (error_status_ == 0) error_status_ = status;
    return {Event::error, consumed};
}

void RequestParser::store_field() {
    while (!value_.empty() && is_blank(value_.back())) value_.pop_back();
    request_.headers.emplace(std::move(name_), std::move(value_));
    name_.clear();
    value_.clear();
}

bool RequestParser::read_head(std::string_view data, std::size_t& at) {
    // The head's budget falls at the same byte however the bytes come: past it, the next byte is
    // refused, unless a fault comes first.
    const std::size_t start = at;
    const std::size_t end = at + std::min(limits_.max_head_bytes - head_bytes_, data.size() - at);
    auto fault = [&](int status) {
        head_bytes_ += at - start;
        fail(status, at);
        return false;
    };
    while (at < end) {
        const char c = data[at];
        switch (state_) {
            case State::before_request:
                if (is(c, tchar)) {
                    state_ = State::method;
                    continue;
                }
                if (c != '\r') return fault(400);
                state_ = State::before_request_lf;
                break;
            case State::before_request_lf:
                if (c != '\n') return fault(400);
                state_ = State::before_request;
                break;
            case State::method:
                if (!take_run(data, at, end, tchar, request_.method)) continue;
                if (data[at] != ' ') return fault(400);
                state_ = State::target;
                break;
            case State::target:
                if (!take_run(data, at, end, vchar, request_.target)) continue;
                if (data[at] != ' ') return fault(400);
                if (std::optional<std::string> path = target_path(request_.method, request_.target)) {
                    request_.path = std::move(*path);
                } else {
                    return fault(400);
                }
                state_ = State::version;
                version_at_ = 0;
                break;
            case State::version: {
                // Only HTTP/1.x is read, the name to the letter; a minor version above 1 reads as 1.1.
                constexpr std::string_view form = "HTTP/1.";
                if (version_at_ < static_cast<int>(form.size())) {
                    if (c != form[static_cast<std::size_t>(version_at_)]) return fault(400);
                } else if (version_at_ == static_cast<int>(form.size())) {
                    if (!is_digit(c)) return fault(400);
                    request_.version_major = 1;
                    request_.version_minor = c - '0';
                } else {
                    if (c != '\r') return fault(400);
                    state_ = State::request_line_lf;
                }
                ++version_at_;
                break;
            }
            case State::request_line_lf:
            case State::field_lf:
                if (c != '\n') return fault(400);
                if (state_ == State::field_lf) store_field();
                state_ = State::line_start;
                break;
            case State::line_start:
                // A blank here would fold the line into the field before (or, after the request
                // line, start a field some readers drop).
                if (is(c, tchar)) {
                    state_ = State::name;
                    continue;
                }
                if (c != '\r') return fault(400);
                state_ = State::end_lf;
                break;
            case State::name:
                // Whitespace before the colon above all: a proxy may frame by other fields than ours.
                if (!take_run(data, at, end, tchar, name_)) continue;
                if (data[at] != ':') return fault(400);
                state_ = State::value_start;
                break;
            case State::value_start:
                if (is_blank(c)) break;
                if (c == '\r') {
                    state_ = State::field_lf;
                    break;
                }
                if (!is(c, field_char)) return fault(400);
                state_ = State::value;
                continue;
            case State::value:
                if (!take_run(data, at, end, field_char, value_)) continue;
                if (data[at] != '\r') return fault(400);
                state_ = State::field_lf;
                break;
            case State::end_lf:
                if (c != '\n') return fault(400);
                ++at;
                head_bytes_ += at - start;
                return true;
            default:
                return fault(400);
        }
        ++at;
    }
    head_bytes_ += at - start;
    if (at < data.size()) fail(431, at);
    return false;
}

int RequestParser::finish_head() {
    HttpRequest& request = request_;
    const bool http11 = request.version_minor >= 1;
    // One Host, and in HTTP/1.1 always one: which of two a proxy checked is anyone's guess.
    const std::size_t hosts = request.headers.count("Host");
    if (hosts > 1 || (hosts == 0 && http11)) return 400;

    // Chunked must come last, once (else the body's end is unknown), and alone, since no other
    // coding is decoded here. A field line with no coding in it, or whose last member is empty,
    // is refused: a reader that honours only its first line, or takes the last member to the
    // letter, would find no chunked coding.
    bool transfer_coded = false, chunked_last = false;
    std::size_t chunked = 0, others = 0;
    const auto [first_coding, end_coding] = request.headers.equal_range("Transfer-Encoding");
    for (auto it = first_coding; it != end_coding; ++it) {
        transfer_coded = true;
        bool any = false, last_empty = false, malformed = false;
        for_each_member(it->second, true, [&](std::string_view member) {
            last_empty = member.empty();
            if (last_empty) return;
            any = true;
            std::string_view name;
            bool parameters = false;
            if (!read_coding(member, name, parameters)) malformed = true;
            chunked_last = equals_ignoring_case(name, "chunked");
            if (chunked_last && parameters) malformed = true;
            ++(chunked_last ? chunked : others);
        });
        if (malformed || !any || last_empty) return 400;
    }
    if (transfer_coded && !chunked_last) return 400;
    if (chunked > 1) return 400;

    // One length, digits only, and never beside a transfer coding.
    const auto [first_length, end_length] = request.headers.equal_range("Content-Length");
    std::uint64_t length = 0;
    if (first_length != end_length) {
        if (std::next(first_length) != end_length || transfer_coded) return 400;
        const std::string_view digits = first_length->second;
        if (digits.empty()) return 400;
        for (const char d : digits) {
            if (!is_digit(d)) return 400;
            const auto digit = static_cast<std::uint64_t>(d - '0');
            if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 400;
            length = length * 10 + digit;
        }
    }
    if (others > 0) return 501;
    if (length > limits_.max_body_bytes) return 413;

    bool close = false, keep_alive = false, upgrade = false;
    const auto [first_option, end_option] = request.headers.equal_range("Connection");
    for (auto it = first_option; it != end_option; ++it) {
        for_each_member(it->second, false, [&](std::string_view option) {
            close = close || equals_ignoring_case(option, "close");
            keep_alive = keep_alive || equals_ignoring_case(option, "keep-alive");
            upgrade = upgrade || equals_ignoring_case(option, "upgrade");
        });
    }
    request.keep_alive = !close && (http11 || keep_alive);
    // Nothing is upgraded, and no tunnel opened: the request is read as without its Upgrade, and
    // the connection closed after it, since a proxy that took it for a tunnel would send on it
    // what is no request to us. An HTTP/1.0 request with a transfer coding is framed in a way an
    // HTTP/1.0 proxy does not know: it is answered, and the connection closed.
    if ((upgrade && request.has_header("Upgrade")) || request.method == "CONNECT") request.keep_alive = false;
    if (!http11 && transfer_coded) request.keep_alive = false;

    const auto [first_expect, end_expect] = request.headers.equal_range("Expect");
    for (auto it = first_expect; it != end_expect; ++it)
        if (equals_ignoring_case(it->second, "100-continue")) expects_continue_ = true;

    if (transfer_coded) {
        chunks_.reset();
        state_ = State::chunked_body;
    } else if (length > 0) {
        body_left_ = length;
        reserve_body(request.body, length);
        state_ = State::declared_body;
    } else {
        state_ = State::done;
    }
    return 0;
}

RequestParser::Step RequestParser::feed(std::string_view data) {
    if (state_ == State::failed) return {Event::error, 0};
    // The last request was not taken: it stays the event.
    if (state_ == State::done) return {Event::request, 0};
    if (data.empty()) return {Event::more, 0};
    std::size_t at = 0;
    if (state_ < State::declared_body) {
        if (!read_head(data, at)) return state_ == State::failed ? Step{Event::error, at} : Step{Event::more, at};
        if (const int status = finish_head()) return fail(status, at);
        if (state_ == State::done) return {Event::request, at};
        if (expects_continue_ && request_.version_minor >= 1) return {Event::continue_expected, at};
    }
    if (state_ == State::declared_body) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, data.size() - at));
        append_body(request_.body, data.substr(at, take), request_.body.size() + body_left_);
        at += take;
        body_left_ -= take;
        if (body_left_ > 0) return {Event::more, at};
        state_ = State::done;
        return {Event::request, at};
    }
    std::size_t consumed = 0;
    const ChunkedBody::Result result = chunks_.read(data.substr(at), request_.body, consumed);
    at += consumed;
    if (result == ChunkedBody::Result::error) return fail(chunks_.error_status(), at);
    if (result == ChunkedBody::Result::more) return {Event::more, at};
    state_ = State::done;
    return {Event::request, at};
}

HttpRequest RequestParser::take_request() {
    HttpRequest request = std::move(request_);
    request_ = HttpRequest();
    state_ = State::before_request;
    head_bytes_ = 0;
    body_left_ = 0;
    expects_continue_ = false;
    return request;
}

}  // namespace zelvatro::a2a
