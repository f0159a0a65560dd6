// The streamable-HTTP session, the client on top of it and the hook transports, against an
// in-process cpp-httplib server whose answers each test scripts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <httplib.h>

#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/mcp/client/client.hpp"
#include "zelvatro/mcp/client/http_session.hpp"
#include "zelvatro/mcp/client/mcp_tool.hpp"
#include "zelvatro/mcp/hook_rpc/json_rpc_transports.hpp"
#include "zelvatro/test/concurrent_rounds.hpp"

namespace {

using zelvatro::json;
using zelvatro::RpcProtocolError;
using zelvatro::RpcRequest;
using zelvatro::graph::CancelToken;
using zelvatro::mcp::CallToolResult;
using zelvatro::mcp::HttpJsonRpcTransport;
using zelvatro::mcp::MCPClient;
using zelvatro::mcp::MCPClientConfig;
using zelvatro::mcp::MCPError;
using zelvatro::mcp::MCPTool;
using zelvatro::mcp::StdioJsonRpcTransport;
using zelvatro::mcp::detail::HttpSession;
using zelvatro::mcp::detail::SseResponseScan;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Stands for "no deadline", so only a token, the request timeout or the server can end the call.
constexpr auto kNoDeadline = Clock::time_point::max();

// One request as the fake server received it, kept in arrival order; tests compare paths, headers,
// bodies and client ports from these records.
struct Seen {
    std::string path;
    std::string method;  // JSON-RPC method of the body
    json body;
    httplib::Headers headers;
    int remote_port = 0;  // tells the connections apart
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

// Builds a JSON-RPC success reply that echoes the request's id whatever its type, so numeric and
// string ids are answered alike.
json ok(const json& request, json result) {
    return json::object({{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}});
}

// The protocolVersion returned here is what the client later sends back as the
// MCP-Protocol-Version header.
json init_result() {
    return json::object({{"protocolVersion", "2025-11-25"},
                         {"capabilities", json::object()},
                         {"serverInfo", json::object({{"name", "fake"}, {"version", "1"}})}});
}

// Answers initialize and the notification unless the test's handler takes the request.
class FakeServer {
public:
    using Handler = std::function<bool(const Seen&, httplib::Response&)>;

    // Every POST on any path reaches one callback. It records the request, wakes waiters, lets the
    // test's handler answer, and otherwise falls back to the default replies for initialize, the
    // notification, and an echo.
    FakeServer() {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            // remote_port tells connections apart, because each client connection uses its own
            // local port.
            Seen seen{req.path, "", json(), req.headers, req.remote_port};
            // A body that is not JSON leaves body null and method empty; the request is still
            // recorded and gets the echo reply.
            try {
                seen.body = json::parse(req.body);
                seen.method = seen.body.value("method", "");
            } catch (const std::exception&) {
            }
            // The handler is copied under the lock and run outside it, so a handler that blocks in
            // hold(), or a test calling on() at the same time, cannot deadlock the log.
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
                handler = handler_;
            }
            cv_.notify_all();
            // A handler that returns false falls through to the defaults, which lets a test
            // override a single method and leave the rest alone.
            if (handler && handler(seen, res)) return;
            if (seen.method == "initialize") {
                // The default initialize always hands out "session-1", which later requests are
                // expected to carry.
                res.set_header("Mcp-Session-Id", "session-1");
                res.set_content(ok(seen.body, init_result()).dump(-1), "application/json");
            } else if (seen.method == "notifications/initialized") {
                res.status = 202;
            } else {
                // Any other method is answered with {"echo": method}, which tests use to see which
                // call reached the server.
                res.set_content(ok(seen.body, json::object({{"echo", seen.method}})).dump(-1), "application/json");
            }
        });
        // A connection carries as many requests as the client sends on it: tests count them.
        server_.set_keep_alive_max_count(100000);
        // Enough workers for every stream a test holds open at once.
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        // Binding before listening fixes the port for url() before the thread starts; the
        // constructor then waits until the server runs, so no test connects too early.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // release comes first so that handlers blocked in hold() return; otherwise stop() and join()
    // would wait on them forever.
    ~FakeServer() {
        release();
        server_.stop();
        thread_.join();
    }

    // Replaces the handler for requests that arrive later; a request already being handled keeps
    // the copy it took.
    void on(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Returns a snapshot, so callers can iterate it while server threads keep appending.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Counts over a snapshot by JSON-RPC method; bodies that do not parse count under the empty
    // method.
    int count(const std::string& method) {
        int n = 0;
        for (const auto& s : seen()) n += s.method == method;
        return n;
    }
    // Waits up to 20 s for a request of that method to have arrived and returns false on timeout,
    // so callers can act only after the request is truly in flight.
    bool wait_for(const std::string& method) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] {
            for (const auto& s : seen_)
                if (s.method == method) return true;
            return false;
        });
    }
    // A handler may block here until the test ends.
    void hold() {
        // hold shares mutex_ and cv_ with the request log, so every recorded request also wakes
        // holders, which just re-check released_ and sleep again.
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return released_; });
    }
    // Once set, released_ stays true, so any later hold() returns at once, including one that
    // starts during destruction.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // The path is appended verbatim after the port, so it may carry a query string.
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Handler handler_;
    std::vector<Seen> seen_;
    bool released_ = false;
};

// A deadline reached in flight ends the call either through the bound or through the request
// timeout, which is lowered to the time left; whichever fires first decides.
bool deadline_ended(const std::string& text) {
    return text == "MCP RPC deadline elapsed" || text.rfind("MCP request failed: ", 0) == 0;
}

// Turns an exception into its what() text and a normal return into "<no error>", so outcomes
// compare as plain strings; an exception not derived from std::exception still propagates.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The outputSchema is added only when one is given, so tool_def(name) describes a tool whose
// results the client will not check.
json tool_def(const std::string& name, json output_schema = json()) {
    json def = json::object({{"name", name}, {"inputSchema", json::object({{"type", "object"}})}});
    if (!output_schema.is_null()) def["outputSchema"] = std::move(output_schema);
    return def;
}

// Each case pairs the suffix after host:port with the derived path. "/mcp" is appended unless the
// path already ends in that segment ("/xmcp" still gets it), a trailing slash is kept ("/api/"
// gives "/api//mcp"), and a query moves after the added segment.
TEST(McpHttpSession, PathIsDerivedFromTheUrlPrefix) {
    struct Case {
        std::string suffix, path;
    } cases[] = {{"", "/mcp"},          {"/", "/mcp"},           {"/mcp", "/mcp"},
                 {"/api", "/api/mcp"},  {"/api/", "/api//mcp"},  {"/v1/mcp", "/v1/mcp"},
                 {"/xmcp", "/xmcp/mcp"}, {"/api?k=v", "/api/mcp?k=v"}, {"/?k=v", "/mcp?k=v"}};
    FakeServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        // A raw rpc_call sends without a handshake, so the last recorded request is this ping.
        MCPClient client(server.url(c.suffix));
        EXPECT_EQ(client.http_session()->path(), c.path);
        client.rpc_call("ping", json::object());
        std::string wire = server.seen().back().path;
        // The query arrives separately from the path.
        auto q = c.path.find('?');
        EXPECT_EQ(wire, c.path.substr(0, q));
    }
    // A URL that is not http is rejected by the constructor before any connection is tried.
    EXPECT_THROW(HttpSession("ftp://127.0.0.1/x", {}), std::invalid_argument);
}

