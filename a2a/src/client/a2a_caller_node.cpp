/*
 * Wraps an A2A client as a graph node: each run reads text from the input channel and sends it as
 * a user message. It then writes the agent's reply to the output channel, and the task and context
 * IDs to channels named after it with "_task_id" and "_context_id" appended. The next run reads
 * those IDs back and attaches them to its message. Message IDs come from the supplied factory or,
 * when none is given, from a process-wide counter.
 */
#include "zelvatro/a2a/a2a_caller_node.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace zelvatro::a2a {

namespace {

// The counter is shared by every node without its own factory, and fetch_add keeps IDs distinct
// across threads. The value is zero-padded to 16 hex digits, so the first ID is
// zv-a2a-call-0000000000000000.
std::string fresh_caller_message_id() {
    static std::atomic<std::uint64_t> counter{0};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "zv-a2a-call-%016llx",
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    return buffer;
}

// Keeps only parts of kind "text", joined by newlines; with no text parts the result is empty.
std::string join_text_parts(const std::vector<Part>& parts) {
    std::string reply;
    for (const auto& part : parts) {
        if (part.kind != "text") continue;
        if (!reply.empty()) reply += "\n";
        reply += part.text;
    }
    return reply;
}

// A last history message of the user's (an echo of the request, say) is no reply.
std::string reply_text(const Task& task) {
    // Prefers the last history message when the agent sent it, and falls back to the first
    // artifact's text when that yields nothing.
    std::string reply;
    if (!task.history.empty() && task.history.back().role == Role::agent)
        reply = join_text_parts(task.history.back().parts);
    if (reply.empty() && !task.artifacts.empty()) reply = join_text_parts(task.artifacts.front().parts);
    return reply;
}

}  // namespace

A2ACallerNode::A2ACallerNode(std::string name, std::shared_ptr<A2AClient> client, std::string input_channel,
                             std::string output_channel, MessageIdFactory message_id_factory)
    : name_(std::move(name)),
      client_(std::move(client)),
      input_channel_(std::move(input_channel)),
      output_channel_(std::move(output_channel)),
      message_id_factory_(std::move(message_id_factory)) {
    if (!client_) throw std::invalid_argument("A2ACallerNode '" + name_ + "': client must not be null");
    // A null factory falls back to the counter; a factory that returns an empty ID is rejected
    // later, in run.
    if (!message_id_factory_) message_id_factory_ = fresh_caller_message_id;
}

std::string A2ACallerNode::get_name() const { return name_; }

asio::awaitable<graph::NodeResult> A2ACallerNode::run(graph::NodeInput input) {
    const graph::GraphState& state = input.state;
    json value = state.get(input_channel_);
    // Strings pass through and null becomes an empty message; any other JSON, such as the number
    // 42, is sent as its compact dump "42".
    std::string text = value.is_string() ? value.as_string() : value.is_null() ? std::string() : value.dump(-1);
    json task_id = state.get(output_channel_ + "_task_id");
    json context_id = state.get(output_channel_ + "_context_id");

    MessageSendParams params;
    params.message.role = Role::user;
    params.message.messageId = message_id_factory_();
    if (params.message.messageId.empty())
        throw std::runtime_error("A2ACallerNode '" + name_ + "': message ID factory returned empty ID");
    params.message.parts.push_back(Part::text_part(std::move(text)));
    if (task_id.is_string()) params.message.taskId = task_id.as_string();
    if (context_id.is_string()) params.message.contextId = context_id.as_string();

    Task task = co_await client_->send_message_async(std::move(params));

    graph::NodeResult result;
    // The reply is always written, even when empty. The ID channels get a write only when the
    // returned task carries that ID.
    result.writes.push_back({output_channel_, json(reply_text(task)), 0});
    if (!task.id.empty()) result.writes.push_back({output_channel_ + "_task_id", json(task.id), 0});
    if (!task.contextId.empty()) result.writes.push_back({output_channel_ + "_context_id", json(task.contextId), 0});
    co_return result;
}

}  // namespace zelvatro::a2a
