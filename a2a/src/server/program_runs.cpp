// Program-backed runs, their lookup and cancellation, recovery at start, and the collaboration
// checks.
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "server_impl.hpp"
#include "../collaboration/collaboration_fields.hpp"
#include "zelvatro/a2a/collaboration.hpp"

namespace zelvatro::a2a {

using detail::is_terminal;
using detail::status_event;

namespace {

constexpr const char* collaboration_format = "zelvatro-a2a-collaboration-v1";

// How long tasks/cancel waits for the end of a run that its cancel did not reach in the store.
constexpr std::chrono::milliseconds kProgramCancelWait{3000};

bool carries_collaboration_marker(const Message& message) {
    if (message.metadata.is_object() && message.metadata.value("zelvatro_collaboration", false)) return true;
    for (const Part& part : message.parts) {
        if (part.kind == "data" && part.data.is_object() &&
            part.data.value("format", std::string()) == collaboration_format)
            return true;
    }
    return false;
}

Task auth_required_task(const std::string& task_id, const std::string& context_id) {
    Task task;
    task.id = task_id;
    task.contextId = context_id;
    task.status.state = TaskState::auth_required;
    return task;
}

}  // namespace

// ---- collaboration checks -------------------------------------------------------------------

std::optional<CollaborationPeerIdentity> A2AServer::Impl::authenticate_collaboration_request(
    const HttpRequest& request) const {
    if (!peer_identity) return std::nullopt;
    const std::string authorization = request.get_header_value("Authorization");
    if (authorization.empty()) return std::nullopt;
    std::optional<CollaborationPeerIdentity> identity;
    try {
        identity = peer_identity(authorization);
    } catch (...) {
        return std::nullopt;
    }
    if (!identity || identity->owner_scope.empty() || identity->agent_id.empty()) return std::nullopt;
    return identity;
}

bool A2AServer::Impl::authorizes_collaboration_message(const Message& message,
                                                       const std::optional<CollaborationPeerIdentity>& peer) const {
    if (!carries_collaboration_marker(message)) return true;
    if (!peer || !program_adapter || !program_adapter->mailbox()) return false;
    try {
        const CollaborationEnvelope envelope = collaboration_from_message(message);
        return program_adapter->mailbox()->authenticates_sender(envelope.link_id, *peer);
    } catch (const std::exception&) {
        return false;
    }
}

int A2AServer::Impl::authorize_collaboration_task(std::string_view task_id,
                                                  const std::optional<CollaborationPeerIdentity>& peer,
                                                  bool is_cancel) const {
    if (!program_adapter || !program_adapter->mailbox()) return 0;
    return program_adapter->mailbox()->authorize_task(task_id, peer.value_or(CollaborationPeerIdentity{}), is_cancel);
}

bool A2AServer::Impl::retained_task_is_records(const Message& message, const std::string& task_id) const {
    const auto& mailbox = program_adapter->mailbox();
    if (!mailbox) return false;
    try {
        CollaborationEnvelope envelope = collaboration_from_message(message);
        const std::optional<CollaborationRecord> record = mailbox->get(envelope.idempotency_key);
        if (!record || !record->program_request || record->envelope.receiver_program_run_id != task_id) return false;
        // The mailbox keeps the envelope bound to the adapter's version.
        if (envelope.program_version_id.empty()) envelope.program_version_id = program_adapter->version().id();
        return collaboration_detail::digest_equals(record->envelope.content_hash(), envelope.content_hash());
    } catch (const std::exception&) {
        return false;
    }
}

// ---- runs -------------------------------------------------------------------------------------

Task A2AServer::Impl::run_program(const Message& message, const std::string& task_id, const std::string& context_id,
                                  const std::optional<CollaborationPeerIdentity>& peer,
                                  const StatusCallback& on_status) {
    // A collaboration task is only ever answered to its link's participants, whatever the message.
    if (!authorizes_collaboration_message(message, peer) || authorize_collaboration_task(task_id, peer, false) == 2) {
        Task refused = auth_required_task(task_id, context_id);
        if (on_status) on_status(status_event(task_id, context_id, refused.status, true));
        return refused;
    }

    // A collaboration message is answered from a retained task only when its own record made it:
    // a task another request made under the id is none of its sender's business.
    bool may_answer_retained = true;
    if (carries_collaboration_marker(message)) {
        bool retained = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto stored = tasks.find(task_id);
            retained = stored != tasks.end() && is_terminal(stored->second.status.state);
        }
        may_answer_retained = retained && retained_task_is_records(message, task_id);
    }
    std::optional<Task> stored_terminal;
    std::optional<Task> rejected;
    std::uint64_t generation = 0;
    auto admit = [&]() -> bool {
        std::lock_guard<std::mutex> lock(mutex);
        auto stored = tasks.find(task_id);
        if (stored != tasks.end() && is_terminal(stored->second.status.state) && !has_run_unlocked(task_id) &&
            may_answer_retained) {
            stored_terminal = stored->second;
        } else if (has_run_unlocked(task_id)) {
            rejected = detail::build_rejected_task(task_id, context_id, "task_id is already running");
        } else if (runs_in_flight_unlocked() >= max_in_flight_tasks) {
            return false;
        } else {
            Task working;
            working.id = task_id;
            working.contextId = context_id;
            working.status.state = TaskState::working;
            working.metadata = detail::program_metadata();
            auto [admission, first] = program_admissions.try_emplace(task_id);
            if (first && stored != tasks.end()) admission->second.displaced = std::move(stored->second);
            ++admission->second.count;
            tasks[task_id] = std::move(working);
            generation = next_generation++;
            ++program_admissions_total;
            touch_task_unlocked(task_id);
            evict_lru_unlocked();
        }
        return true;
    };
    if (!admit()) {
        // Runs adopted at recovery are observed only by lookups; one that has ended since must not
        // hold its place.
        reap_finished_program_runs();
        if (!admit())
            rejected = detail::build_rejected_task(task_id, context_id, "A2A server is at its in-flight task limit");
    }
    if (stored_terminal) return *stored_terminal;
    if (rejected) {
        if (on_status) on_status(status_event(task_id, context_id, rejected->status, true));
        return *rejected;
    }