TEST(McpHttpSession, HeadersComeInOrderAndFollowTheSessionId) {
    FakeServer server;
    MCPClientConfig config;
    config.headers = {{"X-Static", "a"}, {"Accept", "extra"}};
    config.header_provider = [] { return std::vector<std::pair<std::string, std::string>>{{"X-Dynamic", "b"}}; };
    auto session = std::make_shared<HttpSession>(server.url(), config);

    // prepare_headers also draws the next request id, starting from 1.
    std::int32_t id = 0;
    auto headers = session->prepare_headers(&id, nullptr);
    EXPECT_EQ(id, 1);
    // The fixed headers come first, then the configured ones in order, then the provider's; a
    // configured Accept is sent as a second header rather than replacing the default.
    std::vector<std::pair<std::string, std::string>> expected = {{"Content-Type", "application/json"},
                                                                  {"Accept", "application/json, text/event-stream"},
                                                                  {"X-Static", "a"},
                                                                  {"Accept", "extra"},
                                                                  {"X-Dynamic", "b"}};
    EXPECT_EQ(headers, expected);

    std::string next_session = "session-1";
    // tools/list replies with a session id that the test changes between calls, to check whether
    // the client adopts the newest one.
    server.on([&](const Seen& s, httplib::Response& res) {
        if (s.method != "tools/list") return false;
        res.set_header("Mcp-Session-Id", next_session);
        res.set_content(ok(s.body, json::object({{"tools", json::array()}})).dump(-1), "application/json");
        return true;
    });
    // The client is built on the session above, so it continues that session's id counter.
    MCPClient client(session, nullptr);
    // The first list_tools triggers the handshake (initialize, then the notification) before the
    // list, which gives five requests once the second list and the ping follow.
    client.list_tools(std::nullopt);
    next_session = "session-2";
    client.list_tools(std::nullopt);
    client.rpc_call("ping", json::object());

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].method, "initialize");
    EXPECT_EQ(seen[0].body["id"], json(2));  // prepare_headers above took id 1
    // initialize goes out before any session id or protocol version is known, so both headers are
    // absent.
    EXPECT_EQ(seen[0].header("Mcp-Session-Id"), "<none>");
    EXPECT_EQ(seen[0].header("MCP-Protocol-Version"), "<none>");
    EXPECT_EQ(seen[1].method, "notifications/initialized");
    EXPECT_FALSE(seen[1].body.contains("id"));
    EXPECT_EQ(seen[1].body["params"], json::object());
    EXPECT_EQ(seen[1].header("Mcp-Session-Id"), "session-1");
    EXPECT_EQ(seen[1].header("MCP-Protocol-Version"), "2025-11-25");
    EXPECT_EQ(seen[2].header("Mcp-Session-Id"), "session-1");
    EXPECT_EQ(seen[3].header("Mcp-Session-Id"), "session-1");
    // The id returned with the second tools/list reply is used from the next request on, here the
    // ping.
    EXPECT_EQ(seen[4].header("Mcp-Session-Id"), "session-2");
    EXPECT_EQ(seen[4].header("X-Dynamic"), "b");
    // Ids run 2 to 5 over the four requests that carry one, because the notification takes none.
    EXPECT_EQ(seen[4].body["id"], json(5));
    EXPECT_EQ(seen[0].body["params"]["clientInfo"],
              json::object({{"name", "zelvatro"}, {"version", "0.1.0"}}));
}

// Each case puts CR/LF or an empty name into either the static or the provided headers. Validation
// happens when a request is built, so nothing ever reaches the server.
TEST(McpHttpSession, BadHeadersFailBeforeAnythingIsSent) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        Pairs configured, provided;
    } cases[] = {{"empty name", {{"", "x"}}, {}},
                 {"line feed in value", {{"X-A", "a\nb"}}, {}},
                 {"carriage return in name", {{"X\r-A", "a"}}, {}},
                 {"provider value", {}, {{"X-B", "b\r\n"}}}};
    FakeServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MCPClientConfig config;
        config.headers = c.configured;
        if (!c.provided.empty()) config.header_provider = [p = c.provided] { return p; };
        MCPClient client(server.url(), config);
        // The raw call reports one message for every case, while initialize is checked only for
        // the exception type.
        EXPECT_EQ(error_of([&] { client.rpc_call("ping", json::object()); }),
                  "MCP header contains CR/LF or an empty name");
        EXPECT_THROW(client.initialize("x"), std::invalid_argument);
    }
    EXPECT_TRUE(server.seen().empty());
}

// Only a 404 gets the hint about the endpoint path; other statuses give just the body. 202 is an
// error for a request, and its empty body leaves only ": " after the URL.
TEST(McpHttpSession, StatusOtherThan200IsAnError) {
    const std::string hint =
        " \u2014 the server has no MCP endpoint at this path. Check the configured URL (a trailing '/mcp' is "
        "added automatically, so pass the server base like 'http://host:8000' or the full 'http://host:8000/mcp').";
    struct Case {
        int status;
        std::string body, suffix;
    } cases[] = {{404, "nope", ": nope" + hint}, {500, "broken", ": broken"}, {202, "", ": "}};
    FakeServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.on([&](const Seen&, httplib::Response& res) {
            res.status = c.status;
            if (!c.body.empty()) res.set_content(c.body, "text/plain");
            return true;
        });
        // The URL in the message is the derived one: /api plus the appended /mcp.
        MCPClient client(server.url("/api"));
        EXPECT_EQ(error_of([&] { client.rpc_call("ping", json::object()); }),
                  "MCP error (HTTP " + std::to_string(c.status) + ") for http://127.0.0.1:" +
                      std::to_string(server.port()) + "/api/mcp" + c.suffix);
    }
}

