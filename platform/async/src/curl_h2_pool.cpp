// CurlH2Pool: concurrent calls share one HTTP/2 connection per origin, so one multi handle serves
// them all, on an engine thread.
//
// A connection takes a bounded number of requests. libcurl 7.88 sends RST_STREAM for each stream
// whose response ended without a Content-Length, after the stream has already closed. Servers that
// guard against rapid reset count those (nghttp2's budget is 1000, refilled at 33 a second) and
// end the connection with GOAWAY once the budget is spent, failing requests that are in flight on
// it. So after kRequestsPerEngine requests the next ones go to a fresh engine, whose multi handle
// opens its own connections; the old engine finishes the requests it holds and is then closed.
//
// A server's graceful GOAWAY, as libcurl 7.88.1 with nghttp2 1.52 reports it (tried against
// Node's server; libcurl's documentation says nothing of it):
// - A stream above GOAWAY's last stream id, or reset with REFUSED_STREAM, is closed by nghttp2
//   as refused, and libcurl sends it again on a new connection by itself, up to 5 times; then it
//   fails with CURLE_RECV_ERROR or CURLE_SEND_ERROR, "Connection died, tried 5 times before
//   giving up".
// - A request that libcurl starts on the connection after the GOAWAY has come is never sent
//   (nghttp2 opens no stream after GOAWAY, NGHTTP2_ERR_START_STREAM_NOT_ALLOWED) and ends with
//   CURLE_HTTP2, an empty error buffer and no response header, the only ending seen with that
//   code and no text; CURLINFO_REQUEST_SIZE and CURLINFO_SIZE_UPLOAD_T count it as sent all the
//   same. libcurl does not retry it, so the pool sends it once more, on a fresh engine: libcurl
//   may pick the closing connection again.
// - Every other failure is left as it is: a stream reset with another code (CURLE_HTTP2_STREAM,
//   "... was not closed cleanly: INTERNAL_ERROR (err 2)") or a connection that ended under open
//   streams (CURLE_PARTIAL_FILE, "... not closed cleanly before end of the underlying stream")
//   may have been processed, and libcurl does not tell which.
// libcurl itself, though, sends again one stream of a connection that died before any of that
// stream's answer came ("Connection died, retrying a fresh connect"), processed or not: seen when
// a server dropped the connection, after GOAWAY or without, and after a protocol error. Nothing in
// libcurl 7.88 turns that off. libcurl counts only the answer it has taken in, so it also sends
// again a stream whose head had come in a read made for another stream, when the server reset it
// with NO_ERROR before the answer's END_STREAM (which HTTP/2 does not allow): about half of such
// streams, with 16 in flight. It reads that reset as a clean end, and tells the pool nothing that
// sets it apart, so a body without a Content-Length cut that way is taken as whole.
//
// A server may answer in full (END_STREAM) before it has read all of the request body, and then
// stop the upload with RST_STREAM(NO_ERROR), as HTTP/2 allows; the answer stands. libcurl 7.88
// leaves such a transfer running while its upload cannot go on: with a Content-Length it spins on
// the upload until the timeout (for ever with none), or fails the next send with
// CURLE_HTTP2_STREAM and no text, also once the body has come whole. So the engine ends a transfer
// whose body has reached its Content-Length there, whatever the upload is doing, and the
// connection stays. Without a Content-Length libcurl either reads the stream to its end or fails
// that send the same way, at once, after a whole body and (with other streams in flight) after
// part of one, so the pool cannot take the body as whole and the call fails. With other streams
// in flight libcurl also drops some such answers with a Content-Length, head and all, when their
// frames came in a read made for another stream: those calls fail the same way, and no such
// failure is sent again.
// The texts the engine gives the endings libcurl leaves without one are in engine.cpp.

#include "engine.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <asio/use_awaitable.hpp>

