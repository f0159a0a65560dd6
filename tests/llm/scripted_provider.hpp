/*
 * Lets tests supply a Provider whose answers are queued ahead of time. answer and fail append
 * outcomes to a FIFO script. Every completion entry point funnels into next, which logs the call,
 * pops the front outcome, and either rethrows its exception or returns its completion. The script
 * and the call log share one mutex, so tests may queue answers and read calls() from other threads
 * while calls run. text_answer and tool_answer build the two usual assistant replies.
 */
#pragma once
// A provider that answers from a script: each call takes the next outcome (a completion or an
// exception) and records what it was asked.

#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "zelvatro/core/provider.hpp"

namespace zelvatro::test {

class ScriptedProvider : public Provider {
public:
    struct Call {
        CompletionParams params;
        bool streamed = false;
    };

    void answer(ChatCompletion completion) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back({std::move(completion), nullptr});
    }
    // Any exception type is stored as an exception_ptr next to an empty completion, and it is
    // raised only when its turn in the script comes.
    template <class E>
    void fail(E error) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back({{}, std::make_exception_ptr(std::move(error))});
    }
    // Returns a copy of the log under the lock, including a call that found the script empty.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // The asio awaitable is lazy, so the script is consumed and the call recorded only when the
    // awaitable is awaited, not when complete_async returns it.
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override {
        co_return next(params, false, {});
    }
    ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override {
        return next(params, true, on_chunk);
    }
    // With a callback the streaming path is taken; without one the call goes through
    // complete_async and is recorded with streamed false.
    asio::awaitable<ChatCompletion> invoke(const CompletionParams& params, ChunkCallback on_chunk) override {
        if (on_chunk) co_return co_await complete_stream_async(params, on_chunk);
        co_return co_await complete_async(params);
    }
    std::string get_name() const override { return "scripted"; }

private:
    struct Step {
        ChatCompletion completion;
        std::exception_ptr error;
    };

    ChatCompletion next(const CompletionParams& params, bool streamed, const ChunkCallback& on_chunk) {
        Step step;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({params, streamed});
            // The call is recorded before the emptiness check, so an exhausted script still shows
            // the extra request in calls() before logic_error is thrown.
            if (script_.empty()) throw std::logic_error("script exhausted");
            step = std::move(script_.front());
            script_.pop_front();
        }
        // The lock is already released here, so a rethrown error or an on_chunk callback may queue
        // more answers or read calls() without deadlocking.
        if (step.error) std::rethrow_exception(step.error);
        // Streaming is simulated by delivering the whole content as a single chunk, even when that
        // content is empty.
        if (on_chunk) on_chunk(step.completion.message.content);
        return step.completion;
    }

    mutable std::mutex mutex_;
    std::deque<Step> script_;
    std::vector<Call> calls_;
};

// The token counts are stored exactly as given, so total is not the sum of prompt and completion
// unless the caller passes it that way.
inline ChatCompletion text_answer(const std::string& text, int prompt = 0, int completion = 0, int total = 0) {
    ChatCompletion c;
    c.message.role = "assistant";
    c.message.content = text;
    c.stop_reason = "end_turn";
    c.prompt_tokens = prompt;
    c.completion_tokens = completion;
    c.total_tokens = total;
    return c;
}

inline ChatCompletion tool_answer(std::vector<ToolCall> calls) {
    ChatCompletion c;
    c.message.role = "assistant";
    c.message.tool_calls = std::move(calls);
    c.stop_reason = "tool_use";
    return c;
}

}  // namespace zelvatro::test
