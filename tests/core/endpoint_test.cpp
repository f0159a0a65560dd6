/*
 * Table tests for split_async_endpoint, which turns a base URL into host, port, path prefix and an
 * https flag, or throws invalid_argument. The accepted table pins the normalisation. Scheme case
 * is ignored and host case is kept. Brackets are removed. An empty or missing port becomes 80 or
 * 443, and leading zeros are dropped. The refused table pairs each URL with the message for the
 * first rule it breaks, so its entries record which check runs first.
 */
#include <gtest/gtest.h>

#include "zelvatro/bridge/endpoint.hpp"

using zelvatro::async::split_async_endpoint;

TEST(SplitAsyncEndpoint, AcceptedUrls) {
    struct Case {
        const char* url;
        const char* host;
        const char* port;
        const char* path;
        bool https;
    };
    // A query that follows a path stays in path_prefix, and "%25" in a zone id is kept undecoded.
    const Case cases[] = {
        {"http://127.0.0.1:9000/a2a/", "127.0.0.1", "9000", "/a2a/", false},
        {"HTTPS://localhost", "localhost", "443", "", true},
        {"HtTp://Example.COM", "Example.COM", "80", "", false},
        {"localhost:9000/x", "localhost", "9000", "/x", false},
        {"http://[::1]:3000", "::1", "3000", "", false},
        {"http://[::1]", "::1", "80", "", false},
        {"https://[fe80::1%25eth0]:8443/p", "fe80::1%25eth0", "8443", "/p", true},
        {"http://localhost:", "localhost", "80", "", false},
        {"https://localhost:", "localhost", "443", "", true},
        {"http://localhost:65535", "localhost", "65535", "", false},
        {"http://localhost:00443", "localhost", "443", "", false},
        {"http://localhost/api?x=1", "localhost", "80", "/api?x=1", false},
        {"http://h/", "h", "80", "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto ep = split_async_endpoint(c.url);
        EXPECT_EQ(ep.host, c.host);
        EXPECT_EQ(ep.port, c.port);
        EXPECT_EQ(ep.path_prefix, c.path);
        EXPECT_EQ(ep.https, c.https);
    }
}

TEST(SplitAsyncEndpoint, RefusedUrlsNameTheFirstBrokenRule) {
    const std::string scheme = "unsupported HTTP endpoint scheme";
    const std::string query = "HTTP endpoint base URL must not contain a query or fragment";
    const std::string fragment = "HTTP endpoint base URL must not contain a fragment";
    const std::string authority = "invalid HTTP endpoint authority";
    const std::string bracket = "invalid bracketed HTTP endpoint host";
    const std::string ipv6 = "IPv6 HTTP endpoint hosts must use brackets";
    const std::string port = "invalid HTTP endpoint port";
    const std::string empty_host = "HTTP endpoint host is empty";
    const std::string control = "HTTP endpoint base URL contains a control character";
    const std::string host = "invalid HTTP endpoint host";
    // The scheme is checked before the query, userinfo before an unclosed bracket, and control
    // characters before the scheme, as the ftp and \x7f entries show.
    const std::pair<const char*, const std::string*> cases[] = {
        {"ftp://localhost", &scheme},
        {"://localhost", &scheme},
        {"ftp://user@host?x", &scheme},
        {"http://localhost?x=1", &query},
        {"http://localhost#top", &query},
        {"http://localhost/api#top", &fragment},
        {"http://", &authority},
        {"http:///path", &authority},
        {"http://user:pw@host", &authority},
        {"http://user@[::1", &authority},
        {"http://[::1", &bracket},
        {"http://::1", &ipv6},
        {"http://[::1]:", &port},
        {"http://[::1]x", &port},
        {"http://localhost:0", &port},
        {"http://localhost:65536", &port},
        {"http://localhost:8x", &port},
        {"http://localhost:+80", &port},
        {"http://localhost: 80", &port},
        {"http://localhost:000", &port},
        {"http://localhost:99999999999999999999", &port},
        {"http://[]:80", &empty_host},
        {"http://:80", &empty_host},
        {"http://localhost/v1\r\nX-Injected: yes", &control},
        {"http://local\nhost/", &control},
        {"http://localhost:80\t/", &control},
        {"ftp://localhost/\x7f", &control},
        {"http://local host/", &host},
        {"http://[::1 ]:80", &host},
        {"http:// localhost:80", &host},
    };
    for (const auto& [url, text] : cases) {
        SCOPED_TRACE(url);
        try {
            split_async_endpoint(url);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), *text);
        }
    }
    try {
        // The length form keeps the embedded NUL, where construction from a plain char pointer
        // would stop at it.
        split_async_endpoint(std::string("http://local\0host/", 19));
        ADD_FAILURE() << "NUL accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), control);
    }
}
