#include "zelvatro/async/websocket.hpp"

#include <stdexcept>

namespace zelvatro::async {

struct WsClient::Impl {};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

asio::awaitable<void> WsClient::send_text(std::string) { throw std::logic_error("WebSocket: not implemented"); co_return; }
asio::awaitable<WsMessage> WsClient::recv() { throw std::logic_error("WebSocket: not implemented"); co_return WsMessage{}; }
asio::awaitable<void> WsClient::send_close(std::uint16_t, std::string) { throw std::logic_error("WebSocket: not implemented"); co_return; }

asio::awaitable<std::unique_ptr<WsClient>> ws_connect(asio::any_io_executor, std::string, std::string, std::string,
                                                      Headers, bool, WsClientOptions) {
    throw std::logic_error("WebSocket: not implemented");
    co_return nullptr;
}

}  // namespace zelvatro::async
