// A short load run: eight clients sending 2000 messages each while a hundred lookups and ten
// cancels come in between. Every answer must arrive, and memory must stay flat once the task
// registry is full.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server_test_support.hpp"
#include "zelvatro/a2a/client.hpp"

namespace zelvatro::a2a {
namespace {

using namespace std::chrono_literals;

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(A2AServerLoad, ManyClientsLookupsAndCancels) {
    auto gate = std::make_shared<testing::Gate>();
    testing::RunningServer running(testing::gated_graph(gate));
    const std::string url = running.url();
    constexpr int clients = 8;
    constexpr int sends_per_client = 2000;
    constexpr int first_phase = sends_per_client / clients;  // 2000 sends in all before measuring

    std::atomic<int> completed{0};
    std::atomic<int> wrong{0};
    auto send_batch = [&](int client_index, int from, int to) {
        A2AClient client(url);
        for (int i = from; i < to; ++i) {
            const std::string text = "c" + std::to_string(client_index) + "-" + std::to_string(i);
            Task task = client.send_message_sync(text);
            if (task.status.state == TaskState::completed && task.status.message &&
                task.status.message->parts.at(0).text == "echo: " + text)
                ++completed;
            else
                ++wrong;
        }
    };
    auto run_phase = [&](int from, int to) {
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) threads.emplace_back(send_batch, c, from, to);
        return threads;
    };

    for (auto& t : run_phase(0, first_phase)) t.join();
    const long rss_after_first = rss_kib();

    // Ten runs that hold until they are canceled.
    std::vector<std::future<Task>> held;
    for (int i = 0; i < 10; ++i)
        held.push_back(std::async(std::launch::async, [&, i] {
            return A2AClient(url).send_message_sync("hold", "held-" + std::to_string(i));
        }));
    ASSERT_TRUE(gate->wait_for_waiting(10));

    std::vector<std::thread> senders = run_phase(first_phase, sends_per_client);

    // A hundred lookups at once, of tasks that are retained (the held ones) and of one that is not.
    std::atomic<int> lookups_answered{0};
    {
        std::vector<std::thread> lookups;
        for (int i = 0; i < 100; ++i)
            lookups.emplace_back([&, i] {
                A2AClient client(url);
                if (i % 10 == 9) {
                    try {
                        client.get_task("never-sent");
                    } catch (const std::runtime_error& e) {
                        if (std::string(e.what()).find("Task not found") != std::string::npos) ++lookups_answered;
                    }
                    return;
                }
                if (client.get_task("held-" + std::to_string(i % 10)).status.state == TaskState::working)
                    ++lookups_answered;
            });
        for (auto& t : lookups) t.join();
    }
    EXPECT_EQ(lookups_answered.load(), 100);

    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(A2AClient(url).cancel_task("held-" + std::to_string(i)).status.state, TaskState::canceled);
    for (auto& h : held) {
        ASSERT_EQ(h.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(h.get().status.state, TaskState::canceled);
    }
    for (auto& t : senders) t.join();

    EXPECT_EQ(completed.load(), clients * sends_per_client);
    EXPECT_EQ(wrong.load(), 0);
    const long rss_after_run = rss_kib();
    // Recorded only: this process also holds the clients' 118 threads and their buffers, so its
    // RSS is no measure of the server. bench_a2a_server measures the server's own growth over the
    // same load, in a process of its own.
    RecordProperty("rss_after_first_kib", static_cast<int>(rss_after_first));
    RecordProperty("rss_after_run_kib", static_cast<int>(rss_after_run));
}

}  // namespace
}  // namespace zelvatro::a2a