// Each case gives a response body and what rpc_call should yield, either the dumped result or the
// error text. Only an event with the same numeric id and no method counts as the answer.
TEST(McpHttpSession, ReadsJsonAndEventStreamBodies) {
    const std::string response = R"({"jsonrpc":"2.0","id":1,"result":{"v":1}})";
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
    // Raised when the body ends without a matching response: another id, the string "1" instead of
    // 1, or only a server request.
    const std::string none = "MCP SSE response had no JSON-RPC response matching the request id";
    // A request of the server's own numbering, which can meet the id of ours.
    const std::string server_request = R"({"jsonrpc":"2.0","id":1,"method":"sampling/createMessage","params":{}})";
    struct Case {
        const char* what;
        std::string content_type, body, expected;  // expected: the result's dump or the error text
    } cases[] = {
        {"json", "application/json", response, R"({"v":1})"},
        {"no content type", "", response, R"({"v":1})"},
        {"one event", "text/event-stream", "event: message\ndata: " + response + "\n\n", R"({"v":1})"},
        {"charset", "text/event-stream; charset=utf-8", "data:" + response + "\n\n", R"({"v":1})"},
        {"priming event, notification, split response", "text/event-stream",
         "id: 0\ndata:\n\ndata: " + note + "\n\n: comment\ndata: {\"jsonrpc\":\"2.0\",\ndata: \"id\":1,\"result\":{\"v\":1}}\n\n",
         R"({"v":1})"},
        {"no final blank line", "text/event-stream", "data: " + response, R"({"v":1})"},
        {"garbage event skipped", "text/event-stream", "data: {oops\n\ndata: " + response + "\n\n", R"({"v":1})"},
        {"other id", "text/event-stream", R"(data: {"jsonrpc":"2.0","id":7,"result":{}})" "\n\n", none},
        {"string id", "text/event-stream", R"(data: {"jsonrpc":"2.0","id":"1","result":{}})" "\n\n", none},
        {"crlf events", "text/event-stream", "data: " + note + "\r\n\r\ndata: " + response + "\r\n\r\n", R"({"v":1})"},
        {"error response in stream", "text/event-stream",
         R"(data: {"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method"}})" "\n\n",
         "MCP HTTP RPC error: no such method"},
        {"server request with our id, then the response", "text/event-stream",
         "data: " + server_request + "\n\ndata: " + response + "\n\n", R"({"v":1})"},
        {"server request with our id and nothing else", "text/event-stream", "data: " + server_request + "\n\n", none},
        {"json body that is a server request", "application/json", server_request,
         "MCP HTTP RPC response is a request or notification from the server"},
    };
    FakeServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty content type sets the body without a Content-Type header, and the client still
        // reads it as JSON.
        server.on([&](const Seen&, httplib::Response& res) {
            if (c.content_type.empty())
                res.body = c.body;
            else
                res.set_content(c.body, c.content_type.c_str());
            return true;
        });
        MCPClient client(server.url());  // a fresh session: the request id is 1
        std::string got;
        try {
            got = client.rpc_call("ping", json::object()).dump(-1);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
    // A JSON content type with a broken body surfaces the parser's own exception rather than an
    // MCP error.
    server.on([](const Seen&, httplib::Response& res) {
        res.set_content("{not json", "application/json");
        return true;
    });
    MCPClient client(server.url());
    EXPECT_THROW(client.rpc_call("ping", json::object()), json::parse_error);
}

// Answers as the Python SDK's servers write them ("\r\n" line ends, a priming event with an id and
// no data, notifications before the response), and with the other line ends the event-stream
// syntax allows; each body whole and cut into chunks right after every "\r".
TEST(McpHttpSession, EventStreamLineEndsThroughCallTool) {
    // One line end per line, in turn; a lone "\r" is never followed by a "\n" of the next line.
    struct Case {
        const char* what;
        std::vector<std::string> ends;
    } cases[] = {{"crlf", {"\r\n"}}, {"lf", {"\n"}}, {"lone cr", {"\r"}}, {"mixed", {"\r\n", "\n", "\r"}}};
    // Builds one complete answer body: a priming event with an id and empty data, a log
    // notification, a comment, a progress notification, and then the response split over two data
    // lines. The line ends cycle through the case's list.
    auto answer = [](const Case& c, const json& request, const json& result) {
        const json log = json::object({{"jsonrpc", "2.0"}, {"method", "notifications/message"},
                                       {"params", json::object({{"level", "info"}, {"data", "working"}})}});
        const json progress = json::object({{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
                                            {"params", json::object({{"progressToken", 1}, {"progress", 1}})}});
        // The response spans two data lines, so a "\r\n" read as two line ends cuts its event.
        const std::string response = ok(request, result).dump(-1);
        // The cut falls just after the first comma of the dumped response, so neither half parses
        // on its own and the two data lines must be joined.
        const std::size_t half = response.find(',') + 1;
        const std::vector<std::string> lines = {
            "id: 0", "data:", "",
            "event: message", "data: " + log.dump(-1), "",
            ": comment", "event: message", "data: " + progress.dump(-1), "",
            "event: message", "id: 1", "data: " + response.substr(0, half), "data: " + response.substr(half), ""};
        std::string body;
        // In the mixed case line i ends with ends[i % 3], so "\r\n", "\n" and "\r" take turns
        // across the body.
        for (std::size_t i = 0; i < lines.size(); ++i) body += lines[i] + c.ends[i % c.ends.size()];
        return body;
    };
    const json tool_result =
        json::object({{"content", json::array({json::object({{"type", "text"}, {"text", "done"}})})}});
    FakeServer server;
    for (const auto& c : cases) {
        for (const bool chunked : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (chunked ? ", chunked" : ", whole"));
            server.on([&, chunked](const Seen& s, httplib::Response& res) {
                std::string body;
                // Both initialize and tools/call answer as event streams, so the handshake meets
                // the same line ends; the notification falls back to the default 202.
                if (s.method == "initialize")
                    body = answer(c, s.body, init_result());
                else if (s.method == "tools/call")
                    body = answer(c, s.body, tool_result);
                else
                    return false;
                if (!chunked) {
                    res.set_content(body, "text/event-stream");
                    return true;
                }
                // Each piece ends right after a "\r". A "\r\n" is thus split across two writes,
                // and the client must not read it as two line ends, which would end the event
                // early.
                std::vector<std::string> pieces;
                for (std::size_t from = 0; from < body.size();) {
                    const std::size_t cr = body.find('\r', from);
                    const std::size_t to = cr == std::string::npos ? body.size() : cr + 1;
                    pieces.push_back(body.substr(from, to - from));
                    from = to;
                }
                // A single invocation writes every piece and then ends the stream; a failed write
                // stops it.
                res.set_chunked_content_provider("text/event-stream", [pieces](std::size_t, httplib::DataSink& sink) {
                    for (const auto& piece : pieces)
                        if (!sink.write(piece.data(), piece.size())) return false;
                    sink.done();
                    return true;
                });
                return true;
            });
            MCPClient client(server.url());
            // The result is thrown as an exception's text, so error_of returns the same string
            // whether the call succeeded or failed.
            EXPECT_EQ(error_of([&] { throw std::runtime_error(client.call_tool("t", json::object()).dump(-1)); }),
                      tool_result.dump(-1));
            EXPECT_TRUE(client.is_initialized());
        }
    }
}

// The response is handed over at the end of its event, however the stream is cut into pieces, and
// what follows it is never needed. A request of the server's own with our id is passed over.
TEST(McpHttpSession, EventStreamResponseIsWholeAtTheEndOfItsEvent) {
    const std::string response = R"({"jsonrpc":"2.0","id":1,"result":{"v":1}})";
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"sampling/createMessage","params":{}})";
    const std::string late = R"({"jsonrpc":"2.0","id":1,"result":"late"})";
    for (const std::string end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(end == "\n" ? "lf" : end == "\r" ? "cr" : "crlf");
        // Up to the empty line that ends the response's event, whose first character ends it.
        const std::size_t half = response.find(',') + 1;
        // head stops just before the blank line that ends the response's event; the character at
        // head.size() is therefore the first one of that blank line.
        const std::string head = "data: " + request + end + end + ": comment" + end + "data: " +
                                 response.substr(0, half) + end + "data: " + response.substr(half) + end;
        const std::string body = head + end + "data: " + late + end + end;
        // Every prefix length is tried. feed reports the response only once the prefix reaches
        // past head, that is once it holds the first character of the blank line; for "\r\n" that
        // is the lone "\r".
        for (std::size_t cut = 0; cut <= body.size(); ++cut) {
            SCOPED_TRACE(cut);
            SseResponseScan scan(1);
            EXPECT_EQ(scan.feed(std::string_view(body).substr(0, cut)), cut > head.size());
            // The scan is given the text received so far each time, and once the response is found
            // it stays found.
            EXPECT_TRUE(scan.feed(body));
            // finish returns the first matching response; the later result with the same id is
            // ignored.
            EXPECT_EQ(scan.finish(body), json::object({{"v", 1}}));
        }
    }
    // A stream holding only a server request that reuses our id never yields a response: feed
    // stays false and finish throws.
    SseResponseScan none(1);
    const std::string only_request = "data: " + request + "\n\n";
    EXPECT_FALSE(none.feed(only_request));
    EXPECT_EQ(error_of([&] { none.finish(only_request); }),
              "MCP SSE response had no JSON-RPC response matching the request id");
}

