#pragma once
// Serves a local graph, or a durable program through a ProgramAgentAdapter, as an A2A agent over
// plain HTTP (JSON-RPC 2.0, Server-Sent Events).
//
// Routes: GET "/.well-known/agent-card.json" answers the card; POST "/" takes JSON-RPC requests
// for "message/send" (or "SendMessage"), "message/stream" ("SendStreamingMessage"), "tasks/get"
// ("GetTask") and "tasks/cancel" ("CancelTask"). A graph-backed task runs the graph once, on the
// worker thread that answers the request that started it, with its own cancellation token. A
// program-backed task is a durable run of the program runtime, waited for on that worker thread;
// the runs still pending when a server starts again over the same runtime and mailbox are adopted
// again by start/start_async. The server keeps the last 1024 tasks it answered for (least recently
// used go first; running tasks never) and runs at most 32 at once.
//
// HTTP/1.1: a few I/O threads serve every connection, so an open connection costs a descriptor
// and about 1.5 KiB, not a thread; JSON-RPC requests are answered on a pool of 64 worker
// threads (the 32 runs and room for lookups, cancels and refusals beside them), the card at once.
// Requests pipelined on a connection are answered one after another, in order. "Connection:
// close", HTTP/1.0 (no keep-alive unless asked for), "Expect: 100-continue" and chunked request
// bodies are honoured. A stream's frames are written as the run produces them; once 1 MiB of them
// waits for a client that does not read, the run's thread waits too. The frames after the run
// has ended (its final status and the Task) are queued whatever waits, so a stream holds a worker
// thread only while its run counts against the 32.
//
// Program-backed collaboration: a message that carries a collaboration envelope is run only when
// the peer-identity callback names its sender from the request's "Authorization" header (passed
// raw) and the mailbox knows that sender on the envelope's link; otherwise it is answered as a task
// in state auth-required that is not stored. "tasks/get", "tasks/cancel" and a plain send naming a
// collaboration task's id are checked against the mailbox: a refused lookup or cancel is answered
// -32001, a refused send auth-required. Collaboration senders choose their task ids, so beside a
// mailbox a plain send may not (a decided departure from a send naming the run it starts): its
// taskId continues a task the server holds (retained, or a run of the runtime that no collaboration
// record names) and starts nothing otherwise (rejected "Plain A2A request taskId names no existing
// Program run", not stored); a send without one runs under an id the server makes. Without a
// mailbox a plain send's taskId names the run it starts. A collaboration message is answered only
// from its own record's task and run: a task retained under its id that another request made is not
// its answer, and a run under its id that is not its record's refuses it ("Collaboration task ID is
// already taken by another Program run") and takes its admission back, as a failed start does; a
// start never fails over such a record either (it is taken back, and the others adopted).
//
// Answers on the wire (JSON-RPC errors go out with HTTP 200):
//   -32700 "Parse error"            the body is not JSON (id null)
//   -32601 "Method not found"       a method outside the table above
//   -32602 "Invalid params: ..."    params that are not readable as send parameters
//   -32001 "Task not found"         tasks/get or tasks/cancel of a task the server does not hold
//   HTTP 204, empty                 a request without "id" (or a batch): a notification, not executed
//   HTTP 404, empty                 any other method or path than the two routes
//   HTTP 400, empty, closed         a request that is not HTTP/1.x, is framed in a way another
//                                   reader could read otherwise (line ends other than CR LF in its
//                                   head or chunk lines, a folded line), or lacks a Host (HTTP/1.1)
//   HTTP 501, empty, closed         a transfer coding other than chunked
//   HTTP 408, empty, closed         a body not complete within the header timeout of its head
//   HTTP 413, empty, closed         a body over the request limit (16 MiB by default)
//   HTTP 431, empty, closed         request line and headers over their limit (64 KiB by default)
//   HTTP 503, empty, closed         a request that needs a worker when no worker thread can be started
//   HTTP 500, empty                 an exception escaped a handler; its text is not sent
// Connections closed without an answer: headers not complete within the header timeout (30 s by
// default) of the request's first byte; no new request within the idle timeout (60 s) of the last
// answer or of the connect; no body byte for the idle timeout. A client that takes none of an
// answer for the idle timeout is reset (one that reads slowly but steadily gets all of it).
// Past max_connections open connections (10,000) new ones wait in the listen backlog.
// A run that fails is answered as a Task: failed ("graph run failed: ..."), canceled, or
// rejected ("task_id is already running", "A2A server is at its in-flight task limit", or the
// program adapter's refusal), "Program run failed: ..." for a program run that could not be
// started or observed. Only a request that got its run writes its outcome back: one whose start
// was refused or failed is answered and stores nothing, so the task held under that id before,
// and its run, stay as they were. A collaboration message whose start failed leaves no record in
// the mailbox either (unless another send of its envelope has the run or is still starting it):
// nothing starts it later, also after a restart, and the same envelope sent again is admitted
// and runs as a first send would. A refused one leaves the mailbox as its refusal does.
//
// Nothing authenticates "tasks/get" or "tasks/cancel": anyone who can reach the port can read or
// cancel a task whose id they know. Bind to 127.0.0.1 unless the application puts its own gate in
// front.
//
// Thread safety: stop() may be called from any thread, also while start() blocks in another;
// port() and is_running() may be read from any thread. Construction, the setters and destruction
// are not safe against concurrent calls. stop() closes the listening socket and the connections
// that have no request in flight at once, and waits for the requests in flight to be answered, so
// a run that never ends keeps stop() from returning: cancel it first. A client that meanwhile takes
// nothing of its answer for a second is reset (its run, if any, is still waited for); one that
// reads, however slowly, is waited for. (Called from a run, it does not wait.)

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelvatro/a2a/collaboration_mailbox.hpp"
#include "zelvatro/a2a/program_adapter.hpp"
#include "zelvatro/a2a/server/graph_agent_adapter.hpp"
#include "zelvatro/a2a/types.hpp"
#include "zelvatro/core/graph.hpp"

