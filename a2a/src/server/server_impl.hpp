#pragma once
// The server's hidden implementation, shared by the server's source files (and the in-process
// dispatch of the fuzz target). Compile with cpp-httplib's pkg-config flags.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "zelvatro/a2a/server/a2a_server.hpp"
#include "zelvatro/bridge/cancel_token.hpp"

namespace zelvatro::a2a {

// httplib::Server with a listening socket that can be closed whether or not listening has begun.
class HttpServer : public httplib::Server {
public:
    // Exchanges the socket for an invalid one, shuts it down and closes it; a listen in progress
    // returns and one that has not begun returns at once.
    void close_listener();
    // The library listens with a backlog of 5; a burst of connections should not be dropped.
    void widen_backlog();
};

using StatusCallback = std::function<void(const TaskStatusUpdateEvent&)>;

namespace detail {

// "%08llx-%04llx-%04llx-%012llx" from the steady clock and a process-wide counter: UUID-shaped,
// neither random nor a UUID.
std::string fresh_uuid_like();
bool is_terminal(TaskState state);
// An agent message with one text part and a fresh id.
Message agent_message(const std::string& text, const std::string& task_id, const std::string& context_id);
Task build_rejected_task(const std::string& task_id, const std::string& context_id, const std::string& reason);
Task build_failure_task(const std::string& task_id, const std::string& context_id, const std::string& reason);
json jsonrpc_error(int code, const std::string& message, const json& id);
json jsonrpc_result(json result, const json& id);

}  // namespace detail

struct A2AServer::Impl {
    struct ActiveRun {
        std::shared_ptr<graph::CancelToken> cancel_token;
        std::uint64_t generation = 0;
    };

    std::shared_ptr<graph::GraphEngine> engine;
    AgentCard card;
    std::shared_ptr<GraphAgentAdapter> adapter;
    HttpServer server;
    std::thread listener;
    std::atomic<bool> running{false};
    std::atomic<int> port{0};

    // Registry: one lock, never held across a run, an adapter call, a cancel or a callback.
    std::mutex mutex;
    std::unordered_map<std::string, Task> tasks;
    std::unordered_map<std::string, ActiveRun> active_runs;
    bool recovery_done = false;
    std::uint64_t next_generation = 1;
    std::list<std::string> lru;
    std::unordered_map<std::string, std::list<std::string>::iterator> lru_index;
    std::uint64_t max_retained_tasks = 1024;
    std::uint64_t max_in_flight_tasks = 32;

    // Lifecycle, under `mutex` (held only to read or set them): `started` is true from the entry
    // of start/start_async until listening ends; `stop_requested` keeps a stop that arrives
    // before listening begins.
    bool started = false;
    bool stop_requested = false;
    std::size_t max_request_body = A2AServer::default_max_request_body;
    std::string card_text;

    Impl();

    void register_routes();
    void configure_http();
    bool bind(const std::string& host, int port);
    void recover_program_tasks() {}
    bool claim_start();
    bool begin_listening();
    void end_start();

    // POST "/": the whole body is already read.
    void handle_jsonrpc(const httplib::Request& request, std::string_view body, httplib::Response& response);
    void handle_message_send(const httplib::Request& request, const json& params, const json& id,
                             httplib::Response& response);
    void handle_message_stream(const httplib::Request& request, const json& params, const json& id,
                               httplib::Response& response);
    void handle_tasks_get(const httplib::Request& request, const json& params, const json& id,
                          httplib::Response& response);
    void handle_tasks_cancel(const httplib::Request& request, const json& params, const json& id,
                             httplib::Response& response);

    Task run_graph(const Message& message, const std::string& task_id, const std::string& context_id,
                   const StatusCallback& on_status);

    // Registry helpers; the caller holds `mutex`.
    void touch_task_unlocked(const std::string& id);
    void evict_lru_unlocked();
    // A stored canceled task survives a run's outcome and is what the caller reports.
    Task write_back_unlocked(const std::string& id, Task outcome);
};

// In-process access for the fuzz target and white-box tests: no socket is involved.
struct A2AServerInProcess {
    static A2AServer::Impl& impl(A2AServer& server) { return *server.impl_; }
};

}  // namespace zelvatro::a2a