// MCP asks a server to close its event stream after the response, but one that keeps it open is
// compliant: the call returns with the response's event, and that connection, still carrying the
// stream, is not used again.
TEST(McpHttpSession, EventStreamLeftOpenAfterTheResponse) {
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
    const json tool_result = json::object({{"content", json::array()}, {"n", 7}});
    // Counts the streams the server has started and is still holding open.
    std::atomic<int> held{0};
    FakeServer server;
    server.on([&](const Seen& s, httplib::Response& res) {
        if (s.method != "initialize" && s.method != "tools/call") return false;
        // Each stream also carries a server request that reuses the client's id, which the client
        // must pass over.
        const std::string request =
            R"({"jsonrpc":"2.0","id":)" + s.body["id"].dump(-1) + R"(,"method":"sampling/createMessage","params":{}})";
        const json result = s.method == "initialize" ? init_result() : tool_result;
        const std::string events = "data: " + note + "\n\ndata: " + request + "\n\nevent: message\ndata: " +
                                   ok(s.body, result).dump(-1) + "\n\n";
        if (s.method == "initialize") res.set_header("Mcp-Session-Id", "session-open");
        // The provider writes all events and then blocks in hold() until the destructor releases
        // it, so the connection stays busy with an unfinished stream.
        res.set_chunked_content_provider("text/event-stream",
                                         [&server, &held, events](std::size_t, httplib::DataSink& sink) {
                                             ++held;
                                             if (!sink.write(events.data(), events.size())) return false;
                                             server.hold();  // until the test ends
                                             sink.done();
                                             return true;
                                         });
        return true;
    });
    MCPClientConfig config;
    config.timeout_ms = 20000;  // ends a call that waits for the stream's end
    MCPClient client(server.url(), config);
    // call_tool runs the handshake first, so initialize and tools/call both return while their
    // streams are still open.
    EXPECT_EQ(client.call_tool("t", json::object()), tool_result);
    EXPECT_TRUE(client.is_initialized());
    EXPECT_EQ(client.http_session()->session_id(), "session-open");
    // Both streams are still open; each next request went over another connection.
    EXPECT_EQ(held.load(), 2);
    // The ping gets the default JSON echo over a connection that is not holding a stream.
    EXPECT_EQ(client.rpc_call("ping", json::object()), json::object({{"echo", "ping"}}));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].method, "notifications/initialized");
    // Different client ports show that the notification did not reuse the connection still holding
    // the initialize stream, and that the ping did not reuse the one holding tools/call.
    EXPECT_NE(seen[1].remote_port, seen[0].remote_port);
    EXPECT_EQ(seen[3].method, "ping");
    EXPECT_NE(seen[3].remote_port, seen[2].remote_port);
}

// The calls are awaited one after another, so each coroutine has at most one call in flight.
asio::awaitable<void> call_tool_times(MCPClient* client, int times) {
    const std::string name = "t";
    const json args = json::object();
    for (int i = 0; i < times; ++i) co_await client->call_tool_async(name, args);
}

// The usual server ends each event stream right after the response: its connection then carries
// the next call, one at a time and concurrent, so no more connections are opened than calls are in
// flight (4 at most, as many as the client keeps idle per server).
TEST(McpHttpSession, EventStreamsThatEndAfterTheResponseKeepTheirConnections) {
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
    const json args = json::object();
    const std::string name = "t";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        FakeServer server;
        server.on([&](const Seen& s, httplib::Response& res) {
            if (s.method != "tools/call") return false;
            const std::string events =
                "data: " + note + "\n\ndata: " + ok(s.body, json::object({{"content", json::array()}})).dump(-1) + "\n\n";
            if (!chunked) {
                res.set_content(events, "text/event-stream");
                return true;
            }
            // The first invocation writes all the events and the next one ends the stream, so the
            // end of the body comes as a separate step.
            res.set_chunked_content_provider("text/event-stream", [events](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write(events.data(), events.size());
                sink.done();
                return true;
            });
            return true;
        });
        MCPClient client(server.url());
        client.initialize("test");
        // Counts the distinct client ports among the requests from the given index on, which is
        // the number of connections those requests used.
        const auto connections_since = [&](std::size_t from) {
            std::set<int> ports;
            const auto seen = server.seen();
            for (std::size_t i = from; i < seen.size(); ++i) ports.insert(seen[i].remote_port);
            return ports.size();
        };

        // A chunked body's end is a second write: a server thread stalled between the two for
        // longer than the grace (a busy machine) costs one connection more, so a few are allowed
        // there. The fault opened one for every call.
        const std::size_t slack = chunked ? 4 : 0;

        std::size_t from = 0;
        // One hundred calls in sequence should all share a single connection.
        for (int i = 0; i < 100; ++i) client.call_tool(name, args);
        EXPECT_LE(connections_since(from), 1u + slack) << "one at a time";

        from = server.seen().size();
        std::vector<std::thread> threads;
        // Four threads of 50 calls keep at most four calls in flight, so they should need at most
        // four connections.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) client.call_tool(name, args);
            });
        for (auto& t : threads) t.join();
        EXPECT_LE(connections_since(from), 4u + slack) << "4 threads";

        from = server.seen().size();
        asio::io_context io;
        std::vector<std::future<void>> workers;
        // Four coroutines on one io_context, which this thread runs; each makes 50 calls in turn.
        for (int w = 0; w < 4; ++w) workers.push_back(asio::co_spawn(io, call_tool_times(&client, 50), asio::use_future));
        io.run();
        for (auto& w : workers) w.get();
        EXPECT_LE(connections_since(from), 4u + slack) << "4 coroutines";
        // 100 + 200 + 200 calls must all have reached the server.
        EXPECT_EQ(server.count("tools/call"), 500);
    }
}