namespace zelvatro::a2a {

class A2AServer {
public:
    static constexpr std::size_t default_max_request_body = std::size_t{16} << 20;
    static constexpr std::size_t default_max_request_headers = std::size_t{64} << 10;
    static constexpr std::chrono::milliseconds default_header_timeout{30000};
    static constexpr std::chrono::milliseconds default_idle_timeout{60000};
    static constexpr std::size_t default_max_connections = 10000;

    // Names the caller from the raw "Authorization" header value; none (or an identity with an
    // empty field, or an exception) means no identity. Called from several worker threads at once.
    using PeerIdentityCallback = std::function<std::optional<CollaborationPeerIdentity>(std::string_view)>;

    // A null engine throws std::invalid_argument "A2AServer: engine is null"; a null adapter is
    // replaced by a default GraphAgentAdapter ("prompt" in, "response" out).
    A2AServer(std::shared_ptr<graph::GraphEngine> engine, AgentCard card,
              std::shared_ptr<GraphAgentAdapter> adapter = nullptr);
    // Program-backed. A null adapter throws std::invalid_argument "A2AServer: ProgramAgentAdapter
    // is null".
    A2AServer(std::shared_ptr<ProgramAgentAdapter> adapter, AgentCard card, PeerIdentityCallback peer_identity = {});
    // Program-backed over an adapter made from these (the adapter's own checks apply; the mailbox
    // may be null).
    A2AServer(std::shared_ptr<program::ProgramRuntime> runtime, program::ProgramVersion version,
              std::string owner_scope, AgentCard card, std::shared_ptr<CollaborationMailbox> mailbox = nullptr,
              PeerIdentityCallback peer_identity = {});
    A2AServer(std::shared_ptr<program::ProgramRuntime> runtime, program::ProgramVersion version, AgentCard card,
              std::string owner_scope, std::shared_ptr<CollaborationMailbox> mailbox = nullptr,
              PeerIdentityCallback peer_identity = {});
    ~A2AServer();
    A2AServer(const A2AServer&) = delete;
    A2AServer& operator=(const A2AServer&) = delete;

    // Binds (port 0: any free port), adopts the pending program runs (program-backed, until that
    // has succeeded once), then serves on the calling thread until stop(). Returns false when
    // binding fails (after a failed bind of port 0, port() reads -1), when the server is already
    // started, or when stop() came before listening began; else what listening returned. When
    // adopting throws, the socket is closed, port() reads 0 and the exception passes on.
    bool start(const std::string& host, int port);
    // Binds on the calling thread, serves on a new listener thread and returns whether the server
    // listens within about one second. False also while the server is already started.
    bool start_async(const std::string& host, int port);
    // Closes the listening socket, ends idle connections, waits for the requests in flight and
    // joins the listener thread. The server can be started again.
    void stop();

    // The bound port: 0 before any start, -1 after a failed bind of port 0.
    int port() const;
    bool is_running() const;

    // The limits below take effect at the next start.
    // Bodies above this many bytes (declared, or de-chunked) are answered 413 and not read further.
    void set_max_request_body(std::size_t bytes);
    // A request line and headers above this many bytes are answered 431 and the connection is
    // closed.
    void set_max_request_headers(std::size_t bytes);
    // A request whose headers are not complete this long after its first byte: the connection is
    // closed without an answer. A body not complete this long after its headers is answered 408
    // and the connection closed.
    void set_header_timeout(std::chrono::milliseconds timeout);
    // A connection that sends no new request this long after the last answer (or the connect),
    // or no byte of a body, or reads nothing of an answer for this long, is closed.
    void set_idle_timeout(std::chrono::milliseconds timeout);
    // Past this many open connections, new ones wait in the listen backlog until one closes.
    void set_max_connections(std::size_t connections);

    struct Impl;

private:
    friend struct A2AServerInProcess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvatro::a2a
