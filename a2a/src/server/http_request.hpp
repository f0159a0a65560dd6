#pragma once
// The request and response of the server's HTTP front, as the routes and handlers see them.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace zelvatro::a2a {

// Header names compare without regard to ASCII letter case.
struct HeaderNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char x = lower(a[i]), y = lower(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
    static unsigned char lower(char c) noexcept {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
    }
};
using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path, query and all
    std::string path;    // the target's path, percent-decoded
    int version_major = 1;
    int version_minor = 1;
    HttpHeaders headers;
    std::string body;  // de-chunked
    // What the version and the "Connection" header ask for: another request may follow.
    bool keep_alive = true;

    bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
    // The first value of the header, or the empty text.
    std::string get_header_value(std::string_view name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

struct HttpResponse {
    // Writes one piece of a streamed body; the front frames it (a chunk of a chunked body). A
    // `paced` piece waits while too much of the answer waits for the client. Pieces written once
    // the run behind the stream has ended are not paced: they exist already, and a client that
    // does not read must not hold a worker thread (outside the run limit) with them.
    using StreamWrite = std::function<void(std::string_view piece, bool paced)>;
    // Produces a streamed body. Called once, after the handler returned, on the handler's thread;
    // it may block that thread for as long as the stream lasts.
    using StreamProducer = std::function<void(const StreamWrite& write)>;

    int status = 200;
    HttpHeaders headers;  // besides Content-Type, Content-Length, Transfer-Encoding and Connection
    std::string content_type;
    std::string body;
    StreamProducer stream;  // when set, the body is streamed and `body` is not sent

    void set_content(std::string text, std::string type) {
        body = std::move(text);
        content_type = std::move(type);
    }
    void set_stream(std::string type, StreamProducer producer) {
        content_type = std::move(type);
        stream = std::move(producer);
    }
    void set_header(std::string name, std::string value) { headers.emplace(std::move(name), std::move(value)); }
};

}  // namespace zelvatro::a2a
