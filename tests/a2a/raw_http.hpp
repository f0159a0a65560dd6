#pragma once
// A blocking loopback TCP connection for the server tests that need bytes the HTTP clients do not
// send: pipelined requests, slow or oversized header blocks, HTTP/1.0, Expect, raw chunked bodies.
// Reads wait at most a generous bound and report what arrived.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelvatro::a2a::testing {

class RawConnection {
public:
    // `receive_buffer` (bytes, 0: the system's) bounds what the kernel takes in for a reader that
    // does not read.
    explicit RawConnection(int port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket: " + std::to_string(errno));
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::runtime_error("connect: " + std::to_string(error));
        }
        int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    RawConnection(RawConnection&& other) noexcept
        : fd_(other.fd_), buffer_(std::move(other.buffer_)), pace_bytes_(other.pace_bytes_), pace_pause_(other.pace_pause_) {
        other.fd_ = -1;
    }

    // False when the peer has closed or reset the connection.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One whole response (status line, headers, a Content-Length or chunked body, or a body up to
    // the close), or nullopt when none arrived within `bound`. Chunked bodies come back decoded.
    struct Response {
        int status = 0;
        std::string head;  // status line and headers, as sent
        std::string body;
        bool closed = false;  // the server closed after it (body read up to the close)
        std::string header(std::string_view name) const;
    };
    std::optional<Response> read_response(std::chrono::seconds bound = std::chrono::seconds(30));

    // Waits until the server closes the connection (true), or `bound` passes (false). Bytes that
    // arrive meanwhile are kept for later reads.
    bool wait_closed(std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (true) {
            const int got = fill(until);
            if (got == 0) return true;
            if (got < 0) return false;
        }
    }

    // Waits, reading nothing, until the server resets the connection (true) or `bound` passes.
    bool wait_reset(std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, 0, 0};
            if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return true;
        }
        return false;
    }

    // Reads until the bytes received hold `text`; false if the bound passes or the server closes.
    bool read_until(std::string_view text, std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (buffer_.find(text) == std::string::npos)
            if (fill(until) <= 0) return false;
        return true;
    }

    // From now on reads take at most `bytes` at a time, each followed by `pause`: a client that
    // reads steadily but slowly.
    void pace(std::size_t bytes, std::chrono::milliseconds pause) {
        pace_bytes_ = bytes;
        pace_pause_ = pause;
    }

    // Bytes received and not yet read as a response.
    const std::string& pending() const { return buffer_; }
    int fd() const { return fd_; }

private:
    // Reads what is there (waiting until `until`): >0 bytes read, 0 closed (or reset), -1 timeout.
    int fill(std::chrono::steady_clock::time_point until) {
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return -1;
            char chunk[65536];
            const std::size_t want = pace_bytes_ > 0 && pace_bytes_ < sizeof chunk ? pace_bytes_ : sizeof chunk;
            const ssize_t n = ::recv(fd_, chunk, want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            if (pace_pause_.count() > 0) std::this_thread::sleep_for(pace_pause_);
            return static_cast<int>(n);
        }
    }

    int fd_ = -1;
    std::string buffer_;
    std::size_t pace_bytes_ = 0;
    std::chrono::milliseconds pace_pause_{0};
};

inline std::string RawConnection::Response::header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && colon == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < colon && same; ++i)
                same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
            if (same) {
                std::size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                return line.substr(v);
            }
        }
        at = end;
    }
    return {};
}

inline std::optional<RawConnection::Response> RawConnection::read_response(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    auto need = [&](auto ready) -> int {
        while (!ready()) {
            const int got = fill(until);
            if (got <= 0) return got;
        }
        return 1;
    };
    std::size_t head_end = 0;
    if (need([&] { return (head_end = buffer_.find("\r\n\r\n")) != std::string::npos; }) <= 0) return std::nullopt;
    Response response;
    response.head = buffer_.substr(0, head_end + 2);
    buffer_.erase(0, head_end + 4);
    if (response.head.size() < 12) return std::nullopt;
    response.status = std::stoi(response.head.substr(9, 3));
    if (response.status / 100 == 1 || response.status == 204 || response.status == 304) return response;
    const std::string length = response.header("Content-Length");
    std::string encoding = response.header("Transfer-Encoding");
    for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!length.empty()) {
        const std::size_t n = std::stoul(length);
        if (need([&] { return buffer_.size() >= n; }) <= 0) return std::nullopt;
        response.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return response;
    }
    if (encoding == "chunked") {
        while (true) {
            std::size_t line_end = 0;
            if (need([&] { return (line_end = buffer_.find("\r\n")) != std::string::npos; }) <= 0) return std::nullopt;
            const std::size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
            if (need([&] { return buffer_.size() >= line_end + 2 + size + 2; }) <= 0) return std::nullopt;
            response.body += buffer_.substr(line_end + 2, size);
            buffer_.erase(0, line_end + 2 + size + 2);
            if (size == 0) return response;
        }
    }
    // Up to the close.
    while (true) {
        const int got = fill(until);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
    }
    response.body = std::move(buffer_);
    buffer_.clear();
    response.closed = true;
    return response;
}

// An HTTP/1.1 POST "/" of a JSON body, with any extra header lines (each ending in "\r\n").
inline std::string post_request(std::string_view body, std::string_view extra_headers = {},
                                std::string_view version = "HTTP/1.1") {
    std::string text = "POST / ";
    text += version;
    text += "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ";
    text += std::to_string(body.size());
    text += "\r\n";
    text += extra_headers;
    text += "\r\n";
    text += body;
    return text;
}

}  // namespace zelvatro::a2a::testing
