// ConnPool: a connection cache of its own, limited to max_connections; a call beyond the limit
// waits for a connection to come free.

#include <algorithm>

#include "connection_cache.hpp"

#include <asio/use_awaitable.hpp>

namespace zelvatro::async {

struct ConnPool::Impl {
    // max_connections is clamped to at least 1 because the cache reads 0 as no limit: a pool built
    // with 0 keeps one connection, and a second concurrent call waits until the first one releases
    // it. max_idle equals the limit, so every connection may stay idle once its call ends.
    explicit Impl(ConnPoolOptions o)
        : cache(std::make_shared<detail::ConnectionCache>(
              detail::CacheConfig{.max_connections = std::max<std::size_t>(o.max_connections, 1),
                                  .max_idle = std::max<std::size_t>(o.max_connections, 1),
                                  .max_age_seconds = static_cast<long>(o.idle_timeout_seconds)})) {}
    std::shared_ptr<detail::ConnectionCache> cache;
};

namespace {

// Builds a buffered transfer with the cache's easy-handle settings and runs it on the cache. The
// cache is only dereferenced before the transfer starts, and the running transfer holds its own
// shared reference.
asio::awaitable<HttpResponse> pooled_exchange(detail::ConnectionCache* cache, detail::Request request) {
    auto t = detail::make_transfer(std::move(request), cache->easy_config());
    detail::prepare_buffered(*t);
    co_return co_await detail::start_cached_transfer<HttpResponse>(*cache, std::move(t), asio::use_awaitable);
}

}  // namespace

// The executor is unused: each transfer runs on a strand of the awaiting caller's executor.
ConnPool::ConnPool(asio::any_io_executor, ConnPoolOptions options) : impl_(std::make_unique<Impl>(options)) {}
ConnPool::~ConnPool() = default;

asio::awaitable<HttpResponse> ConnPool::async_post(std::string host, std::string port, std::string path,
                                                   std::string body, Headers headers, bool https,
                                                   RequestOptions options) {
    co_return co_await pooled_exchange(impl_->cache.get(),
                                       detail::http_request(std::move(host), std::move(port), std::move(path),
                                                            std::move(body), std::move(headers), https, options, true));
}

asio::awaitable<HttpResponse> ConnPool::async_get(std::string host, std::string port, std::string path,
                                                  Headers headers, bool https, RequestOptions options) {
    // A GET passes an empty body.
    co_return co_await pooled_exchange(impl_->cache.get(),
                                       detail::http_request(std::move(host), std::move(port), std::move(path), {},
                                                            std::move(headers), https, options, false));
}

}  // namespace zelvatro::async