namespace zelvatro::async {

namespace {

// Half of the smallest limit seen in servers (nghttp2's reset budget, nginx's requests per
// connection), so a connection never reaches either.
constexpr int kRequestsPerEngine = 500;

const detail::EngineConfig kEngineConfig{true, CURL_HTTP_VERSION_2TLS, 0, 0};

struct Generation {
    std::unique_ptr<detail::Engine> engine = std::make_unique<detail::Engine>(kEngineConfig);
    int started = 0;    // under State::mutex
    int in_flight = 0;  // under State::mutex
};

// Shared with the calls in flight, which outlive neither the engines nor their own generation.
struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Generation>> live;  // the last one takes new requests
    bool closed = false;

    std::shared_ptr<Generation> enter(detail::Engine*& engine) {
        std::unique_ptr<detail::Engine> retired;
        std::shared_ptr<Generation> g;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed) std::rethrow_exception(detail::aborted_error());
            if (live.empty() || live.back()->started >= kRequestsPerEngine) {
                if (!live.empty() && live.back()->in_flight == 0) {
                    retired = std::move(live.back()->engine);
                    live.pop_back();
                }
                live.push_back(std::make_shared<Generation>());
            }
            g = live.back();
            ++g->started;
            ++g->in_flight;
            engine = g->engine.get();
        }
        return g;  // `retired` joins its thread here, outside the lock
    }

    // `gone_away`: the engine holds a connection that took GOAWAY, so the next requests go to a
    // fresh one.
    void leave(const std::shared_ptr<Generation>& g, bool gone_away = false) {
        std::unique_ptr<detail::Engine> retired;
        {
            std::lock_guard<std::mutex> lock(mutex);
            --g->in_flight;
            if (gone_away) g->started = std::max(g->started, kRequestsPerEngine);
            if (!closed && g->in_flight == 0 && g != live.back()) {
                retired = std::move(g->engine);
                live.erase(std::find(live.begin(), live.end(), g));
            }
        }
    }

    void close() {
        std::vector<std::unique_ptr<detail::Engine>> engines;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            for (auto& g : live) engines.push_back(std::move(g->engine));
            live.clear();
        }
        // Each engine ends the transfers it still holds with operation_aborted, then joins.
    }
};

asio::awaitable<HttpResponse> multiplexed_exchange(std::shared_ptr<State> state, std::string url, std::string body,
                                                   Headers headers, RequestOptions options) {
    const auto start = detail::Clock::now();
    auto request = detail::url_request(std::move(url), std::move(body), headers, options);
    for (int attempt = 0;; ++attempt) {
        detail::Engine* engine = nullptr;
        auto generation = state->enter(engine);
        std::shared_ptr<detail::Transfer> transfer;
        std::exception_ptr error;
        HttpResponse response;
        try {
            transfer = detail::make_transfer(std::move(request), engine->easy_config());
            detail::prepare_buffered(*transfer);
            response = co_await detail::start_engine_transfer<HttpResponse>(*engine, transfer, asio::use_awaitable);
        } catch (...) {
            error = std::current_exception();
        }
        const bool again = error && transfer && transfer->never_sent && attempt == 0;
        state->leave(generation, again);
        if (!error) co_return response;
        if (!again) std::rethrow_exception(error);
        // The second try gets what is left of the first one's time.
        if (options.timeout_ms > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(detail::Clock::now() - start);
            if (spent.count() >= options.timeout_ms) std::rethrow_exception(detail::timed_out_error());
            options.timeout_ms -= spent.count();
        }
        request = detail::url_request(std::move(transfer->url), std::move(transfer->body), headers, options);
    }
}

}  // namespace

struct CurlH2Pool::Impl {
    std::shared_ptr<State> state = std::make_shared<State>();
    ~Impl() { state->close(); }
};

CurlH2Pool::CurlH2Pool() : impl_(std::make_unique<Impl>()) {}
CurlH2Pool::~CurlH2Pool() = default;

// Not a coroutine: the call takes its share of the state now, so a pool destroyed before the call
// is awaited ends it with operation_aborted.
asio::awaitable<HttpResponse> CurlH2Pool::async_post(std::string url, std::string body, Headers headers,
                                                     RequestOptions options) {
    return multiplexed_exchange(impl_->state, std::move(url), std::move(body), std::move(headers), options);
}

}  // namespace zelvatro::async
