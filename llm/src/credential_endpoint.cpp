#include "zelvatro/llm/credential_endpoint.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace zelvatro::async {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_octet(std::string_view segment) {
    if (segment.empty()) return false;
    for (char c : segment)
        if (c < '0' || c > '9') return false;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
    return ec == std::errc() && end == segment.data() + segment.size() && value <= 255;
}

std::uint32_t octet_value(std::string_view segment) {
    std::uint32_t value = 0;
    std::from_chars(segment.data(), segment.data() + segment.size(), value);
    return value;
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
    try {
        std::string text = ascii_lower(host);
        if (!text.empty() && text.back() == '.') text.pop_back();
        if (text == "::1") return true;
        std::string_view rest(text);
        std::string_view segments[4];
        for (int i = 0; i < 4; ++i) {
            auto dot = rest.find('.');
            if (i < 3) {
                if (dot == std::string_view::npos) return false;
                segments[i] = rest.substr(0, dot);
                rest.remove_prefix(dot + 1);
            } else {
                if (dot != std::string_view::npos) return false;
                segments[i] = rest;
            }
            if (!is_octet(segments[i])) return false;
        }
        return octet_value(segments[0]) == 127;
    } catch (...) {
        return false;  // only an allocation failure can get here
    }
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
