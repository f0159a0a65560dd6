// The four JSON-RPC methods: send, stream, get and cancel.
#include <exception>
#include <memory>
#include <utility>

#include "server_impl.hpp"

namespace zelvatro::a2a {

namespace {

void answer_json(HttpResponse& response, const json& envelope) {
    response.status = 200;
    response.set_content(envelope.dump(-1), "application/json");
}

template <class T>
json to_json_value(const T& value) {
    json out;
    to_json(out, value);
    return out;
}

// The params as send parameters, or the -32602 answer already written.
std::optional<MessageSendParams> read_send_params(const json& params, const json& id, HttpResponse& response) {
    try {
        MessageSendParams send;
        from_json(params, send);
        return send;
    } catch (const std::exception& e) {
        answer_json(response, detail::jsonrpc_error(-32602, std::string("Invalid params: ") + e.what(), id));
        return std::nullopt;
    }
}

// Both ids are drawn on every send, whether or not the message carries its own.
std::pair<std::string, std::string> task_and_context_ids(const Message& message) {
    std::string task_id = detail::fresh_uuid_like();
    std::string context_id = detail::fresh_uuid_like();
    if (message.taskId) task_id = *message.taskId;
    if (message.contextId) context_id = *message.contextId;
    return {std::move(task_id), std::move(context_id)};
}

std::string frame(const json& result, const json& id) {
    std::string text = "data: ";
    text += detail::jsonrpc_result(result, id).dump(-1);
    text += "\n\n";
    return text;
}

}  // namespace

void A2AServer::Impl::handle_message_send(const HttpRequest& request, const json& params, const json& id,
                                          HttpResponse& response) {
    std::optional<MessageSendParams> send = read_send_params(params, id, response);
    if (!send) return;
    auto [task_id, context_id] = task_and_context_ids(send->message);
    Task outcome = program_adapter
                       ? run_program(send->message, task_id, context_id, authenticate_collaboration_request(request), {})
                       : run_graph(send->message, task_id, context_id, {});
    answer_json(response, detail::jsonrpc_result(to_json_value(outcome), id));
}

void A2AServer::Impl::handle_message_stream(const HttpRequest& request, const json& params, const json& id,
                                            HttpResponse& response) {
    std::optional<MessageSendParams> send = read_send_params(params, id, response);
    if (!send) return;
    auto [task_id, context_id] = task_and_context_ids(send->message);

    struct StreamWork {
        Message message;
        std::string task_id;
        std::string context_id;
        json id;
        std::optional<CollaborationPeerIdentity> peer;
    };
    auto work = std::make_shared<StreamWork>(StreamWork{std::move(send->message), task_id, context_id, id,
                                                        authenticate_collaboration_request(request)});
    response.status = 200;
    // Produced after the handler returns, on the same worker thread: each frame goes out as the
    // run writes it.
    response.set_stream("text/event-stream", [this, work](const HttpResponse::StreamWrite& write) {
        try {
            // A client that went away does not stop the run.
            // A final event comes after the run has ended.
            StatusCallback writer = [&](const TaskStatusUpdateEvent& event) {
                write(frame(to_json_value(event), work->id), !event.final);
            };
            Task outcome = program_adapter
                               ? run_program(work->message, work->task_id, work->context_id, work->peer, writer)
                               : run_graph(work->message, work->task_id, work->context_id, writer);
            write(frame(to_json_value(outcome), work->id), false);
        } catch (...) {
            // The stream ends after the frames already written, without an error frame.
        }
    });
}

void A2AServer::Impl::handle_tasks_get(const HttpRequest& request, const json& params, const json& id,
                                       HttpResponse& response) {
    const std::string task_id = params.value("id", std::string());
    std::optional<Task> answer;
    if (program_adapter) {
        if (authorize_collaboration_task(task_id, authenticate_collaboration_request(request), false) != 2)
            answer = program_task_lookup(task_id);
    } else {
        std::lock_guard<std::mutex> lock(mutex);
        auto stored = tasks.find(task_id);
        if (stored != tasks.end()) {
            answer = stored->second;
            touch_task_unlocked(task_id);
        }
    }
    if (!answer) {
        answer_json(response, detail::jsonrpc_error(-32001, "Task not found", id));
        return;
    }
    const std::int64_t history_length = params.value("historyLength", std::int64_t{-1});
    if (history_length >= 0 && static_cast<std::uint64_t>(history_length) < answer->history.size())
        answer->history.erase(answer->history.begin(),
                              answer->history.end() - static_cast<std::ptrdiff_t>(history_length));
    answer_json(response, detail::jsonrpc_result(to_json_value(*answer), id));
}

void A2AServer::Impl::handle_tasks_cancel(const HttpRequest& request, const json& params, const json& id,
                                          HttpResponse& response) {
    const std::string task_id = params.value("id", std::string());
    std::optional<Task> task;
    std::shared_ptr<graph::CancelToken> token;
    if (program_adapter) {
        if (authorize_collaboration_task(task_id, authenticate_collaboration_request(request), true) != 2)
            task = program_task_cancel(task_id);
    } else {
        std::lock_guard<std::mutex> lock(mutex);
        auto stored = tasks.find(task_id);
        if (stored != tasks.end()) {
            task = stored->second;
            if (!detail::is_terminal(task->status.state)) {
                auto run = active_runs.find(task_id);
                if (run != active_runs.end()) token = run->second.cancel_token;
                task->status.state = TaskState::canceled;
                stored->second = *task;
                touch_task_unlocked(task_id);
            }
        }
    }
    if (!task) {
        answer_json(response, detail::jsonrpc_error(-32001, "Task not found", id));
        return;
    }
    if (token) token->cancel();
    answer_json(response, detail::jsonrpc_result(to_json_value(*task), id));
}

}  // namespace zelvatro::a2a
