// The server's HTTP front over raw sockets: many idle and slow connections, the header, body and
// connection limits, pipelining, HTTP/1.0, Expect, chunked bodies, and what stop leaves behind.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_http.hpp"
#include "server_test_support.hpp"
#include "zelvatro/a2a/client.hpp"

namespace zelvatro::a2a {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RawConnection;
using testing::RunningServer;
using testing::post_request;
using testing::rpc;
using testing::send_params;

// Turns a missing answer into an exception, so a test fails there instead of reading an empty
// optional; a body that is not JSON also throws, from the parser.
json body_json(const std::optional<RawConnection::Response>& response) {
    if (!response) throw std::runtime_error("no HTTP answer");
    return json::parse(response->body);
}

// Counts the names in the directory that do not begin with a dot, which leaves out "." and ".."; a
// directory that cannot be opened counts as 0.
std::size_t entries_in(const char* directory) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

// Raises the soft descriptor limit to at least `wanted`; false when the hard limit is lower.
bool raise_descriptor_limit(rlim_t wanted) {
    // When the soft limit already reaches `wanted`, nothing is changed. Only the soft limit is
    // ever raised, and it is raised only when the hard limit is unlimited or at least as high as
    // `wanted`.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Gives a fresh echo server with the test card, so a test can set its limits and timeouts before
// handing it to RunningServer.
std::unique_ptr<A2AServer> echo_server() {
    return std::make_unique<A2AServer>(testing::echo_graph(), testing::test_card());
}

// ---- many connections --------------------------------------------------------------------------

TEST(A2AServerHttp, IdleAndSlowHeaderConnectionsDoNotStopAnswers) {
    // 1200 client descriptors and as many on the server's side, in this process.
    if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "the descriptor limit cannot be raised to 4096";
    auto server = echo_server();
    constexpr auto header_timeout = 2s;
    // The header deadline is set to 2 s, so the slow connections are closed within the 60 s
    // allowed for them below.
    server->set_header_timeout(header_timeout);
    RunningServer running(std::move(server));

    std::vector<RawConnection> idle;
    // These 1000 connections send nothing at all; only the idle timeout applies to them.
    for (int i = 0; i < 1000; ++i) idle.emplace_back(running.port());
    std::vector<RawConnection> slow;
    // The start time is taken before the first slow header is sent, so any later elapsed time
    // measured from it is at least as long as each slow connection's real wait.
    const auto slow_since = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        slow.emplace_back(running.port());
        // A request begun, its headers never finished.
        ASSERT_TRUE(slow.back().send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n"));
    }

    // A new connection must still be accepted and served within 5 s while 1200 others are held
    // open.
    RawConnection client(running.port());
    ASSERT_TRUE(client.send(post_request(rpc("message/send", send_params("through", "through-task")))));
    auto sent = client.read_response(5s);
    ASSERT_TRUE(sent) << "a send was not answered within 5 s beside 1200 held connections";
    EXPECT_EQ(body_json(sent)["result"]["status"]["state"], json("completed"));
    ASSERT_TRUE(client.send(post_request(rpc("tasks/get", json{{"id", "through-task"}}))));
    auto looked_up = client.read_response(5s);
    ASSERT_TRUE(looked_up) << "a lookup was not answered within 5 s beside 1200 held connections";
    EXPECT_EQ(body_json(looked_up)["result"]["id"], json("through-task"));

    // The slow ones are closed once their header deadline has passed, not before.
    for (RawConnection& connection : slow) ASSERT_TRUE(connection.wait_closed(60s));
    // The slow connections must not be closed before the header timeout has run out from the
    // moment they began.
    EXPECT_GE(std::chrono::steady_clock::now() - slow_since, header_timeout);
    // Only the first slow connection is checked: it must have been closed without any bytes being
    // sent back.
    EXPECT_TRUE(slow.front().pending().empty()) << "closed without an answer";
    // The idle ones are kept (their timeout is the idle one) and still served.
    for (int i : {0, 499, 999}) {
        ASSERT_TRUE(idle[i].send(post_request(rpc("tasks/get", json{{"id", "through-task"}}))));
        EXPECT_EQ(body_json(idle[i].read_response(30s))["result"]["id"], json("through-task")) << i;
    }
}

TEST(A2AServerHttp, IdleConnectionsAreClosedAfterTheIdleTimeout) {
    auto server = echo_server();
    // The idle timeout is 1 s, so both connections should close shortly after that.
    server->set_idle_timeout(1s);
    RunningServer running(std::move(server));
    // Never used, and used once.
    RawConnection unused(running.port());
    RawConnection used(running.port());
    ASSERT_TRUE(used.send(post_request(rpc("tasks/get", json{{"id", "x"}}))));
    ASSERT_TRUE(used.read_response());
    // Both the connection that never sent a byte and the one that finished a request close under
    // the idle timeout.
    EXPECT_TRUE(unused.wait_closed(60s));
    EXPECT_TRUE(used.wait_closed(60s));
}

TEST(A2AServerHttp, ABodyThatTricklesInIsRefusedAtItsDeadline) {
    auto server = echo_server();
    // The header deadline (1 s) is far shorter than the idle timeout (5 s). A body sent one byte
    // per second therefore keeps the connection active, yet still misses the deadline.
    server->set_header_timeout(1s);
    server->set_idle_timeout(5s);
    RunningServer running(std::move(server));
    const std::string body = rpc("tasks/get", json{{"id", "trickled"}});
    std::string head = post_request(body);
    // post_request ends with the body, so cutting off body.size() bytes leaves only the head,
    // whose Content-Length still declares the full body.
    head.resize(head.size() - body.size());
    RawConnection client(running.port());
    ASSERT_TRUE(client.send(head));
    // One byte a second, well within the idle timeout each: the whole body is still due within
    // the header timeout of its head.
    std::optional<RawConnection::Response> answer;
    // Each round waits up to 1 s for an answer and then sends one more byte. The loop stops once
    // an answer arrives, once every byte has been sent, or once a send fails because the server
    // has closed. A body of about 70 bytes would take over a minute, so the 408 should come within
    // the first byte or two.
    for (std::size_t sent = 0; sent < body.size() && !(answer = client.read_response(1s)); ++sent)
        if (!client.send(body.substr(sent, 1))) break;
    // If every byte went out without an answer, wait longer for the server to refuse the request.
    if (!answer) answer = client.read_response(30s);
    ASSERT_TRUE(answer);
    // 408 is Request Timeout: the refusal is an HTTP answer, not just a closed socket.
    EXPECT_EQ(answer->status, 408);
    EXPECT_TRUE(client.wait_closed(30s));
}

TEST(A2AServerHttp, PastTheConnectionBoundNewConnectionsWaitForOneToClose) {
    auto server = echo_server();
    // The server may hold at most three connections at a time.
    server->set_max_connections(3);
    RunningServer running(std::move(server));
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(running.port()));
        // Answered: each is accepted and counted.
        ASSERT_TRUE(held.back()->send(post_request(rpc("tasks/get", json{{"id", "x"}}))));
        // An answer proves the connection was accepted and now counts against the bound of three.
        ASSERT_TRUE(held.back()->read_response());
    }
    RawConnection waiting(running.port());
    ASSERT_TRUE(waiting.send(post_request(rpc("tasks/get", json{{"id", "y"}}))));
    // An answer here would come at once; a busy machine can only make this pass, not fail.
    EXPECT_FALSE(waiting.read_response(1s)) << "served past the bound";
    // The held ones are still served.
    ASSERT_TRUE(held[0]->send(post_request(rpc("tasks/get", json{{"id", "x"}}))));
    EXPECT_TRUE(held[0]->read_response());

