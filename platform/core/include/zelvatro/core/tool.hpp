#pragma once
// Tool bases, the tool-call dispatch and the agent-side hooks around model and tool calls.
// The order of the virtual functions is part of the interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelvatro/core/chat.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro {

class Tool {
public:
    virtual ~Tool();
    virtual ChatTool get_definition() const = 0;
    virtual std::string execute(json arguments) = 0;
    virtual std::string get_name() const = 0;
};

// A tool whose work is a coroutine; the blocking execute runs it on a private loop.
class AsyncTool : public Tool {
public:
    std::string execute(json arguments) override;
    virtual asio::awaitable<std::string> execute_async(json arguments) = 0;
};

// What a gate decides for one requested call.
struct ToolDecision {
    bool allow = true;
    std::string reason;  // given to the model when the call is refused
};

// Where a gated call happens; filled by runtimes that track it.
struct ToolGateContext {
    std::string run_id;
    std::string node_name;
    std::uint32_t iteration = 0;
};

// Runs one tool call on behalf of the dispatch; an application may wrap execution (timeouts,
// journaling). The default runs the tool: execute_async for an AsyncTool, execute otherwise.
class ToolExecutionController {
public:
    virtual ~ToolExecutionController();
    virtual asio::awaitable<std::string> execute(Tool& tool, ToolCall call, json arguments);
};

// Handle on the runtime's hook machinery; the dispatch only carries it.
class HookRuntime {
public:
    virtual ~HookRuntime();
};

struct ToolExecutionContext {
    std::shared_ptr<ToolExecutionController> controller;
    std::shared_ptr<HookRuntime> hook_runtime;
    std::string run_id;
    json metadata;
};

using ToolGate = std::function<asio::awaitable<ToolDecision>(ToolCall, ToolGateContext)>;

// Executes the calls in order and answers each with one "tool" message carrying the call's id and
// name. An unknown tool, arguments that are not JSON, a refusal by the gate or a throwing tool
// become an error message (tool_status "error" or "denied"), never an exception.
asio::awaitable<std::vector<ChatMessage>> dispatch_tool_calls(std::vector<ToolCall> calls, std::vector<Tool*> tools,
                                                              ToolGate gate, ToolGateContext gate_context,
                                                              ToolExecutionContext execution_context);

// Running token sums of an agent, shared between threads.
struct UsageAccumulator {
    std::mutex mutex;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t total_tokens = 0;
    std::int64_t calls = 0;
};

// When set on an agent, every model call goes through invoke instead of the provider.
class RuntimeInterpositionController {
public:
    virtual ~RuntimeInterpositionController();
    virtual ChatCompletion invoke(CompletionParams params, std::function<void(const std::string&)> on_chunk) = 0;
};

}  // namespace zelvatro