    // Whatever leaves this function, the admission and the run stop counting as in flight.
    struct Release {
        Impl& impl;
        const std::string& task_id;
        std::uint64_t generation;
        bool admitted = true;
        bool armed = true;
        void admission_unlocked() {
            if (!admitted) return;
            admitted = false;
            auto found = impl.program_admissions.find(task_id);
            if (found != impl.program_admissions.end() && --found->second.count == 0)
                impl.program_admissions.erase(found);
            --impl.program_admissions_total;
        }
        void owned_unlocked() {
            auto found = impl.program_admissions.find(task_id);
            if (found != impl.program_admissions.end()) found->second.owned = true;
            admission_unlocked();
        }
        // A start that was refused or failed owns nothing: once no request of this id is still
        // starting and none got a run, the task stored before them is what the id answers again.
        void refused_unlocked() {
            auto found = impl.program_admissions.find(task_id);
            if (admitted && found != impl.program_admissions.end() && found->second.count == 1 &&
                !found->second.owned) {
                if (found->second.displaced) {
                    impl.tasks.insert_or_assign(task_id, std::move(*found->second.displaced));
                    impl.touch_task_unlocked(task_id);
                } else {
                    impl.forget_task_unlocked(task_id);
                }
            }
            admission_unlocked();
        }
        void run_unlocked() {
            armed = false;
            if (admitted) refused_unlocked();
            auto run = impl.program_runs.find(task_id);
            if (run != impl.program_runs.end() && run->second.generation == generation) impl.program_runs.erase(run);
        }
        ~Release() {
            if (!armed) return;
            std::lock_guard<std::mutex> lock(impl.mutex);
            run_unlocked();
        }
    } release{*this, task_id, generation};

    if (on_status) {
        TaskStatus working;
        working.state = TaskState::working;
        on_status(status_event(task_id, context_id, working, false, detail::program_metadata()));
    }

