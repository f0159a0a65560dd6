#include "engine.hpp"

#include <map>
#include <stdexcept>

namespace zelvatro::async::detail {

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
                        active[t->easy] = t;
                    }
                    break;
                case Command::Abort:
                    if (t->in_multi) {
                        curl_multi_remove_handle(multi, t->easy);
                        t->in_multi = false;
                        active.erase(t->easy);
                        finish(t, CURLE_OK, std::move(command.error));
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
            auto t = it->second;
            CURLcode code = msg->data.result;
            active.erase(it);
            curl_multi_remove_handle(multi, t->easy);
            t->in_multi = false;
            finish(t, code, nullptr);
        }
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
    finish_transfer(t, code, std::move(error));
}

}  // namespace zelvatro::async::detail
