// The schema-driven provider's streams and calls. First its HTTP stream receiver on 16 MiB of small
// text deltas in each built-in format, beside the official SDK's stream helper for that format on the
// same bytes ("ratio" is the SDK's time over ours: above 1 we are faster). Then complete_async calls
// per second at 16 in flight against a trivial local responder: over HTTP/1.1 keep-alive (cpp-httplib
// in this process; the openai SDK's calls per second against the same server give the ratio) and
// over HTTP/2 (Node's http2 secure server with a throwaway CA).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <httplib.h>

#include "schema_provider/sse_parser.hpp"
#include "support/background_load.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"
#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/test_ca.hpp"

namespace {

using namespace zelvatro;
using Clock = std::chrono::steady_clock;

// 16 << 20 is 16,777,216 bytes, the target size of each generated stream.
constexpr std::size_t kStreamBytes = 16u << 20;
// receive hands the parser slices of at most 16,384 bytes.
constexpr std::size_t kBlockBytes = 16u << 10;  // what curl hands over per read at most

struct Format {
    const char* schema;  // built-in schema key
    const char* sdk;     // the digest script's helper
};
// The position of each entry matches both make_stream's format switch (0 chat, 1 responses, 2
// claude, otherwise gemini) and the benchmark argument from DenseRange(0, 3).
const Format kFormats[] = {
    {"openai", "chat"}, {"openai_responses", "responses"}, {"claude", "claude"}, {"gemini", "gemini"}};

// There are nine words, and make_stream picks them with i % 9, so the count here and that modulus
// must change together.
const char* const kWords[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "a ", "lazy ", "dog. "};

// bytes is what goes to the parser. text is what the parser's content must equal afterwards.
struct Stream {
    std::string bytes;
    std::string text;  // the concatenated deltas
};

// dump(-1) gives the text as a compact, quoted and escaped JSON string literal, ready to paste
// into the closing events.
std::string json_string(const std::string& text) { return json(text).dump(-1); }

// About 16 MiB of one service's stream: its opening events, text deltas of one word each, and its
// closing events (which repeat the whole text where the service does so).
Stream make_stream(int format) {
    Stream s;
    std::string& out = s.bytes;
    // The extra quarter (4 MiB) leaves room for the closing events, including the ones that repeat
    // the whole text.
    out.reserve(kStreamBytes + (kStreamBytes >> 2));
    std::string delta_head;
    std::string delta_tail;
    switch (format) {
        // Chat completions: one opening chunk carries the role and empty content, and every event
        // is a bare data line ending in a blank line.
        case 0:
            out += R"(data: {"id":"chatcmpl-b","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini",)"
                   R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"
                   "\n\n";
            delta_head =
                R"(data: {"id":"chatcmpl-b","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini",)"
                R"("choices":[{"index":0,"delta":{"content":")";
            delta_tail = "\"},\"finish_reason\":null}]}\n\n";
            break;
        // Responses: named events create the response, add the message item and add an empty
        // output_text part before any delta.
        case 1:
            out += "event: response.created\n"
                   R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_b","object":"response",)"
                   R"("status":"in_progress","output":[],"usage":null}})"
                   "\n\nevent: response.output_item.added\n"
                   R"(data: {"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"id":"msg_b",)"
                   R"("type":"message","status":"in_progress","role":"assistant","content":[]}})"
                   "\n\nevent: response.content_part.added\n"
                   R"(data: {"type":"response.content_part.added","sequence_number":2,"item_id":"msg_b","output_index":0,)"
                   R"("content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})"
                   "\n\n";
            // Every delta here carries the same sequence_number, 3; the closing events use 4, 5
            // and 6.
            delta_head = "event: response.output_text.delta\n"
                         R"(data: {"type":"response.output_text.delta","sequence_number":3,"item_id":"msg_b",)"
                         R"("output_index":0,"content_index":0,"delta":")";
            delta_tail = "\"}\n\n";
            break;
        // Claude: message_start and a text content_block_start open block 0, and the deltas then
        // target that index.
        case 2:
            out += "event: message_start\n"
                   R"(data: {"type":"message_start","message":{"id":"msg_b","type":"message","role":"assistant",)"
                   R"("content":[],"model":"claude-sonnet-4-5","stop_reason":null,"stop_sequence":null,)"
                   R"("usage":{"input_tokens":25,"output_tokens":1}}})"
                   "\n\nevent: content_block_start\n"
                   R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
                   "\n\n";
            delta_head = "event: content_block_delta\n"
                         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
            delta_tail = "\"}}\n\n";
            break;
        // Gemini: there is no opening event. Each chunk is a whole candidate with usage metadata,
        // and events end in CRLF CRLF instead of LF LF.
        default:
            delta_head = R"(data: {"candidates":[{"content":{"parts":[{"text":")";
            delta_tail = R"("}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":9,)"
                         R"("totalTokenCount":9},"modelVersion":"gemini-2.0-flash"})"
                         "\r\n\r\n";
            break;
    }
    // Deltas stop once the bytes pass 16 MiB minus 1/32, which is 15.5 MiB. The closing events are
    // appended after that.
    for (std::size_t i = 0; out.size() < kStreamBytes - (kStreamBytes >> 5); ++i) {
        // Each delta holds exactly one word, and the same word is appended to s.text, so text is
        // the exact concatenation the parser should produce.
        const char* word = kWords[i % 9];
        out += delta_head;
        out += word;
        out += delta_tail;
        s.text += word;
    }
    // The quoted full text is built once, because the responses format embeds it three times.
    const std::string text = json_string(s.text);
    switch (format) {
        // Chat: a finish chunk with an empty delta and "stop", then a usage-only chunk with empty
        // choices, then the [DONE] marker.
        case 0:
            out += R"(data: {"id":"chatcmpl-b","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini",)"
                   R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                   "\n\n"
                   R"(data: {"id":"chatcmpl-b","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini",)"
                   R"("choices":[],"usage":{"prompt_tokens":10,"completion_tokens":9999,"total_tokens":10009}})"
                   "\n\ndata: [DONE]\n\n";
            break;
        // Responses: output_text.done, output_item.done and response.completed each restate the
        // text. The item string is shared by the last two.
        case 1: {
            const std::string item = R"({"id":"msg_b","type":"message","status":"completed","role":"assistant",)"
                                     R"("content":[{"type":"output_text","text":)" + text + R"(,"annotations":[]}]})";
            out += "event: response.output_text.done\n"
                   R"(data: {"type":"response.output_text.done","sequence_number":4,"item_id":"msg_b","output_index":0,)"
                   R"("content_index":0,"text":)" + text + "}\n\n"
                   "event: response.output_item.done\n"
                   R"(data: {"type":"response.output_item.done","sequence_number":5,"output_index":0,"item":)" + item +
                   "}\n\nevent: response.completed\n"
                   R"(data: {"type":"response.completed","sequence_number":6,"response":{"id":"resp_b","object":"response",)"
                   R"("status":"completed","output":[)" + item +
                   R"(],"usage":{"input_tokens":10,"output_tokens":9999,"total_tokens":10009}}})"
                   "\n\n";
            break;
        }
        // Claude: the block is closed, message_delta carries the stop reason and output tokens,
        // and message_stop ends the stream. The text is not repeated.
        case 2:
            out += "event: content_block_stop\n"
                   R"(data: {"type":"content_block_stop","index":0})"
                   "\n\nevent: message_delta\n"
                   R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                   R"("usage":{"output_tokens":9999}})"
                   "\n\nevent: message_stop\n"
                   R"(data: {"type":"message_stop"})"
                   "\n\n";
            break;
        // Gemini: the final chunk has an empty text part and finishReason "STOP", so it adds
        // nothing to the content.
        default:
            out += R"(data: {"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP",)"
                   R"("index":0}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":9999,)"
                   R"("totalTokenCount":10008},"modelVersion":"gemini-2.0-flash"})"
                   "\r\n\r\n";
            break;
    }
    return s;
}