TEST(McpHttpSession, DeadlinesTokensAndTimeouts) {
    FakeServer server;
    // slow is held until the server is destroyed and then answered with 500, so only the client's
    // deadline, token or timeout can end the call in time.
    server.on([&](const Seen& s, httplib::Response& res) {
        if (s.method != "slow") return false;
        server.hold();
        res.status = 500;
        return true;
    });
    MCPClient client(server.url());
    // Runs the async call to completion on this thread and returns its error text.
    auto run = [&](Clock::time_point deadline, std::shared_ptr<CancelToken> token, const std::string& method) {
        return error_of([&] {
            zelvatro::async::run_sync(client.rpc_call_async(method, json::object(), deadline, token));
        });
    };
    // A deadline already past or about to pass, and a token cancelled beforehand, fail without
    // sending anything, as the empty log confirms.
    EXPECT_EQ(run(Clock::now() + 500us, nullptr, "ping"), "MCP RPC deadline elapsed");
    EXPECT_EQ(run(Clock::now() - 1s, nullptr, "ping"), "MCP RPC deadline elapsed");
    auto cancelled = std::make_shared<CancelToken>();
    cancelled->cancel();
    EXPECT_EQ(run(kNoDeadline, cancelled, "ping"), "MCP RPC cancelled");
    EXPECT_TRUE(server.seen().empty());

    // A deadline reached while the server sits on the request.
    auto start = Clock::now();
    // A 300 ms bound against a held request; which of the two accepted texts comes back depends on
    // timing.
    std::string ended = run(Clock::now() + 300ms, nullptr, "slow");
    EXPECT_TRUE(deadline_ended(ended)) << ended;
    // The call must end long before the server would release the request.
    EXPECT_LT(Clock::now() - start, 10s);

    // A token cancelled from another thread while the request is in flight.
    auto token = std::make_shared<CancelToken>();
    // The token is cancelled only after the slow request has reached the server, so the
    // cancellation happens while the call is in flight.
    std::thread canceller([&] {
        if (server.wait_for("slow")) token->cancel();
    });
    EXPECT_EQ(run(kNoDeadline, token, "slow"), "MCP RPC cancelled");
    canceller.join();

    // The configured timeout alone.
    MCPClientConfig config;
    // With no deadline or token, the 200 ms request timeout alone ends the call, with the
    // transport's failure text.
    config.timeout_ms = 200;
    MCPClient short_client(server.url(), config);
    EXPECT_EQ(error_of([&] { short_client.rpc_call("slow", json::object()); }).rfind("MCP request failed: ", 0), 0u);

    // Nothing listening.
    FakeServer* gone = new FakeServer;
    // The URL of a server that has just been destroyed points at a port where nothing listens, so
    // the connection fails.
    std::string dead_url = gone->url();
    delete gone;
    MCPClient refused(dead_url);
    EXPECT_EQ(error_of([&] { refused.rpc_call("ping", json::object()); }).rfind("MCP request failed: ", 0), 0u);
}

// One call into `outcome`: "answer", or its error text.
asio::awaitable<void> held_call(MCPClient* client, int n, Clock::time_point deadline,
                                std::shared_ptr<CancelToken> cancel, std::string* outcome) {
    try {
        // The server echoes params as the result, so the result equals json(n) exactly when this
        // call's own answer came back.
        const json result = co_await client->rpc_call_async("held", json(n), deadline, std::move(cancel));
        *outcome = result == json(n) ? "answer" : result.dump(-1);
    } catch (const std::exception& e) {
        *outcome = e.what();
    }
}

// Sixteen calls at once on a loop run by 4 threads, each answered at once on a stream held open, so
// that the grace cuts it 50 ms later, and bounded 50 to 170 ms out (the answer comes late on a busy
// machine): exchanges and bounds end together, on different threads. Each call ends once, with its
// answer or with the deadline.
TEST(McpHttpSession, BoundedCallsOnFourThreadsEndOnceWhereTheAnswerMeetsTheDeadline) {
    FakeServer server;
    server.on([](const Seen& s, httplib::Response& res) {
        if (s.method != "held") return false;
        // The answer echoes params as its result and is written in the first invocation.
        const std::string events = "data: " + ok(s.body, s.body["params"]).dump(-1) + "\n\n";
        res.set_chunked_content_provider("text/event-stream", [events](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(events.data(), events.size());
            // Open until the client cuts it, which a comment now and then finds out.
            std::this_thread::sleep_for(5ms);
            // Each later invocation waits 5 ms and writes a comment; once the client has dropped
            // the connection, the write fails and the stream ends.
            return sink.write(": open\n", 7);
        });
        return true;
    });
    MCPClient client(server.url());
    // Eight rounds of 16 calls on 4 threads give 128 outcomes, indexed by n.
    constexpr int kRounds = 8;
    constexpr int kCalls = 16;
    std::vector<std::string> outcomes(kRounds * kCalls);
    const auto ends = zelvatro::test::run_concurrent_rounds(4, kRounds, kCalls, [&](int n, int i) {
        // Odd-numbered calls also carry a token that is never cancelled, so calls with and without
        // a token are both covered.
        auto cancel = i % 2 == 1 ? std::make_shared<CancelToken>() : nullptr;
        // Call i of a round is bounded 50 + 8·i ms out, from 50 ms for i = 0 to 170 ms for i = 15.
        return held_call(&client, n, Clock::now() + 50ms + 8ms * i, std::move(cancel), &outcomes[n]);
    });
    for (int n = 0; n < kRounds * kCalls; ++n) {
        SCOPED_TRACE(n);
        // The helper's count for each call must be exactly 1, even when the answer and the
        // deadline arrive together.
        EXPECT_EQ(ends[n], 1);
        EXPECT_TRUE(outcomes[n] == "answer" || outcomes[n] == "MCP RPC deadline elapsed") << outcomes[n];
    }
}

// The body limit counts what is kept: an event stream whose response comes first is answered
// however much follows it, with a length or chunked; one whose response lies beyond the limit is not.
TEST(McpHttpSession, BodyLimitCountsAnEventStreamUpToItsResponse) {
    const std::string padding = ": " + std::string(17 << 20, 'p') + "\n\n";  // a comment over 16 MiB
    for (const bool chunked : {false, true}) {
        for (const bool response_first : {true, false}) {
            SCOPED_TRACE(std::string(chunked ? "chunked" : "with a length") +
                         (response_first ? ", response first" : ", response last"));
            FakeServer server;
            server.on([&](const Seen& s, httplib::Response& res) {
                if (s.method != "big") return false;
                const std::string response = "data: " + ok(s.body, json::object({{"v", 1}})).dump(-1) + "\n\n";
                // The response event either comes before or after the padding, which decides
                // whether it falls within the limit.
                const std::string events = response_first ? response + padding : padding + response;
                if (!chunked) {
                    res.set_content(events, "text/event-stream");
                    return true;
                }
                // Chunked bodies are written at most 1 MiB at a time from the current offset and
                // end once the whole text has been sent.
                res.set_chunked_content_provider("text/event-stream", [events](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == events.size()) {
                        sink.done();
                        return true;
                    }
                    return sink.write(events.data() + offset, std::min<std::size_t>(events.size() - offset, 1 << 20));
                });
                return true;
            });
            MCPClient client(server.url());
            // The result check runs inside error_of, so success gives "<no error>" and an
            // exception gives its text.
            const std::string outcome = error_of([&] { EXPECT_EQ(client.rpc_call("big", json::object()), json::object({{"v", 1}})); });
            // 16777216 is 16 << 20, the 16 MiB limit that the padding alone exceeds.
            EXPECT_EQ(outcome, response_first ? "<no error>" : "HTTP response body exceeds 16777216 bytes");
        }
    }
}

