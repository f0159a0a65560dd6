#include "zelvatro/llm/credential_endpoint.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace zelvatro::async {

namespace {

// A segment as every reader of the address reads it alike: the resolver and libcurl take a leading
// zero as octal (0127 is 87) and a leading 0x as hex, so only plain decimal without one is accepted.
bool is_decimal_octet(std::string_view segment, std::uint32_t& value) {
    if (segment.empty() || segment.size() > 3 || (segment.size() > 1 && segment[0] == '0')) return false;
    for (char c : segment)
        if (c < '0' || c > '9') return false;
    auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
    return ec == std::errc() && end == segment.data() + segment.size() && value <= 255;
}

}  // namespace

bool has_explicit_http_scheme(std::string_view url) noexcept {
    auto pos = url.find("://");
    if (pos == std::string_view::npos) return false;
    std::string_view scheme = url.substr(0, pos);
    if (scheme.size() != 4 && scheme.size() != 5) return false;
    char lowered[5];
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = scheme[i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view s(lowered, scheme.size());
    return s == "http" || s == "https";
}

bool is_loopback_host(std::string_view host) noexcept {
    // No trailing dot and no short, octal or hex forms: "127.0.0.1." is a name the resolver looks
    // up, and the others are numbers it reads otherwise than as four decimal segments.
    if (host == "::1") return true;
    std::uint32_t first = 0;
    for (int i = 0; i < 4; ++i) {
        auto dot = host.find('.');
        if ((i < 3) == (dot == std::string_view::npos)) return false;
        std::uint32_t value = 0;
        if (!is_decimal_octet(host.substr(0, dot), value)) return false;
        if (i == 0) first = value;
        host.remove_prefix(i < 3 ? dot + 1 : host.size());
    }
    return first == 127;
}

AsyncEndpoint validate_credential_endpoint(const std::string& url, bool has_credential,
                                           bool allow_plaintext_loopback) {
    if (!has_credential) return split_async_endpoint(url);
    if (!has_explicit_http_scheme(url))
        throw std::invalid_argument("credentialed provider endpoint requires an explicit http:// or https:// scheme");
    AsyncEndpoint endpoint = split_async_endpoint(url);
    if (endpoint.https) return endpoint;
    if (allow_plaintext_loopback && is_loopback_host(endpoint.host)) return endpoint;
    throw std::invalid_argument(
        "credentialed provider endpoint requires TLS; plaintext is allowed only for explicit loopback development");
}

}  // namespace zelvatro::async