    // Destroying the last held connection closes it and frees a slot for the waiting one.
    held.pop_back();
    auto answer = waiting.read_response(30s);
    ASSERT_TRUE(answer) << "the waiting connection was not served after one closed";
    // The task "y" was never created, so -32001 shows the waiting request itself was read and
    // served after it got its slot.
    EXPECT_EQ(body_json(answer)["error"]["code"], json(-32001));
}

// ---- one connection at a time --------------------------------------------------------------------

TEST(A2AServerHttp, RequestFramingCases) {
    auto server = echo_server();
    // Bodies over 4096 bytes are refused: the 5000-byte cases get 413.
    server->set_max_request_body(4096);
    RunningServer running(std::move(server));
    const std::string get = rpc("tasks/get", json{{"id", "none"}});
    // The exact serialized answer for an unknown task, used to compare whole bodies in the cases
    // below.
    const std::string not_found = R"({"error":{"code":-32001,"message":"Task not found"},"id":1,"jsonrpc":"2.0"})";
    // Each filler line is 10 + 90 + 2 = 102 bytes; lines are added until there are at least 70000
    // bytes, which takes 687 lines, or 70074 bytes, over the header limit.
    const std::string big_headers = [] {
        std::string lines;
        while (lines.size() < 70000) lines += "X-Filler: " + std::string(90, 'f') + "\r\n";
        return lines;
    }();
    // 60000 - 60000 % 102 = 59976, which is 588 whole lines: the headers are cut at a line
    // boundary and stay just under the limit.
    const std::string near_limit_headers = big_headers.substr(0, 60000 - 60000 % 102);
    // Writes the body in chunks of `piece` bytes, each with its size in hex, then the final zero
    // chunk. With piece 7, each chunk is "7\r\n" plus 7 bytes plus "\r\n", and the last chunk may
    // be shorter. No Content-Length is sent.
    auto chunked = [](const std::string& body, std::size_t piece) {
        std::string text = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += piece) {
            const std::string part = body.substr(at, piece);
            char size[16];
            std::snprintf(size, sizeof size, "%zx", part.size());
            text += size;
            text += "\r\n" + part + "\r\n";
        }
        return text + "0\r\n\r\n";
    };
    // Each case is one request sent on a fresh connection, with the expected status, the
    // Connection header (empty when there is none), and whether the server closes afterwards.
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string body;         // expected whole body, unless empty
        std::string connection;   // expected "Connection" header
        bool closed;              // the server closes after the answer
    };
    // Refused framing is answered and then closed. HTTP/1.0 closes unless it asks for keep-alive.
    // GET on "/" and an unknown method get 404, yet the connection stays open. The card's body is
    // not compared.
    const Case cases[] = {
        {"plain", post_request(get), 200, not_found, "", false},
        {"headers just under the limit", post_request(get, near_limit_headers), 200, not_found, "", false},
        {"headers over the limit", post_request(get, big_headers), 431, "", "close", true},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400, "", "close", true},
        {"both a length and chunks",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400, "", "close",
         true},
        {"blank before the colon of Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length : 3\r\n\r\nabc",
         400, "", "close", true},
        {"blank before the colon of Transfer-Encoding",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, "", "close", true},
        {"not a token in a header name", post_request(get, "X\x01Y: 1\r\n"), 400, "", "close", true},
        {"HTTP/2.0 request line", post_request(get, "", "HTTP/2.0"), 400, "", "close", true},
        {"HTTP/0.9 request line", post_request(get, "", "HTTP/0.9"), 400, "", "close", true},
        {"declared body over the limit", post_request(std::string(5000, ' ')), 413, "", "close", true},
        {"chunked body", chunked(get, 7), 200, not_found, "", false},
        {"chunked body over the limit", chunked(std::string(5000, ' '), 1000), 413, "", "close", true},
        {"Connection: close", post_request(get, "Connection: close\r\n"), 200, not_found, "close", true},
        {"HTTP/1.0", post_request(get, "", "HTTP/1.0"), 200, not_found, "close", true},
        {"HTTP/1.0 keep-alive", post_request(get, "Connection: keep-alive\r\n", "HTTP/1.0"), 200, not_found,
         "keep-alive", false},
        {"no route", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, "", "", false},
        {"a method no parser knows", "QUERY / HTTP/1.1\r\nHost: x\r\n\r\n", 404, "", "", false},
        {"card", "GET /.well-known/agent-card.json HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", "", false},
    };
    // A fresh connection for each case keeps a closed or refused one from affecting the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(running.port());
        ASSERT_TRUE(connection.send(c.request));
        auto answer = connection.read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(answer->body, c.body);
        }
        EXPECT_EQ(answer->header("Connection"), c.connection);
        if (c.closed) {
            // The server closes on its own after answering; otherwise, a second request proves the
            // connection is still served.
            EXPECT_TRUE(connection.wait_closed());
        } else {
            // Still served.
            ASSERT_TRUE(connection.send(post_request(get)));
            auto next = connection.read_response();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, not_found);
        }
    }
}

