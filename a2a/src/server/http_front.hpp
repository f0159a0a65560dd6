#pragma once
// The server's HTTP/1.1 front: a few I/O threads serve every connection, event-driven, so that a
// connection costs a descriptor and about 1.5 KiB, not a thread; the routes that block run
// on a bounded pool of worker threads. asio stays behind the pointer.
//
// Per connection, one request at a time: the next pipelined request is read only after the answer
// to the one before has been written, so answers go out in order and a client that does not read
// them stops being read. Limits (each answered, then the connection closed where it cannot be
// read further):
//   request line and headers over max_head_bytes      431
//   a body over max_body_bytes (declared or chunked), or chunk extensions over
//   max_head_bytes                                      413
//   malformed request (a header name that is not a token, blank before its colon, a
//   control character, a target that is not visible ASCII or in none of HTTP/1.1's forms for
//   its method), one that is not HTTP/1.x to the letter, framing another reader could read
//   otherwise (a line end in the head, a chunk line or a trailer that is not CR LF, data not
//   followed by CR LF, a chunk size line that is neither a size nor extensions, a folded line,
//   a Transfer-Encoding line with no coding or an empty last member, a Content-Length that is
//   not one field of digits, or beside a Transfer-Encoding), an HTTP/1.1 request without
//   Host, or any with two                               400
//   a transfer coding besides chunked                   501
//   a request for Routes::answer when no worker thread can be started       503
//   headers not complete header_timeout after the request's first byte: closed, no answer
//   a body not complete header_timeout after its headers                 408
//   no request idle_timeout after the last answer (or the connect), no body byte or no write
//   progress for idle_timeout: closed, no answer
//   max_connections open: new ones wait in the listen backlog until one closes
// "Expect: 100-continue" is answered "100 Continue" when the body is acceptable. HTTP/1.0 is
// answered without keep-alive unless it asks for it, and never kept alive after a transfer coding;
// "close" among the Connection options is honoured. Nothing is upgraded: a request with an
// Upgrade, or a CONNECT, is answered as without it, and the connection closed.
//
// Thread safety: bind and serve are called by one owner at a time; shutdown may be called from any
// thread, also while serve blocks in another.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http_request.hpp"

namespace zelvatro::a2a {

class HttpFront {
public:
    struct Limits {
        std::size_t max_head_bytes = std::size_t{64} << 10;
        std::size_t max_body_bytes = std::size_t{16} << 20;
        std::chrono::milliseconds header_timeout{30000};
        std::chrono::milliseconds idle_timeout{60000};
        std::size_t max_connections = 10000;
        // Threads for Routes::answer, started as they are needed.
        std::size_t worker_threads = 64;
        // 0: chosen from the number of processors.
        std::size_t io_threads = 0;
        // A streamed answer whose client reads slower than it is produced blocks its producer once
        // this much waits to be written.
        std::size_t max_queued_stream_bytes = std::size_t{1} << 20;
    };

    class Routes {
    public:
        virtual ~Routes() = default;
        // On an I/O thread, at once: true when `response` is the answer; false leaves the request
        // to answer(). Must not block. An exception is answered 500.
        virtual bool answer_at_once(const HttpRequest& request, HttpResponse& response) = 0;
        // On a worker thread; may block, and may take the request's body. An exception is answered
        // 500.
        virtual void answer(HttpRequest& request, HttpResponse& response) = 0;
    };

    explicit HttpFront(Routes& routes);
    // Shuts down as shutdown() does.
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Read at bind; change them only while not serving.
    Limits& limits();

    // Opens a listening socket on host:port (port 0: any free port). Returns the port bound, or
    // -1 when the host does not resolve or no address of it can be bound.
    int bind(const std::string& host, int port);
    // Serves the bound socket on the calling thread (one of the I/O threads) until shutdown();
    // returns once every request in flight has been answered and every connection, thread and
    // timer is gone. False at once when nothing is bound or shutdown() came first.
    // `began`, when given, is called once serving has begun (not when serve() returns false at once).
    bool serve(const std::function<void()>& began = {});
    // Closes the listening socket, ends the connections that have no request in flight at once and
    // the others after their answer (or once their client has taken none of it for a second, while
    // their request is still waited for), and waits for serve() to return (unless called on one of
    // the front's own threads, where waiting could never end). Before serve() it closes the bound
    // socket, and the next serve() returns false.
    void shutdown();
    // True on an I/O or worker thread of this front.
    bool on_own_thread() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace zelvatro::a2a
