// The server object: construction, routes, JSON-RPC envelope handling and dispatch, start and stop.
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

#include "server_impl.hpp"

namespace zelvatro::a2a {

// ---- helpers shared by the server's files -----------------------------------------------------

namespace detail {

// Builds a 36-character id in UUID layout from steady-clock nanoseconds and a process-wide
// counter. The counter is atomic, so concurrent calls each get a different value for the last
// group.
std::string fresh_uuid_like() {
    static std::atomic<std::uint64_t> counter{0};
    const unsigned long long n = counter.fetch_add(1);
    const auto t = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    char buffer[40];
    // The time t is split into its high 32 bits, the next 16 and the low 16, and the counter fills
    // the last group. For example, t=0x1234567890 and n=5 give "00000012-3456-7890-000000000005".
    std::snprintf(buffer, sizeof buffer, "%08llx-%04llx-%04llx-%012llx", t >> 32, (t >> 16) & 0xffffULL,
                  t & 0xffffULL, n);
    return buffer;
}

// These five states return true and every other state returns false.
bool is_terminal(TaskState state) {
    switch (state) {
        case TaskState::completed:
        case TaskState::canceled:
        case TaskState::failed:
        case TaskState::rejected:
        case TaskState::auth_required:
            return true;
        default:
            return false;
    }
}

// The message gets a fresh id and the agent role, is tied to the given task and context, and
// carries the text as its only part.
Message agent_message(const std::string& text, const std::string& task_id, const std::string& context_id) {
    Message message;
    message.messageId = fresh_uuid_like();
    message.role = Role::agent;
    message.taskId = task_id;
    message.contextId = context_id;
    message.parts.push_back(Part::text_part(text));
    return message;
}

namespace {

// The reason becomes the status message and also the single history entry, so a client reading
// either one sees it.
Task task_with_reason(const std::string& task_id, const std::string& context_id, const std::string& reason,
                      TaskState state) {
    Task task;
    task.id = task_id;
    task.contextId = context_id;
    task.status.state = state;
    task.status.message = agent_message(reason, task_id, context_id);
    task.history.push_back(*task.status.message);
    return task;
}

}  // namespace

Task build_rejected_task(const std::string& task_id, const std::string& context_id, const std::string& reason) {
    return task_with_reason(task_id, context_id, reason, TaskState::rejected);
}

Task build_failure_task(const std::string& task_id, const std::string& context_id, const std::string& reason) {
    return task_with_reason(task_id, context_id, reason, TaskState::failed);
}

json program_metadata() {
    json metadata = json::object();
    metadata["program_backed"] = true;
    metadata["reconnect_safe"] = true;
    return metadata;
}

// Moves status and metadata into the event; final marks whether this update is the last one for
// the task.
TaskStatusUpdateEvent status_event(const std::string& task_id, const std::string& context_id, TaskStatus status,
                                   bool final, json metadata) {
    TaskStatusUpdateEvent event;
    event.taskId = task_id;
    event.contextId = context_id;
    event.status = std::move(status);
    event.final = final;
    event.metadata = std::move(metadata);
    return event;
}

// Builds a JSON-RPC 2.0 error envelope. The id is passed as null when the request could not be
// parsed far enough to know it.
json jsonrpc_error(int code, const std::string& message, const json& id) {
    json error = json::object();
    error["code"] = code;
    error["message"] = message;
    json envelope = json::object();
    envelope["jsonrpc"] = "2.0";
    envelope["id"] = id;
    envelope["error"] = std::move(error);
    return envelope;
}

json jsonrpc_result(json result, const json& id) {
    json envelope = json::object();
    envelope["jsonrpc"] = "2.0";
    envelope["id"] = id;
    envelope["result"] = std::move(result);
    return envelope;
}

}  // namespace detail

namespace {

// JSON-RPC errors go out with HTTP 200 as well; only the envelope tells success from failure.
void answer_json(HttpResponse& response, const json& envelope) {
    response.status = 200;
    response.set_content(envelope.dump(-1), "application/json");
}

// An exception that leaves a handler is answered 500 with nothing of its text.
void answer_internal_error(HttpResponse& response) {
    // Replacing the whole response throws away any status, headers or body the handler had set
    // before it threw.
    response = HttpResponse();
    response.status = 500;
}

// Catches everything, not only std::exception, so no exception from a handler can reach the HTTP
// front.
template <class F>
void guarded(HttpResponse& response, F&& handler) {
    try {
        handler();
    } catch (...) {
        answer_internal_error(response);
    }
}

}  // namespace

// ---- Impl -------------------------------------------------------------------------------------

A2AServer::Impl::Impl() = default;

A2AServer::Impl::~Impl() = default;

void A2AServer::Impl::configure_http() {
    // Every running task holds a worker for as long as it runs: leave room beside the task limit
    // for lookups, cancels and the refusals of tasks over the limit.
    front.limits().worker_threads = static_cast<std::size_t>(max_in_flight_tasks) + 32;
}

// Serialises the card once, at construction, and answer_at_once serves this text. Changes made to
// card afterwards are not seen by clients.
void A2AServer::Impl::register_routes() {
    card_text = [&] {
        json out;
        to_json(out, card);
        return out.dump(-1);
    }();
}

// Returns true when the response is complete without reading a body. Only POST on "/" returns
// false and goes on to answer. Every other path or method, GET on "/" included, gets 404.
bool A2AServer::Impl::answer_at_once(const HttpRequest& request, HttpResponse& response) {
    static constexpr std::string_view card_path = "/.well-known/agent-card.json";
    if (request.path == card_path && (request.method == "GET" || request.method == "HEAD")) {
        response.set_content(card_text, "application/json");
        return true;
    }
    if (request.path == "/" && request.method == "POST") return false;
    response.status = 404;
    return true;
}

void A2AServer::Impl::answer(HttpRequest& request, HttpResponse& response) {
    // The body is moved out of the request so the parser can take it without a copy.
    guarded(response, [&] { handle_jsonrpc(request, std::move(request.body), response); });
}

// With a requested port of 0, the port the front actually chose is recorded; a failed bind with
// port 0 records the negative result.
bool A2AServer::Impl::bind(const std::string& host, int requested_port) {
    const int bound = front.bind(host, requested_port);
    if (requested_port != 0) {
        if (bound < 0) return false;
        port.store(requested_port);
    } else {
        port.store(bound);
        if (bound < 0) return false;
    }
    return true;
}

// Lets only one start or start_async run at a time. It clears stop_requested so that a stop aimed
// at an earlier run does not cancel this one.
bool A2AServer::Impl::claim_start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (started) return false;
    started = true;
    stop_requested = false;
    return true;
}