// Each request is written together with a second one behind it. A proxy in front that reads a
// refused request's bytes another way sees another boundary, so nothing after a refused request
// may ever be answered.
TEST(A2AServerHttp, AmbiguousFramingIsRefusedAndNothingWrittenAfterItIsAnswered) {
    RunningServer running(echo_server());
    // The request is 75 bytes, or 0x4b in hex; the assertion ties the hard-coded "4b" chunk sizes
    // and "Content-Length: 75" to it.
    const std::string fb = R"({"jsonrpc":"2.0","id":"FIRST","method":"tasks/get","params":{"id":"FIRST"}})";
    ASSERT_EQ(fb.size(), 0x4bu);
    const std::string first_answer = R"({"error":{"code":-32001,"message":"Task not found"},"id":"FIRST","jsonrpc":"2.0"})";
    // A complete second request with the id SMUGGLED. It is written right behind each case, so its
    // answer shows whether the server read past that case.
    const std::string smuggled = post_request(rpc("tasks/get", json{{"id", "SMUGGLED"}}, "SMUGGLED"));
    const std::string h =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A CRLF followed by the smuggled request, padded with 'x' to exactly 256 bytes, so it fills
    // the 0x100 chunk that a lenient reader would accept after a bare LF.
    const std::string hidden = [&] {
        std::string chunk = "\r\n" + smuggled;
        chunk.resize(0x100, 'x');
        return chunk;
    }();
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        bool closed;  // the server closes after its answer; else the request behind is answered
    };
    // A 200 that keeps the connection open must go on to answer the smuggled request. Every
    // refusal (400 or 501), chunked HTTP/1.0 and every upgrade is answered and then closed, with
    // nothing read past it.
    const Case cases[] = {
        {"chunked", h + "4b\r\n" + fb + "\r\n0\r\n\r\n", 200, false},
        {"declared length", post_request(fb), 200, false},
        {"no CRLF after chunk data", h + "4b\r\n" + fb + "XX0\r\n\r\n", 400, true},
        {"bare CR in a chunk-size line", h + "4b\rX" + fb + "\r\n0\r\n\r\n", 400, true},
        {"bare CR ends the last chunk", h + "4b\r\n" + fb + "\r\n0\r\n\rX", 400, true},
        {"bare CR ends the header section",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 75\r\nX-Foo: a\r\n\rX" + fb,
         400, true},
        {"LF after chunk data, then a chunk a lenient reader sees",
         h + "4b\r\n" + fb + "\n100\r\n" + hidden + "\r\n0\r\n\r\n", 400, true},
        {"bare LF ends the header section",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 75\r\n\n" + fb, 400, true},
        {"chunked HTTP/1.0 with keep-alive",
         "POST / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n4b\r\n" + fb + "\r\n0\r\n\r\n",
         200, true},
        {"HTTP/1.1 without Host", "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 75\r\n\r\n" + fb,
         400, true},
        {"two Host fields", "POST / HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 75\r\n\r\n" + fb, 400, true},
        {"gzip, chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4b\r\n" + fb + "\r\n0\r\n\r\n", 501, true},
        {"identity, chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked\r\n\r\n4b\r\n" + fb + "\r\n0\r\n\r\n", 501,
         true},
        {"chunk-size line with text that is no extension", h + "4b xyz\r\n" + fb + "\r\n0\r\n\r\n", 400, true},
        {"chunk extension", h + "4b;name=value\r\n" + fb + "\r\n0\r\n\r\n", 200, false},
        // The request line.
        {"HTTX/1.1", "POST / HTTX/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 400, true},
        {"HTTP\\1.1", "POST / HTTP\\1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 400, true},
        {"H;TP/1.1", "POST / H;TP/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 400, true},
        {"a tab after the target", "POST /\t HTTP/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 400, true},
        {"a byte above 0x7f in the target", "POST /\x80 HTTP/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 400,
         true},
        // A target in none of the four forms; a URI with the scheme in any case routes by its path.
        {"a slash percent-encoded", "POST %2F HTTP/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 400, true},
        {"a slash percent-encoded in lower case",
         "POST %2f HTTP/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 400, true},
        {"the card's path without its first slash", "GET %2F.well-known%2Fagent-card.json HTTP/1.1\r\nHost: x\r\n\r\n",
         400, true},
        {"a word", "POST x HTTP/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 400, true},
        {"a host and port with POST", "POST x:80 HTTP/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 400, true},
        {"a scheme in upper case", "POST HTTP://X/ HTTP/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 200, false},
        {"a URI without a path", "POST https://x HTTP/1.1\r\nHost: x\r\nContent-Length: 75\r\n\r\n" + fb, 200, false},
        // A Transfer-Encoding line with no coding in it, or with an empty last member.
        {"an empty Transfer-Encoding line, then chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n4b\r\n" + fb +
             "\r\n0\r\n\r\n",
         400, true},
        {"chunked and an empty last member",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked,\r\n\r\n4b\r\n" + fb + "\r\n0\r\n\r\n", 400, true},
        // "close" among the Connection options, however written.
        {"close and a tab", post_request(fb, "Connection: close\t\r\n"), 200, true},
        {"an empty option, then close", post_request(fb, "Connection: ,close\r\n"), 200, true},
        {"close after another option", post_request(fb, "Connection: foo, close\t\r\n"), 200, true},
        // An upgrade is not taken: the request is framed and answered as without it, then closed.
        {"an upgrade with an empty member before chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: foo\r\nTransfer-Encoding: ,chunked\r\n\r\n4b\r\n" +
             fb + "\r\n0\r\n\r\n",
         200, true},
        {"an upgrade with chunked and a tab",
         "POST / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: foo\r\nTransfer-Encoding: chunked\t\r\n\r\n4b\r\n" +
             fb + "\r\n0\r\n\r\n",
         200, true},
        {"an upgrade with chunked and an empty last member",
         "POST / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: foo\r\nTransfer-Encoding: chunked,\r\n\r\n4b\r\n" +
             fb + "\r\n0\r\n\r\n",
         400, true},
        // Blanks around a value and empty members before others are nothing: served, kept alive.
        {"a tab after a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 75\t\r\n\r\n" + fb, 200, false},
        {"a tab after chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\t\r\n\r\n4b\r\n" + fb + "\r\n0\r\n\r\n", 200, false},
        {"an empty member before chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,chunked\r\n\r\n4b\r\n" + fb + "\r\n0\r\n\r\n", 200, false},
        {"HTTP/1.0 keep-alive and a tab", post_request(fb, "Connection: keep-alive\t\r\n", "HTTP/1.0"), 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(running.port());
        // The case and the smuggled request go out in one write, so both are already in the
        // server's buffer when it frames the first one.
        ASSERT_TRUE(connection.send(c.bytes + smuggled));
        auto answer = connection.read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        // Every 200 must be the answer to FIRST, never to the request behind it.
        if (c.status == 200) {
            EXPECT_EQ(answer->body, first_answer);
        }
        // When the server closes, it must say so with "Connection: close", close the socket, and
        // leave nothing unread behind its answer; so the smuggled request is never answered.
        if (c.closed) {
            EXPECT_EQ(answer->header("Connection"), "close");
            EXPECT_TRUE(connection.wait_closed());
            EXPECT_EQ(connection.pending(), "");
        } else {
            auto next = connection.read_response();
            ASSERT_TRUE(next);
            // When the connection is kept open, the very next answer must be the smuggled
            // request's.
            EXPECT_THAT(next->body, HasSubstr("SMUGGLED"));
        }
    }
}

TEST(A2AServerHttp, ExpectContinueIsAnsweredBeforeTheBody) {
    auto server = echo_server();
    server->set_max_request_body(4096);
    RunningServer running(std::move(server));
    const std::string body = rpc("message/send", send_params("after continue"));
    RawConnection connection(running.port());
    std::string head = post_request(body, "Expect: 100-continue\r\n");
    // The head announces Expect: 100-continue and the full length, but the body is kept back.
    head.resize(head.size() - body.size());
    ASSERT_TRUE(connection.send(head));
    // The 100 arrives as its own response before a single body byte has been sent.
    auto interim = connection.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(connection.send(body));
    auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(body_json(answer)["result"]["status"]["state"], json("completed"));

    // A body the server would refuse is refused before it is sent.
    RawConnection refused(running.port());
    // The declared 5000 bytes exceed the 4096 limit, so the server answers 413 and closes instead
    // of sending 100.
    ASSERT_TRUE(refused.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n"));
    auto too_big = refused.read_response();
    ASSERT_TRUE(too_big);
    EXPECT_EQ(too_big->status, 413);
    EXPECT_TRUE(refused.wait_closed());
}

TEST(A2AServerHttp, PipelinedRequestsAreAnsweredInOrder) {
    // The gate holds every run of the gated graph until it is opened, which lets the test control
    // when answers can be produced.
    auto gate = std::make_shared<testing::Gate>();
    RunningServer running(testing::gated_graph(gate));
    RawConnection connection(running.port());
    // The first one holds its run: the two behind it wait for it, and are answered after it.
    std::string three;
    // Three requests, with JSON-RPC ids 1 to 3 and task ids p1 to p3, go out in a single write.
    three += post_request(rpc("message/send", send_params("hold first", "p1"), 1));
    three += post_request(rpc("message/send", send_params("second", "p2"), 2));
    three += post_request(rpc("message/send", send_params("third", "p3"), 3));
    ASSERT_TRUE(connection.send(three));
    // Once one run is waiting at the gate, the two requests behind it are still queued on the same
    // connection.
    ASSERT_TRUE(gate->wait_for_waiting(1));
    gate->open();
    // The answers come back in request order, each with its own JSON-RPC id and task id.
    for (int i = 1; i <= 3; ++i) {
        json answer = body_json(connection.read_response());
        EXPECT_EQ(answer["id"], json(i));
        EXPECT_EQ(answer["result"]["id"], json("p" + std::to_string(i)));
        EXPECT_EQ(answer["result"]["status"]["state"], json("completed"));
    }
    A2AClient client(running.url());
    for (const char* id : {"p1", "p2", "p3"}) EXPECT_EQ(client.get_task(id).status.state, TaskState::completed) << id;

    // A request split at every byte is read the same.
    RawConnection bytewise(running.port());
    // Each byte goes out in its own send, so the server has to assemble the request across many
    // reads.
    for (char c : post_request(rpc("tasks/get", json{{"id", "p2"}}, 7))) ASSERT_TRUE(bytewise.send(std::string(1, c)));
    EXPECT_EQ(body_json(bytewise.read_response())["result"]["id"], json("p2"));
}

// ---- runs beside the front -------------------------------------------------------------------------

TEST(A2AServerHttp, ThirtyTwoRunningStreamsLeaveTheCardLookupsAndRefusalsAnswered) {
    auto gate = std::make_shared<testing::Gate>();
    RunningServer running(testing::gated_graph(gate));
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 32; ++i) {
        streams.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(streams.back()->send(
            post_request(rpc("message/stream", send_params("hold", "stream-" + std::to_string(i)), i))));
    }
    // All 32 streamed runs are now held at the gate, and their connections stay busy.
    ASSERT_TRUE(gate->wait_for_waiting(32));

    RawConnection other(running.port());
    ASSERT_TRUE(other.send("GET /.well-known/agent-card.json HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The card still comes back, with the test card's name.
    EXPECT_EQ(body_json(other.read_response())["name"], json("server under test"));
    ASSERT_TRUE(other.send(post_request(rpc("tasks/get", json{{"id", "stream-5"}}))));
    // A held run is still reported as working while the gate is closed.
    EXPECT_EQ(body_json(other.read_response())["result"]["status"]["state"], json("working"));
    ASSERT_TRUE(other.send(post_request(rpc("message/send", send_params("x", "over")))));
    // Beside the 32 held runs, a new send is answered with a task in the rejected state, not with
    // a JSON-RPC error.
    EXPECT_EQ(body_json(other.read_response())["result"]["status"]["state"], json("rejected"));
    ASSERT_TRUE(other.send(post_request(rpc("tasks/cancel", json{{"id", "stream-0"}}))));
    // Canceling a held run takes effect at once, and the result reports it canceled.
    EXPECT_EQ(body_json(other.read_response())["result"]["status"]["state"], json("canceled"));

    gate->open();
    // After the gate opens, every stream is answered as an event stream: stream-0 ends canceled
    // and all the others end completed.
    for (int i = 0; i < 32; ++i) {
        auto answer = streams[i]->read_response();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->header("Content-Type"), "text/event-stream");
        EXPECT_THAT(answer->body, HasSubstr(i == 0 ? "\"canceled\"" : "\"completed\"")) << i;
    }
}

TEST(A2AServerHttp, StreamClientsThatDoNotReadLeaveLookupsAnsweredBesideThirtyTwoRuns) {
    auto gate = std::make_shared<testing::Gate>();
    auto server = std::make_unique<A2AServer>(testing::gated_graph(gate), testing::test_card());
    // The stalled streams are read at the end: under a sanitizer that can be minutes later.
    server->set_idle_timeout(600s);
    RunningServer running(std::move(server));
    // Runs that end at once, with more to stream than the server queues for a client (the echo of
    // the prompt, in the final status and in the Task), to clients that do not read.
    const std::string prompt(1500000, 'x');
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 32; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(running.port(), 4096));
        ASSERT_TRUE(stalled.back()->send(
            post_request(rpc("message/stream", send_params(prompt, "stalled-" + std::to_string(i)), i))));
    }
    // The final status event comes after its run has ended: the stream has its last frames to write.
    for (auto& connection : stalled) ASSERT_TRUE(connection->read_until("\"final\":true"));
    // A further 32 runs are held at the gate, so the run slots are full while the stalled streams
    // still have frames to write.
    std::vector<std::unique_ptr<RawConnection>> holding;
    for (int i = 0; i < 32; ++i) {
        holding.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(holding.back()->send(
            post_request(rpc("message/stream", send_params("hold", "holding-" + std::to_string(i)), i))));
    }
    ASSERT_TRUE(gate->wait_for_waiting(32));

    RawConnection other(running.port());
    ASSERT_TRUE(other.send(post_request(rpc("tasks/get", json{{"id", "stalled-3"}}))));
    // Behind workers held by stalled streams these would wait for the idle timeout (60 s).
    auto found = other.read_response(20s);
    ASSERT_TRUE(found) << "tasks/get waits for a worker";
    EXPECT_EQ(body_json(found)["result"]["status"]["state"], json("completed"));
    ASSERT_TRUE(other.send(post_request(rpc("message/send", send_params("x", "over")))));
    auto refused = other.read_response(20s);
    ASSERT_TRUE(refused) << "the refusal waits for a worker";
    EXPECT_EQ(body_json(refused)["result"]["status"]["state"], json("rejected"));

    gate->open();
    for (int i = 0; i < 32; ++i) {
        auto answer = holding[i]->read_response();
        ASSERT_TRUE(answer) << i;
        EXPECT_THAT(answer->body, HasSubstr("\"completed\"")) << i;
    }
    // Every stalled stream is still whole once its client reads.
    auto answer = stalled[7]->read_response();
    ASSERT_TRUE(answer);
    EXPECT_THAT(answer->body, HasSubstr("\"id\":\"stalled-7\",\"kind\":\"task\""));
    EXPECT_TRUE(answer->body.size() > 2 * prompt.size());
}

// A joined thread can linger in /proc for a moment; a leaked one never leaves.
bool comes_back_to(const char* directory, std::size_t count) {
    // Polls every 10 ms for up to 20 s until the directory holds exactly `count` entries, and
    // returns false if the deadline passes first.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (entries_in(directory) != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(A2AServerHttp, AStreamNobodyReadsIsResetOnceItsWritesStallAndReleasesItsWorker) {
    // 4u << 20 is 4194304 bytes, the reply the single node writes.
    const std::string reply(4u << 20, 'r');
    auto server = std::make_unique<A2AServer>(
        testing::single_node_graph([&](const graph::GraphState&) { return testing::write("response", reply); }),
        testing::test_card());
    // With a 1 s idle timeout, a write that makes no progress is cut off quickly.
    server->set_idle_timeout(1s);
    RunningServer running(std::move(server));
    RawConnection reader(running.port(), 4096);
    ASSERT_TRUE(reader.send(post_request(rpc("message/stream", send_params("x", "unread")))));
    // Frames of 4 MiB wait behind a reader that takes nothing: the run's worker waits too, until
    // the stalled connection is reset.
    EXPECT_TRUE(reader.wait_reset(60s));
    RawConnection other(running.port());
    // A history length of 0 keeps the 4 MiB reply out of the history, so the answer stays small.
    ASSERT_TRUE(other.send(post_request(rpc("tasks/get", json{{"id", "unread"}, {"historyLength", 0}}))));
    EXPECT_EQ(body_json(other.read_response())["result"]["status"]["state"], json("completed"));
    // Nothing of it is left to wait for.
    auto stopped = std::async(std::launch::async, [&] { running.server->stop(); });
    EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
}

TEST(A2AServerHttp, ALargeAnswerReachesASlowSteadyReaderWhileOneThatReadsNothingIsReset) {
    // 6u << 20 is 6291456 bytes.
    const std::string reply(6u << 20, 'r');
    auto server = std::make_unique<A2AServer>(
        testing::single_node_graph([&](const graph::GraphState&) { return testing::write("response", reply); }),
        testing::test_card());
    // Far shorter than the time the answer takes at the reader's pace.
    server->set_idle_timeout(3s);
    RunningServer running(std::move(server));
    RawConnection stalled(running.port(), 65536);
    ASSERT_TRUE(stalled.send(post_request(rpc("message/send", send_params("x", "unread")))));
    RawConnection slow(running.port(), 65536);
    // About 1.6 MB/s at most: the answer (the reply twice over) takes several idle timeouts.
    slow.pace(8192, 5ms);
    ASSERT_TRUE(slow.send(post_request(rpc("message/send", send_params("x", "read-slowly")))));
    auto answer = slow.read_response(120s);
    // If the answer is cut, the message reports how many bytes had arrived.
    ASSERT_TRUE(answer) << "the answer was cut after " << slow.pending().size() << " bytes";
    EXPECT_EQ(body_json(answer)["result"]["status"]["state"], json("completed"));
    EXPECT_GT(answer->body.size(), 2 * reply.size());
    // The connection that never reads is reset, while the slow one beside it is not.
    EXPECT_TRUE(stalled.wait_reset(60s));
}

TEST(A2AServerHttp, StopDoesNotWaitForAClientThatDoesNotReadAnEndedRunsAnswer) {
    // The idle timeout stays at its 60 s.
    RunningServer running(echo_server());
    RawConnection unread(running.port(), 4096);
    ASSERT_TRUE(unread.send(post_request(rpc("message/stream", send_params(std::string(1500000, 'x'), "unread")))));
    // The answer has begun to arrive (not read), and its run has ended: what is left is the
    // client's to read.
    pollfd readable{unread.fd(), POLLIN, 0};
    // Wait up to 30 s for the first bytes of the answer, which shows the stream has begun.
    ASSERT_EQ(::poll(&readable, 1, 30000), 1);
    RawConnection other(running.port());
    const auto until = std::chrono::steady_clock::now() + 30s;
    json state;
    // Poll the task until it reports completed, for at most 30 s.
    while (state != json("completed") && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(other.send(post_request(rpc("tasks/get", json{{"id", "unread"}, {"historyLength", 0}}))));
        state = body_json(other.read_response())["result"]["status"]["state"];
    }
    ASSERT_EQ(state, json("completed"));

    auto stopped = std::async(std::launch::async, [&] { running.server->stop(); });
    // Stop must return within 20 s even though the answer is still unread in the socket.
    EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << "stop waits for the reader";
    // The unread client then sees its connection reset.
    EXPECT_TRUE(unread.wait_reset(60s));
}

TEST(A2AServerHttp, StopEndsIdleConnectionsWaitsForTheOneInFlightAndLeavesNothingBehind) {
    auto gate = std::make_shared<testing::Gate>();
    {
        // Whatever starts once per process (a sanitizer's own thread) starts here.
        A2AServer first(testing::gated_graph(gate), testing::test_card());
        // A first server, started and used once, starts whatever the process starts only once;
        // this happens before the baselines are counted.
        ASSERT_TRUE(first.start_async("127.0.0.1", 0));
        RawConnection warm(first.port());
        ASSERT_TRUE(warm.send(post_request(rpc("tasks/get", json{{"id", "x"}}))));
        ASSERT_TRUE(warm.read_response());
    }
    // The thread and descriptor counts are taken after the first server is gone, to serve as the
    // baseline.
    const std::size_t threads_before = entries_in("/proc/self/task");
    const std::size_t descriptors_before = entries_in("/proc/self/fd");
    {
        A2AServer server(testing::gated_graph(gate), testing::test_card());
        ASSERT_TRUE(server.start_async("127.0.0.1", 0));
        std::vector<std::unique_ptr<RawConnection>> idle;
        // Twenty connections that never send a byte.
        for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
        RawConnection used(server.port());
        ASSERT_TRUE(used.send(post_request(rpc("tasks/get", json{{"id", "x"}}))));
        ASSERT_TRUE(used.read_response());
        RawConnection in_flight(server.port());
        ASSERT_TRUE(in_flight.send(post_request(rpc("message/send", send_params("hold", "last")))));
        // The in-flight send is held at the gate, so stop has a run to wait for.
        ASSERT_TRUE(gate->wait_for_waiting(1));

        // Stop runs on its own thread, so the test can watch what it does while it is still
        // running.
        auto stopped = std::async(std::launch::async, [&] { server.stop(); });
        // Stop closes the idle connection and the one already served without waiting for the held
        // run.
        for (auto& connection : idle) EXPECT_TRUE(connection->wait_closed());
        EXPECT_TRUE(used.wait_closed());
        // A zero wait only checks the state: stop must still be blocked on the held run.
        EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "stop did not wait for the run";
        // Once the gate opens, the held request is answered as completed and its connection is
        // then closed.
        gate->open();
        auto answer = in_flight.read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(body_json(answer)["result"]["status"]["state"], json("completed"));
        EXPECT_TRUE(in_flight.wait_closed());
        // Only after that does stop return, and the server reports that it is no longer running.
        ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
        stopped.get();
        EXPECT_FALSE(server.is_running());
        // The server holds no thread and no descriptor while stopped (the clients' are closed below).
        EXPECT_TRUE(comes_back_to("/proc/self/task", threads_before))
            << entries_in("/proc/self/task") << " threads, " << threads_before << " before";
        // Clearing the idle clients and leaving the scope close every client socket before the
        // descriptor count is compared.
        idle.clear();
    }
    // Once the server and all the clients are gone, the descriptor count must return to the
    // baseline.
    EXPECT_TRUE(comes_back_to("/proc/self/fd", descriptors_before))
        << entries_in("/proc/self/fd") << " descriptors, " << descriptors_before << " before";
}

}  // namespace
}  // namespace zelvatro::a2a
