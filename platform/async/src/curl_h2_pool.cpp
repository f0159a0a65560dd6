// CurlH2Pool: concurrent calls share one HTTP/2 connection per origin, so one multi handle serves
// them all, on an engine thread.

#include "engine.hpp"

#include <asio/use_awaitable.hpp>

namespace zelvatro::async {

struct CurlH2Pool::Impl {
    Impl() : engine(detail::EngineConfig{true, CURL_HTTP_VERSION_2TLS, 0, 0}) {}
    detail::Engine engine;
};

namespace {

asio::awaitable<HttpResponse> multiplexed_exchange(detail::Engine* engine, detail::Request request) {
    auto t = detail::make_transfer(std::move(request), engine->easy_config());
    detail::prepare_buffered(*t);
    co_return co_await detail::start_engine_transfer<HttpResponse>(*engine, std::move(t), asio::use_awaitable);
}

}  // namespace

CurlH2Pool::CurlH2Pool() : impl_(std::make_unique<Impl>()) {}
CurlH2Pool::~CurlH2Pool() = default;

asio::awaitable<HttpResponse> CurlH2Pool::async_post(std::string url, std::string body, Headers headers,
                                                     RequestOptions options) {
    co_return co_await multiplexed_exchange(&impl_->engine,
                                            detail::url_request(std::move(url), std::move(body), std::move(headers),
                                                                options));
}

}  // namespace zelvatro::async
