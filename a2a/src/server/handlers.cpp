// The four JSON-RPC methods: send, stream, get and cancel.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The params as send parameters, or the -32602 answer already written. The params are freed once
// read, and the text parts are moved into the message instead of copied: a run must not hold a
// large message twice.
std::optional<MessageSendParams> read_send_params(json params, const json& id, HttpResponse& response) {
    std::vector<std::pair<std::size_t, std::string>> texts;
    const json& view = params;  // looked at without creating members
    if (view["message"]["parts"].is_array()) {
        json::array_t& parts = params.at("message").at("parts").as_array_mut();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const json& part = parts[i];
            // As the part reader reads it: a text part whose "text" is a string.
            if (part.value("kind", "text") != "text" || !part["text"].is_string()) continue;
            texts.emplace_back(i, std::move(parts[i].at("text").as_string_mut()));
        }
    }
    try {
        MessageSendParams send;
        from_json(params, send);
        for (auto& [index, text] : texts) send.message.parts[index].text = std::move(text);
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

void A2AServer::Impl::handle_message_send(const HttpRequest& request, json params, const json& id,
                                          HttpResponse& response) {
    std::optional<MessageSendParams> send = read_send_params(std::move(params), id, response);
    if (!send) return;
    auto [task_id, context_id] = task_and_context_ids(send->message);
    Task outcome = program_adapter
                       ? run_program(send->message, task_id, context_id, authenticate_collaboration_request(request), {})
                       : run_graph(std::move(send->message), task_id, context_id, {});
    answer_json(response, detail::jsonrpc_result(to_json_value(outcome), id));
}

void A2AServer::Impl::handle_message_stream(const HttpRequest& request, json params, const json& id,
                                            HttpResponse& response) {
    std::optional<MessageSendParams> send = read_send_params(std::move(params), id, response);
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
            // The producer runs once: the run takes the message.
            Task outcome = program_adapter
                               ? run_program(work->message, work->task_id, work->context_id, work->peer, writer)
                               : run_graph(std::move(work->message), work->task_id, work->context_id, writer);
            write(frame(to_json_value(outcome), work->id), false);
        } catch (...) {
            // The stream ends after the frames already written, without an error frame.
        }
    });
}

void A2AServer::Impl::handle_tasks_get(const HttpRequest& request, json params, const json& id,
                                       HttpResponse& response) {
    const std::string task_id = params.value("id", std::string());
    const std::int64_t history_length = params.value("historyLength", std::int64_t{-1});
    params = nullptr;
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
    if (history_length >= 0 && static_cast<std::uint64_t>(history_length) < answer->history.size())
        answer->history.erase(answer->history.begin(),
                              answer->history.end() - static_cast<std::ptrdiff_t>(history_length));
    answer_json(response, detail::jsonrpc_result(to_json_value(*answer), id));
}

void A2AServer::Impl::handle_tasks_cancel(const HttpRequest& request, json params, const json& id,
                                          HttpResponse& response) {
    const std::string task_id = params.value("id", std::string());
    params = nullptr;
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
