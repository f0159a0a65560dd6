#pragma once
// Helpers shared by the A2A client tests: reading a peer's log and a port nobody listens on.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <asio/this_coro.hpp>

#include "zelvatro/async/http.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/core/json.hpp"

#include <ostream>

namespace zelvatro {
// Lets GoogleTest print json values in failure messages.
inline void PrintTo(const json& value, std::ostream* os) { *os << value.dump(-1); }
}  // namespace zelvatro

namespace zelvatro::a2a::testing {

// Percent-encodes everything but unreserved characters, for query values.
inline std::string url_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}


inline asio::awaitable<async::HttpResponse> plain_get(std::uint16_t port, std::string path) {
    co_return co_await async::async_get(co_await asio::this_coro::executor, "127.0.0.1", std::to_string(port),
                                        std::move(path), {}, false, async::RequestOptions{20000});
}

// GET path on the peer and parse the JSON answer.
inline json get_json(std::uint16_t port, const std::string& path) {
    async::HttpResponse response = async::run_sync(plain_get(port, path));
    if (response.status != 200) throw std::runtime_error("peer answered " + std::to_string(response.status));
    return json::parse(response.body);
}

// A loopback port that was just free; nothing listens on it.
inline std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace zelvatro::a2a::testing
