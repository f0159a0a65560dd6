// Arbitrary request bodies through the server's JSON-RPC dispatch, in process and without sockets:
// parse, method table, parameter readers, the stream writer, and each body once on a graph-backed
// server (a graph run) and once on a program-backed one (durable runs, lookups and cancels through
// the adapter, the collaboration checks). Every answer must be a status the server documents, and
// every JSON answer must parse back.
//
// The same bytes, read as what a connection receives, go through the HTTP request parser once
// whole and once cut at points drawn from the bytes: both must read the same requests (and the
// same interim and error events), each within the limits, and every request read must be framed
// by CR LF line ends throughout (its head, and a chunked body's lines), so that no other reader
// could find another boundary in its bytes; it must be HTTP/1.x with a target of visible ASCII,
// and kept alive exactly as its version and Connection options say.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "request_parser.hpp"
#include "server_impl.hpp"
#include "zelvatro/a2a/collaboration_mailbox.hpp"
#include "zelvatro/program/runtime.hpp"

using namespace zelvatro;

namespace {

class EchoNode : public graph::GraphNode {
public:
    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
        graph::NodeResult result;
        result.writes.push_back({"response", input.state.get("prompt"), 0});
        co_return result;
    }
    std::string get_name() const override { return "echo"; }
};

a2a::A2AServer& graph_server() {
    static a2a::A2AServer* instance = [] {
        auto engine = std::make_shared<graph::GraphEngine>();
        engine->chain({std::make_shared<EchoNode>()});
        return new a2a::A2AServer(engine, a2a::AgentCard{});
    }();
    return *instance;
}

// A program-backed server over a runtime in memory-backed storage. Every run leaves a file and a
// runtime entry behind, so the runtime and its directory are made anew every few hundred inputs.
class ProgramSide {
public:
    ProgramSide() : root_(root_directory()) { renew(); }
    ~ProgramSide() {
        server_.reset();
        runtime_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    a2a::A2AServer& server() {
        if (++uses_ > 512) renew();
        return *server_;
    }

private:
    static std::filesystem::path root_directory() {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                                : std::filesystem::temp_directory_path();
        return base / ("fuzz_a2a_server_" + std::to_string(::getpid()));
    }

    void renew() {
        server_.reset();
        runtime_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        std::filesystem::create_directories(root_);
        uses_ = 0;
        program::Budget ceiling;
        ceiling.wall_time_ms = 60000;
        ceiling.max_core_steps = 10;
        const program::ProgramVersion version = program::ProgramVersion::create(
            "owner-b", "echo", program::PolicySnapshot({"cap.read"}, {"effect.notify"}, ceiling));
        runtime_ = std::make_shared<program::ProgramRuntime>(root_ / std::to_string(generation_++));
        runtime_->register_program(version, [](program::ProgramContext& ctx) {
            const json& input = ctx.invocation().input;
            return program::ProgramOutcome::completed(input.is_object() && input.contains("prompt") ? input["prompt"]
                                                                                                   : input);
        });
        // A mailbox without links: collaboration messages are read and refused.
        auto mailbox = std::make_shared<a2a::CollaborationMailbox>("owner-b", "agent-b");
        server_ = std::make_unique<a2a::A2AServer>(
            runtime_, version, "owner-b", a2a::AgentCard{}, mailbox,
            [](std::string_view) { return a2a::CollaborationPeerIdentity{"owner-a", "agent-a"}; });
    }

    std::filesystem::path root_;
    std::shared_ptr<program::ProgramRuntime> runtime_;
    std::unique_ptr<a2a::A2AServer> server_;
    int uses_ = 0;
    int generation_ = 0;
};

void check_json(std::string_view text) {
    try {
        json::parse(text);
    } catch (const json::exception&) {
        std::abort();
    }
}

void dispatch(a2a::A2AServer& server, std::string_view body, const a2a::HttpRequest& request) {
    a2a::A2AServer::Impl& impl = a2a::A2AServerInProcess::impl(server);
    a2a::HttpResponse response;
    try {
        impl.handle_jsonrpc(request, std::string(body), response);
    } catch (const json::exception&) {
        // Writing an answer that holds invalid UTF-8 throws; the route answers that with 500.
        return;
    }
    if (response.stream) {
        if (response.content_type != "text/event-stream") std::abort();
        std::string stream;
        response.stream([&](std::string_view piece, bool) { stream.append(piece); });
        // Frames: "data: " JSON "\n\n".
        std::size_t at = 0;
        while (at < stream.size()) {
            if (stream.compare(at, 6, "data: ") != 0) std::abort();
            const std::size_t end = stream.find("\n\n", at);
            if (end == std::string::npos) std::abort();
            check_json(std::string_view(stream).substr(at + 6, end - at - 6));
            at = end + 2;
        }
        return;
    }
    if (response.status == 204) {
        if (!response.body.empty()) std::abort();
    } else if (response.status == 200) {
        check_json(response.body);
    } else {
        std::abort();
    }
}

// ---- the request parser ------------------------------------------------------------------------

constexpr a2a::RequestParser::Limits parser_limits{2048, 4096};

// A line of `text` from `at` up to CR LF, holding neither CR nor LF itself; false if there is none.
bool crlf_line(std::string_view text, std::size_t& at, std::string_view& line) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) return false;
    line = text.substr(at, end - at);
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    at = end + 2;
    return true;
}