TEST(McpClient, NotificationStatusDecidesTheHandshake) {
    FakeServer server;
    // The test switches the notification's status between handshake attempts.
    std::atomic<int> status{400};
    server.on([&](const Seen& s, httplib::Response& res) {
        if (s.method != "notifications/initialized") return false;
        res.status = status.load();
        res.set_content("bad", "text/plain");
        return true;
    });
    MCPClient client(server.url());
    // A 400 to notifications/initialized fails initialize, with the status and body in the
    // message.
    EXPECT_EQ(error_of([&] { client.initialize("app"); }), "MCP initialize notification returned HTTP 400: bad");
    EXPECT_FALSE(client.is_initialized());
    // The failed handshake leaves neither a session id nor a protocol version behind, even though
    // the initialize request itself was answered.
    EXPECT_EQ(client.http_session()->session_id(), "");
    EXPECT_EQ(client.http_session()->protocol_version(), "");
    // No initialize result can be read until a handshake completes.
    EXPECT_THROW(client.get_initialize_result(), std::logic_error);

    status = 202;
    EXPECT_TRUE(client.initialize("app"));
    EXPECT_TRUE(client.is_initialized());
    EXPECT_EQ(client.get_initialize_result().protocol_version, "2025-11-25");
    EXPECT_EQ(client.http_session()->session_id(), "session-1");
    client.call_tool("echo", json::object());
    // The two initialize requests are the failed attempt and the retry; call_tool on an
    // initialized client does not start a third.
    EXPECT_EQ(server.count("initialize"), 2);
    auto seen = server.seen();
    // seen[2] is the second initialize, sent after the first initialize and its rejected
    // notification, and it carries the name given to initialize.
    EXPECT_EQ(seen[2].body["params"]["clientInfo"]["name"], json("app"));
}

TEST(McpClient, FailedInitializeIsRetriedByTheNextOperation) {
    FakeServer server;
    std::atomic<bool> refuse{true};
    server.on([&](const Seen& s, httplib::Response& res) {
        if (s.method != "initialize" || !refuse) return false;
        // While refuse is set, initialize gets a JSON-RPC error instead of a result.
        json error = json::object({{"jsonrpc", "2.0"}, {"id", s.body["id"]},
                                   {"error", json::object({{"code", -32602}, {"message", "unsupported"}})}});
        res.set_content(error.dump(-1), "application/json");
        return true;
    });
    MCPClient client(server.url());
    try {
        // call_tool tries the handshake first; its error code and message surface as an MCPError,
        // and tools/call is never sent.
        client.call_tool("echo", json::object());
        FAIL() << "no error";
    } catch (const MCPError& e) {
        EXPECT_EQ(e.code(), -32602);
        EXPECT_STREQ(e.what(), "MCP HTTP RPC error: unsupported");
    }
    EXPECT_FALSE(client.is_initialized());
    EXPECT_EQ(server.count("tools/call"), 0);
    refuse = false;
    // With refuse cleared, the next call repeats the handshake and then succeeds.
    EXPECT_EQ(client.call_tool("echo", json::object()), json::object({{"echo", "tools/call"}}));
    EXPECT_EQ(server.count("initialize"), 2);
}

TEST(McpClient, ConcurrentFirstCallsShareOneHandshake) {
    FakeServer server;
    server.on([&](const Seen& s, httplib::Response& res) {
        if (s.method != "initialize") return false;
        std::this_thread::sleep_for(50ms);  // give the others time to pile up behind it
        res.set_header("Mcp-Session-Id", "session-1");
        res.set_content(ok(s.body, init_result()).dump(-1), "application/json");
        return true;
    });
    MCPClient client(server.url());
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    // Eight blocking calls from threads and eight coroutines on a loop run by two threads all race
    // to be the first call.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (client.call_tool("echo", json::object())["echo"] == json("tools/call")) ++done;
        });
    asio::io_context io;
    std::vector<std::future<json>> futures;
    const json args = json::object();
    const std::string name = "echo";
    for (int i = 0; i < 8; ++i)
        futures.push_back(asio::co_spawn(io, client.call_tool_async(name, args), asio::use_future));
    std::thread io_a([&] { io.run(); });
    std::thread io_b([&] { io.run(); });
    for (auto& t : threads) t.join();
    io_a.join();
    io_b.join();
    for (auto& f : futures)
        if (f.get()["echo"] == json("tools/call")) ++done;
    EXPECT_EQ(done, 16);
    // All sixteen calls wait for one handshake instead of each starting its own.
    EXPECT_EQ(server.count("initialize"), 1);
    EXPECT_EQ(server.count("notifications/initialized"), 1);
    EXPECT_EQ(server.count("tools/call"), 16);
}

TEST(McpClient, BracedCommandsMakeStdioClientsAndUrlsHttpOnes) {
    // Two words also fit std::string's iterator-pair constructor; the command must win.
    MCPClient two({"python3", ZELVATRO_PEERS_DIR "/mcp/scripted_child.py"});
    MCPClient three({"python3", ZELVATRO_PEERS_DIR "/mcp/scripted_child.py", "echo"});
    // Both command forms make a stdio client, and the scripted child answers each call with the
    // method echoed back.
    for (MCPClient* client : {&two, &three}) {
        ASSERT_TRUE(client->stdio_session());
        EXPECT_FALSE(client->http_session());
        EXPECT_EQ(client->rpc_call("m", json::object())["method"], json("m"));
    }
    // A single word is taken as a command too.
    MCPClient one({"cat"});
    EXPECT_TRUE(one.stdio_session());
    // The URL forms keep their meaning, braced or not.
    const std::string url = "http://127.0.0.1:1";
    // Built from a string, a braced string, a literal, a braced literal and a string with a
    // config, all of which give HTTP clients. Port 1 is never contacted, because no call is made.
    MCPClient a(url), b{url}, c("http://127.0.0.1:1"), d{"http://127.0.0.1:1"}, e(url, MCPClientConfig{});
    for (MCPClient* client : {&a, &b, &c, &d, &e}) {
        EXPECT_TRUE(client->http_session());
        EXPECT_FALSE(client->stdio_session());
    }
}

