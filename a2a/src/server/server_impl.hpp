#pragma once
// The server's hidden implementation, shared by the server's source files (and the in-process
// dispatch of the fuzz target).

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "http_front.hpp"
#include "http_request.hpp"
#include "zelvatro/a2a/server/a2a_server.hpp"
#include "zelvatro/bridge/cancel_token.hpp"

namespace zelvatro::a2a {

using StatusCallback = std::function<void(const TaskStatusUpdateEvent&)>;

namespace detail {

// "%08llx-%04llx-%04llx-%012llx" from the steady clock and a process-wide counter: UUID-shaped,
// neither random nor a UUID.
std::string fresh_uuid_like();
bool is_terminal(TaskState state);
// {"program_backed": true, "reconnect_safe": true}: a working program task.
json program_metadata();
// An agent message with one text part and a fresh id.
Message agent_message(const std::string& text, const std::string& task_id, const std::string& context_id);
Task build_rejected_task(const std::string& task_id, const std::string& context_id, const std::string& reason);
Task build_failure_task(const std::string& task_id, const std::string& context_id, const std::string& reason);
TaskStatusUpdateEvent status_event(const std::string& task_id, const std::string& context_id, TaskStatus status,
                                   bool final, json metadata = nullptr);
json jsonrpc_error(int code, const std::string& message, const json& id);
json jsonrpc_result(json result, const json& id);

}  // namespace detail

// The routes: the card and the 404s at once on the front's I/O thread, JSON-RPC on a worker.
struct A2AServer::Impl : HttpFront::Routes {
    struct ActiveRun {
        std::shared_ptr<graph::CancelToken> cancel_token;
        std::uint64_t generation = 0;
    };
    struct ProgramActiveRun {
        program::ProgramHandle handle;
        std::uint64_t generation = 0;
    };

    std::shared_ptr<graph::GraphEngine> engine;
    AgentCard card;
    std::shared_ptr<GraphAgentAdapter> adapter;
    std::shared_ptr<ProgramAgentAdapter> program_adapter;
    A2AServer::PeerIdentityCallback peer_identity;
    std::thread listener;
    std::atomic<bool> running{false};
    std::atomic<int> port{0};

    // Registry: one lock, never held across a run, an adapter call, a cancel or a callback.
    std::mutex mutex;
    std::unordered_map<std::string, Task> tasks;
    std::unordered_map<std::string, ActiveRun> active_runs;
    std::unordered_map<std::string, ProgramActiveRun> program_runs;
    // Program requests admitted whose start has not returned yet, by id: they count against the
    // in-flight bound and are not evicted. `displaced` is the task stored before the first of
    // them, put back when none of them gets a run to own.
    struct ProgramAdmission {
        std::size_t count = 0;
        std::optional<Task> displaced;
        bool owned = false;
    };
    std::unordered_map<std::string, ProgramAdmission> program_admissions;
    std::size_t program_admissions_total = 0;
    // Ids adopted by a recovery that later failed: a repeated recovery skips them.
    std::unordered_set<std::string> recovered_ids;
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
    std::string card_text;
    // Last: it is shut down before the registry that its requests use goes.
    HttpFront front{*this};

    Impl();
    ~Impl() override;

    void register_routes();
    void configure_http();
    bool bind(const std::string& host, int port);
    bool answer_at_once(const HttpRequest& request, HttpResponse& response) override;
    // Takes the request's body: it is parsed where it lies and freed before the method runs.
    void answer(HttpRequest& request, HttpResponse& response) override;
    void recover_program_tasks();
    bool claim_start();
    bool begin_listening();
    void end_start();

    // POST "/": the whole body is already read; it is parsed where it lies and freed before the
    // method runs.
    void handle_jsonrpc(const HttpRequest& request, std::string body, HttpResponse& response);
    // The envelope read from the body. The handlers own their params, so that a large one is freed
    // as soon as it has been read.
    void dispatch_jsonrpc(const HttpRequest& request, json rpc, HttpResponse& response);
    void handle_message_send(const HttpRequest& request, json params, const json& id, HttpResponse& response);
    void handle_message_stream(const HttpRequest& request, json params, const json& id, HttpResponse& response);
    void handle_tasks_get(const HttpRequest& request, json params, const json& id, HttpResponse& response);
    void handle_tasks_cancel(const HttpRequest& request, json params, const json& id, HttpResponse& response);

    // Takes the message: its text goes to the graph's input without being held twice.
    Task run_graph(Message message, const std::string& task_id, const std::string& context_id,
                   const StatusCallback& on_status);
    Task run_program(const Message& message, const std::string& task_id, const std::string& context_id,
                     const std::optional<CollaborationPeerIdentity>& peer, const StatusCallback& on_status);

    // Collaboration checks (program-backed; without a callback or a mailbox they admit nothing
    // that needs an identity and refuse nothing else).
    std::optional<CollaborationPeerIdentity> authenticate_collaboration_request(const HttpRequest& request) const;
    bool authorizes_collaboration_message(const Message& message,
                                          const std::optional<CollaborationPeerIdentity>& peer) const;
    // The envelope of a collaboration message is the one the mailbox admitted for the task: a
    // task retained under the id is that record's.
    bool retained_task_is_records(const Message& message, const std::string& task_id) const;
    // 0: the mailbox holds no record of the task; 1: allowed; 2: refused.
    int authorize_collaboration_task(std::string_view task_id, const std::optional<CollaborationPeerIdentity>& peer,
                                     bool is_cancel) const;

    // The program handler halves of "tasks/get" and "tasks/cancel"; nullopt is "Task not found".
    std::optional<Task> program_task_lookup(const std::string& task_id);
    std::optional<Task> program_task_cancel(const std::string& task_id);
    // Ended runs still registered (adopted at recovery, observed by nobody) are looked up, which
    // drops their entries.
    void reap_finished_program_runs();
    // The adapter's acknowledge_task; a failure only means the record is offered again later.
    void acknowledge(const std::string& task_id);
    std::size_t runs_in_flight_unlocked() const;
    bool has_run_unlocked(const std::string& id) const;

    // Registry helpers; the caller holds `mutex`.
    void touch_task_unlocked(const std::string& id);
    // Drops the stored task and its place in the eviction order.
    void forget_task_unlocked(const std::string& id);
    void evict_lru_unlocked();
    // A stored canceled task survives a run's outcome and is what the caller reports, unless the
    // outcome is the end of a durable run that did not end canceled.
    Task write_back_unlocked(const std::string& id, Task outcome);
};

// In-process access for the fuzz target and white-box tests: no socket is involved.
struct A2AServerInProcess {
    static A2AServer::Impl& impl(A2AServer& server) { return *server.impl_; }
};

}  // namespace zelvatro::a2a
