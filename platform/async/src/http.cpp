#include "zelvatro/async/http.hpp"

#include <stdexcept>

namespace zelvatro::async {

std::string_view HttpResponse::get_header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i) {
            char a = k[i], b = name[i];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            same = a == b;
        }
        if (same) return v;
    }
    return {};
}

asio::awaitable<HttpResponse> async_post(asio::any_io_executor, std::string, std::string, std::string, std::string,
                                         Headers, bool, RequestOptions) {
    throw std::logic_error("HTTP: not implemented");
    co_return HttpResponse{};
}
asio::awaitable<HttpResponse> async_get(asio::any_io_executor, std::string, std::string, std::string, Headers, bool,
                                        RequestOptions) {
    throw std::logic_error("HTTP: not implemented");
    co_return HttpResponse{};
}
asio::awaitable<HttpStreamResponse> async_post_stream(asio::any_io_executor, std::string, std::string, std::string,
                                                      std::string, Headers, bool,
                                                      std::function<void(std::string_view)>, RequestOptions) {
    throw std::logic_error("HTTP: not implemented");
    co_return HttpStreamResponse{};
}

struct ConnPool::Impl {};
ConnPool::ConnPool(asio::any_io_executor, ConnPoolOptions) : impl_(std::make_unique<Impl>()) {}
ConnPool::~ConnPool() = default;
asio::awaitable<HttpResponse> ConnPool::async_post(std::string, std::string, std::string, std::string, Headers, bool,
                                                   RequestOptions) {
    throw std::logic_error("HTTP: not implemented");
    co_return HttpResponse{};
}
asio::awaitable<HttpResponse> ConnPool::async_get(std::string, std::string, std::string, Headers, bool,
                                                  RequestOptions) {
    throw std::logic_error("HTTP: not implemented");
    co_return HttpResponse{};
}

struct CurlH2Pool::Impl {};
CurlH2Pool::CurlH2Pool() : impl_(std::make_unique<Impl>()) {}
CurlH2Pool::~CurlH2Pool() = default;
asio::awaitable<HttpResponse> CurlH2Pool::async_post(std::string, std::string, Headers, RequestOptions) {
    throw std::logic_error("HTTP: not implemented");
    co_return HttpResponse{};
}

}  // namespace zelvatro::async
