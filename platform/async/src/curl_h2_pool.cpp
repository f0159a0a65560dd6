// CurlH2Pool: concurrent calls share one HTTP/2 connection per origin, so one multi handle serves
// them all, on an engine thread.
//
// A connection takes a bounded number of requests. libcurl 7.88 sends RST_STREAM for each stream
// whose response ended without a Content-Length, after the stream has already closed. Servers that
// guard against rapid reset count those (nghttp2's budget is 1000, refilled at 33 a second) and
// end the connection with GOAWAY once the budget is spent, failing requests that are in flight on
// it. So after kRequestsPerEngine requests the next ones go to a fresh engine, whose multi handle
// opens its own connections; the old engine finishes the requests it holds and is then closed.

#include "engine.hpp"

#include <algorithm>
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

    void leave(const std::shared_ptr<Generation>& g) {
        std::unique_ptr<detail::Engine> retired;
        {
            std::lock_guard<std::mutex> lock(mutex);
            --g->in_flight;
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
    auto request = detail::url_request(std::move(url), std::move(body), std::move(headers), options);
    detail::Engine* engine = nullptr;
    auto generation = state->enter(engine);
    std::exception_ptr error;
    HttpResponse response;
    try {
        auto t = detail::make_transfer(std::move(request), engine->easy_config());
        detail::prepare_buffered(*t);
        response = co_await detail::start_engine_transfer<HttpResponse>(*engine, std::move(t), asio::use_awaitable);
    } catch (...) {
        error = std::current_exception();
    }
    state->leave(generation);
    if (error) std::rethrow_exception(error);
    co_return response;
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
