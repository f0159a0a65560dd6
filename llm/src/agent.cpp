/*
 * Runs a tool-using chat loop on top of a Provider. Each round sends the conversation and the tool
 * definitions, then appends the assistant reply. When the reply asks for tools, it runs them and
 * appends their results before the next round. Calls go through a runtime interposition controller
 * when one is set; otherwise they block on the provider's coroutine through run_sync, so every
 * public method here is synchronous. Token counts from each completion are added to a
 * mutex-guarded usage accumulator, including a streaming detection answer that is later discarded.
 * The streaming variant first makes a time-limited call without streaming, to learn whether tools
 * are needed, before it streams.
 */
#include "zelvatro/llm/agent.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <asio/error.hpp>

#include "zelvatro/bridge/run_sync.hpp"

namespace zelvatro::llm {

namespace {

// A negative running sum is clamped to zero before adding, and the result is capped at the int64
// maximum instead of overflowing; callers pass only non-negative amounts. For example, sum -5 and
// add 3 give 3, while sum max-1 and add 3 give max.
std::int64_t saturating_add(std::int64_t sum, std::int64_t add) {
    sum = std::max<std::int64_t>(sum, 0);
    if (sum > std::numeric_limits<std::int64_t>::max() - add) return std::numeric_limits<std::int64_t>::max();
    return sum + add;
}

[[noreturn]] void throw_max_iterations(int max_iterations) {
    throw std::runtime_error("Agent exceeded max iterations (" + std::to_string(max_iterations) + ")");
}

}  // namespace

Agent::Agent(std::shared_ptr<Provider> provider_, std::vector<std::unique_ptr<Tool>> tools_, std::string system_prompt_,
             std::string model_)
    : provider(std::move(provider_)),
      system_prompt(std::move(system_prompt_)),
      model(std::move(model_)),
      usage(std::make_shared<UsageAccumulator>()) {
    if (!provider) throw std::invalid_argument("Agent: provider must not be null");
    tools.reserve(tools_.size());
    for (auto& tool : tools_)
        if (tool) tools.push_back(std::move(tool));
    tool_map.reserve(tools.size());
    // Null tools were dropped above. When two tools report the same name, the later one replaces
    // the earlier in the map. The map holds raw pointers owned by tools, so it stays valid only as
    // long as that vector is not altered.
    for (const auto& tool : tools) tool_map[tool->get_name()] = tool.get();
}

void Agent::set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController> runtime_interposition_controller) {
    runtime_interposition = std::move(runtime_interposition_controller);
}

std::vector<Tool*> Agent::tool_ptrs() const {
    std::vector<Tool*> out;
    out.reserve(tools.size());
    for (const auto& tool : tools) out.push_back(tool.get());
    return out;
}

std::vector<ChatTool> Agent::get_tool_definitions() const {
    std::vector<ChatTool> out;
    out.reserve(tools.size());
    for (const auto& tool : tools) out.push_back(tool->get_definition());
    return out;
}

void Agent::ensure_system_message(std::vector<ChatMessage>& messages) const {
    if (system_prompt.empty()) return;
    // Insertion is skipped only when the first message is already this exact system prompt. A
    // different leading system message is left in place, and the prompt goes in front of it.
    if (!messages.empty() && messages.front().role == "system" && messages.front().content == system_prompt) return;
    ChatMessage system;
    system.role = "system";
    system.content = system_prompt;
    messages.insert(messages.begin(), std::move(system));
}

ChatCompletion Agent::call(const CompletionParams& params, const std::function<void(const std::string&)>& on_chunk) {
    // Once set, an interposition controller takes every call instead of the provider.
    if (runtime_interposition) return runtime_interposition->invoke(params, on_chunk);
    return async::run_sync(provider->invoke(params, on_chunk));
}

void Agent::add_usage(const ChatCompletion& completion) {
    const std::int64_t p = std::max<std::int64_t>(completion.prompt_tokens, 0);
    const std::int64_t c = std::max<std::int64_t>(completion.completion_tokens, 0);
    // The total is at least prompt plus completion: prompt 10, completion 5 and a reported total
    // of 0 give 15.
    const std::int64_t t = std::max<std::int64_t>(std::max<std::int64_t>(completion.total_tokens, 0), p + c);
    std::lock_guard<std::mutex> lock(usage->mutex);
    // A missing or non-positive count leaves the accumulated value as it was, clamped to zero,
    // rather than adding to it.
    usage->prompt_tokens = completion.prompt_tokens < 1 ? std::max<std::int64_t>(usage->prompt_tokens, 0)
                                                         : saturating_add(usage->prompt_tokens, p);
    usage->completion_tokens = completion.completion_tokens < 1 ? std::max<std::int64_t>(usage->completion_tokens, 0)
                                                                 : saturating_add(usage->completion_tokens, c);
    usage->total_tokens = t == 0 ? std::max<std::int64_t>(usage->total_tokens, 0) : saturating_add(usage->total_tokens, t);
}

