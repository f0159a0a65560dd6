// The WebSocket client against the `ws` package's server and small in-process fakes.

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "zelvatro/async/websocket.hpp"
#include "zelvatro/core/json.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/concurrent_rounds.hpp"
#include "zelvatro/test/test_ca.hpp"

namespace async = zelvatro::async;
using namespace std::chrono_literals;
using async::WsClient;
using async::WsClientOptions;
using async::WsMessage;
using asio::ip::tcp;

namespace {

// The node peer accepts this key; RefusedHandshakeIsARuntimeError sends another one and gets HTTP
// 401.
const async::Headers kAuth{{"Authorization", "Bearer test-key"}};

// Runs one awaitable to completion on a loop that the connection outlives.
template <class T>
T run(asio::io_context& loop, asio::awaitable<T> work) {
    // co_spawn with use_future hands the coroutine's value or exception to the future, so get()
    // rethrows whatever the awaitable threw.
    auto future = asio::co_spawn(loop, std::move(work), asio::use_future);
    // restart() is needed because run() leaves the context stopped once it runs out of work, and
    // tests call run many times on the same loop.
    loop.restart();
    loop.run();
    return future.get();
}

// Everything is taken by value, so the strings live in the coroutine frame and stay valid while it
// is suspended, whatever temporaries the caller passed.
asio::awaitable<std::unique_ptr<WsClient>> connect_co(std::string host, std::string port, std::string path,
                                                      async::Headers headers, bool https, WsClientOptions options) {
    // The connection is made on the executor of the loop that spawned this coroutine, so its I/O
    // runs when that loop runs.
    auto ex = co_await asio::this_coro::executor;
    co_return co_await async::ws_connect(ex, std::move(host), std::move(port), std::move(path), std::move(headers),
                                         https, options);
}

// Each test gets a fresh loop and a fresh node peer running the ws server script; connect reaches
// it on loopback over plain ws, never TLS.
class WsTest : public ::testing::Test {
protected:
    std::unique_ptr<WsClient> connect(WsClientOptions options = {}, async::Headers headers = kAuth,
                                      std::string path = "/v1/responses") {
        return run(loop_, connect_co("127.0.0.1", std::to_string(peer_.port), std::move(path), std::move(headers), false,
                                     options));
    }
    // Sends one text command and waits for exactly one message back; the command text picks what
    // the peer replies, such as echo, headers, close or fragments.
    WsMessage command(WsClient& c, std::string text) {
        run(loop_, c.send_text(std::move(text)));
        return run(loop_, c.recv());
    }

