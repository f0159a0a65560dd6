/*
 * Validates caller-supplied host, port, path, URL and header text before it is placed in a request
 * line, URL or header, and throws std::invalid_argument on the first problem found. Each check
 * first calls has_line_break_or_nul, because a CR, LF or NUL could end a line early and start
 * another. iequals gives the ASCII case-insensitive match used for schemes and header names.
 */
#pragma once
// Checks of caller-supplied request text, shared by the HTTP and WebSocket clients. The messages
// never quote the text: it can hold keys.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvatro::async::detail {

// Only ASCII A to Z are folded to lower case, so every other byte must match exactly, and a length
// mismatch fails at once: "HTTP" against "http" is true, while "http" against "https" is false.
inline bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

inline bool has_line_break_or_nul(std::string_view s) noexcept {
    // The explicit length 3 keeps the NUL in the set; a plain "\r\n\0" literal would stop at the
    // NUL and search only for CR and LF.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

inline void check_host(std::string_view host) {
    if (host.empty()) throw std::invalid_argument("request host is empty");
    if (has_line_break_or_nul(host)) throw std::invalid_argument("request host contains CR, LF or NUL");
    // These characters would end or restructure the authority once the host is spliced into a URL
    // or Host line. ':' is allowed so that IPv6 literals pass; origin_url and ws_connect then
    // bracket them.
    if (host.find_first_of("/?#@[] \t\\") != std::string_view::npos)
        throw std::invalid_argument("request host contains a character not allowed in a host");
}

inline void check_port(std::string_view port) {
    if (has_line_break_or_nul(port)) throw std::invalid_argument("request port contains CR, LF or NUL");
    unsigned value = 0;
    // At most five digits keeps value far inside unsigned before the range check: "65536" passes
    // this test and fails the bound below, and "0" fails as well.
    if (port.empty() || port.size() > 5) throw std::invalid_argument("invalid request port");
    for (char c : port) {
        if (c < '0' || c > '9') throw std::invalid_argument("invalid request port");
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) throw std::invalid_argument("invalid request port");
}

inline void check_path(std::string_view path) {
    if (has_line_break_or_nul(path)) throw std::invalid_argument("request path contains CR, LF or NUL");
    if (path.empty() || path.front() != '/') throw std::invalid_argument("request path must start with '/'");
}

inline void check_url(std::string_view url) {
    if (has_line_break_or_nul(url)) throw std::invalid_argument("request URL contains CR, LF or NUL");
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos ||
        !(iequals(url.substr(0, scheme_end), "http") || iequals(url.substr(0, scheme_end), "https")))
        throw std::invalid_argument("request URL must be http or https");
}

inline void check_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (has_line_break_or_nul(name)) throw std::invalid_argument("request header name contains CR, LF or NUL");
        if (has_line_break_or_nul(value)) throw std::invalid_argument("request header value contains CR, LF or NUL");
        // A colon, space or tab would move where the name ends on the header line. An empty name
        // is refused as well.
        if (name.empty() || name.find_first_of(": \t") != std::string::npos)
            throw std::invalid_argument("invalid request header name");
    }
}

}  // namespace zelvatro::async::detail