// Returns false if stop came in after claim_start, so the caller gives up before serving.
bool A2AServer::Impl::begin_listening() {
    std::lock_guard<std::mutex> lock(mutex);
    return !stop_requested;
}

// Releases the claim on every way out of a start, so a later start can claim it again.
void A2AServer::Impl::end_start() {
    std::lock_guard<std::mutex> lock(mutex);
    started = false;
    stop_requested = false;
}

// Unparseable JSON gets -32700 with a null id, since the request's id cannot be known.
void A2AServer::Impl::handle_jsonrpc(const HttpRequest& request, std::string body, HttpResponse& response) {
    json rpc;
    try {
        rpc = json::parse(std::move(body));
    } catch (const std::exception&) {
        answer_json(response, detail::jsonrpc_error(-32700, "Parse error", nullptr));
        return;
    }
    dispatch_jsonrpc(request, std::move(rpc), response);
}

void A2AServer::Impl::dispatch_jsonrpc(const HttpRequest& request, json rpc, HttpResponse& response) {
    // A request with no id is a JSON-RPC notification: it is answered 204 and no method runs.
    const bool has_id = rpc.contains("id");
    if (!has_id) {
        response.status = 204;
        return;
    }
    // id refers into rpc, which lives until the end of this call; only "params" is moved out, so
    // the reference stays valid.
    const json& id = rpc["id"];
    const std::string method = rpc.value("method", std::string());
    // Moved out: the envelope keeps only its id, and the handler frees what it has read.
    json params = rpc.contains("params") ? std::move(rpc.as_object_mut().at("params")) : json::object();

    // Each method is accepted under two spellings, the slash form and the one-word form, and both
    // reach the same handler.
    if (method == "message/send" || method == "SendMessage") {
        handle_message_send(request, std::move(params), id, response);
    } else if (method == "message/stream" || method == "SendStreamingMessage") {
        handle_message_stream(request, std::move(params), id, response);
    } else if (method == "tasks/get" || method == "GetTask") {
        handle_tasks_get(request, std::move(params), id, response);
    } else if (method == "tasks/cancel" || method == "CancelTask") {
        handle_tasks_cancel(request, std::move(params), id, response);
    } else {
        answer_json(response, detail::jsonrpc_error(-32601, "Method not found", id));
    }
}