// The bytes a request was read from, framed with CR LF alone: the head, then the body as declared
// or in chunks that decode to the body read.
void check_framing(std::string_view raw, const a2a::HttpRequest& request) {
    std::size_t at = 0;
    while (raw.compare(at, 2, "\r\n") == 0) at += 2;
    std::string_view line;
    bool first = true;
    for (;;) {
        if (!crlf_line(raw, at, line)) std::abort();
        if (line.empty()) break;
        if (!first && (line[0] == ' ' || line[0] == '\t')) std::abort();
        first = false;
    }
    const std::string_view rest = raw.substr(at);
    if (!request.has_header("Transfer-Encoding")) {
        if (rest != request.body) std::abort();
        return;
    }
    std::string body;
    at = 0;
    for (;;) {
        if (!crlf_line(rest, at, line)) std::abort();
        std::size_t size = 0, digits = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
            const char d = line[digits];
            size = size * 16 + static_cast<std::size_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
            if (size > parser_limits.max_body_bytes) std::abort();
            ++digits;
        }
        if (digits == 0) std::abort();
        if (digits < line.size() && line.find(';', digits) == std::string_view::npos) std::abort();
        if (size == 0) break;
        if (rest.size() - at < size + 2 || rest.compare(at + size, 2, "\r\n") != 0) std::abort();
        body.append(rest.substr(at, size));
        at += size + 2;
    }
    do {
        if (!crlf_line(rest, at, line)) std::abort();
    } while (!line.empty());
    if (at != rest.size() || body != request.body) std::abort();
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Whether an option of the request's Connection fields (comma-separated tokens) is `option`.
bool connection_option(const a2a::HttpRequest& request, std::string_view option) {
    const auto [first, last] = request.headers.equal_range("Connection");
    for (auto it = first; it != last; ++it) {
        std::string_view list = it->second;
        for (;;) {
            const std::size_t comma = list.find(',');
            std::string_view member = list.substr(0, comma);
            while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
            while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
            if (same_letters(member, option)) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return false;
}

// A request read has its target in one of the four forms, and only a path or an http(s) URI gives
// a path that can reach a route: a path ("/"), "*", a URI ("scheme://authority..."), or with
// CONNECT a host and port ("host:digits", nothing that begins a path, query or user).
void check_target(const a2a::HttpRequest& request) {
    const std::string& target = request.target;
    const bool routable = !request.path.empty() && request.path.front() == '/';
    if (target.front() == '/' || target == "*") {
        if (routable != (target != "*")) std::abort();
        return;
    }
    const std::size_t separator = target.find("://");
    if (separator != std::string::npos && separator > 0 && std::isalpha(static_cast<unsigned char>(target[0]))) {
        const std::string scheme = target.substr(0, separator);
        for (const char c : scheme)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') std::abort();
        const char after = separator + 3 < target.size() ? target[separator + 3] : '/';
        if (after == '/' || after == '?' || after == '#') std::abort();  // no authority
        if (routable != (same_letters(scheme, "http") || same_letters(scheme, "https"))) std::abort();
        return;
    }
    if (request.method != "CONNECT" || routable) std::abort();
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) std::abort();
    for (std::size_t i = colon + 1; i < target.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(target[i]))) std::abort();
    if (target.find_first_of("/?#@") != std::string::npos) std::abort();
}

