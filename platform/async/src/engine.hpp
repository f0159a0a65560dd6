#pragma once
// A curl multi handle driven by its own thread, for transfers that share connections across
// callers (HTTP/2 multiplexing) and for the free functions' buffered calls. Other threads hand it
// requests and cancellations through a queue that the thread takes whole, so a burst of requests
// costs one wake-up. The thread, once started, lives as long as the engine.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>

#include "transfer.hpp"

namespace zelvatro::async::detail {

struct EngineConfig {
    bool multiplex = false;
    long http_version = CURL_HTTP_VERSION_1_1;
    long max_total_connections = 0;
    long max_connects = 0;
};

class Engine {
public:
    explicit Engine(EngineConfig config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    EasyConfig easy_config() const { return {false, config_.multiplex, config_.http_version, 0}; }

    void submit(std::shared_ptr<Transfer> t);
    void abort(std::shared_ptr<Transfer> t, std::exception_ptr error);

private:
    struct Command {
        enum Kind { Add, Abort } kind;
        std::shared_ptr<Transfer> transfer;
        std::exception_ptr error;
    };

    void push(Command command);
    void run();
    static void finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::exception_ptr error);

    const EngineConfig config_;
    std::mutex mutex_;
    std::vector<Command> commands_;
    CURLM* multi_ = nullptr;
    bool polling_ = false;  // in curl_multi_poll, or about to enter it
    bool stopping_ = false;
    std::thread thread_;
};

template <class T, class Token>
auto start_engine_transfer(Engine& engine, std::shared_ptr<Transfer> transfer, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, T)>(
        [&engine](auto handler, std::shared_ptr<Transfer> t) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            t->completion = std::make_unique<CompletionImpl<decltype(handler), T>>(std::move(handler), slot);
            if (slot.is_connected()) {
                slot.assign([&engine, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    if (auto strong = weak.lock()) engine.abort(strong, aborted_error());
                });
            }
            engine.submit(std::move(t));
        },
        token, std::move(transfer));
}

}  // namespace zelvatro::async::detail