TEST(McpClient, RawCallsDoNotInitializeAndNeedATransport) {
    FakeServer server;
    MCPClient client(server.url());
    // rpc_call goes straight out without a handshake and gets the default echo.
    EXPECT_EQ(client.rpc_call("ping", json::object()), json::object({{"echo", "ping"}}));
    EXPECT_FALSE(client.is_initialized());
    EXPECT_EQ(server.count("initialize"), 0);

    MCPClient empty(std::shared_ptr<HttpSession>{}, nullptr);  // null metadata gets fresh state
    EXPECT_FALSE(empty.is_initialized());
    auto call = [&](Clock::time_point deadline, std::shared_ptr<CancelToken> token) {
        return error_of([&] {
            zelvatro::async::run_sync(empty.rpc_call_async("ping", json::object(), deadline, token));
        });
    };
    // Deadline and token are checked before the missing transport, so an expired or cancelled call
    // reports those instead.
    EXPECT_EQ(call(Clock::now() - 1ms, nullptr), "MCP RPC deadline elapsed");
    auto token = std::make_shared<CancelToken>();
    token->cancel();
    EXPECT_EQ(call(kNoDeadline, token), "MCP RPC cancelled");
    // Without a transport the blocking form throws logic_error, while the async form reports its
    // own message.
    EXPECT_THROW(empty.rpc_call("ping", json::object()), std::logic_error);
    EXPECT_EQ(call(kNoDeadline, nullptr), "MCP client has no transport");
}