// ---- A2AServer --------------------------------------------------------------------------------

A2AServer::A2AServer(std::shared_ptr<graph::GraphEngine> engine, AgentCard card,
                     std::shared_ptr<GraphAgentAdapter> adapter)
    : impl_(std::make_unique<Impl>()) {
    // The graph-backed server requires an engine; with no adapter given it makes a default
    // GraphAgentAdapter.
    if (!engine) throw std::invalid_argument("A2AServer: engine is null");
    if (!adapter) adapter = std::make_shared<GraphAgentAdapter>();
    impl_->engine = std::move(engine);
    impl_->card = std::move(card);
    impl_->adapter = std::move(adapter);
    impl_->configure_http();
    impl_->register_routes();
}

A2AServer::A2AServer(std::shared_ptr<ProgramAgentAdapter> adapter, AgentCard card, PeerIdentityCallback peer_identity)
    : impl_(std::make_unique<Impl>()) {
    // The program-backed server needs its adapter; the peer identity callback is stored as given.
    if (!adapter) throw std::invalid_argument("A2AServer: ProgramAgentAdapter is null");
    impl_->program_adapter = std::move(adapter);
    impl_->peer_identity = std::move(peer_identity);
    impl_->card = std::move(card);
    impl_->configure_http();
    impl_->register_routes();
}

// Wraps the runtime, version, owner scope and mailbox in a ProgramAgentAdapter and passes it to
// the adapter constructor.
A2AServer::A2AServer(std::shared_ptr<program::ProgramRuntime> runtime, program::ProgramVersion version,
                     std::string owner_scope, AgentCard card, std::shared_ptr<CollaborationMailbox> mailbox,
                     PeerIdentityCallback peer_identity)
    : A2AServer(std::make_shared<ProgramAgentAdapter>(std::move(runtime), std::move(version), std::move(owner_scope),
                                                      std::move(mailbox)),
                std::move(card), std::move(peer_identity)) {}

// Same as the overload above with card and owner_scope in the other order; it only reorders and
// delegates.
A2AServer::A2AServer(std::shared_ptr<program::ProgramRuntime> runtime, program::ProgramVersion version,
                     AgentCard card, std::string owner_scope, std::shared_ptr<CollaborationMailbox> mailbox,
                     PeerIdentityCallback peer_identity)
    : A2AServer(std::move(runtime), std::move(version), std::move(owner_scope), std::move(card), std::move(mailbox),
                std::move(peer_identity)) {}

A2AServer::~A2AServer() {
    // Skips stop when impl_ is empty.
    if (impl_) stop();
}

