// async_post, async_get, async_post_until and async_post_stream: transfers on the awaiting
// executor, on one process-wide cache of kept-alive connections.

#include "connection_cache.hpp"

#include <asio/use_awaitable.hpp>

namespace zelvatro::async {

namespace {

// A kept-alive connection holds a worker of a thread-per-connection server, and such a server's
// stop waits for it: idle ones are closed soon, and only a few are kept per origin. Both are well
// inside the usual server idle timeouts (5 s and up), so a reused connection is rarely one that
// the server is closing at the same moment.
constexpr detail::CacheConfig kSharedCache{
    .max_connections = 0,
    .max_idle = 32,
    .max_idle_per_origin = 4,
    .max_age_seconds = 0,
    .close_idle_after = std::chrono::milliseconds(1000),
};

detail::ConnectionCache& shared_cache() {
    // Transfers hold the cache too: one still running when statics are destroyed keeps it alive.
    static const std::shared_ptr<detail::ConnectionCache> cache = std::make_shared<detail::ConnectionCache>(kSharedCache);
    return *cache;
}

asio::awaitable<HttpResponse> buffered_exchange(detail::Request request,
                                                std::function<bool(const HttpResponse&)> answered = nullptr,
                                                std::chrono::milliseconds grace = {}) {
    auto& cache = shared_cache();
    auto t = detail::make_transfer(std::move(request), cache.easy_config());
    detail::prepare_buffered(*t);
    t->answered = std::move(answered);
    t->answer_grace = grace;
    co_return co_await detail::start_cached_transfer<HttpResponse>(cache, std::move(t), asio::use_awaitable);
}

}  // namespace

asio::awaitable<HttpResponse> async_post(asio::any_io_executor, std::string host, std::string port, std::string path,
                                         std::string body, Headers headers, bool https, RequestOptions options) {
    co_return co_await buffered_exchange(detail::http_request(std::move(host), std::move(port), std::move(path),
                                                              std::move(body), std::move(headers), https, options,
                                                              true));
}

asio::awaitable<HttpResponse> async_get(asio::any_io_executor, std::string host, std::string port, std::string path,
                                        Headers headers, bool https, RequestOptions options) {
    co_return co_await buffered_exchange(detail::http_request(std::move(host), std::move(port), std::move(path), {},
                                                              std::move(headers), https, options, false));
}

asio::awaitable<HttpResponse> async_post_until(asio::any_io_executor, std::string host, std::string port,
                                               std::string path, std::string body, Headers headers, bool https,
                                               std::function<bool(const HttpResponse&)> answered,
                                               std::chrono::milliseconds grace, RequestOptions options) {
    co_return co_await buffered_exchange(detail::http_request(std::move(host), std::move(port), std::move(path),
                                                              std::move(body), std::move(headers), https, options,
                                                              true),
                                         std::move(answered), grace);
}

asio::awaitable<HttpStreamResponse> async_post_stream(asio::any_io_executor ex, std::string host, std::string port,
                                                      std::string path, std::string body, Headers headers, bool https,
                                                      std::function<void(std::string_view)> on_chunk,
                                                      RequestOptions options) {
    auto& cache = shared_cache();
    auto t = detail::make_transfer(detail::http_request(std::move(host), std::move(port), std::move(path),
                                                        std::move(body), std::move(headers), https, options, true),
                                   cache.easy_config());
    detail::prepare_stream(*t, std::move(on_chunk), std::move(ex));
    co_return co_await detail::start_cached_transfer<HttpStreamResponse>(cache, std::move(t), asio::use_awaitable);
}

}  // namespace zelvatro::async