TEST(McpClient, PagingFollowsCursorsAndRefusesARepeat) {
    struct Case {
        const char* what;
        std::vector<std::string> cursors;  // next cursor of page i; "" ends
        std::string expected;              // tool names gathered, or the error
    } cases[] = {
        {"three pages", {"A", "B", ""}, "t0,t1,t2"},
        {"same cursor again", {"A", "A"}, "MCP tools/list returned the same nextCursor repeatedly"},
        {"cycle of two", {"A", "B", "A"}, "MCP tools/list returned the same nextCursor repeatedly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex sent_mutex;  // the handler runs on the server's threads
        std::vector<json> sent;
        FakeServer server;
        // Page i lists tool t<i> and returns cursors[i] as nextCursor unless that entry is empty
        // or missing.
        server.on([&](const Seen& s, httplib::Response& res) {
            if (s.method != "tools/list") return false;
            std::lock_guard lock(sent_mutex);
            sent.push_back(s.body["params"]);
            std::size_t page = sent.size() - 1;
            json result = json::object({{"tools", json::array({tool_def("t" + std::to_string(page))})}});
            if (page < c.cursors.size() && !c.cursors[page].empty()) result["nextCursor"] = c.cursors[page];
            res.set_content(ok(s.body, result).dump(-1), "application/json");
            return true;
        });
        MCPClient client(server.url());
        std::string got;
        try {
            // Tool names from every page are joined in order; on failure the error text is kept
            // instead.
            for (const auto& d : client.get_tool_definitions()) got += (got.empty() ? "" : ",") + d.name;
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
        std::lock_guard lock(sent_mutex);
        // In every case at least two pages are fetched: the first request has empty params and the
        // second carries cursor A. In the cycle case A returns after B, so any cursor already
        // followed is refused, not only one equal to the last.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0], json::object());
        EXPECT_EQ(sent[1], json::object({{"cursor", "A"}}));
    }
}

TEST(McpClient, ToolResultsAreCheckedAgainstListedSchemas) {
    // Outlives the server, whose threads read it.
    const json schema = json::object({{"type", "object"}, {"required", json::array({"id"})}});
    FakeServer server;
    server.on([&](const Seen& s, httplib::Response& res) {
        json result;
        if (s.method == "tools/list") {
            result = json::object({{"tools", json::array({tool_def("plain"), tool_def("typed", schema)})}});
        } else if (s.method == "tools/call") {
            // Every tool answers without structured content.
            result = json::object({{"content", json::array({json::object({{"type", "text"}, {"text", "hi"}})})}});
            if (s.body["params"]["name"] == json("failing")) result["isError"] = true;
        } else {
            return false;
        }
        res.set_content(ok(s.body, result).dump(-1), "application/json");
        return true;
    });
    MCPClient client(server.url());
    // Before any listing no tool is checked.
    EXPECT_EQ(client.call_tool_result("typed", json::object()).content.size(), 1u);
    // Listing the tools records typed's outputSchema, and from then on its results must carry
    // structuredContent.
    auto tools = client.get_tools();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(client.call_tool_result("plain", json::object()).content.size(), 1u);
    EXPECT_EQ(error_of([&] { client.call_tool_result("typed", json::object()); }),
              "MCP tool advertised outputSchema but returned no structuredContent");
    // The MCPTool returned by get_tools applies the same check.
    EXPECT_EQ(error_of([&] { tools[1]->execute(json::object()); }),
              "MCP tool advertised outputSchema but returned no structuredContent");
    EXPECT_EQ(tools[0]->execute(json::object()), "hi");
    // The tool's parameters are its inputSchema alone, without the output schema.
    EXPECT_EQ(tools[1]->get_definition().parameters, json::object({{"type", "object"}}));
    // A tool that was never listed is not checked.
    EXPECT_EQ(client.call_tool_result("never-listed", json::object()).content.size(), 1u);
}

TEST(McpClient, ExpiredSessionStartsANewHandshake) {
    FakeServer server;
    std::atomic<int> generation{1};
    // Everything except initialize gets a 404 unless it carries the session id of the current
    // generation.
    server.on([&](const Seen& s, httplib::Response& res) {
        const std::string current = "session-" + std::to_string(generation.load());
        if (s.method == "initialize") {
            res.set_header("Mcp-Session-Id", current);
            res.set_content(ok(s.body, init_result()).dump(-1), "application/json");
            return true;
        }
        if (s.header("Mcp-Session-Id") != current) {
            res.status = 404;
            res.set_content("Session not found", "text/plain");
            return true;
        }
        return false;
    });
    MCPClient client(server.url());
    EXPECT_EQ(client.call_tool("echo", json::object())["echo"], json("tools/call"));
    generation = 2;  // the server restarted and forgot session-1
    // The first call after the switch fails with the 404 and its hint, and the client drops its
    // session id and initialized state.
    std::string error = error_of([&] { client.call_tool("echo", json::object()); });
    EXPECT_EQ(error.rfind("MCP error (HTTP 404) for ", 0), 0u) << error;
    EXPECT_NE(error.find(": Session not found \u2014 the server has no MCP endpoint"), std::string::npos);
    EXPECT_FALSE(client.is_initialized());
    EXPECT_EQ(client.http_session()->session_id(), "");
    // The next call runs a fresh handshake and is given session-2.
    EXPECT_EQ(client.call_tool("echo", json::object())["echo"], json("tools/call"));
    EXPECT_EQ(server.count("initialize"), 2);
    EXPECT_EQ(client.http_session()->session_id(), "session-2");

    // A raw call that meets the 404 resets the state as well.
    server.on([](const Seen&, httplib::Response& res) {
        res.status = 404;
        return true;
    });
    EXPECT_THROW(client.rpc_call("ping", json::object()), std::runtime_error);
    EXPECT_FALSE(client.is_initialized());
}

TEST(McpTool, TextForTheModel) {
    // Each case is a tools/call result and the text the tool hands on, or the error it throws.
    // Text items are joined by newlines and other items skipped; structuredContent is dumped;
    // empty content gives the whole result dumped; content without text gives the content array
    // dumped; isError throws with the text.
    struct Case {
        const char* what;
        json result;
        std::string expected;  // text, or the error
    } cases[] = {
        {"text items joined, image skipped",
         json::object({{"content", json::array({json::object({{"type", "text"}, {"text", "a"}}),
                                                json::object({{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}}),
                                                json::object({{"type", "text"}, {"text", "b"}})})}}),
         "a\nb"},
        {"structured content", json::object({{"content", json::array()}, {"structuredContent", json::object({{"x", 1}})}}),
         R"({"x":1})"},
        {"empty content gives the raw result", json::object({{"content", json::array()}, {"k", "v"}}),
         R"({"content":[],"k":"v"})"},
        {"non-text content", json::object({{"content", json::array({json::object({{"type", "image"}})})}}),
         R"([{"type":"image"}])"},
        {"error result", json::object({{"content", json::array({json::object({{"type", "text"}, {"text", "boom"}})})},
                                       {"isError", true}}),
         "MCP tool execution error: boom"},
    };
    FakeServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.on([&](const Seen& s, httplib::Response& res) {
            if (s.method != "tools/call") return false;
            res.set_content(ok(s.body, c.result).dump(-1), "application/json");
            return true;
        });
        // Legacy mode: a fresh client per call, initialized each time.
        MCPTool tool(server.url(), "t", "a tool", json::object({{"type", "object"}}));
        // The tool's text is thrown, so error_of yields it and an error message alike.
        EXPECT_EQ(error_of([&] { throw std::runtime_error(tool.execute(json::object({{"q", 1}}))); }), c.expected);
    }
    // Five cases use five fresh clients, which means five handshakes.
    EXPECT_EQ(server.count("initialize"), 5);
    auto seen = server.seen();
    // The tool sends its own name together with the arguments it was given.
    EXPECT_EQ(seen.back().body["params"], json::object({{"name", "t"}, {"arguments", json::object({{"q", 1}})}}));
}

TEST(McpHookTransport, ForwardsOverTheClient) {
    FakeServer server;
    // hooks/fail gets a JSON-RPC error, hooks/slow is held until the server goes away, and
    // hooks/late answers 500 after 1.5 s; everything else gets the echo.
    server.on([&](const Seen& s, httplib::Response& res) {
        if (s.method == "hooks/fail") {
            json error = json::object({{"jsonrpc", "2.0"}, {"id", s.body["id"]},
                                       {"error", json::object({{"code", -32601}, {"message", "no hook"}})}});
            res.set_content(error.dump(-1), "application/json");
            return true;
        }
        if (s.method == "hooks/slow") {
            server.hold();
            res.status = 500;
            return true;
        }
        if (s.method == "hooks/late") {
            std::this_thread::sleep_for(1500ms);
            res.status = 500;
            return true;
        }
        return false;
    });
    auto client = std::make_shared<MCPClient>(server.url());
    HttpJsonRpcTransport http(client);
    StdioJsonRpcTransport stdio(client);  // the same routine under the other name
    // Returns the reply text, or the error prefixed so that protocol errors can be told apart from
    // other failures.
    auto request = [&](zelvatro::RpcTransport& t, std::string text, Clock::time_point deadline = kNoDeadline,
                       std::shared_ptr<CancelToken> token = nullptr) {
        try {
            return zelvatro::async::run_sync(t.request_async(RpcRequest{std::move(text), deadline, token}));
        } catch (const RpcProtocolError& e) {
            return "protocol: " + std::string(e.what());
        } catch (const std::exception& e) {
            return "error: " + std::string(e.what());
        }
    };

    // A valid request is forwarded with the same method and params, and its result comes back
    // under the caller's own string id.
    EXPECT_EQ(request(http, R"({"jsonrpc":"2.0","id":"h1","method":"hooks/run","params":{"a":1}})"),
              R"({"id":"h1","jsonrpc":"2.0","result":{"echo":"hooks/run"}})");
    // A JSON-RPC error from the server becomes a reply with code -32000 and the client's error
    // text, not the server's -32601.
    EXPECT_EQ(request(stdio, R"({"jsonrpc":"2.0","id":"h2","method":"hooks/fail","params":null})"),
              R"({"error":{"code":-32000,"message":"MCP HTTP RPC error: no hook"},"id":"h2","jsonrpc":"2.0"})");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body["params"], json::object({{"a", 1}}));
    // null params are forwarded as null.
    EXPECT_EQ(seen[1].body["params"], json());

    const std::string invalid_json = "protocol: Hook RPC transport received invalid request JSON";
    const std::string invalid_envelope = "protocol: Hook RPC transport received invalid JSON-RPC envelope";
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"{nope", invalid_json},
        {"", invalid_json},
        {R"([1])", invalid_envelope},
        {R"({"jsonrpc":"1.0","id":"x","method":"m","params":{}})", invalid_envelope},
        {R"({"id":"x","method":"m","params":{}})", invalid_envelope},
        {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})", invalid_envelope},
        {R"({"jsonrpc":"2.0","method":"m","params":{}})", invalid_envelope},
        {R"({"jsonrpc":"2.0","id":"x","method":5,"params":{}})", invalid_envelope},
        {R"({"jsonrpc":"2.0","id":"x","method":"m"})", invalid_envelope},
    };
    // Text that is not JSON, or not a JSON-RPC 2.0 request with a string id, a string method and
    // params, is refused before sending, as the unchanged log of two shows next.
    for (const auto& c : cases) EXPECT_EQ(request(http, c.text), c.expected) << c.text;

    const std::string valid = R"({"jsonrpc":"2.0","id":"h3","method":"hooks/slow","params":{}})";
    // An expired deadline or a cancelled token is caught before dispatch, so nothing reaches the
    // server.
    EXPECT_EQ(request(http, valid, Clock::now() - 1ms), "error: hook RPC deadline elapsed before transport dispatch");
    auto cancelled = std::make_shared<CancelToken>();
    cancelled->cancel();
    EXPECT_EQ(request(http, valid, kNoDeadline, cancelled), "error: hook RPC cancelled before transport dispatch");
    EXPECT_EQ(server.seen().size(), 2u);

    // Cancelled in flight: the client's own error, not a reply.
    auto token = std::make_shared<CancelToken>();
    std::thread canceller([&] {
        if (server.wait_for("hooks/slow")) token->cancel();
    });
    EXPECT_EQ(request(http, valid, kNoDeadline, token), "error: MCP RPC cancelled");
    canceller.join();
    // Past the deadline in flight, likewise: the deadline decides, never an HTTP timeout that fired
    // just before it (which the transport would answer with the failed-call reply).
    const std::string at_deadline = R"({"jsonrpc":"2.0","id":"h4","method":"hooks/late","params":{}})";
    // hooks/late answers only after 1.5 s, well past the 300 ms deadline; the thirty repeats give
    // a timing race between deadline and HTTP timeout many chances to show.
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(request(http, at_deadline, Clock::now() + 300ms), "error: MCP RPC deadline elapsed");
    }

    // Both transports refuse a null client, and for one of them the thrown text is checked.
    EXPECT_THROW(HttpJsonRpcTransport(nullptr), std::invalid_argument);
    EXPECT_EQ(error_of([] { StdioJsonRpcTransport t(nullptr); }), "Hook RPC transport requires an MCP client");
}

}  // namespace
