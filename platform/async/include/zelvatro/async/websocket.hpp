#pragma once
// RFC 6455 WebSocket client over asio, with the same TLS rules as the HTTP calls: chain verified
// against the system store (SSL_CERT_FILE honoured), host name checked, SNI sent.
//
// Connection, TLS and I/O failures are std::system_error (an expired deadline with
// asio::error::timed_out, a cancellation with asio::error::operation_aborted); a refused handshake,
// a protocol violation or an oversize message std::runtime_error; CR, LF or NUL in a host, path,
// header name or value std::invalid_argument before anything is sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zelvatro/async/http.hpp"

namespace zelvatro::async {

struct WsClientOptions {
    std::chrono::milliseconds connect_timeout{10000};        // resolve, connect, TLS and upgrade together
    // Longest silence while recv waits: only a data frame (a message or a fragment) ends one, not a
    // ping or a pong. Bounds sends too.
    std::chrono::milliseconds idle_receive_timeout{300000};
    std::chrono::milliseconds close_timeout{5000};           // bounds send_close and the recv after it
    std::size_t max_message_bytes = 16777216;                // refused before allocation
};

struct WsMessage {
    int op = 0;  // 1 text, 2 binary, 8 close (payload: big-endian code, then the reason)
    std::string payload;
};

// One connection, used by one coroutine at a time, on any executor (also one run by several
// threads: the connection's I/O runs on a strand of its own). Destroying it drops the connection
// without a close handshake.
class WsClient {
public:
    struct Impl;
    explicit WsClient(std::unique_ptr<Impl> impl);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    asio::awaitable<void> send_text(std::string text);
    // The next whole message; pings are answered and fragments joined on the way.
    asio::awaitable<WsMessage> recv();
    asio::awaitable<void> send_close(std::uint16_t code, std::string reason);

private:
    std::unique_ptr<Impl> impl_;
};

asio::awaitable<std::unique_ptr<WsClient>> ws_connect(asio::any_io_executor ex, std::string host, std::string port,
                                                      std::string path, Headers headers, bool https,
                                                      WsClientOptions options);

}  // namespace zelvatro::async
