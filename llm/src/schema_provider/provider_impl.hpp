#pragma once
// Private to the schema provider's sources: the loops, threads and pools behind the provider.

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "zelvatro/async/http.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm {

struct SchemaProvider::Impl {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    asio::io_context loop;
    std::optional<Guard> guard;
    std::thread thread;
    std::unique_ptr<async::ConnPool> pool;
    asio::io_context stream_loop;  // runs blocking HTTP streams for the coroutine form
    std::optional<Guard> stream_guard;
    std::thread stream_thread;
    std::unique_ptr<async::CurlH2Pool> h2pool;

    // Controls of the coroutine streams not yet finished, so that teardown can stop them.
    std::mutex live_mutex;
    std::vector<std::weak_ptr<StreamCancelControl>> live_streams;

    void track(const std::shared_ptr<StreamCancelControl>& control) {
        std::lock_guard<std::mutex> lock(live_mutex);
        std::erase_if(live_streams, [](const auto& w) { return w.expired(); });
        live_streams.push_back(control);
    }
    void stop_live_streams() {
        std::vector<std::shared_ptr<StreamCancelControl>> live;
        {
            std::lock_guard<std::mutex> lock(live_mutex);
            for (auto& w : live_streams)
                if (auto c = w.lock()) live.push_back(std::move(c));
            live_streams.clear();
        }
        // Every stream is marked stopped before any client is stopped: the stream thread takes a
        // queued stream as soon as the running one ends, and that one must not be sent.
        std::vector<std::pair<std::shared_ptr<StreamCancelControl>, httplib::ClientImpl*>> running;
        for (auto& c : live) {
            std::lock_guard<std::mutex> lock(c->mutex);
            if (c->stopped) continue;
            c->stopped = true;
            if (c->target) {
                ++c->stops_in_flight;
                running.emplace_back(c, c->target);
            }
        }
        for (auto& [c, client] : running) {
            try {
                c->stop_target(*client);
            } catch (...) {
                // Teardown goes on: the stop in flight was counted off before the throw.
            }
        }
    }
};

// Whether any byte of `text` is a C0 control character or DEL.
inline bool has_control_character(std::string_view text) noexcept {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Every path that sends the key (a header or a query, HTTP or WebSocket) refuses it first.
inline void check_api_key(std::string_view api_key) {
    if (has_control_character(api_key))
        throw std::invalid_argument("SchemaProvider: API key holds a control character");
}

}  // namespace zelvatro::llm