std::unique_ptr<llm::SchemaProvider> builtin(const char* schema) {
    // No base URL is set, because these providers only parse bytes handed to SseParser and are
    // never used to connect.
    llm::SchemaProvider::Config c;
    c.schema = schema;
    c.api_key = "k";
    return llm::SchemaProvider::create(c);
}

// One whole stream through the receiver, as the transfer feeds it; the deltas are gathered as the
// SDK helpers gather them.
ChatCompletion receive(const llm::SchemaProvider& provider, const std::string& bytes) {
    std::string streamed;
    // Every chunk the parser reports is appended here, so the check below compares what was
    // streamed with what the final result holds.
    llm::schema_stream::ChunkCallback on_chunk = [&](const std::string& c) { streamed += c; };
    llm::schema_stream::SseParser parser(provider, on_chunk, nullptr, nullptr);
    // The status is set before any bytes arrive, as the transfer would report a 200 response
    // before its body.
    parser.set_status(200);
    // The last slice is whatever remains after the full 16 KiB slices. A false return from feed
    // stops feeding early, and any error is surfaced just below.
    for (std::size_t off = 0; off < bytes.size(); off += kBlockBytes)
        if (!parser.feed(bytes.data() + off, std::min(kBlockBytes, bytes.size() - off))) break;
    if (parser.error()) std::rethrow_exception(parser.error());
    ChatCompletion c = parser.result();
    // The streamed deltas and the assembled content must agree exactly, or the round throws.
    if (streamed != c.message.content) throw std::runtime_error("streamed text differs from the content");
    return c;
}

