// The blocking HTTP client of the streams: cpp-httplib, with every read of a response head, and
// of a body's framing, counted on its way from the socket to the library.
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

// What one response's reads have taken so far, head and body.
struct ResponseReads {
    std::size_t bytes = 0;
    bool complete = false;  // the final answer's head is read: what follows is body
    bool exceeded = false;
    std::size_t line_bytes = 0;
    bool status_line = true;  // what was read of the line so far agrees with "HTTP/"
    bool framing_bounded = false;  // the request hands its body to a content receiver
    std::size_t unhanded = 0;      // body bytes read since the content receiver was last called
    bool framing_exceeded = false;

    void reset() { *this = ResponseReads(); }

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

// cpp-httplib's stream, with the reads of a response counted. Past a bound a read fails, as a
// broken connection would, so the library gives up at once and keeps nothing more.
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(httplib::Stream& inner, ResponseReads& reads) : inner_(inner), reads_(reads) {}

    bool is_readable() const override { return inner_.is_readable(); }
    bool is_writable() const override { return inner_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        if (reads_.complete) return read_body(ptr, size);
        const std::size_t room = kMaxResponseHeadBytes - reads_.bytes;
        if (room == 0) {
            reads_.exceeded = true;
            return -1;
        }
        const ssize_t n = inner_.read(ptr, std::min(size, room));
        if (n > 0 && !reads_.take(ptr, static_cast<std::size_t>(n))) return -1;
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return inner_.socket(); }

private:
    // cpp-httplib hands every read of body data to the content receiver at once, so what it reads
    // between two calls is framing it keeps: the CRLF after a chunk, a chunk-size line with its
    // extensions, the line after the last chunk. The bytes of the read in hand may still be data:
    // one byte past the bound is read, and refused only when more is asked for before a hand-over.
    ssize_t read_body(char* ptr, size_t size) {
        if (!reads_.framing_bounded) return inner_.read(ptr, size);
        const std::size_t room = kMaxChunkFramingBytes + 1 - reads_.unhanded;
        if (room == 0) {
            reads_.framing_exceeded = true;
            return -1;
        }
        const ssize_t n = inner_.read(ptr, std::min(size, room));
        if (n > 0) reads_.unhanded += static_cast<std::size_t>(n);
        return n;
    }

    httplib::Stream& inner_;
    ResponseReads& reads_;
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
    PlainClient(const std::string& host, int port, ResponseReads& reads) : ClientImpl(host, port), reads_(reads) {}

private:
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
        return httplib::detail::process_client_socket(
            socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
            [this, &callback](httplib::Stream& stream) {
                BoundedStream bounded(stream, reads_);
                return callback(bounded);
            });
    }

    ResponseReads& reads_;
};

class TlsClient final : public httplib::SSLClient {
public:
    TlsClient(const std::string& host, int port, ResponseReads& reads) : SSLClient(host, port), reads_(reads) {}

private:
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
        TlsStream stream(socket.sock, socket.ssl, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                         write_timeout_usec_);
        BoundedStream bounded(stream, reads_);
        return callback(bounded);
    }

    ResponseReads& reads_;
};

}  // namespace

StreamClient::StreamClient(const async::AsyncEndpoint& endpoint) : reads_(std::make_unique<ResponseReads>()) {
    const int port = std::stoi(endpoint.port);
    if (endpoint.https) {
        auto tls = std::make_unique<TlsClient>(endpoint.host, port, *reads_);
        tls->enable_server_certificate_verification(true);
        client_ = std::move(tls);
    } else {
        client_ = std::make_unique<PlainClient>(endpoint.host, port, *reads_);
    }
    client_->set_follow_location(false);
}

StreamClient::~StreamClient() = default;

httplib::Result StreamClient::send(httplib::Request& request) {
    reads_->reset();
    // cpp-httplib calls the response handler once the final answer's head is read, before any body.
    request.response_handler = [reads = reads_.get(), handler = std::move(request.response_handler)](
                                   const httplib::Response& response) {
        reads->complete = true;
        return handler ? handler(response) : true;
    };
    // Every call ends a stretch of framing, one without data too: a compressed body's read may
    // give the receiver nothing yet.
    if (request.content_receiver) {
        reads_->framing_bounded = true;
        request.content_receiver = [reads = reads_.get(), receiver = std::move(request.content_receiver)](
                                       const char* data, size_t size, uint64_t offset, uint64_t length) {
            reads->unhanded = 0;
            return receiver(data, size, offset, length);
        };
    }
    return client_->send(request);
}

std::string StreamClient::describe(httplib::Error error) const {
    if (reads_->exceeded)
        return "HTTP response header block exceeds " + std::to_string(kMaxResponseHeadBytes) + " bytes";
    if (reads_->framing_exceeded)
        return "HTTP response chunk framing exceeds " + std::to_string(kMaxChunkFramingBytes) + " bytes";
    return httplib::to_string(error);
}

}  // namespace zelvatro::llm::detail
