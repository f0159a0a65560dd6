#pragma once
// Client of one remote A2A agent over JSON-RPC 2.0 on HTTP.
//
// Each task method is sent under its slash name first ("message/send", "tasks/get",
// "tasks/cancel") and, when the agent answers that the method does not exist, once more under its
// other name ("SendMessage", "GetTask", "CancelTask"). Every network operation is a coroutine
// (suffix _async) with a blocking twin that runs it on a private event loop of the calling
// thread. Coroutines take their arguments by value; the client must outlive them.
//
// Failures (all std::runtime_error unless said otherwise):
//   "A2A request failed: ..."            connection, TLS, I/O or timeout
//   "A2A error (HTTP <status>): <body>"  a status outside 200..299
//   "A2A response not valid JSON: ..."   the answer (or its first data line) is not JSON
//   "A2A RPC error ..."                  the agent answered with a JSON-RPC error
//   std::invalid_argument                a base URL that cannot be split into an endpoint
//
// Safe for concurrent use: one mutex guards the settings and the card cache and is held only to
// copy values; request ids come from an atomic counter, the first request carrying 1.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "zelvatro/a2a/types.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::a2a {

class A2AClient {
public:
    // Returns true to go on receiving events, false to stop.
    using StreamCallback = std::function<bool(const StreamEvent&)>;

    // Cuts the URL at "/.well-known/agent-card.json" when it holds one, then drops trailing '/'.
    explicit A2AClient(std::string base_url);
    A2AClient(const A2AClient&) = delete;
    A2AClient& operator=(const A2AClient&) = delete;

    // Zero or negative: no timeout. Applies to requests that start afterwards.
    void set_timeout(std::chrono::seconds seconds);
    // Sent verbatim as "Authorization"; empty means no such header.
    void set_authorization_header(std::string text);
    std::chrono::seconds request_timeout() const;
    std::string request_authorization_header() const;

    // One JSON-RPC exchange: the answer's "result", or {} when it is missing or null.
    asio::awaitable<json> rpc_call_async(std::string method, json params);
    json rpc_call(std::string method, json params);
    // `method`, then `fallback_method` when the agent does not know `method`. Any other failure of
    // the first attempt arrives as a std::runtime_error with the same text.
    asio::awaitable<json> rpc_call_with_fallback(std::string fallback_method, std::string method, json params);

    // The answer as a Task: a Message result becomes a completed Task holding it; a result of any
    // other kind a Task in state unknown whose metadata is the result.
    asio::awaitable<Task> send_message_async(MessageSendParams params);
    Task send_message_sync(MessageSendParams params);
    // A user message with one text part and a fresh "zv-a2a-msg-" id; the ids are set only when
    // not empty.
    Task send_message_sync(std::string text, std::string task_id = {}, std::string context_id = {});

    // history_length of 1 or more is sent as "historyLength".
    asio::awaitable<Task> get_task_async(std::string task_id, int history_length = 0);
    Task get_task(std::string task_id, int history_length = 0);
    asio::awaitable<Task> cancel_task_async(std::string task_id);
    Task cancel_task(std::string task_id);

    // Sends "message/stream" and hands each event of the answer to `on_event` as it arrives;
    // returns the last Task event received (a default Task when none came). Blocks until the
    // answer ends, also after `on_event` asked to stop. Transport failures pass unchanged; HTTP and
    // JSON-RPC errors of the agent raise nothing, and an error envelope is never taken as an event.
    Task send_message_stream(MessageSendParams params, StreamCallback on_event);
    Task send_message_stream(std::string text, StreamCallback on_event, std::string task_id = {},
                             std::string context_id = {});

    // The agent card from "<base>/.well-known/agent-card.json", read without Authorization and
    // cached; concurrent callers share one fetch. Failures: "A2A AgentCard discovery failed: ",
    // "A2A AgentCard discovery error (HTTP <status>): <body>", "A2A AgentCard not valid JSON: ".
    asio::awaitable<AgentCard> fetch_agent_card_async(bool force_refresh = false);
    AgentCard fetch_agent_card(bool force_refresh = false);

private:
    struct Settings {
        std::int64_t timeout_ms;
        std::string authorization;
    };
    Settings settings() const;
    std::int32_t next_id() { return next_rpc_id_.fetch_add(1) + 1; }

    std::string base_url_;
    std::chrono::seconds timeout_{30};
    std::atomic<std::int32_t> next_rpc_id_{0};
    std::shared_ptr<std::mutex> mutex_;
    bool card_loading_ = false;
    std::optional<AgentCard> cached_card_;
    std::string authorization_header_;
};

}  // namespace zelvatro::a2a