    Task outcome;
    bool started = false;
    try {
        program::ProgramHandle handle = program_adapter->start(message, task_id, context_id);
        bool canceled = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto stored = tasks.find(task_id);
            canceled = stored != tasks.end() && stored->second.status.state == TaskState::canceled;
            program_runs.try_emplace(task_id, ProgramActiveRun{handle, generation});
            release.owned_unlocked();
            started = true;
        }
        // A cancel that came before the handle existed.
        if (canceled) handle.cancel();
        try {
            handle.wait();
        } catch (const program::ProgramDiagnosticError& e) {
            // The run's end is decided but the runtime could not store it yet: answered as it
            // stands (not ended), which the end, once stored, does not contradict.
            if (e.diagnostic().code != "P_STORE_FAILED") throw;
        }
        outcome = program_adapter->task_snapshot(handle, task_id, context_id);
    } catch (const ProgramA2ARequestError& e) {
        outcome = detail::build_rejected_task(task_id, context_id, e.what());
    } catch (const std::exception& e) {
        outcome = detail::build_failure_task(task_id, context_id, std::string("Program run failed: ") + e.what());
    }

    {
        // Only the request that owns the run writes its outcome back; a refusal is answered, not
        // stored over a task that is someone else's.
        std::lock_guard<std::mutex> lock(mutex);
        if (started) {
            outcome = write_back_unlocked(task_id, std::move(outcome));
            touch_task_unlocked(task_id);
        }
        release.run_unlocked();
    }
    if (started && is_terminal(outcome.status.state)) acknowledge(task_id);
    if (on_status) on_status(status_event(task_id, context_id, outcome.status, true, outcome.metadata));
    return outcome;
}

void A2AServer::Impl::acknowledge(const std::string& task_id) {
    // The answer is whole without it: an unacknowledged record is only offered again at the next
    // recovery.
    try {
        program_adapter->acknowledge_task(task_id);
    } catch (const std::exception&) {
    }
}

void A2AServer::Impl::reap_finished_program_runs() {
    std::vector<std::pair<std::string, program::ProgramHandle>> runs;
    {
        std::lock_guard<std::mutex> lock(mutex);
        runs.reserve(program_runs.size());
        for (const auto& [id, run] : program_runs) runs.emplace_back(id, run.handle);
    }
    for (const auto& [id, handle] : runs)
        if (handle.try_result()) program_task_lookup(id);
}

// ---- lookup and cancellation --------------------------------------------------------------------