// The command runs through a shell pipe, and all of its standard output is collected. fgets reads
// at most 255 characters at a time, and appending each piece keeps long lines whole. The exit
// status is not checked.
std::string run_node(const std::string& args) {
    const std::string cmd = test::node22_binary() + " " + args;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start node");
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) out += line;
    ::pclose(pipe);
    return out;
}

void BM_SchemaSseVsSdk(benchmark::State& state) {
    const Format& format = kFormats[state.range(0)];
    const Stream stream = make_stream(static_cast<int>(state.range(0)));
    auto provider = builtin(format.schema);
    // The stream is read back once before timing, so a format the receiver gets wrong fails at
    // once instead of being timed.
    if (receive(*provider, stream.bytes).message.content != stream.text)
        throw std::runtime_error(std::string("the ") + format.schema + " stream did not read back");

    // mkstemp replaces the X's with a unique name and creates the file. The file is closed and
    // then rewritten with the stream, so the Node helper reads the very same bytes.
    char path[] = "/tmp/zelvatro-sse-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    // The temporary ofstream is flushed and closed at the end of this statement, before Node opens
    // the file.
    std::ofstream(path, std::ios::binary) << stream.bytes;

    double ours_ms = 0;
    double sdk_ms = 0;
    for (auto _ : state) {
        constexpr int kRounds = 5;
        const auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(receive(*provider, stream.bytes));
        // With Iterations(1) this holds the one iteration's mean over five whole streams.
        ours_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;

        const std::string out = run_node(test::peers_dir() + "/llm/schema_stream_digest.mjs " + format.sdk +
                                         " --bench " + path + " 2");
        // Any output that does not start with "BENCH " marks the helper as failed. The temporary
        // file is removed before skipping, since the unlink after the loop is not reached.
        if (out.rfind("BENCH ", 0) != 0) {
            ::unlink(path);
            state.SkipWithError(("the SDK helper failed: " + out).c_str());
            return;
        }
        // Everything after the six-character "BENCH " prefix is read as the SDK's milliseconds for
        // one stream.
        sdk_ms = std::stod(out.substr(6));
    }
    ::unlink(path);
    const double mib = static_cast<double>(stream.bytes.size()) / 1048576.0;
    state.SetLabel(format.schema);
    state.counters["ours_ms"] = ours_ms;
    state.counters["sdk_ms"] = sdk_ms;
    // Throughput is MiB divided by seconds: 16 MiB read in 80 ms gives 200 MiB/s.
    state.counters["ours_MiB_per_s"] = mib / (ours_ms / 1000.0);
    state.counters["sdk_MiB_per_s"] = mib / (sdk_ms / 1000.0);
    // This is the SDK's time over ours, so 120 ms against 80 ms gives 1.5, meaning ours is faster.
    state.counters["ratio"] = sdk_ms / ours_ms;
}
BENCHMARK(BM_SchemaSseVsSdk)->DenseRange(0, 3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- complete_async calls per second -------------------------------------------------------

constexpr int kInFlight = 16;
// Each measured run makes 4000 calls, shared among the kInFlight callers.
constexpr int kCalls = 4000;

// The fixed answer's content is "ok", so a well-read response passes the caller's empty-content
// check.
const std::string kAnswer =
    R"({"id":"c","object":"chat.completion","created":0,"model":"m","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

struct Responder {
    Responder() {
        // One worker per kept-alive connection, so that no call waits for a free worker.
        server.set_tcp_nodelay(true);
        // The very high limit keeps a kept-alive connection from being closed after a set number
        // of requests during a run.
        server.set_keep_alive_max_count(1000000);
        server.new_task_queue = [] { return new httplib::ThreadPool(40); };
        // This is the only route. Every POST gets the same answer whatever its body, so server
        // work stays trivial.
        server.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kAnswer, "application/json");
        });
        // Binding to a free port on loopback comes before the listening thread starts, so url() is
        // valid as soon as the constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Responder() {
        // stop() makes listen_after_bind return, so the join can finish.
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    httplib::Server server;
    int port = 0;
    std::thread thread;
};

struct Rate {
    double calls_per_s = 0;
    int failures = 0;
    std::string first_error;
};