// Blocks the calling thread while serving and returns whether serving went well. The EndStart
// guard releases the claim on every return and on any exception.
bool A2AServer::start(const std::string& host, int port) {
    Impl& impl = *impl_;
    if (!impl.claim_start()) return false;
    struct EndStart {
        Impl& impl;
        ~EndStart() { impl.end_start(); }
    } end_start{impl};

    if (!impl.bind(host, port)) return false;
    try {
        // If recovery throws, the bound socket is shut and port() goes back to 0 before the
        // exception reaches the caller.
        impl.recover_program_tasks();
    } catch (...) {
        impl.front.shutdown();
        impl.port.store(0);
        throw;
    }
    if (!impl.begin_listening()) {
        impl.front.shutdown();
        return false;
    }
    impl.running.store(true);
    // Blocks until the front is shut down, normally by stop from another thread.
    const bool served = impl.front.serve();
    impl.running.store(false);
    return served;
}

// Returns once the listener thread reports whether serving began, true, or ended first, false, for
// example because stop shut the front down.
bool A2AServer::start_async(const std::string& host, int port) {
    Impl& impl = *impl_;
    if (!impl.claim_start()) return false;
    // A listener that ended on its own (not through stop) has released `started` and is about to
    // return.
    if (impl.listener.joinable()) impl.listener.join();

    if (!impl.bind(host, port)) {
        impl.end_start();
        return false;
    }
    try {
        impl.recover_program_tasks();
    } catch (...) {
        impl.front.shutdown();
        impl.port.store(0);
        impl.end_start();
        throw;
    }
    if (!impl.begin_listening()) {
        impl.front.shutdown();
        impl.end_start();
        return false;
    }
    impl.running.store(true);
    // The socket listens already; the answer is whether serving began, or a stop came first.
    auto began = std::make_shared<std::promise<bool>>();
    std::future<bool> serving = began->get_future();
    try {
        // The promise is shared with the thread, so it outlives this call. The callback passed to
        // serve fulfils it with true once serving begins. If serve returns without calling it, the
        // thread fulfils it with false, so the get below never waits forever.
        impl.listener = std::thread([&impl, began] {
            bool told = false;
            impl.front.serve([&] {
                told = true;
                began->set_value(true);
            });
            if (!told) began->set_value(false);
            impl.running.store(false);
            impl.end_start();
        });
    } catch (...) {
        impl.running.store(false);
        impl.front.shutdown();
        impl.end_start();
        throw;
    }
    return serving.get();
}

// Sets stop_requested only while a start holds the claim, so a start that has bound but not yet
// served sees it in begin_listening.
void A2AServer::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if (impl.started) impl.stop_requested = true;
    }
    // Waits for the requests in flight, except on the server's own threads, where it cannot.
    impl.front.shutdown();
    // Joining from the listener itself or from one of the front's threads would wait on the thread
    // doing the joining, so the join is skipped there.
    if (impl.listener.joinable() && impl.listener.get_id() != std::this_thread::get_id() &&
        !impl.front.on_own_thread())
        impl.listener.join();
}

int A2AServer::port() const { return impl_->port.load(); }

// The acquire load pairs with the stores made by start and by the listener thread.
bool A2AServer::is_running() const { return impl_->running.load(std::memory_order_acquire); }

void A2AServer::set_max_request_body(std::size_t bytes) { impl_->front.limits().max_body_bytes = bytes; }

void A2AServer::set_max_request_headers(std::size_t bytes) { impl_->front.limits().max_head_bytes = bytes; }

void A2AServer::set_header_timeout(std::chrono::milliseconds timeout) {
    impl_->front.limits().header_timeout = timeout;
}

void A2AServer::set_idle_timeout(std::chrono::milliseconds timeout) { impl_->front.limits().idle_timeout = timeout; }

void A2AServer::set_max_connections(std::size_t connections) {
    impl_->front.limits().max_connections = connections;
}

}  // namespace zelvatro::a2a
