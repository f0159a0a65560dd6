#pragma once
// Splits an HTTP base URL into what the asynchronous HTTP calls take, refusing URLs a client
// cannot use before any connection is made.

#include <stdexcept>
#include <string>

namespace zelvatro::async {

struct AsyncEndpoint {
    std::string host;         // without brackets for IPv6 literals; case kept
    std::string port;         // decimal, no leading zeros; "443"/"80" by default
    std::string path_prefix;  // from the first '/' after the authority; may hold a query
    bool https = false;
};

inline AsyncEndpoint split_async_endpoint(const std::string& url) {
    // CR, LF or NUL in a host or path would reach the request line of a client that does not
    // check them; no other control character belongs in a URL either.
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw std::invalid_argument("HTTP endpoint base URL contains a control character");
    AsyncEndpoint ep;
    std::string rest;
    if (auto pos = url.find("://"); pos != std::string::npos) {
        std::string scheme = url.substr(0, pos);
        for (char& c : scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (scheme == "https")
            ep.https = true;
        else if (scheme != "http")
            throw std::invalid_argument("unsupported HTTP endpoint scheme");
        rest = url.substr(pos + 3);
    } else {
        rest = url;
    }

    std::string authority;
    if (auto cut = rest.find_first_of("/?#"); cut == std::string::npos) {
        authority = rest;
    } else {
        authority = rest.substr(0, cut);
        if (rest[cut] != '/')
            throw std::invalid_argument("HTTP endpoint base URL must not contain a query or fragment");
        ep.path_prefix = rest.substr(cut);
    }
    if (ep.path_prefix.find('#') != std::string::npos)
        throw std::invalid_argument("HTTP endpoint base URL must not contain a fragment");
    if (authority.empty() || authority.find('@') != std::string::npos)
        throw std::invalid_argument("invalid HTTP endpoint authority");

    std::string port_text;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) throw std::invalid_argument("invalid bracketed HTTP endpoint host");
        ep.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':' || close + 2 >= authority.size())
                throw std::invalid_argument("invalid HTTP endpoint port");
            port_text = authority.substr(close + 2);
        }
    } else if (auto colon = authority.find(':'); colon == std::string::npos) {
        ep.host = authority;
    } else {
        if (authority.find(':', colon + 1) != std::string::npos)
            throw std::invalid_argument("IPv6 HTTP endpoint hosts must use brackets");
        ep.host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (ep.host.empty()) throw std::invalid_argument("HTTP endpoint host is empty");
    if (ep.host.find(' ') != std::string::npos) throw std::invalid_argument("invalid HTTP endpoint host");
    if (port_text.empty()) port_text = ep.https ? "443" : "80";

    std::size_t digits = port_text.find_first_not_of('0');
    if (digits == std::string::npos) throw std::invalid_argument("invalid HTTP endpoint port");
    std::string significant = port_text.substr(digits);
    if (significant.size() > 5) throw std::invalid_argument("invalid HTTP endpoint port");
    unsigned value = 0;
    for (char c : significant) {
        if (c < '0' || c > '9') throw std::invalid_argument("invalid HTTP endpoint port");
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) throw std::invalid_argument("invalid HTTP endpoint port");
    ep.port = std::to_string(value);
    return ep;
}

}  // namespace zelvatro::async
