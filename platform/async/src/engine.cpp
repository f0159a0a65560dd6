#include "engine.hpp"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string_view>

namespace zelvatro::async::detail {

namespace {

// What happened, for the HTTP/2 endings that libcurl 7.88 gives no text of its own (or, when it
// gives up on a request it sent again, none that says why); null for the others. As seen against
// Node's server (see curl_h2_pool.cpp):
// - "Connection died, tried 5 times before giving up": each of the 6 tries was refused (a
//   REFUSED_STREAM, or a stream above a GOAWAY's last one) or its connection closed before any
//   of its answer came, the two cases libcurl sends a request again for.
// - CURLE_HTTP2: the connection has taken GOAWAY (the request may not have been sent).
// - CURLE_HTTP2_STREAM: the server ended the stream while libcurl was still sending the body.
// - CURLE_PARTIAL_FILE: the server closed its connection after GOAWAY under the open stream.
const char* unnamed_failure(const Transfer& t, CURLcode code) {
    if (!t.url.starts_with("https://")) return nullptr;  // HTTP/1.1
    const std::string_view text = t.error_buffer;
    if (text.starts_with("Connection died, tried "))
        return "HTTP/2 stream refused (REFUSED_STREAM, or above the last stream of a GOAWAY) or its connection "
               "closed before any answer, 6 times";
    if (!text.empty()) return nullptr;
    switch (code) {
        case CURLE_HTTP2: return "HTTP/2 connection going away (GOAWAY)";
        case CURLE_HTTP2_STREAM: return "HTTP/2 stream closed by the server while the request body was being sent";
        case CURLE_PARTIAL_FILE: return "HTTP/2 connection going away before the stream ended";
        default: return nullptr;
    }
}

}  // namespace

Engine::Engine(EngineConfig config) : config_(config) { curl_global_once(); }

Engine::~Engine() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (multi_) curl_multi_wakeup(multi_);
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

void Engine::submit(std::shared_ptr<Transfer> t) { push({Command::Add, std::move(t), nullptr}); }

void Engine::abort(std::shared_ptr<Transfer> t, std::exception_ptr error) {
    push({Command::Abort, std::move(t), std::move(error)});
}

void Engine::push(Command command) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        if (command.kind == Command::Add) {
            auto t = std::move(command.transfer);
            t->completion->complete(aborted_error(), {});
        }
        return;
    }
    if (!thread_.joinable()) {
        if (command.kind != Command::Add) return;  // nothing to abort on an engine never started
        CURLM* multi = curl_multi_init();
        if (!multi) throw std::runtime_error("HTTP engine: curl_multi_init failed");
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, config_.multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
        if (config_.max_total_connections > 0)
            curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, config_.max_total_connections);
        if (config_.max_connects > 0) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, config_.max_connects);
        multi_ = multi;
        thread_ = std::thread([this] { run(); });
    }
    commands_.push_back(std::move(command));
    // A busy engine reads its queue before it polls again; only a polling one needs a wake-up.
    if (polling_) {
        polling_ = false;
        curl_multi_wakeup(multi_);
    }
}

void Engine::run() {
    CURLM* multi = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        multi = multi_;
    }
    std::map<CURL*, std::shared_ptr<Transfer>> active;
    std::vector<std::shared_ptr<Transfer>> whole;  // bodies that reached their Content-Length
    // Takes a transfer out of the multi handle and ends it.
    auto take_out = [&](std::shared_ptr<Transfer> t, CURLcode code, std::exception_ptr error) {
        active.erase(t->easy);
        curl_multi_remove_handle(multi, t->easy);
        t->in_multi = false;
        finish(t, code, std::move(error));
    };
    for (;;) {
        std::vector<Command> commands;
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands.swap(commands_);
            stopping = stopping_;
        }
        for (auto& command : commands) {
            auto& t = command.transfer;
            switch (command.kind) {
                case Command::Add:
                    if (t->abort_requested) {
                        finish(t, CURLE_OK, std::exchange(t->abort_error, nullptr));
                    } else if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                        finish(t, CURLE_FAILED_INIT, nullptr);
                    } else {
                        t->in_multi = true;
                        t->whole_sink = &whole;
                        active[t->easy] = t;
                    }
                    break;
                case Command::Abort:
                    if (t->in_multi) {
                        take_out(t, CURLE_OK, std::move(command.error));
                    } else if (!t->finished) {
                        t->abort_requested = true;
                        t->abort_error = std::move(command.error);
                    }
                    break;
            }
        }
        if (stopping) {
            for (auto& [easy, t] : active) {
                curl_multi_remove_handle(multi, easy);
                t->in_multi = false;
                finish(t, CURLE_OK, aborted_error());
            }
            active.clear();
            break;
        }

        int still_running = 0;
        curl_multi_perform(multi, &still_running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = active.find(msg->easy_handle);
            if (it == active.end()) continue;
            take_out(it->second, msg->data.result, nullptr);
        }
        // libcurl 7.88 leaves a transfer whose answer is whole running while its upload does not
        // end (see curl_h2_pool.cpp).
        for (auto& t : whole) {
            if (t->in_multi) take_out(t, CURLE_OK, nullptr);  // unless libcurl ended it itself
        }
        whole.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!commands_.empty() || stopping_) continue;
            polling_ = true;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        polling_ = false;
    }
    curl_multi_cleanup(multi);
}

void Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::exception_ptr error) {
    if (t->finished) return;
    t->finished = true;
    t->abort_error = nullptr;
    // A body that reached its Content-Length is whole, whatever libcurl made of the upload.
    if (t->body_whole) code = CURLE_OK;
    if (!error && !t->failure && code != CURLE_OK) {
        // How libcurl 7.88 ends a request that it put on an HTTP/2 connection after reading the
        // connection's GOAWAY, and sent nothing of (see curl_h2_pool.cpp). No head may have come:
        // the pool sends such a request again.
        t->never_sent = code == CURLE_HTTP2 && t->error_buffer[0] == '\0' && t->header_bytes == 0;
        if (const char* what = unnamed_failure(*t, code))
            std::snprintf(t->error_buffer, sizeof t->error_buffer, "%s", what);
    }
    finish_transfer(t, code, std::move(error));
}

}  // namespace zelvatro::async::detail