// A request read is HTTP/1.x, its target visible ASCII, and it is kept alive as its version and
// Connection options say: never after "close", nor after an HTTP/1.0 request that did not ask.
void check_request_line(const a2a::HttpRequest& request) {
    if (request.version_major != 1 || request.version_minor < 0 || request.version_minor > 9) std::abort();
    if (request.target.empty() || request.method.empty()) std::abort();
    for (const char c : request.target)
        if (c < 0x21 || c > 0x7e) std::abort();
    const bool http11 = request.version_minor >= 1;
    const bool asked = !connection_option(request, "close") && (http11 || connection_option(request, "keep-alive"));
    const bool upgrade = connection_option(request, "upgrade") && request.has_header("Upgrade");
    const bool expected = asked && !upgrade && request.method != "CONNECT" &&
                          (http11 || !request.has_header("Transfer-Encoding"));
    if (request.keep_alive != expected) std::abort();
}

// What a connection would see: each request, each "100 Continue", and the error that ends it.
std::vector<std::string> parse_events(std::string_view bytes, const std::vector<std::size_t>& cuts) {
    a2a::RequestParser parser(parser_limits);
    std::vector<std::string> events;
    std::string pending;
    std::size_t from = 0;
    std::size_t taken = 0;          // bytes consumed
    std::size_t request_start = 0;  // where the request being read began
    for (std::size_t cut : cuts) {
        pending.append(bytes.substr(from, cut - from));
        from = cut;
        while (!pending.empty()) {
            const a2a::RequestParser::Step step = parser.feed(pending);
            if (step.consumed > pending.size()) std::abort();
            pending.erase(0, step.consumed);
            taken += step.consumed;
            if (step.event == a2a::RequestParser::Event::more) {
                if (step.consumed == 0) std::abort();  // no progress on bytes it was offered
                continue;
            }
            if (step.event == a2a::RequestParser::Event::continue_expected) {
                events.push_back("continue");
                continue;
            }
            if (step.event == a2a::RequestParser::Event::error) {
                const int status = parser.error_status();
                if (status != 400 && status != 413 && status != 431 && status != 501) std::abort();
                events.push_back("error " + std::to_string(status));
                return events;
            }
            a2a::HttpRequest request = parser.take_request();
            check_framing(bytes.substr(request_start, taken - request_start), request);
            check_request_line(request);
            check_target(request);
            request_start = taken;
            if (request.body.size() > parser_limits.max_body_bytes) std::abort();
            if (request.target.size() > parser_limits.max_head_bytes) std::abort();
            std::string event = request.method + " " + request.target + " " + request.path + " " +
                                std::to_string(request.version_major) + "." + std::to_string(request.version_minor) +
                                (request.keep_alive ? " keep" : " close");
            for (const auto& [name, value] : request.headers) event += "|" + name + ":" + value;
            event += "|" + request.body;
            events.push_back(std::move(event));
            if (!request.keep_alive) return events;  // the connection reads nothing after it
        }
    }
    return events;
}

void parse_split(std::string_view bytes) {
    const std::vector<std::size_t> whole{bytes.size()};
    const std::vector<std::string> expected = parse_events(bytes, whole);
    std::seed_seq seed(bytes.begin(), bytes.end());
    std::mt19937 random(seed);
    std::vector<std::size_t> cuts;
    const std::size_t count = bytes.empty() ? 0 : random() % 16;
    for (std::size_t i = 0; i < count; ++i) cuts.push_back(random() % (bytes.size() + 1));
    cuts.push_back(bytes.size());
    std::sort(cuts.begin(), cuts.end());
    if (parse_events(bytes, cuts) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ProgramSide program_side;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    parse_split(body);
    dispatch(graph_server(), body, a2a::HttpRequest{});
    a2a::HttpRequest with_identity;
    with_identity.headers.emplace("Authorization", "Bearer fuzz");
    dispatch(program_side.server(), body, with_identity);
    return 0;
}
