// async_post, async_get and async_post_stream: one process-wide connection cache, driven on the
// awaiting executor.

#include "connection_cache.hpp"

#include <asio/use_awaitable.hpp>

namespace zelvatro::async {

namespace {

detail::ConnectionCache& shared_cache() {
    // Closed soon after use: a kept-alive connection holds a server that wants to stop.
    static detail::ConnectionCache cache(detail::CacheConfig{0, 16, 0, std::chrono::milliseconds(1000)});
    return cache;
}

asio::awaitable<HttpResponse> buffered_exchange(detail::Request request) {
    auto& cache = shared_cache();
    auto t = detail::make_transfer(std::move(request), cache.easy_config());
    detail::prepare_buffered(*t);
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
