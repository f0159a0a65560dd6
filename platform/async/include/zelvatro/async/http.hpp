#pragma once
// Asynchronous HTTP client calls on libcurl's multi interface. Every call is an asio awaitable:
// it completes on the awaiting coroutine's executor, and an emission on that coroutine's
// cancellation slot aborts the exchange (std::system_error with asio::error::operation_aborted).
//
// Failures: every HTTP status is a response; connection, TLS and I/O failures are
// std::system_error, an expired timeout std::system_error with asio::error::timed_out; a header
// block or body over its limit std::runtime_error; CR, LF or NUL in a host, path, header name or
// value std::invalid_argument before anything is sent. TLS is always verified (SSL_CERT_FILE is
// honoured) and redirects are never followed.
//
// No call starts a thread of its own. Every free function below and a ConnPool
// transfer run on the awaiting executor itself (curl's socket interface). The free functions share
// one process-wide cache of kept-alive connections, so calls in a row to one origin reuse one
// connection: at most 4 idle connections are kept per origin and 32 in all, each closed after 1 s
// unused by one thread that the first kept connection starts and that lasts until exit. A
// connection is reused only for the same scheme, host and port, and curl reuses it only under the
// same TLS settings (SSL_CERT_FILE and SSL_CERT_DIR included). CurlH2Pool runs on a thread of its
// own, which takes requests in batches (and one more for each set of connections it has replaced,
// until the requests on them are done).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace zelvatro::async {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
    std::int64_t timeout_ms = 0;  // 0 = none; for async_post_stream an idle timeout between chunks
    std::int32_t reserved = 0;    // unused here
    std::size_t max_header_bytes = 65536;
    std::size_t max_body_bytes = 16777216;
    std::size_t receive_buffer_bytes = 1048576;  // stream bytes buffered before the transfer pauses
};

struct HttpResponse {
    int status = 0;
    std::string body;
    std::string retry_after;   // raw Retry-After value, empty when absent
    std::string content_type;  // raw Content-Type value, empty when absent
    Headers headers;           // of the final response, in arrival order

    // Value of the first header of that name (letter case ignored); empty when absent.
    std::string_view get_header(std::string_view name) const;
};

struct HttpStreamResponse {
    int status = 0;
    Headers headers;
};

asio::awaitable<HttpResponse> async_post(asio::any_io_executor ex, std::string host, std::string port,
                                         std::string path, std::string body, Headers headers, bool https,
                                         RequestOptions options);

asio::awaitable<HttpResponse> async_get(asio::any_io_executor ex, std::string host, std::string port,
                                        std::string path, Headers headers, bool https, RequestOptions options);

// async_post for an answer that can be whole before its body ends (an event stream the server
// may keep open). `answered` is called on the awaiting executor each time body bytes arrive, with
// the response so far: status, headers and the body up to there, until it returns true. The rest
// of the body is then read and dropped: when it ends within `grace` the call completes with that
// response and the connection is kept for later calls; a body still going after `grace` (or at the
// timeout) is cut there and its connection closed, and the call completes with the response all
// the same, as it does when cancelled after the answer. An exception from `answered` ends the
// exchange with that exception. The body limit counts only the body kept, up to the piece after
// which `answered` returned true: a Content-Length over the limit is no failure by itself, and a
// body that passes the limit with no whole answer fails (`answered` has seen it up to the limit).
asio::awaitable<HttpResponse> async_post_until(asio::any_io_executor ex, std::string host, std::string port,
                                               std::string path, std::string body, Headers headers, bool https,
                                               std::function<bool(const HttpResponse&)> answered,
                                               std::chrono::milliseconds grace, RequestOptions options);

// `on_chunk` is called on `ex`, in order, with each piece of the body whatever the status; the
// call completes after the last one returned. An exception from it stops the transfer and leaves
// the co_await unchanged. A slow callback pauses the transfer once receive_buffer_bytes wait.
asio::awaitable<HttpStreamResponse> async_post_stream(asio::any_io_executor ex, std::string host, std::string port,
                                                      std::string path, std::string body, Headers headers,
                                                      bool https, std::function<void(std::string_view)> on_chunk,
                                                      RequestOptions options);

struct ConnPoolOptions {
    std::size_t max_connections = 16;
    int idle_timeout_seconds = 30;  // a kept-alive connection idle longer is not reused
};

// HTTP/1.1 with keep-alive reuse, at most max_connections at once: a call beyond them waits for
// one to come free. Safe to await from any thread or executor; the pool must outlive every call
// in flight.
class ConnPool {
public:
    ConnPool(asio::any_io_executor ex, ConnPoolOptions options = {});
    ~ConnPool();
    ConnPool(const ConnPool&) = delete;
    ConnPool& operator=(const ConnPool&) = delete;

    asio::awaitable<HttpResponse> async_post(std::string host, std::string port, std::string path, std::string body,
                                             Headers headers, bool https, RequestOptions options);
    asio::awaitable<HttpResponse> async_get(std::string host, std::string port, std::string path, Headers headers,
                                            bool https, RequestOptions options);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// HTTP/2 over TLS (ALPN), concurrent requests multiplexed on one connection per origin; plain
// http URLs use HTTP/1.1. Every 500 requests the next ones go to new connections, and the old ones
// close once their requests are done, so no connection reaches the per-connection limits servers
// set (reset budgets, requests per connection). A request that the server did not take because
// it had sent GOAWAY or refused the stream is sent again on a new connection, by libcurl or, for
// one that libcurl started on the closing connection and never sent, once by the pool (never one
// of which any answer had come); one that the server may have processed is not, except that
// libcurl (7.88) itself sends again a request of which no answer had reached it: one whose
// connection dropped before any of its answer came, and one whose stream the server reset with
// NO_ERROR before its answer's end (which HTTP/2 does not allow), even once the answer's head was
// on its way. libcurl reads that reset as a clean end, so an answer without a Content-Length cut
// that way comes back as whole. An answer the server sends whole before it has read all of the
// request body, stopping the upload with a NO_ERROR reset, is the call's response at once when it
// has a Content-Length; without one only when libcurl read the stream to its end. Otherwise, and
// for some with one while other requests are in flight on the connection, libcurl drops it and
// the call fails ("HTTP/2 stream closed by the server while the request body was being sent"),
// without being sent again. Failures that libcurl leaves without a text say what happened (the
// stream refused, the connection going away). Safe to await from any thread or executor.
// Destroying the pool ends the requests it holds with operation_aborted, also those not yet
// awaited.
class CurlH2Pool {
public:
    CurlH2Pool();
    ~CurlH2Pool();
    CurlH2Pool(const CurlH2Pool&) = delete;
    CurlH2Pool& operator=(const CurlH2Pool&) = delete;

    // `url` is "http://" or "https://", host (IPv6 in brackets), optional ":port", then the path.
    asio::awaitable<HttpResponse> async_post(std::string url, std::string body, Headers headers,
                                             RequestOptions options);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvatro::async
