#pragma once
// The tool-calling loop over any provider: send the conversation with the tool definitions, run
// the requested calls, append their results, repeat until the model answers in text. Blocking;
// starts no thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelvatro/core/provider.hpp"
#include "zelvatro/core/tool.hpp"

namespace zelvatro::llm {

class Agent {
public:
    // Throws std::invalid_argument for an empty provider; empty tool entries are dropped.
    Agent(std::shared_ptr<Provider> provider, std::vector<std::unique_ptr<Tool>> tools, std::string system_prompt,
          std::string model);

    // An empty pointer switches interposition off.
    void set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController> runtime_interposition_controller);

    std::vector<Tool*> tool_ptrs() const;
    std::vector<ChatTool> get_tool_definitions() const;
    // Puts the system prompt in front unless it is empty or already the first message.
    void ensure_system_message(std::vector<ChatMessage>& messages) const;

    // One model call with the messages as given: no system prompt, no tools.
    ChatCompletion complete(std::vector<ChatMessage> messages);
    // The tool loop; `messages` grows in place. Throws std::runtime_error when the iterations run out.
    std::string run(std::vector<ChatMessage>& messages, int max_iterations = 10);
    // The tool loop with streaming. The first iteration is sent without streaming to see whether the
    // model wants tools; when it does not, the same request is sent again as a stream.
    std::string run_stream(std::vector<ChatMessage>& messages, std::function<void(const std::string&)> on_chunk,
                           int max_iterations = 10);

    std::shared_ptr<Provider> provider;
    std::vector<std::unique_ptr<Tool>> tools;
    std::unordered_map<std::string, Tool*> tool_map;  // later tools win a shared name
    std::string system_prompt;
    std::string model;
    std::shared_ptr<UsageAccumulator> usage;
    ToolGate tool_gate;
    std::shared_ptr<ToolExecutionController> tool_execution_controller;
    std::int32_t tool_detection_timeout_seconds = -1;  // first iteration of run_stream
    std::shared_ptr<RuntimeInterpositionController> runtime_interposition;
    std::shared_ptr<HookRuntime> hook_runtime;

private:
    ChatCompletion call(const CompletionParams& params, const std::function<void(const std::string&)>& on_chunk);
    void add_usage(const ChatCompletion& completion);
    std::vector<ChatMessage> dispatch(const ChatMessage& message);
    CompletionParams params_for(const std::vector<ChatMessage>& messages, const std::vector<ChatTool>& definitions) const;
};

}  // namespace zelvatro::llm
