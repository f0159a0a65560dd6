/*
 * Runs a batch of tool calls in order and turns each one into a tool-role chat message.
 * dispatch_tool_calls finds each call's tool by name, parses its JSON arguments, consults the
 * optional gate, then hands the call to a ToolExecutionController, falling back to a local
 * default. An unknown name, bad arguments, a denial, or a std::exception from the gate or the tool
 * becomes an error or denied message instead of propagating. The result therefore holds one
 * message per call, in call order.
 */
#include "zelvatro/core/tool.hpp"

#include <unordered_map>

#include "zelvatro/bridge/run_sync.hpp"

namespace zelvatro {

Tool::~Tool() = default;
ToolExecutionController::~ToolExecutionController() = default;
HookRuntime::~HookRuntime() = default;
RuntimeInterpositionController::~RuntimeInterpositionController() = default;

// This is the blocking entry point for async tools; it drives execute_async to completion through
// async::run_sync.
std::string AsyncTool::execute(json arguments) { return async::run_sync(execute_async(std::move(arguments))); }

// An AsyncTool is awaited directly instead of going through its blocking execute; the ToolCall
// argument is not used here.
asio::awaitable<std::string> ToolExecutionController::execute(Tool& tool, ToolCall, json arguments) {
    if (auto* async_tool = dynamic_cast<AsyncTool*>(&tool)) co_return co_await async_tool->execute_async(std::move(arguments));
    co_return tool.execute(std::move(arguments));
}

namespace {

// Links the reply to its call by id and name; status is "success", "error" or "denied" as set by
// the dispatcher.
ChatMessage tool_message(const ToolCall& call, std::string content, std::string status) {
    ChatMessage m;
    m.role = "tool";
    m.content = std::move(content);
    m.tool_call_id = call.id;
    m.tool_name = call.name;
    m.tool_status = std::move(status);
    return m;
}

}  // namespace

asio::awaitable<std::vector<ChatMessage>> dispatch_tool_calls(std::vector<ToolCall> calls, std::vector<Tool*> tools,
                                                              ToolGate gate, ToolGateContext gate_context,
                                                              ToolExecutionContext execution_context) {
    std::unordered_map<std::string, Tool*> by_name;
    by_name.reserve(tools.size());
    // Null entries are skipped, and if two tools share a name the later one wins.
    for (Tool* t : tools)
        if (t) by_name[t->get_name()] = t;
    ToolExecutionController default_controller;
    // A controller from the context takes precedence; the local default lives in this coroutine
    // frame.
    ToolExecutionController& controller = execution_context.controller ? *execution_context.controller : default_controller;

    std::vector<ChatMessage> results;
    results.reserve(calls.size());
    for (const ToolCall& call : calls) {
        auto it = by_name.find(call.name);
        if (it == by_name.end()) {
            results.push_back(tool_message(call, "Error: unknown tool '" + call.name + "'", "error"));
            continue;
        }
        // Empty argument text becomes an empty object rather than a parse error.
        json arguments = json::object();
        if (!call.arguments.empty()) {
            try {
                arguments = json::parse(call.arguments);
            } catch (const std::exception& e) {
                results.push_back(tool_message(call, "Error: invalid arguments for tool '" + call.name + "': " + e.what(), "error"));
                continue;
            }
        }
        if (gate) {
            ToolDecision decision;
            try {
                decision = co_await gate(call, gate_context);
            } catch (const std::exception& e) {
                // A gate that throws counts as a denial, with the exception text as the reason.
                decision = ToolDecision{false, e.what()};
            }
            if (!decision.allow) {
                results.push_back(tool_message(call, "Error: tool call denied: " + decision.reason, "denied"));
                continue;
            }
        }
        std::string output;
        bool failed = false;
        try {
            output = co_await controller.execute(*it->second, call, std::move(arguments));
        } catch (const std::exception& e) {
            failed = true;
            output = "Error: tool '" + call.name + "' failed: " + e.what();
        }
        results.push_back(tool_message(call, std::move(output), failed ? "error" : "success"));
    }
    co_return results;
}

}  // namespace zelvatro
