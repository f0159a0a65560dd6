// The task registry and the graph-backed runs.
#include <exception>
#include <utility>

#include "server_impl.hpp"
#include "zelvatro/core/large_blocks.hpp"

namespace zelvatro::a2a {

// ---- registry -------------------------------------------------------------------------------

void A2AServer::Impl::touch_task_unlocked(const std::string& id) {
    auto found = lru_index.find(id);
    if (found != lru_index.end()) {
        // Splicing keeps the node, so the iterator that lru_index holds for this id stays valid
        // and only its place moves to the most recent end.
        lru.splice(lru.end(), lru, found->second);
        return;
    }
    // A new id goes to the most recent end, and lru_index records the iterator of its node.
    lru.push_back(id);
    lru_index.emplace(id, std::prev(lru.end()));
}

void A2AServer::Impl::forget_task_unlocked(const std::string& id) {
    // The task is erased even when the id has no place in the eviction order.
    tasks.erase(id);
    auto found = lru_index.find(id);
    if (found == lru_index.end()) return;
    lru.erase(found->second);
    lru_index.erase(found);
}

void A2AServer::Impl::evict_lru_unlocked() {
    if (tasks.size() <= max_retained_tasks) return;
    // The pass count limits the sweep to one round of the list. For example, with
    // max_retained_tasks 2 and three stored tasks that are all running, each is moved to the back
    // once and the loop ends with three tasks still stored.
    for (std::size_t pass = lru.size(); pass > 0 && !lru.empty(); --pass) {
        auto front = lru.begin();
        const std::string& id = *front;
        if (active_runs.count(id) != 0 || program_runs.count(id) != 0 || program_admissions.count(id) != 0) {
            // A running task is moved to the back, never evicted.
            lru.splice(lru.end(), lru, front);
        } else {
            // `id` refers into the front node, so it is used for both erasures before that node is
            // erased.
            tasks.erase(id);
            lru_index.erase(id);
            lru.erase(front);
        }
        if (tasks.size() <= max_retained_tasks) return;
    }
}

std::size_t A2AServer::Impl::runs_in_flight_unlocked() const {
    // Admitted program requests count against the bound alongside registered graph and program
    // runs.
    return active_runs.size() + program_runs.size() + program_admissions_total;
}

bool A2AServer::Impl::has_run_unlocked(const std::string& id) const {
    // Admissions are left out here, unlike in the in-flight count and eviction.
    return active_runs.count(id) != 0 || program_runs.count(id) != 0;
}

namespace {

// A program task that names the result of its run reports the run's end. A cancel stored before
// it could reach the run (the send was still starting it) yields to an end that is not canceled:
// a task has one end, its durable run's.
bool run_ended_otherwise(const Task& outcome) {
    // True only when the metadata is an object naming program_result_id and the state is anything
    // but canceled.
    return outcome.metadata.is_object() && outcome.metadata.contains("program_result_id") &&
           outcome.status.state != TaskState::canceled;
}

}  // namespace

Task A2AServer::Impl::write_back_unlocked(const std::string& id, Task outcome) {
    // For example, a stored canceled task and a graph outcome of completed without
    // program_result_id: the stored canceled task is returned and kept. A completed outcome that
    // names program_result_id replaces it.
    auto stored = tasks.find(id);
    if (stored != tasks.end() && stored->second.status.state == TaskState::canceled && !run_ended_otherwise(outcome))
        return stored->second;
    if (stored != tasks.end())
        stored->second = outcome;
    else
        tasks.emplace(id, outcome);
    return outcome;
}

// ---- graph runs -------------------------------------------------------------------------------

namespace {

// The text parts joined by blanks, taken out of the message: a single part is moved, not copied.
std::string take_joined_text(Message& message) {
    std::string text;
    bool first = true;
    // Parts of any other kind are skipped. The parts "", "a", "b" give "a b": the empty first part
    // is moved in, "a" gets no blank because the text is still empty, and "b" follows a blank.
    for (Part& part : message.parts) {
        if (part.kind != "text") continue;
        if (first) {
            text = std::move(part.text);
            first = false;
            continue;
        }
        if (!text.empty()) text += ' ';
        text += part.text;
        // A later part's text is appended by copy and then released from the part.
        memory::release(part.text);
    }
    return text;
}

// A string is returned as it is, and any other value is dumped compactly.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(-1); }

std::string reply_text(const json& final_state, const std::string& output_channel) {
    // The output channel's value wins; otherwise the content of the last entry of the "messages"
    // channel's value is used; otherwise the reply is empty.
    const json& channels = final_state["channels"];
    if (channels.contains(output_channel) && channels[output_channel].contains("value"))
        return text_of(channels[output_channel]["value"]);
    if (channels.contains("messages")) {
        const json& messages = channels["messages"]["value"];
        if (messages.is_array() && !messages.empty()) {
            const json& last = messages[messages.size() - 1];
            if (last.is_object() && last.contains("content")) return text_of(last["content"]);
        }
    }
    return {};
}

}  // namespace

using detail::status_event;

Task A2AServer::Impl::run_graph(Message message, const std::string& task_id, const std::string& context_id,
                                const StatusCallback& on_status) {
    std::optional<Task> rejected;
    std::shared_ptr<graph::CancelToken> token;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only graph runs under the same id are checked here, but the in-flight bound below counts
        // every kind.
        if (active_runs.count(task_id) != 0) {
            rejected = detail::build_rejected_task(task_id, context_id, "task_id is already running");
        } else if (runs_in_flight_unlocked() >= max_in_flight_tasks) {
            rejected = detail::build_rejected_task(task_id, context_id, "A2A server is at its in-flight task limit");
        } else {
            Task working;
            working.id = task_id;
            working.contextId = context_id;
            working.status.state = TaskState::working;
            // Any task stored under the id is replaced by a fresh working one.
            tasks[task_id] = std::move(working);
            token = std::make_shared<graph::CancelToken>();
            // The generation tells this run apart from a later run started under the same id after
            // this one is released.
            generation = next_generation++;
            active_runs[task_id] = ActiveRun{token, generation};
            touch_task_unlocked(task_id);
            // Eviction comes after the touch, and the new task is in active_runs, so eviction
            // never drops it.
            evict_lru_unlocked();
        }
    }
    // A rejected request is reported as a final event and returned without being stored.
    if (rejected) {
        if (on_status) on_status(status_event(task_id, context_id, rejected->status, true));
        return *rejected;
    }