std::vector<ChatMessage> Agent::dispatch(const ChatMessage& message) {
    ToolExecutionContext context;
    context.controller = tool_execution_controller;
    context.hook_runtime = hook_runtime;
    // Tool calls run to completion on this thread, and the returned messages are the tool results
    // to append.
    return async::run_sync(
        dispatch_tool_calls(message.tool_calls, tool_ptrs(), tool_gate, ToolGateContext{}, std::move(context)));
}

CompletionParams Agent::params_for(const std::vector<ChatMessage>& messages,
                                   const std::vector<ChatTool>& definitions) const {
    CompletionParams p;
    p.model = model;
    p.messages = messages;
    p.tools = definitions;
    return p;
}

// A single round with no system prompt insertion, no tools and no streaming; its usage is still
// counted.
ChatCompletion Agent::complete(std::vector<ChatMessage> messages) {
    CompletionParams p;
    p.model = model;
    p.messages = std::move(messages);
    ChatCompletion completion = call(p, {});
    add_usage(completion);
    return completion;
}

std::string Agent::run(std::vector<ChatMessage>& messages, int max_iterations) {
    ensure_system_message(messages);
    const std::vector<ChatTool> definitions = get_tool_definitions();
    // With max_iterations 2, two replies that both request tools end in the throw below. Zero or a
    // negative limit throws without any call.
    for (int i = 0; i < max_iterations; ++i) {
        ChatCompletion completion = call(params_for(messages, definitions), {});
        add_usage(completion);
        messages.push_back(completion.message);
        if (completion.message.tool_calls.empty()) return completion.message.content;
        std::vector<ChatMessage> results = dispatch(completion.message);
        for (auto& result : results) messages.push_back(std::move(result));
    }
    throw_max_iterations(max_iterations);
}

std::string Agent::run_stream(std::vector<ChatMessage>& messages, std::function<void(const std::string&)> on_chunk,
                              int max_iterations) {
    ensure_system_message(messages);
    const std::vector<ChatTool> definitions = get_tool_definitions();
    // The limit is checked here because the first call below happens before the loop that would
    // otherwise enforce it.
    if (max_iterations <= 0) throw_max_iterations(max_iterations);

    CompletionParams p = params_for(messages, definitions);
    p.timeout_seconds = tool_detection_timeout_seconds;
    ChatCompletion first;
    try {
        first = call(p, {});
    } catch (const std::system_error& e) {
        // Only a timeout of the detection call is rewrapped; other system errors propagate
        // unchanged.
        if (e.code() != asio::error::make_error_code(asio::error::timed_out)) throw;
        // system_error appends the code's text itself, so the caught text goes in without it.
        std::string cause = e.what();
        const std::string reason = ": " + e.code().message();
        if (cause.ends_with(reason)) cause.resize(cause.size() - reason.size());
        throw std::system_error(e.code(), "Agent::run_stream tool-detection phase timed out: " + cause);
    }
    add_usage(first);
    messages.push_back(first.message);

    if (first.message.tool_calls.empty()) {
        // The detection answer is discarded, though its usage was already counted. The same
        // request, built before that answer was appended, is repeated with streaming, and timeout
        // -1 replaces the detection limit.
        messages.pop_back();
        p.timeout_seconds = -1;
        ChatCompletion streamed = call(p, on_chunk);
        add_usage(streamed);
        messages.push_back(streamed.message);
        return streamed.message.content;
    }

    for (auto& result : dispatch(first.message)) messages.push_back(std::move(result));
    // The loop starts at 1 because the detection call used the first iteration. With
    // max_iterations 1 and tools requested, the results are appended and the throw is reached.
    for (int i = 1; i < max_iterations; ++i) {
        ChatCompletion completion = call(params_for(messages, definitions), on_chunk);
        add_usage(completion);
        messages.push_back(completion.message);
        if (completion.message.tool_calls.empty()) return completion.message.content;
        for (auto& result : dispatch(completion.message)) messages.push_back(std::move(result));
    }
    throw_max_iterations(max_iterations);
}

}  // namespace zelvatro::llm