// All callers share one left counter and one Rate through pointers. Each loop claims a call and
// then awaits it, and it ends once the counter reaches zero.
asio::awaitable<void> caller(llm::SchemaProvider* provider, const CompletionParams* params, int* left, Rate* rate) {
    while (*left > 0) {
        // The call is claimed before the await, so callers waiting on their own calls cannot start
        // more than calls in total.
        --*left;
        try {
            ChatCompletion c = co_await provider->complete_async(*params);
            // An answer with empty content counts as a failure, just like a thrown error.
            if (c.message.content.empty()) throw std::runtime_error("empty answer");
        } catch (const std::exception& e) {
            // Only the first failure's message is kept, and every failure is counted.
            if (rate->failures++ == 0) rate->first_error = e.what();
        }
    }
}

Rate calls_per_second(llm::SchemaProvider& provider, int calls) {
    // The request is one user message "hello" with no model set, so the provider's default_model
    // is used.
    CompletionParams params;
    ChatMessage m;
    m.role = "user";
    m.content = "hello";
    params.messages.push_back(std::move(m));
    asio::io_context loop;
    int left = calls;
    Rate rate;
    // kInFlight callers are spawned on one loop, which keeps at most 16 calls outstanding.
    for (int i = 0; i < kInFlight; ++i) asio::co_spawn(loop, caller(&provider, &params, &left, &rate), asio::detached);
    const auto start = Clock::now();
    // run() returns once every caller has finished, which is when left has reached zero and the
    // last awaited call is done.
    loop.run();
    // The rate counts every call, failed or not: 4000 calls in 2 s gives 2000 calls per second.
    rate.calls_per_s = calls / std::chrono::duration<double>(Clock::now() - start).count();
    return rate;
}

// Failed calls are counted, and the first one's text shown, rather than ending the run.
void report(benchmark::State& state, const Rate& rate, const char* label) {
    state.counters["calls_per_s"] = rate.calls_per_s;
    state.counters["failed_calls"] = rate.failures;
    state.SetLabel(rate.failures ? std::string(label) + "; first failure: " + rate.first_error : std::string(label));
}

std::unique_ptr<llm::SchemaProvider> openai_at(const std::string& base_url, bool http2) {
    llm::SchemaProvider::Config c;
    c.schema = "openai";
    c.api_key = "k";
    c.default_model = "m";
    c.base_url = base_url;
    c.allow_plaintext_loopback = true;
    c.use_http2 = http2;
    return llm::SchemaProvider::create(c);
}

void BM_CompleteAsyncHttp1(benchmark::State& state) {
    Responder responder;
    auto provider = openai_at(responder.url(), false);
    Rate ours;
    double sdk = 0;
    for (auto _ : state) {
        // The warm-up calls open the keep-alive connections, and their rate is discarded.
        calls_per_second(*provider, 400);  // warm-up: opens the connections
        ours = calls_per_second(*provider, kCalls);
        // The SDK script gets the same base URL, call count and in-flight count as ours.
        const std::string out = run_node(test::peers_dir() + "/llm/chat_calls_bench.mjs " + responder.url() + "/v1 " +
                                         std::to_string(kCalls) + " " + std::to_string(kInFlight));
        // Without a "RATE " line, sdk stays 0 and the SDK counter and ratio are left out of the
        // report.
        if (out.rfind("RATE ", 0) == 0) sdk = std::stod(out.substr(5));
    }
    report(state, ours, "16 in flight, keep-alive");
    if (sdk > 0) {
        state.counters["sdk_calls_per_s"] = sdk;
        // This ratio is ours over the SDK's rate, so above 1 means ours is faster.
        state.counters["ratio"] = ours.calls_per_s / sdk;
    }
}
BENCHMARK(BM_CompleteAsyncHttp1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CompleteAsyncHttp2(benchmark::State& state) {
    test::TestCa ca;
    // The CA file is held for the whole benchmark, alongside the Node responder that presents a
    // certificate from it.
    test::ScopedCertFile trust(ca.ca_file());
    test::NodePeer peer("llm/chat_responder.js", {ca.server_cert(), ca.server_key()});
    // The responder announces itself with a line starting "H2 ", and the text after that
    // three-character prefix is used as its port.
    const auto h2 = peer.process.wait_for_line("H2 ");
    if (!h2) {
        state.SkipWithError("the http2 responder did not start");
        return;
    }
    auto provider = openai_at("https://localhost:" + h2->substr(3), true);
    Rate ours;
    for (auto _ : state) {
        // These 400 calls are a warm-up, as in the HTTP/1.1 benchmark, and only the kCalls run is
        // reported.
        calls_per_second(*provider, 400);
        ours = calls_per_second(*provider, kCalls);
    }
    report(state, ours, "16 in flight, multiplexed, a new connection every 500 requests");
}
BENCHMARK(BM_CompleteAsyncHttp2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zelvatro::bench::run_quiet_and_loaded(argc, argv); }
