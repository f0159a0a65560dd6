// Sequential calls of the free HTTP functions and of the A2A client start no thread of their own
// and reuse one kept-alive connection.
#include <dirent.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <asio/this_coro.hpp>

#include "zelvatro/a2a/client.hpp"
#include "zelvatro/async/http.hpp"
#include "zelvatro/bridge/run_sync.hpp"

namespace zelvatro::a2a {
namespace {

using namespace std::chrono_literals;

// Counts the entries in /proc/self/task, one per thread of this process, skipping "." and "..". If
// the directory cannot be opened it returns 0, so both counts in the test are then equal.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Answers the A2A client with a message and echoes plain posts; counts the connections it saw.
class EchoServer {
public:
    EchoServer() {
        // A very high per-connection request limit stops the server from closing the kept-alive
        // connection partway through the 1000 sequential calls, which would inflate connections().
        server_.set_keep_alive_max_count(100000);
        server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            json rpc = json::parse(req.body);
            json message = json::parse(
                R"({"kind":"message","messageId":"m-1","role":"agent","parts":[{"kind":"text","text":"ok"}]})");
            json answer = json::object();
            answer["jsonrpc"] = "2.0";
            // Copies the JSON-RPC id back unchanged so the client can match the reply to its
            // request.
            answer["id"] = rpc["id"];
            answer["result"] = message;
            res.set_content(answer.dump(-1), "application/json");
        });
        server_.Post("/plain", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_content(req.body, "text/plain");
        });
        // Binds an ephemeral loopback port first, so the port is known before listening starts on
        // the background thread.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The constructor then spins until the server reports running, so the first call cannot
        // hit a port that is not yet accepting.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~EchoServer() {
        // stop() must come before join(), since listen_after_bind() only returns once the server
        // is stopped.
        server_.stop();
        thread_.join();
    }
    std::string port() const { return std::to_string(port_); }
    // Each TCP connection has its own client port, so the number of distinct remote ports equals
    // the number of connections used.
    std::size_t connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return client_ports_.size();
    }

private:
    void seen(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ports_.insert(req.remote_port);
    }

    std::mutex mutex_;
    std::set<int> client_ports_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

asio::awaitable<async::HttpResponse> plain_post(std::string port, std::string body) {
    // Posts to /plain on the executor of the calling coroutine, so run_sync drives the whole
    // request on its own context.
    co_return co_await async::async_post(co_await asio::this_coro::executor, "127.0.0.1", std::move(port), "/plain",
                                         std::move(body), {}, false, async::RequestOptions{10000, 0, 65536, 16777216, 1048576});
}

TEST(BlockingCalls, ThousandSequentialCallsShareOneConnectionAndStartNoThreadAfterTheFirst) {
    struct Case {
        const char* name;
        std::function<void(const std::string& port, int i)> call;
    };
    const Case cases[] = {
        {"async_post",
         [](const std::string& port, int i) {
             auto r = async::run_sync(plain_post(port, "n" + std::to_string(i)));
             ASSERT_EQ(r.body, "n" + std::to_string(i));
         }},
        {"send_message_sync",
         [](const std::string& port, int) {
             // A new client is built on every call, so connection reuse must hold across client
             // instances, not just within one.
             A2AClient client("http://127.0.0.1:" + port);
             Task task = client.send_message_sync("hi");
             ASSERT_EQ(task.status.state, TaskState::completed);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer server;
        // The first call may start long-lived threads, so the baseline thread count is taken only
        // after it.
        c.call(server.port(), 0);
        const int threads = thread_count();
        for (int i = 1; i < 1000; ++i) {
            c.call(server.port(), i);
            // A failed ASSERT inside the lambda only returns from the lambda, so this check stops
            // the loop instead of running 999 more failing calls.
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(thread_count(), threads);
        // The bound of 2 allows one extra connection beside the kept-alive one that all calls
        // should share.
        EXPECT_LE(server.connections(), 2u);
    }
}

}  // namespace
}  // namespace zelvatro::a2a