std::optional<Task> A2AServer::Impl::program_task_lookup(const std::string& task_id) {
    std::optional<program::ProgramHandle> handle;
    std::uint64_t generation = 0;
    std::string context_id;
    std::optional<Task> stored;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto run = program_runs.find(task_id);
        auto found = tasks.find(task_id);
        if (run != program_runs.end()) {
            handle = run->second.handle;
            generation = run->second.generation;
            if (found != tasks.end()) context_id = found->second.contextId;
        } else if (found != tasks.end()) {
            stored = found->second;
            touch_task_unlocked(task_id);
        }
    }

    // Stores what the adapter reported unless a cancel is stored; `run` names the entry to drop
    // once the run has ended.
    auto store = [&](const Task& fresh, bool drop_run) {
        Task answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto run = program_runs.find(task_id);
            if (drop_run && (run == program_runs.end() || run->second.generation != generation)) return fresh;
            answer = write_back_unlocked(task_id, fresh);
            touch_task_unlocked(task_id);
            if (drop_run && is_terminal(fresh.status.state)) program_runs.erase(run);
            evict_lru_unlocked();
        }
        return answer;
    };

    if (handle) {
        try {
            Task snapshot = program_adapter->task_snapshot(*handle, task_id, context_id.empty() ? task_id : context_id);
            Task answer = store(snapshot, true);
            if (is_terminal(snapshot.status.state)) acknowledge(task_id);
            return answer;
        } catch (const std::exception&) {
        }
    } else if (stored) {
        if (is_terminal(stored->status.state)) return stored;
        // Nobody waits on this run here (it was found through the adapter): ask the adapter again,
        // and answer the stored copy when it cannot say.
        try {
            Task fresh = program_adapter->reconnect_task(task_id, stored->contextId);
            Task answer = store(fresh, false);
            if (is_terminal(fresh.status.state)) acknowledge(task_id);
            return answer;
        } catch (const std::exception&) {
            return stored;
        }
    }

    try {
        Task fresh = program_adapter->reconnect_task(task_id, "");
        Task answer = store(fresh, false);
        if (is_terminal(fresh.status.state)) acknowledge(task_id);
        return answer;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Task> A2AServer::Impl::program_task_cancel(const std::string& task_id) {
    std::optional<Task> task;
    std::optional<program::ProgramHandle> handle;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto stored = tasks.find(task_id);
        if (stored != tasks.end()) {
            task = stored->second;
            if (is_terminal(task->status.state)) return task;
            auto run = program_runs.find(task_id);
            if (run != program_runs.end()) {
                handle = run->second.handle;
            } else if (program_admissions.count(task_id) != 0) {
                // Admitted, its run not started yet: the send cancels the run as soon as it has it.
                task->status.state = TaskState::canceled;
                stored->second = *task;
                touch_task_unlocked(task_id);
            }
        }
    }

    if (!task) {
        try {
            program::ProgramHandle reconnected = program_adapter->reconnect(task_id);
            Task snapshot = program_adapter->task_snapshot(reconnected, task_id, task_id);
            {
                std::lock_guard<std::mutex> lock(mutex);
                tasks[task_id] = snapshot;
                touch_task_unlocked(task_id);
            }
            if (is_terminal(snapshot.status.state)) return snapshot;
            task = std::move(snapshot);
            handle = std::move(reconnected);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    if (!handle) {
        // A working task without a run entry (one found through the adapter, or admitted but not
        // started yet): its durable run, if there is one, is reached through the adapter. A run
        // that does not exist yet is canceled by its own send when it starts.
        try {
            handle = program_adapter->reconnect(task_id);
        } catch (const std::exception&) {
        }
    }
    // No run to reach: canceled when its send is yet to start the run (and cancels it then), else
    // answered as stored.
    if (!handle) return task;

    // The run decides: either the cancel takes effect and is stored, or the run had ended and its
    // end is the answer (as for a stored finished task), never a cancel that changed nothing.
    const bool took_effect = handle->cancel();
    if (took_effect) {
        task->status.state = TaskState::canceled;
    } else {
        try {
            // Mostly the end is decided and this waits only for it to be stored. A cancel the
            // store refused holds in this process alone, so the run may still be going: past
            // the bound, or while its end is not stored, the task is answered as it stands.
            if (!handle->wait_for(kProgramCancelWait)) return task;
            const std::string context_id = task->contextId.empty() ? task_id : task->contextId;
            task = program_adapter->task_snapshot(*handle, task_id, context_id);
        } catch (const std::exception&) {
            return task;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks[task_id] = *task;
        touch_task_unlocked(task_id);
    }
    if (!took_effect && is_terminal(task->status.state)) acknowledge(task_id);
    return task;
}

// ---- recovery ---------------------------------------------------------------------------------

void A2AServer::Impl::recover_program_tasks() {
    if (!program_adapter) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (recovery_done) return;
    }
    std::unordered_map<std::string, std::string> contexts;
    if (const auto& mailbox = program_adapter->mailbox()) {
        for (const CollaborationRecord& record : mailbox->snapshot()) {
            if (record.state != CollaborationRecordState::accepted || !record.program_request ||
                !record.program_request->invocation || record.program_request->invocation->run_id.empty())
                continue;
            contexts.try_emplace(record.program_request->invocation->run_id, record.envelope.a2a_context_id);
        }
    }
    for (const program::ProgramHandle& handle : program_adapter->recover_pending()) {
        const std::string id = handle.run_id();
        auto mapped = contexts.find(id);
        const std::string context_id = mapped != contexts.end() && !mapped->second.empty() ? mapped->second : id;
        Task snapshot = program_adapter->task_snapshot(handle, id, context_id);
        const bool terminal = is_terminal(snapshot.status.state);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Adopted by an earlier attempt that failed further on: already in place.
            if (recovered_ids.count(id) != 0) continue;
            if (tasks.count(id) != 0 || program_runs.count(id) != 0)
                throw ProgramA2ARequestError("Recovered Program task collides with an existing A2A task identity");
            tasks[id] = std::move(snapshot);
            touch_task_unlocked(id);
            if (!terminal) program_runs.insert_or_assign(id, ProgramActiveRun{handle, next_generation++});
            recovered_ids.insert(id);
            evict_lru_unlocked();
        }
        if (terminal) program_adapter->acknowledge_task(id);
    }
    std::lock_guard<std::mutex> lock(mutex);
    recovery_done = true;
    recovered_ids.clear();
}

}  // namespace zelvatro::a2a
