#pragma once
// An in-process OpenAI-compatible service on 127.0.0.1 (cpp-httplib), answering POSTs from a
// queue of scripted replies and recording every request it gets.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <deque>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zelvatro::test {

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;  // when set: a chunked body, one write per entry
    bool hang = false;                // hold the request until release() or destruction
    bool hold_open = false;           // chunked: after the chunks, send ":" lines every 20 ms until
                                      // release(), destruction or the client going away
    bool drop = false;                // chunked: after the chunks, break the connection off
};

struct RecordedRequest {
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;
    std::string header(const std::string& name) const;  // empty when absent
    bool has_header(const std::string& name) const;
};

class FakeOpenAI {
public:
    // TLS when a certificate and key are given.
    explicit FakeOpenAI(const std::string& cert_file = {}, const std::string& key_file = {});
    ~FakeOpenAI();
    FakeOpenAI(const FakeOpenAI&) = delete;
    FakeOpenAI& operator=(const FakeOpenAI&) = delete;

    void push(FakeReply reply);
    std::vector<RecordedRequest> requests() const;
    // Blocks until `count` requests arrived (or about 20 s passed); true when they did.
    bool wait_for_requests(std::size_t count) const;
    void release();

    int port() const noexcept { return port_; }
    std::string url(const std::string& suffix = {}) const;

    static FakeReply json_reply(const std::string& body, int status = 200);
    static FakeReply sse_reply(std::vector<std::string> chunks);

private:
    bool tls_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<FakeReply> replies_;
    std::vector<RecordedRequest> requests_;
    bool released_ = false;
};

// The text of tests/llm/fixtures/<name>.
std::string llm_fixture(const std::string& name);

}  // namespace zelvatro::test
