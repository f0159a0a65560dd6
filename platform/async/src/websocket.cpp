/*
 * Implements a WebSocket client over TCP or TLS using asio coroutines. ws_connect validates the
 * target, creates one strand for all the connection's I/O objects, and resolves and connects. For
 * TLS it also verifies the host name or IP address in the handshake. It then sends the upgrade
 * request, checks the 101 answer and leaves any bytes after the head in Impl::buffer. WsClient
 * sends masked frames, and recv parses frames out of that buffer, answering pings and the peer's
 * close. Each network wait is raced against one of Impl's timers, so a step that passes its
 * deadline throws timed_out.
 */
#include "zelvatro/async/websocket.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "text_checks.hpp"
#include "ws_frame.hpp"
#include "zelvatro/bridge/run_on_strand.hpp"

namespace zelvatro::async {

namespace {

using Clock = asio::steady_timer::clock_type;
using tcp = asio::ip::tcp;
constexpr auto deferred = asio::experimental::deferred;
// The upgrade response head, including its blank line, may take at most this many bytes.
constexpr std::size_t kMaxHandshakeBytes = 65536;

Clock::time_point deadline_after(std::chrono::milliseconds d) {
    // Zero or negative means no deadline. The guard keeps now + d from overflowing the clock: a
    // very large d gives time_point::max() instead of wrapping.
    if (d.count() <= 0) return Clock::time_point::max();
    auto now = Clock::now();
    if (d > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + d;
}

// What racing `Op` against a timer gives: the order of completion, then each one's results.
template <class Op>
using Raced = typename decltype(asio::experimental::make_parallel_group(
                                    std::declval<Op>(), std::declval<asio::steady_timer&>().async_wait(deferred))
                                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable))::value_type;

template <class Op>
asio::awaitable<Raced<Op>> race_here(asio::steady_timer* timer, Clock::time_point deadline, Op op) {
    // Rearming here means one timer must not serve two races at once; Impl keeps separate timers
    // for reads, writes and connect steps.
    timer->expires_at(deadline);
    co_return co_await asio::experimental::make_parallel_group(std::move(op), timer->async_wait(deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// Runs `op` against `timer`: the first to finish cancels the other. An expired timer is
// asio::error::timed_out; a cancellation of the awaiting coroutine reaches both. Both run on the
// connection's strand (the timer's executor, as every I/O object's of the connection), whatever
// executor the caller runs on.
template <class Op>
asio::awaitable<Raced<Op>> race(asio::steady_timer& timer, Clock::time_point deadline, Op op) {
    return run_on_strand(timer.get_executor(), race_here(&timer, deadline, std::move(op)));
}

// order[0] is the index of the first operation to finish, where 1 is the timer. A timer that ran
// out without error gives timed_out. Otherwise the operation's own error wins, and a timer that
// finished first with an error such as operation_aborted is reported only when the operation has
// none.
void check_race(const std::array<std::size_t, 2>& order, const asio::error_code& ec, const asio::error_code& timer_ec,
                const char* what) {
    if (order[0] == 1 && !timer_ec)
        throw std::system_error(make_error_code(asio::error::timed_out), std::string(what) + " timed out");
    if (ec) throw std::system_error(ec, what);
    if (order[0] == 1 && timer_ec) throw std::system_error(timer_ec, what);
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // RAND_bytes returns 1 on success; any other result throws, so no key or mask is built from an
    // unfilled buffer.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("WebSocket: no random bytes available");
    return out;
}

std::string base64(std::string_view in) {
    // EVP_EncodeBlock writes 4 characters for every 3 input bytes, padding included, plus a
    // terminating NUL. The +1 reserves room for that NUL and the resize drops it: 16 bytes give 24
    // characters.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string expected_accept(const std::string& key) {
    // The accept value is the base64 of the SHA-1 of the sent key followed by the fixed suffix the
    // WebSocket handshake defines.
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool is_ip_literal(const std::string& host) {
    asio::error_code ec;
    // make_address accepts both IPv4 and IPv6 text, so the result chooses between the certificate
    // checks for an IP address and for a DNS name.
    asio::ip::make_address(host, ec);
    return !ec;
}

// Also drops a trailing CR from header values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Matches case-insensitively within a comma-separated list: "keep-alive, Upgrade" contains
// "upgrade".
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        if (detail::iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

struct WsClient::Impl {
    Impl(asio::any_io_executor ex, bool tls, WsClientOptions o)
        : options(o), socket(ex), read_timer(ex), write_timer(ex), connect_timer(ex) {
        // Without TLS no context is made and stream stays null, which selects the plain socket in
        // read_some and write_all.
        if (tls) {
            context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            context->set_verify_mode(asio::ssl::verify_peer);
            // The system store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR itself.
            context->set_default_verify_paths();
        }
    }

    ~Impl() {
        asio::error_code ignored;
        // stream holds socket by reference, so either branch closes the one TCP socket.
        if (stream) {
            stream->lowest_layer().close(ignored);
        } else {
            socket.close(ignored);
        }
    }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer, Clock::time_point deadline) {
        if (stream) {
            auto [order, ec, n, timer_ec] = co_await race(read_timer, deadline, stream->async_read_some(buffer, deferred));
            check_race(order, ec, timer_ec, "WebSocket receive");
            co_return n;
        }
        auto [order, ec, n, timer_ec] = co_await race(read_timer, deadline, socket.async_read_some(buffer, deferred));
        check_race(order, ec, timer_ec, "WebSocket receive");
        co_return n;
    }

    // data lives in the coroutine frame, so the buffer stays valid until async_write ends.
    asio::awaitable<void> write_all(std::string data, Clock::time_point deadline) {
        if (stream) {
            auto [order, ec, n, timer_ec] =
                co_await race(write_timer, deadline, asio::async_write(*stream, asio::buffer(data), deferred));
            check_race(order, ec, timer_ec, "WebSocket send");
        } else {
            auto [order, ec, n, timer_ec] =
                co_await race(write_timer, deadline, asio::async_write(socket, asio::buffer(data), deferred));
            check_race(order, ec, timer_ec, "WebSocket send");
        }
    }

    // Reads until at least `need` bytes are buffered.
    asio::awaitable<void> fill(std::size_t need, Clock::time_point deadline) {
        // A read may bring more than need; the surplus stays in buffer for the next frame.
        char chunk[16384];
        while (buffer.size() < need) {
            std::size_t n = co_await read_some(asio::buffer(chunk), deadline);
            buffer.append(chunk, n);
        }
    }

    asio::awaitable<void> send_frame(int op, std::string payload, Clock::time_point deadline) {
        // Each client frame gets a fresh 4-byte mask.
        co_await write_all(ws::encode_client_frame(op, payload, random_bytes(4)), deadline);
    }

    WsClientOptions options;
    std::unique_ptr<asio::ssl::context> context;
    tcp::socket socket;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> stream;
    asio::steady_timer read_timer;
    asio::steady_timer write_timer;
    asio::steady_timer connect_timer;
    std::string buffer;  // received bytes not yet parsed
    bool close_sent = false;
    bool close_received = false;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

asio::awaitable<void> WsClient::send_text(std::string text) {
    if (impl_->close_sent) throw std::runtime_error("WebSocket: send after close");
    // The send is bounded by idle_receive_timeout; zero or less means no deadline.
    co_await impl_->send_frame(ws::kText, std::move(text), deadline_after(impl_->options.idle_receive_timeout));
}

asio::awaitable<void> WsClient::send_close(std::uint16_t code, std::string reason) {
    if (impl_->close_sent) co_return;
    // 123 bytes of reason plus the 2-byte code fill the 125-byte payload allowed for a control
    // frame.
    if (reason.size() > 123) reason.resize(123);
    std::string payload;
    // The code goes big-endian: 1000 becomes the bytes 0x03 and 0xE8.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    payload += reason;
    // Set before the send, so even a failed send counts as closed, and send_text refuses
    // afterwards.
    impl_->close_sent = true;
    co_await impl_->send_frame(ws::kClose, std::move(payload), deadline_after(impl_->options.close_timeout));
}

asio::awaitable<WsMessage> WsClient::recv() {
    Impl& s = *impl_;
    if (s.close_received) throw std::runtime_error("WebSocket: connection already closed by the peer");
    // After our close frame only the peer's answer is awaited, for at most close_timeout.
    const auto deadline = s.close_sent ? deadline_after(s.options.close_timeout) : Clock::time_point::max();
    // The silence ends with a data frame only: a peer that sends nothing but pings is still silent.
    auto silence_ends = std::min(deadline, deadline_after(s.options.idle_receive_timeout));
    ws::MessageAssembler assembler(s.options.max_message_bytes);
    for (;;) {
        ws::FrameHeader header;
        for (;;) {
            // fill asks for one byte more than is buffered, so the loop re-parses after each read
            // until the header is complete.
            auto parsed = ws::parse_frame_header(s.buffer, header);
            if (parsed == ws::ParseResult::Complete) break;
            co_await s.fill(s.buffer.size() + 1, silence_ends);
        }
        // Checked before the payload is buffered, so an oversize message is never allocated.
        assembler.check(header);
        // Example: a 2-byte header with a 5-byte payload needs 7 buffered bytes, and those 7 are
        // removed from buffer once the payload is copied out.
        std::size_t total = header.header_size + static_cast<std::size_t>(header.payload_size);
        co_await s.fill(total, silence_ends);
        std::string payload = s.buffer.substr(header.header_size, static_cast<std::size_t>(header.payload_size));
        s.buffer.erase(0, total);

        switch (header.op) {
            case ws::kPing:
                // After our close frame, pings are no longer answered. A pong echoes the ping's
                // payload.
                if (!s.close_sent) co_await s.send_frame(ws::kPong, std::move(payload), deadline_after(s.options.close_timeout));
                continue;
            case ws::kPong:
                continue;
            case ws::kClose:
                s.close_received = true;
                if (!s.close_sent) {
                    // Answer with the peer's code, as the closing handshake asks.
                    s.close_sent = true;
                    // The answer carries only the peer's 2-byte code and no reason; a close
                    // without a code gets an empty answer.
                    std::string answer = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
                    // A failed answer is ignored: the peer has closed already, and the close
                    // message is returned in either case.
                    try {
                        co_await s.send_frame(ws::kClose, std::move(answer), deadline_after(s.options.close_timeout));
                    } catch (const std::exception&) {
                    }
                }
                // The closing handshake is complete: nothing more can be read or sent.
                {
                    asio::error_code ignored;
                    s.socket.shutdown(tcp::socket::shutdown_both, ignored);
                    s.socket.close(ignored);
                }
                co_return WsMessage{ws::kClose, std::move(payload)};
            default:
                // Only data frames reset the silence deadline, which is capped by the close
                // deadline. Pings and pongs take the continue paths above and leave it unchanged.
                silence_ends = std::min(deadline, deadline_after(s.options.idle_receive_timeout));
                // Fragments collect in the assembler, and the loop reads on until add yields a
                // complete message.
                if (auto message = assembler.add(header, std::move(payload))) co_return std::move(*message);
        }
    }
}

asio::awaitable<std::unique_ptr<WsClient>> ws_connect(asio::any_io_executor ex, std::string host, std::string port,
                                                      std::string path, Headers headers, bool https,
                                                      WsClientOptions options) {
    detail::check_host(host);
    detail::check_port(port);
    detail::check_path(path);
    detail::check_headers(headers);

    // Every I/O object of the connection runs on one strand, where its races are sound.
    const asio::any_io_executor strand = asio::make_strand(ex);
    auto impl = std::make_unique<WsClient::Impl>(strand, https, options);
    // One deadline covers resolve, connect, the TLS handshake and the upgrade exchange together.
    const auto deadline = deadline_after(options.connect_timeout);

    tcp::resolver resolver(strand);
    {
        auto [order, ec, results, timer_ec] =
            co_await race(impl->connect_timer, deadline, resolver.async_resolve(host, port, deferred));
        check_race(order, ec, timer_ec, "WebSocket resolve");
        auto [order2, ec2, endpoint, timer_ec2] =
            co_await race(impl->connect_timer, deadline, asio::async_connect(impl->socket, results, deferred));
        check_race(order2, ec2, timer_ec2, "WebSocket connect");
    }
    // Turns off Nagle's algorithm, so small frames go out at once.
    impl->socket.set_option(tcp::no_delay(true));

    if (https) {
        impl->stream = std::make_unique<asio::ssl::stream<tcp::socket&>>(impl->socket, *impl->context);
        SSL* ssl = impl->stream->native_handle();
        // An IP literal is checked against the certificate's IP addresses and sends no SNI, since
        // SNI carries only names. A name gets SNI plus hostname checking that rejects
        // partial-label wildcards.
        if (is_ip_literal(host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
                throw std::invalid_argument("request host is not a valid address");
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl, host.c_str()) != 1) throw std::invalid_argument("request host is not valid");
        }
        auto [order, ec, timer_ec] = co_await race(impl->connect_timer, deadline,
                                                   impl->stream->async_handshake(asio::ssl::stream_base::client, deferred));
        check_race(order, ec, timer_ec, "WebSocket TLS handshake");
    }

    const std::string key = base64(random_bytes(16));
    // IPv6 literals are bracketed, and the port is left out when it is the scheme's default: host
    // "::1" with port "8443" over TLS gives "[::1]:8443".
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (https ? "443" : "80")) authority += ":" + port;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    // check_headers has already refused names or values that could start a new line.
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    co_await impl->write_all(std::move(request), deadline);

    std::size_t end = std::string::npos;
    // Reads until the blank line that ends the head. Bytes of the first frames can arrive in the
    // same read and stay in buffer.
    while ((end = impl->buffer.find("\r\n\r\n")) == std::string::npos) {
        // Limits the wait for the blank line, so a peer that never sends one cannot grow the
        // buffer without end.
        if (impl->buffer.size() > kMaxHandshakeBytes)
            throw std::runtime_error("WebSocket handshake failed: response header exceeds " +
                                     std::to_string(kMaxHandshakeBytes) + " bytes");
        co_await impl->fill(impl->buffer.size() + 1, deadline);
    }
    // The blank line can arrive in the read that pushes the buffer past the limit, so the head's
    // own length is checked again.
    if (end + 4 > kMaxHandshakeBytes)
        throw std::runtime_error("WebSocket handshake failed: response header exceeds " +
                                 std::to_string(kMaxHandshakeBytes) + " bytes");
    std::string_view head(impl->buffer.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    int status = 0;
    if (status_line.substr(0, 5) == "HTTP/") {
        auto sp = status_line.find(' ');
        if (sp != std::string_view::npos && sp + 4 <= status_line.size()) {
            // Reads the three characters after the first space, and any non-digit drives the value
            // negative: "HTTP/1.1 1x1" gives a status at or below 0 and the malformed error.
            for (char c : status_line.substr(sp + 1, 3)) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : -1000;
        }
    }
    if (status != 101) {
        if (status <= 0) throw std::runtime_error("WebSocket handshake failed: malformed HTTP response");
        throw std::runtime_error("WebSocket handshake failed: HTTP " + std::to_string(status));
    }
    bool upgrade = false, connection = false, accept_ok = false;
    const std::string accept = expected_accept(key);
    // These are the header lines after the status line; a head with no CRLF has none.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto next = rest.find("\r\n");
        std::string_view line = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        // When a header repeats, its last occurrence decides.
        if (detail::iequals(name, "Upgrade")) upgrade = detail::iequals(value, "websocket");
        if (detail::iequals(name, "Connection")) connection = has_token(value, "upgrade");
        // Compared exactly, since base64 is case-sensitive.
        if (detail::iequals(name, "Sec-WebSocket-Accept")) accept_ok = value == accept;
    }
    if (!upgrade || !connection) throw std::runtime_error("WebSocket handshake failed: the server did not upgrade");
    if (!accept_ok) throw std::runtime_error("WebSocket handshake failed: wrong Sec-WebSocket-Accept");
    // Only the head is removed; frame bytes already read stay in buffer for recv.
    impl->buffer.erase(0, end + 4);
    co_return std::make_unique<WsClient>(std::move(impl));
}

}  // namespace zelvatro::async