    asio::io_context loop_;
    // Declared after loop_, so it is constructed after it; its port is read by every connect.
    zelvatro::test::NodePeer peer_{"async/ws_server.js"};
};

TEST_F(WsTest, HandshakeCarriesPathAndHeadersAndMessagesEcho) {
    // The extra header and the query string check that both reach the server unchanged.
    auto client = connect({}, {{"Authorization", "Bearer test-key"}, {"X-Extra", "one"}}, "/v1/responses?mode=ws");
    // The peer answers "headers" with a JSON object of the request URL and its headers, keyed by
    // lower-case name.
    auto seen = zelvatro::json::parse(command(*client, "headers").payload);
    EXPECT_EQ(seen["url"].get<std::string>(), "/v1/responses?mode=ws");
    EXPECT_EQ(seen["headers"]["x-extra"].get<std::string>(), "one");
    // The Host header is expected to carry the explicit port as well as the address.
    EXPECT_EQ(seen["headers"]["host"].get<std::string>(), "127.0.0.1:" + std::to_string(peer_.port));

    // Lengths in each of the three length encodings; the peer drops unmasked client frames.
    for (std::size_t size : {5u, 300u, 70000u}) {
        // 5 fits the 7-bit length field, 300 needs the 16-bit extension, and 70000, being above
        // 65535, needs the 64-bit one.
        std::string text(size, 'q');
        auto m = command(*client, "echo:" + text);
        // Opcode 1 is a text frame.
        EXPECT_EQ(m.op, 1);
        EXPECT_EQ(m.payload, text);
    }
}

TEST_F(WsTest, RefusedHandshakeIsARuntimeError) {
    try {
        connect({}, {{"Authorization", "Bearer wrong"}});
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
        // The message pins both the failure kind and the HTTP status.
        EXPECT_STREQ(e.what(), "WebSocket handshake failed: HTTP 401");
    }
}

TEST_F(WsTest, FragmentsAreJoinedAndPingsAnswered) {
    auto client = connect();
    // The peer sends "hello world" split over several frames; recv must return them joined as one
    // text message.
    auto joined = command(*client, "fragments");
    EXPECT_EQ(joined.op, 1);
    EXPECT_EQ(joined.payload, "hello world");
    // The peer pings before replying and reports what came back in the pong, so the client has to
    // echo the ping's data.
    EXPECT_EQ(command(*client, "ping").payload, "pong:abc");
}

TEST_F(WsTest, ServerCloseGivesCodeAndReason) {
    auto client = connect();
    auto m = command(*client, "close");
    // Opcode 8 is close; recv hands the close frame up as a message instead of throwing.
    EXPECT_EQ(m.op, 8);
    // The payload is a two-byte big-endian close code followed by the reason text.
    EXPECT_EQ(m.payload, std::string("\x0f\xa1") + "bye");
    // Once a close has been received, a further receive must fail.
    EXPECT_THROW(run(loop_, client->recv()), std::runtime_error);
}

TEST_F(WsTest, ClientCloseHandshake) {
    auto client = connect();
    run(loop_, client->send_close(1000, "done"));
    auto m = run(loop_, client->recv());
    EXPECT_EQ(m.op, 8);
    ASSERT_GE(m.payload.size(), 2u);
    // 0x03 0xE8 is 1000 in big-endian order, the same code the client sent.
    EXPECT_EQ(m.payload.substr(0, 2), std::string("\x03\xe8"));
    // The peer logs the code and reason it received, which shows that the client's close frame
    // carried both.
    EXPECT_TRUE(peer_.process.wait_for_line("CLOSED 1000 done").has_value());
}

TEST_F(WsTest, OversizeMessageIsRefused) {
    WsClientOptions options;
    options.max_message_bytes = 1000;
    auto client = connect(options);
    // A message of exactly the limit is accepted, so the limit is inclusive.
    EXPECT_EQ(command(*client, "big:1000").payload.size(), 1000u);
    try {
        // One byte over the limit must throw rather than return a truncated message.
        command(*client, "big:1001");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WebSocket message exceeds 1000 bytes");
    }
}

TEST_F(WsTest, IdleReceiveTimeoutAndCancellation) {
    WsClientOptions options;
    options.idle_receive_timeout = 300ms;
    auto client = connect(options);
    try {
        // Nothing is sent, so this receive can end only by the 300 ms idle timeout, reported as a
        // system_error carrying timed_out.
        run(loop_, client->recv());
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(asio::error::timed_out));
    }

    // A second connection, whose receive is ended by cancellation rather than by an idle timeout
    // set here.
    auto patient = connect();
    asio::cancellation_signal signal;
    std::exception_ptr error;
    // The completion handler is bound to the signal's slot, so emitting on it reaches the pending
    // recv; the exception is kept for checking after the loop stops.
    asio::co_spawn(loop_, patient->recv(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, WsMessage) { error = e; }));
    asio::steady_timer timer(loop_, 100ms);
    // Fires after 100 ms and cancels with every cancellation type allowed.
    timer.async_wait([&](asio::error_code) { signal.emit(asio::cancellation_type::all); });
    auto start = std::chrono::steady_clock::now();
    loop_.restart();
    loop_.run();
    // A loose bound that only shows the receive did not sit waiting on something long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // operation_aborted tells cancellation apart from the timed_out of the first half.
        EXPECT_EQ(e.code(), make_error_code(asio::error::operation_aborted));
    }
}

