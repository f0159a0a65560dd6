/*
 * Runs the fake service declared in fake_openai.hpp: one cpp-httplib server, plain or TLS,
 * listening on its own thread, recording every POST and answering it from the reply queue. One
 * mutex guards the queue, the recorded requests and the released flag. One condition variable
 * wakes both the test waiting for requests and any handler held by hang or hold_open. The
 * destructor releases held handlers before stopping the server and joining the thread.
 */
#include "fake_openai.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "zelvatro/test/child_process.hpp"
#include "zelvatro/test/temp_dir.hpp"

namespace zelvatro::test {

// Names compare exactly, as std::multimap<std::string> keys do; with a repeated name, find may
// return any one of its values.
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::has_header(const std::string& name) const { return headers.count(name) > 0; }

FakeOpenAI::FakeOpenAI(const std::string& cert_file, const std::string& key_file) : tls_(!cert_file.empty()) {
    if (tls_)
        server_ = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    // Matches every path. The request is recorded and its reply taken under the lock, and waiters
    // are notified before any hang, so wait_for_requests already sees a request that is being
    // held.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        FakeReply reply;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            RecordedRequest recorded;
            recorded.path = req.path;
            recorded.body = req.body;
            for (const auto& [k, v] : req.headers) recorded.headers.emplace(k, v);
            requests_.push_back(std::move(recorded));
            // An empty queue answers 500 instead of blocking, so an unscripted extra request shows
            // up in the test as an API error.
            if (replies_.empty()) {
                reply = json_reply(R"({"error":"no scripted reply"})", 500);
            } else {
                reply = std::move(replies_.front());
                replies_.pop_front();
            }
            changed_.notify_all();
            // The wait gives up the lock while held, so push, requests and release keep working
            // during a hang.
            if (reply.hang) changed_.wait(lock, [this] { return released_; });
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (reply.chunks.empty()) {
            res.set_content(reply.body, reply.content_type.c_str());
            return;
        }
        // The chunks go into a shared_ptr and the flags are copied because the content provider
        // runs after this handler has returned.
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply.chunks));
        const bool hold_open = reply.hold_open;
        const bool drop = reply.drop;
        res.set_chunked_content_provider(reply.content_type.c_str(), [this, chunks, hold_open, drop](
                                                                          size_t, httplib::DataSink& sink) {
            for (const std::string& chunk : *chunks)
                if (!sink.write(chunk.data(), chunk.size())) return false;
            // Returning false without done() cuts the response off after the chunks.
            if (drop) return false;
            if (hold_open) {
                std::unique_lock<std::mutex> lock(mutex_);
                // A comment line every 20 ms: writes to a client that went away fail.
                while (!released_) {
                    changed_.wait_for(lock, std::chrono::milliseconds(20));
                    if (!released_ && !sink.write(":\n", 2)) return false;
                }
            }
            sink.done();
            return true;
        });
    });
    // The system picks the port; binding before listening makes it known before the constructor
    // returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the listener runs is lost and the join would hang.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOpenAI::~FakeOpenAI() {
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FakeOpenAI::push(FakeReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeOpenAI::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// The predicate is checked under the lock first, so requests recorded before the call count at
// once.
bool FakeOpenAI::wait_for_requests(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
}

void FakeOpenAI::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

std::string FakeOpenAI::url(const std::string& suffix) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + suffix;
}

FakeReply FakeOpenAI::json_reply(const std::string& body, int status) {
    FakeReply r;
    r.status = status;
    r.body = body;
    return r;
}

FakeReply FakeOpenAI::sse_reply(std::vector<std::string> chunks) {
    FakeReply r;
    r.content_type = "text/event-stream";
    r.chunks = std::move(chunks);
    return r;
}

std::string llm_fixture(const std::string& name) { return read_file(tests_dir() + "/llm/fixtures/" + name); }

}  // namespace zelvatro::test
