// async_post, async_get and async_post_stream. A buffered exchange runs on one process-wide engine
// thread, started by the first call and kept; a stream runs on the awaiting executor.

#include "connection_cache.hpp"
#include "engine.hpp"

#include <asio/use_awaitable.hpp>

namespace zelvatro::async {

namespace {

// A fresh connection for every call: a kept-alive one holds a server worker between calls.
detail::ConnectionCache& shared_cache() {
    static detail::ConnectionCache cache(detail::CacheConfig{0, 0, 0, std::chrono::milliseconds(0)});
    return cache;
}

detail::Engine& shared_engine() {
    static detail::Engine engine(detail::EngineConfig{false, CURL_HTTP_VERSION_1_1, 0, 0});
    return engine;
}

asio::awaitable<HttpResponse> buffered_exchange(detail::Request request) {
    auto& engine = shared_engine();
    auto config = engine.easy_config();
    config.forbid_reuse = true;
    auto t = detail::make_transfer(std::move(request), config);
    detail::prepare_buffered(*t);
    co_return co_await detail::start_engine_transfer<HttpResponse>(engine, std::move(t), asio::use_awaitable);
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
    auto config = cache.easy_config();
    config.forbid_reuse = true;
    auto t = detail::make_transfer(detail::http_request(std::move(host), std::move(port), std::move(path),
                                                        std::move(body), std::move(headers), https, options, true),
                                   config);
    detail::prepare_stream(*t, std::move(on_chunk), std::move(ex));
    co_return co_await detail::start_cached_transfer<HttpStreamResponse>(cache, std::move(t), asio::use_awaitable);
}

}  // namespace zelvatro::async