// Only data frames end a silence: a peer that sends nothing but pings is answered, and the receive
// times out long before the peer runs out of pings.
TEST_F(WsTest, PingsDoNotEndASilence) {
    WsClientOptions options;
    options.idle_receive_timeout = 300ms;
    auto client = connect(options);
    // The peer starts pinging on this command, sending at most 100 pings.
    run(loop_, client->send_text("pings:100"));
    // The first ping is out before the receive starts, so it is answered in any case.
    ASSERT_TRUE(peer_.process.wait_for_line("PINGING").has_value());
    try {
        run(loop_, client->recv());
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(asio::error::timed_out));
        // The text joins the client's own prefix with the system's message for timed_out.
        EXPECT_STREQ(e.what(), "WebSocket receive timed out: Connection timed out");
    }
    // Dropping the client closes the connection; the peer then prints how many pings it sent and
    // how many were answered.
    client.reset();
    auto pinged = peer_.process.wait_for_line("PINGED ");
    ASSERT_TRUE(pinged.has_value());
    int sent = 0, answered = 0;
    ASSERT_EQ(std::sscanf(pinged->c_str(), "PINGED %d %d", &sent, &answered), 2) << *pinged;
    // Fewer than 100 sent shows the timeout fired while pings were still coming; at least one
    // answered shows pings were handled.
    EXPECT_LT(sent, 100);
    EXPECT_GE(answered, 1);
}

TEST_F(WsTest, ControlCharactersAreRefusedBeforeConnecting) {
    // '\0' needs the length constructor, because a string built from "\0" would be empty.
    const std::string bad[] = {"\r", "\n", std::string(1, '\0')};
    auto port = std::to_string(peer_.port);
    for (const auto& b : bad) {
        // Each control character is tried in the host, the path, a header name and a header value,
        // and each must be refused with invalid_argument.
        EXPECT_THROW(run(loop_, connect_co("127.0.0.1" + b, port, "/", kAuth, false, {})), std::invalid_argument);
        EXPECT_THROW(run(loop_, connect_co("127.0.0.1", port, "/x" + b, kAuth, false, {})), std::invalid_argument);
        EXPECT_THROW(run(loop_, connect_co("127.0.0.1", port, "/", {{"X" + b, "v"}}, false, {})), std::invalid_argument);
        EXPECT_THROW(run(loop_, connect_co("127.0.0.1", port, "/", {{"X", "v" + b}}, false, {})), std::invalid_argument);
    }
}

// One receive into `outcome`: the message, "timed out", or its error text.
asio::awaitable<void> late_message(std::string port, bool https, WsClientOptions options, std::string* outcome) {
    // Every failure is caught, so the coroutine never throws and each path writes exactly one
    // outcome.
    try {
        auto ex = co_await asio::this_coro::executor;
        auto client = co_await async::ws_connect(ex, "127.0.0.1", std::move(port), "/", kAuth, https, options);
        // Asks the peer to send "late" 50 ms from now, which races the caller's idle timeout.
        co_await client->send_text("later:50:late");
        *outcome = (co_await client->recv()).payload;
    } catch (const std::system_error& e) {
        *outcome = e.code() == make_error_code(asio::error::timed_out) ? "timed out" : e.what();
    } catch (const std::exception& e) {
        *outcome = e.what();
    }
}

// Receives on a loop run by 4 threads, each message sent 50 ms after it was asked for and each
// receive timing out after 40 to 70 ms: reads and their timers end together, on different threads.
// Each ends once, with the message or the timeout.
TEST(WsThreadsTest, ReceiveTimeoutsMeetingTheirMessagesOnFourThreads) {
    // Kept for the whole test, since the wss pass connects to a server whose certificate this CA
    // issued.
    zelvatro::test::TestCa ca;
    zelvatro::test::ScopedCertFile trust(ca.ca_file());
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "wss" : "ws");
        // The wss peer gets the CA-issued certificate and key as arguments; the ws peer gets none.
        auto peer = https ? std::make_unique<zelvatro::test::NodePeer>(
                                "async/ws_server.js", std::vector<std::string>{ca.server_cert(), ca.server_key()})
                          : std::make_unique<zelvatro::test::NodePeer>("async/ws_server.js");
        constexpr int kRounds = 8;
        constexpr int kCalls = 16;
        // One slot per call, indexed by n across all rounds, so no two calls ever write the same
        // string.
        std::vector<std::string> outcomes(kRounds * kCalls);
        const auto ends = zelvatro::test::run_concurrent_rounds(4, kRounds, kCalls, [&](int n, int i) {
            WsClientOptions options;
            // i runs from 0 to 15, giving 40 to 70 ms around the peer's 50 ms delay, so some
            // receives get the message and some time out.
            options.idle_receive_timeout = 40ms + 2ms * i;
            return late_message(std::to_string(peer->port), https, options, &outcomes[n]);
        });
        for (int n = 0; n < kRounds * kCalls; ++n) {
            SCOPED_TRACE(n);
            // Any count but 1 means the read and its timer both completed the call, or neither
            // did.
            EXPECT_EQ(ends[n], 1);
            EXPECT_TRUE(outcomes[n] == "late" || outcomes[n] == "timed out") << outcomes[n];
        }
    }
}