    // Whatever leaves this function, the id must stop counting as running.
    struct Release {
        Impl& impl;
        const std::string& task_id;
        const std::shared_ptr<graph::CancelToken>& token;
        std::uint64_t generation;
        bool armed = true;
        ~Release() {
            if (!armed) return;
            std::lock_guard<std::mutex> lock(impl.mutex);
            auto run = impl.active_runs.find(task_id);
            if (run != impl.active_runs.end() && run->second.generation == generation &&
                run->second.cancel_token == token)
                impl.active_runs.erase(run);
        }
    } release{*this, task_id, token, generation};

    // The working event is not final; only the closing event below is.
    if (on_status) {
        TaskStatus working;
        working.state = TaskState::working;
        on_status(status_event(task_id, context_id, working, false));
    }

    Task outcome;
    try {
        std::string prompt = take_joined_text(message);
        json initial_state = adapter->build_initial_state(prompt);
        // The prompt is released once the initial state is built, so its text is not held twice
        // during the run.
        memory::release(prompt);
        graph::RunConfig config;
        config.thread_id = task_id;
        config.input = std::move(initial_state);
        config.step_limit = 50;
        config.trace_level = 255;
        config.cancel_token = token;
        graph::RunInvocationRequest request;
        request.config = std::move(config);
        graph::RunInvocation invocation(engine, std::move(request));
        graph::InvocationResult result = invocation.run();
        // A canceled run is reported as a failure task whose state is changed to canceled.
        if (result.status == graph::InvocationResult::cancelled) {
            outcome = detail::build_failure_task(task_id, context_id, "(canceled)");
            outcome.status.state = TaskState::canceled;
        } else if (!result.result || result.status != graph::InvocationResult::completed) {
            // This engine keeps the state it reached when a run fails; a failed run is still a
            // failure.
            outcome = detail::build_failure_task(task_id, context_id, "graph run failed: " + result.error);
        } else {
            // The answer is copied into the status message and then moved into the history.
            const json& final_state = result.result->final_state;
            const std::string reply = reply_text(final_state, adapter->output_channel());
            std::optional<Artifact> artifact = adapter->build_output_artifact(final_state, task_id);
            Message answer = detail::agent_message(reply, task_id, context_id);
            outcome.id = task_id;
            outcome.contextId = context_id;
            outcome.status.state = TaskState::completed;
            outcome.status.message = answer;
            outcome.history.push_back(std::move(answer));
            if (artifact) outcome.artifacts.push_back(std::move(*artifact));
        }
    } catch (const std::exception& e) {
        // An exception becomes a failed task and then goes through the same write-back as any
        // other outcome.
        outcome = detail::build_failure_task(task_id, context_id, std::string("graph run failed: ") + e.what());
    }

    {
        std::lock_guard<std::mutex> lock(mutex);
        auto run = active_runs.find(task_id);
        // The outcome is stored only while this run still owns the entry. Otherwise the caller
        // gets the run's own outcome, and nothing is stored.
        if (run != active_runs.end() && run->second.generation == generation && run->second.cancel_token == token) {
            outcome = write_back_unlocked(task_id, std::move(outcome));
            touch_task_unlocked(task_id);
            active_runs.erase(run);
        }
        // The guard is disarmed under the lock: by now the entry is either erased or belongs to
        // another run.
        release.armed = false;
    }

    // The final event carries the returned status, which may be a stored canceled task's rather
    // than the run's own.
    if (on_status) on_status(status_event(task_id, context_id, outcome.status, true));
    return outcome;
}

}  // namespace zelvatro::a2a
