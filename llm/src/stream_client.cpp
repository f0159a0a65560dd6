// The blocking HTTP client of the streams: cpp-httplib, with every read of a response head
// counted on its way from the socket to the library.
#include "stream_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include <openssl/ssl.h>

namespace zelvatro::llm::detail {

struct ResponseHead {
    std::size_t bytes = 0;
    bool complete = false;  // the final answer's head is read: what follows is body
    bool exceeded = false;
    std::size_t line_bytes = 0;
    bool status_line = true;  // what was read of the line so far agrees with "HTTP/"

    void reset() { *this = ResponseHead(); }

    // Takes bytes just read into the head; false when a status line grows past its bound.
    bool take(const char* data, std::size_t n) {
        static constexpr std::string_view kStatusStart = "HTTP/";
        bytes += n;
        for (std::size_t i = 0; i < n; ++i) {
            if (line_bytes < kStatusStart.size() && data[i] != kStatusStart[line_bytes]) status_line = false;
            ++line_bytes;
            if (status_line && line_bytes > kMaxStatusLineBytes) return false;
            if (data[i] == '\n') {
                line_bytes = 0;
                status_line = true;
            }
        }
        return true;
    }
};

namespace {

// cpp-httplib's stream, with the head's reads counted. Past a bound a read fails, as a broken
// connection would, so the library gives up at once and keeps nothing more.
class HeadBoundStream final : public httplib::Stream {
public:
    HeadBoundStream(httplib::Stream& inner, ResponseHead& head) : inner_(inner), head_(head) {}

    bool is_readable() const override { return inner_.is_readable(); }
    bool is_writable() const override { return inner_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        if (head_.complete) return inner_.read(ptr, size);
        const std::size_t room = kMaxResponseHeadBytes - head_.bytes;
        if (room == 0) {
            head_.exceeded = true;
            return -1;
        }
        const ssize_t n = inner_.read(ptr, std::min(size, room));
        if (n > 0 && !head_.take(ptr, static_cast<std::size_t>(n))) return -1;
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return inner_.socket(); }

private:
    httplib::Stream& inner_;
    ResponseHead& head_;
};

int poll_for(socket_t sock, short events, time_t sec, time_t usec) {
    const long long ms = static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000;
    pollfd entry{sock, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    return ready;
}

void address_of(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(sock, generic, &length) : ::getsockname(sock, generic, &length)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text))) ip = text;
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text))) ip = text;
        port = ntohs(v6->sin6_port);
    }
}

// The TLS stream over the connection that httplib::SSLClient opened and verified, read and
// written as the library's own (which it keeps private): each wait bounded by the client's
// timeouts, and no blocking read after a record that carried no data.
class TlsStream final : public httplib::Stream {
public:
    TlsStream(socket_t sock, SSL* ssl, time_t read_sec, time_t read_usec, time_t write_sec, time_t write_usec)
        : sock_(sock),
          ssl_(ssl),
          read_sec_(read_sec),
          read_usec_(read_usec),
          write_sec_(write_sec),
          write_usec_(write_usec) {
        SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
    }

    bool is_readable() const override { return poll_for(sock_, POLLIN, read_sec_, read_usec_) > 0; }
    bool is_writable() const override {
        if (poll_for(sock_, POLLOUT, write_sec_, write_usec_) <= 0) return false;
        // A peer that already closed shows as readable with nothing to read.
        if (poll_for(sock_, POLLIN, 0, 0) == 0) return true;
        char byte;
        return ::recv(sock_, &byte, 1, MSG_PEEK) > 0;
    }
    // A record without data (a session ticket, a key update) leaves SSL_read wanting more; a
    // peer that sends nothing else is given up on after as many of them as cpp-httplib allows.
    ssize_t read(char* ptr, size_t size) override {
        const int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
        for (int tries = 0; tries < kRetries; ++tries) {
            if (SSL_pending(ssl_) <= 0 && !is_readable()) return -1;
            const int got = SSL_read(ssl_, ptr, n);
            if (got >= 0 || SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ) return got;
        }
        return -1;
    }
    ssize_t write(const char* ptr, size_t size) override {
        const int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
        for (int tries = 0; tries < kRetries; ++tries) {
            if (!is_writable()) return -1;
            const int put = SSL_write(ssl_, ptr, n);
            if (put >= 0 || SSL_get_error(ssl_, put) != SSL_ERROR_WANT_WRITE) return put;
        }
        return -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    static constexpr int kRetries = 1000;

    socket_t sock_;
    SSL* ssl_;
    time_t read_sec_, read_usec_, write_sec_, write_usec_;
};

class PlainClient final : public httplib::ClientImpl {
public:
    PlainClient(const std::string& host, int port, ResponseHead& head) : ClientImpl(host, port), head_(head) {}

private:
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
        return httplib::detail::process_client_socket(
            socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
            [this, &callback](httplib::Stream& stream) {
                HeadBoundStream bounded(stream, head_);
                return callback(bounded);
            });
    }

    ResponseHead& head_;
};

class TlsClient final : public httplib::SSLClient {
public:
    TlsClient(const std::string& host, int port, ResponseHead& head) : SSLClient(host, port), head_(head) {}

private:
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
        TlsStream stream(socket.sock, socket.ssl, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                         write_timeout_usec_);
        HeadBoundStream bounded(stream, head_);
        return callback(bounded);
    }

    ResponseHead& head_;
};

}  // namespace

StreamClient::StreamClient(const async::AsyncEndpoint& endpoint) : head_(std::make_unique<ResponseHead>()) {
    const int port = std::stoi(endpoint.port);
    if (endpoint.https) {
        auto tls = std::make_unique<TlsClient>(endpoint.host, port, *head_);
        tls->enable_server_certificate_verification(true);
        client_ = std::move(tls);
    } else {
        client_ = std::make_unique<PlainClient>(endpoint.host, port, *head_);
    }
    client_->set_follow_location(false);
}

StreamClient::~StreamClient() = default;

httplib::Result StreamClient::send(httplib::Request& request) {
    head_->reset();
    // cpp-httplib calls the response handler once the final answer's head is read, before any body.
    request.response_handler = [head = head_.get(), handler = std::move(request.response_handler)](
                                   const httplib::Response& response) {
        head->complete = true;
        return handler ? handler(response) : true;
    };
    return client_->send(request);
}

std::string StreamClient::describe(httplib::Error error) const {
    if (head_->exceeded)
        return "HTTP response header block exceeds " + std::to_string(kMaxResponseHeadBytes) + " bytes";
    return httplib::to_string(error);
}

}  // namespace zelvatro::llm::detail