// ---- in-process fakes for what a correct server never does

std::string accept_for(const std::string& key) {
    // Appends the fixed string to the key, hashes it with SHA-1 and base64-encodes the 20-byte
    // digest, which gives the Sec-WebSocket-Accept value for that key.
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // 64 bytes is ample, since base64 of 20 bytes is 28 characters plus the terminator
    // EVP_EncodeBlock writes.
    unsigned char out[64];
    // n counts the encoded characters without the terminator.
    int n = EVP_EncodeBlock(out, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Accepts one connection, records the upgrade request, answers it (with a right or a wrong
// accept key), then records the bytes of `frames` client frames.
class FakeServer {
public:
    // Binding to port 0 lets the system pick a free port, which is read back right after.
    FakeServer(const char* address, bool right_accept, int frames = 0) : acceptor_(io_) {
        tcp::endpoint endpoint(asio::ip::make_address(address), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // All I/O on this thread uses blocking calls, so io_ is never run.
        thread_ = std::thread([this, right_accept, frames] {
            try {
                tcp::socket s(io_);
                // Blocks until a client connects; if none ever does, the destructor closes the
                // acceptor, and the catch below swallows the resulting error.
                acceptor_.accept(s);
                std::string data;
                // read_until may read past the blank line, so any bytes after end are already
                // frames and are kept in data.
                std::size_t end = asio::read_until(s, asio::dynamic_buffer(data), "\r\n\r\n");
                request_ = data.substr(0, end);
                data.erase(0, end);
                auto k = request_.find("Sec-WebSocket-Key: ");
                // 19 is the length of "Sec-WebSocket-Key: "; the key runs from there to the end of
                // that header line.
                std::string key = request_.substr(k + 19, request_.find("\r\n", k) - k - 19);
                // The wrong case still sends a well-formed accept value, computed from the key
                // plus one character, so only the comparison can reject it.
                std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Accept: " +
                                    (right_accept ? accept_for(key) : accept_for(key + "x")) + "\r\n\r\n";
                asio::write(s, asio::buffer(reply));
                for (int i = 0; i < frames; ++i) {
                    // 6 bytes are the two header bytes and the four-byte mask key that each client
                    // frame here carries.
                    while (data.size() < 6) {
                        char buf[256];
                        data.append(buf, s.read_some(asio::buffer(buf)));
                    }
                    // The low 7 bits of the second byte give the payload length; values 126 and
                    // 127 announce an extended length, which this loop does not read.
                    std::size_t len = static_cast<unsigned char>(data[1]) & 0x7f;  // short frames only
                    while (data.size() < 6 + len) {
                        char buf[256];
                        data.append(buf, s.read_some(asio::buffer(buf)));
                    }
                    // Each recorded frame keeps its header, its mask key and its still-masked
                    // payload.
                    frames_.push_back(data.substr(0, 6 + len));
                    data.erase(0, 6 + len);
                }
            } catch (const std::exception&) {
            }
        });
    }
    // Closing first ends an accept that is still waiting; joinable() skips the join when join()
    // has already run.
    ~FakeServer() {
        asio::error_code ignored;
        acceptor_.close(ignored);
        if (thread_.joinable()) thread_.join();
    }
    std::string port() const { return std::to_string(port_); }
    // Tests call this before reading request() or frames(), which the thread writes.
    void join() { thread_.join(); }
    const std::string& request() const { return request_; }
    const std::vector<std::string>& frames() const { return frames_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    unsigned short port_ = 0;
    std::string request_;
    std::vector<std::string> frames_;
};

TEST(WsHandshakeTest, WrongAcceptKeyIsRefused) {
    FakeServer server("127.0.0.1", false);
    asio::io_context loop;
    try {
        // No headers are sent, since the fake server checks none.
        run(loop, connect_co("127.0.0.1", server.port(), "/", {}, false, {}));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WebSocket handshake failed: wrong Sec-WebSocket-Accept");
    }
}

TEST(WsHandshakeTest, FramesAreMaskedWithFreshRandomKeys) {
    // Two frames to record, one for each send below.
    FakeServer server("127.0.0.1", true, 2);
    asio::io_context loop;
    auto client = run(loop, connect_co("127.0.0.1", server.port(), "/", {}, false, {}));
    run(loop, client->send_text("same text"));
    run(loop, client->send_text("same text"));
    // Waits until the thread has recorded both frames before they are read.
    server.join();
    ASSERT_EQ(server.frames().size(), 2u);
    for (const auto& f : server.frames()) {
        // 0x81 is the final-fragment bit plus the text opcode.
        EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x81);
        // 0x80 is the mask bit.
        EXPECT_TRUE(static_cast<unsigned char>(f[1]) & 0x80);
        std::string unmasked;
        // Payload byte i is XORed with mask byte (i - 6) % 4, the mask key sitting at offsets 2 to
        // 5.
        for (std::size_t i = 6; i < f.size(); ++i) unmasked.push_back(static_cast<char>(f[i] ^ f[2 + (i - 6) % 4]));
        EXPECT_EQ(unmasked, "same text");
    }
    // The same text sent twice must go out with different mask keys.
    EXPECT_NE(server.frames()[0].substr(2, 4), server.frames()[1].substr(2, 4));
}

TEST(WsHandshakeTest, Ipv6HostIsBracketedInTheHostHeader) {
    std::unique_ptr<FakeServer> server;
    try {
        // The constructor throws when ::1 cannot be bound, which skips the test instead of failing
        // it.
        server = std::make_unique<FakeServer>("::1", true);
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    asio::io_context loop;
    auto client = run(loop, connect_co("::1", server->port(), "/chat", {}, false, {}));
    // With no frames to record, the thread ends after the handshake, so request() is complete once
    // it is joined.
    server->join();
    EXPECT_NE(server->request().find("GET /chat HTTP/1.1\r\n"), std::string::npos);
    // A raw IPv6 address must be bracketed so that its colons are not read as the port separator.
    EXPECT_NE(server->request().find("\r\nHost: [::1]:" + server->port() + "\r\n"), std::string::npos)
        << server->request();
}

TEST(WsHandshakeTest, SilentServerHitsTheConnectTimeout) {
    asio::io_context io;
    // The constructor opens, binds and listens, so the system can complete TCP connections into
    // the backlog; the client can then connect and wait for an upgrade reply that never comes.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // never accepts
    asio::io_context loop;
    WsClientOptions options;
    options.connect_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    try {
        run(loop, connect_co("127.0.0.1", std::to_string(acceptor.local_endpoint().port()), "/", {}, false, options));
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(asio::error::timed_out));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// ---- wss

TEST(WssTest, CertificatesAreVerified) {
    zelvatro::test::TestCa ca;
    zelvatro::test::ScopedCertFile trust(ca.ca_file());
    // One certificate and key for the peer, the host name the client dials, and whether
    // verification should pass.
    struct Case {
        std::string cert, key, host;
        bool ok;
    };
    // The right certificate must verify under both host forms, while a certificate for another
    // name and the rogue pair must both fail.
    const Case cases[] = {
        {ca.server_cert(), ca.server_key(), "localhost", true},
        {ca.server_cert(), ca.server_key(), "127.0.0.1", true},
        {ca.wrong_name_cert(), ca.wrong_name_key(), "localhost", false},
        {ca.rogue_cert(), ca.rogue_key(), "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.host);
        // Each case starts its own peer with that case's certificate and key.
        zelvatro::test::NodePeer peer("async/ws_server.js", {c.cert, c.key});
        asio::io_context loop;
        // Creating the awaitable starts nothing; the connection attempt runs only inside run().
        auto connect = connect_co(c.host, std::to_string(peer.port), "/", kAuth, true, {});
        if (!c.ok) {
            // A failed verification must surface as a system_error.
            EXPECT_THROW(run(loop, std::move(connect)), std::system_error);
            continue;
        }
        auto client = run(loop, std::move(connect));
        run(loop, client->send_text("echo:secure"));
        EXPECT_EQ(run(loop, client->recv()).payload, "secure");
    }
}

}  // namespace
