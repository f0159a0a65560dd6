/*
 * Turns A2A messages into durable program runs whose run id is the A2A task id, and turns those
 * runs back into A2A tasks. start builds a RunInvocation, either from a collaboration envelope
 * parsed from the message or from its text parts, and checks it against the adapter's owner,
 * version and agent id. Envelope requests must be admitted by the mailbox and are started under a
 * StartHold on their record; plain ones reconnect or start directly. recover_held, recover_if_held
 * and recover_pending rebuild runs from stored records and check that any run found carries the
 * stored invocation. task_snapshot and reconnect_task report a run's continuation or result, with
 * artifacts filtered by link permission.
 */
#include "zelvatro/a2a/program_adapter.hpp"

#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelvatro/a2a/collaboration.hpp"
#include "zelvatro/a2a/collaboration_mailbox.hpp"
#include "zelvatro/program/diagnostic.hpp"

namespace zelvatro::a2a {

namespace {

// Format tag that a data part must carry to mark a message as a collaboration request.
constexpr std::string_view kCollaborationFormat = "zelvatro-a2a-collaboration-v1";
// Agent id used only when there is no mailbox and no custom invocation builder.
constexpr const char* kDefaultAgentId = "a2a-adapter";

bool has_code(const program::ProgramDiagnosticError& e, std::string_view code) { return e.diagnostic().code == code; }

// Either signal is enough: a true "zelvatro_collaboration" metadata flag, or any data part tagged
// with kCollaborationFormat. start uses this to decide whether an envelope that fails to parse is
// an error or a plain message.
bool has_collaboration_marker(const Message& message) {
    if (message.metadata.is_object() && message.metadata.value("zelvatro_collaboration", false)) return true;
    for (const auto& part : message.parts) {
        if (part.kind == "data" && part.data.is_object() &&
            part.data.value("format", std::string()) == kCollaborationFormat)
            return true;
    }
    return false;
}

// Joins only text parts, with one space between them. Parts text "a", data, text "b" give "a b"; a
// message with no text parts gives an empty prompt.
std::string prompt_text(const Message& message) {
    std::string text;
    for (const auto& part : message.parts) {
        if (part.kind != "text") continue;
        if (!text.empty()) text += ' ';
        text += part.text;
    }
    return text;
}

// wall_time_ms is kept only within 1..9999, else 10000: a ceiling of 5000 stays 5000, while 0 or
// 20000 become 10000. Tokens and money take the smaller of the ceiling and 1000. core steps are
// kept within 1..19, else 20. Concurrency and operations are fixed at 1, and no compiles or
// children are allowed.
program::Budget default_budget(const program::Budget& c) {
    program::Budget b;
    b.wall_time_ms = (c.wall_time_ms >= 1 && c.wall_time_ms <= 9999) ? c.wall_time_ms : 10000;
    b.model_tokens = std::min<std::uint64_t>(c.model_tokens, 1000);
    b.monetary_microunits = std::min<std::uint64_t>(c.monetary_microunits, 1000);
    b.max_concurrency = 1;
    b.max_program_operations = 1;
    b.max_core_steps = (c.max_core_steps >= 1 && c.max_core_steps <= 19) ? c.max_core_steps : 20;
    b.max_dynamic_compiles = 0;
    b.max_child_depth = 0;
    b.max_total_children = 0;
    return b;
}

// The identity tests that a stored program request must pass against its envelope and this
// adapter before its run may be touched.
bool record_identity_holds(const CollaborationRecord& record, const program::ProgramVersion& version,
                           const std::string& owner_scope, const CollaborationMailbox& mailbox) {
    // Dereferences program_request and its invocation unchecked, so callers must first confirm
    // both are present, as recover_held and recover_pending do.
    const auto& env = record.envelope;
    const auto& request = *record.program_request;
    const auto& inv = *request.invocation;
    // The version must match by id and by canonical text, so same-id content changes fail. The run
    // id must equal both the A2A task id and the receiver run id, and the run must have no parent.
    return env.program_version_id == request.version->id() && request.version->id() == version.id() &&
           request.version->serialize_canonical() == version.serialize_canonical() &&
           inv.owner_scope == owner_scope && inv.agent_id == mailbox.agent_id() &&
           inv.program_version_id == version.id() && !inv.run_id.empty() && inv.run_id == env.a2a_task_id &&
           inv.run_id == env.receiver_program_run_id && !env.a2a_context_id.empty() &&
           env.receiver_owner_scope == owner_scope && inv.parent_run_id.empty() && inv.sequence == env.sequence &&
           inv.idempotency_key == env.idempotency_key && inv.correlation_id == env.correlation_id &&
           inv.input == env.payload;
}

// Switches on the underlying integer: 0, 1 and 2 map to completed, input_required and canceled,
// and any other value to failed. The mapping therefore depends on the enumerators' order.
a2a::TaskState state_of(program::ProgramTerminalStatus status) {
    switch (static_cast<int>(status)) {
        case 0: return TaskState::completed;
        case 1: return TaskState::input_required;
        case 2: return TaskState::canceled;
        default: return TaskState::failed;
    }
}

// Same scheme for continuation status: 0 working, 1 input_required, 2 completed, 3 canceled,
// anything else failed.
a2a::TaskState state_of(program::ContinuationStatus status) {
    switch (static_cast<int>(status)) {
        case 0: return TaskState::working;
        case 1: return TaskState::input_required;
        case 2: return TaskState::completed;
        case 3: return TaskState::canceled;
        default: return TaskState::failed;
    }
}

// The artifact id comes only from the task id, so task "t1" always yields "program-result:t1",
// however many snapshots are taken. Its single data part carries the result id, version id, status
// text and the raw output.
Artifact default_artifact(const program::ProgramResult& result, std::string_view task_id) {
    Artifact artifact;
    artifact.artifactId = "program-result:" + std::string(task_id);
    artifact.name = "zelvatro-program-result";
    Part part;
    part.kind = "data";
    part.data = json::object();
    part.data["format"] = "zelvatro-program-result-v1";
    part.data["result_id"] = result.id();
    part.data["program_version_id"] = result.program_version_id();
    part.data["status"] = program::to_string(result.status());
    part.data["value"] = result.output();
    artifact.parts.push_back(std::move(part));
    artifact.metadata = json::object();
    artifact.metadata["reconnect_safe"] = true;
    artifact.metadata["result_id"] = result.id();
    return artifact;
}

// Agent-role message bound to the task and context, holding one text part.
Message agent_message(std::string message_id, std::string_view task_id, const std::string& context_id,
                      std::string text) {
    Message message;
    message.messageId = std::move(message_id);
    message.role = Role::agent;
    message.taskId = std::string(task_id);
    message.contextId = context_id;
    message.parts.push_back(Part::text_part(std::move(text)));
    return message;
}

// A start hold on a mailbox record, let go of when it goes out of scope: before the exception
// of a failed start leaves the adapter, so a withdrawn record is gone by the time it is answered.
class StartHold {
public:
    // Acquires nothing itself: the caller must already hold the key, through admit_for_start or
    // hold_for_start.
    StartHold(CollaborationMailbox& mailbox, std::string key) : mailbox_(mailbox), key_(std::move(key)) {}
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;
    // Runs on every exit path, including unwinding. Exceptions from end_start are swallowed
    // because throwing from a destructor during unwinding would terminate.
    ~StartHold() {
        try {
            mailbox_.end_start(key_, failed_without_run);
        } catch (...) {
            // Still held: the record stays as admitted.
        }
    }

    // Set only when a start threw and left no run, or when the record's id holds another request's
    // run. It tells end_start to withdraw the record.
    bool failed_without_run = false;

private:
    CollaborationMailbox& mailbox_;
    std::string key_;
};

// The runtime's start; none when a run of that id exists already. A start that throws leaves no
// run, which `failed_without_run` (when given) is told before the exception passes on.
std::optional<program::ProgramHandle> start_unless_conflict(program::ProgramRuntime& runtime,
                                                            const program::RunInvocation& invocation,
                                                            bool* failed_without_run) {
    // P_RUN_CONFLICT means a run already exists, so the flag is left alone and nullopt is
    // returned. Every other failure sets the flag and rethrows.
    try {
        return runtime.start(invocation);
    } catch (const program::ProgramDiagnosticError& e) {
        if (has_code(e, "P_RUN_CONFLICT")) return std::nullopt;
        if (failed_without_run) *failed_without_run = true;
        throw;
    } catch (...) {
        if (failed_without_run) *failed_without_run = true;
        throw;
    }
}

// The run under a record's id is not the record's own: another request took the id first.
class RunIdTaken : public ProgramA2ARequestError {
public:
    using ProgramA2ARequestError::ProgramA2ARequestError;
};

constexpr const char* kRunMismatch = "Durable Program run does not match the accepted collaboration request";
// Only callers that pass a flag, and so answer a sender, get this text; flagless recovery gets
// kRunMismatch instead.
constexpr const char* kRunIdTaken = "Collaboration task ID is already taken by another Program run";

// Compares whole invocations. It is false whenever either side lacks a request or an invocation.
bool same_request(const CollaborationRecord& a, const CollaborationRecord& b) {
    return a.program_request && a.program_request->invocation && b.program_request &&
           b.program_request->invocation && *a.program_request->invocation == *b.program_request->invocation;
}

}  // namespace

ProgramAgentAdapter::ProgramAgentAdapter(std::shared_ptr<program::ProgramRuntime> runtime,
                                         program::ProgramVersion version, std::string owner_scope,
                                         std::shared_ptr<CollaborationMailbox> mailbox,
                                         InvocationBuilder invocation_builder, ArtifactBuilder artifact_builder)
    : runtime_(std::move(runtime)),
      version_(std::move(version)),
      owner_scope_(std::move(owner_scope)),
      mailbox_(std::move(mailbox)),
      invocation_builder_(std::move(invocation_builder)),
      artifact_builder_(std::move(artifact_builder)) {
    // The mailbox and both builders are optional. A mailbox, when given, must share the owner
    // scope and have a non-empty agent id, because start copies that id into invocations and
    // compares against it.
    if (!runtime_) throw std::invalid_argument("ProgramAgentAdapter runtime is null");
    if (owner_scope_.empty()) throw std::invalid_argument("ProgramAgentAdapter owner is required");
    if (version_.ownership_scope() != owner_scope_)
        throw std::invalid_argument("ProgramAgentAdapter version owner mismatch");
    if (mailbox_ && (mailbox_->owner_scope() != owner_scope_ || mailbox_->agent_id().empty()))
        throw std::invalid_argument("ProgramAgentAdapter mailbox owner mismatch");
}

program::ProgramHandle ProgramAgentAdapter::start(const Message& message, std::string_view task_id,
                                                  std::string_view context_id) const {
    // Both ids are needed: the task id becomes the run id and the context id becomes the
    // correlation id.
    if (task_id.empty() || context_id.empty())
        throw ProgramA2ARequestError("Program-backed A2A task and context IDs are required");

    const bool marked = has_collaboration_marker(message);
    std::optional<CollaborationEnvelope> envelope;
    try {
        envelope = collaboration_from_message(message);
    } catch (const std::invalid_argument&) {
        // An unmarked message whose envelope does not parse falls to the plain path with no
        // envelope; a marked one is refused.
        if (marked) throw ProgramA2ARequestError("Malformed collaboration envelope");
    }

    program::RunInvocation invocation;
    // A custom builder's result still goes through validate and the boundary check below, so it
    // cannot pick another owner, version, run id or parent.
    if (invocation_builder_) {
        invocation = invocation_builder_(message, task_id, context_id);
    } else {
        invocation.format_version = 1;
        invocation.owner_scope = owner_scope_;
        // Taken from the mailbox so that the boundary check below, which compares against the
        // mailbox agent id, passes.
        invocation.agent_id = mailbox_ ? mailbox_->agent_id() : kDefaultAgentId;
        invocation.program_version_id = version_.id();
        invocation.run_id = std::string(task_id);
        invocation.budget = default_budget(version_.policy_snapshot().budget_ceiling());
        if (envelope) {
            // More than one artifact is refused. A single one becomes the invocation's artifact
            // reference.
            if (envelope->artifacts.size() > 1)
                throw ProgramA2ARequestError(
                    "A Program-backed collaboration request may carry at most one invocation artifact");
            invocation.input = envelope->payload;
            invocation.sequence = envelope->sequence;
            invocation.idempotency_key = envelope->idempotency_key;
            invocation.correlation_id = envelope->correlation_id;
            if (!envelope->artifacts.empty()) {
                const auto& a = envelope->artifacts.front();
                invocation.artifact =
                    program::InvocationArtifactReference{a.artifact_identity, a.uri, a.media_type, a.size_bytes};
            }
        } else {
            // Plain-message defaults: the input is {"prompt": text} and the sequence is 1. Task
            // "t9" gives idempotency key "legacy-a2a:t9", and the context id doubles as the
            // correlation id.
            invocation.input = json{{"prompt", prompt_text(message)}};
            invocation.sequence = 1;
            invocation.idempotency_key = "legacy-a2a:" + std::string(task_id);
            invocation.correlation_id = std::string(context_id);
        }
    }
    try {
        // Wrapped so that callers see one request-error type for every bad invocation.
        invocation.validate();
    } catch (const std::invalid_argument& e) {
        throw ProgramA2ARequestError(std::string("Program RunInvocation is invalid: ") + e.what());
    }
    // Applies to built and default invocations alike; the default path passes by construction.
    if (invocation.owner_scope != owner_scope_ || invocation.program_version_id != version_.id() ||
        invocation.run_id != task_id || !invocation.parent_run_id.empty() ||
        (mailbox_ && invocation.agent_id != mailbox_->agent_id()))
        throw ProgramA2ARequestError("Program RunInvocation is outside the Program adapter identity boundary");

    if (!envelope) {
        // A collaboration run is reached only through its envelope, never by a plain message
        // that names its task id.
        auto refuse_collaboration_run = [&] {
            // Any non-zero answer for this task with an empty peer identity refuses the plain
            // request.
            if (mailbox_ && mailbox_->authorize_task(task_id, CollaborationPeerIdentity{}, false) != 0)
                throw ProgramA2ARequestError("Plain A2A request cannot attach to a collaboration Program run");
        };
        // Checked before reconnect, so a plain message never gets a handle to a collaboration run.
        refuse_collaboration_run();
        std::optional<program::ProgramHandle> handle;
        try {
            // A plain message for an existing run continues it. Only "not found" is tolerated
            // here; a version mismatch from reconnect still propagates.
            handle = reconnect(task_id);
        } catch (const program::ProgramDiagnosticError& e) {
            if (!has_code(e, "P_RUN_NOT_FOUND")) throw;
        }
        // Beside a mailbox a message's own taskId only continues a run: ids are the collaboration
        // senders' to choose, and one taken by a plain request would shut its envelope out.
        if (!handle && mailbox_ && message.taskId)
            throw ProgramA2ARequestError("Plain A2A request taskId names no existing Program run");
        // Reached without a mailbox, or with a mailbox when the message set no taskId of its own.
        if (!handle) {
            try {
                handle = runtime_->start(invocation);
                // A runtime_error rather than a request error: the runtime, not the sender, broke
                // the id contract.
                if (handle->run_id() != task_id)
                    throw std::runtime_error("ProgramRuntime changed the requested A2A run ID");
            } catch (const program::ProgramDiagnosticError& e) {
                // Another request for this task started the run first: attach to it, as a moment
                // later the reconnect above would have.
                if (!has_code(e, "P_RUN_CONFLICT")) throw;
                handle = reconnect(task_id);
            }
        }
        // An envelope for the id may have been admitted since the check above, its run the one met.
        refuse_collaboration_run();
        // handle is always set here, because every path above either assigns it or throws.
        return *handle;
    }

    // Admission, holds and identity checks of an envelope all live in the mailbox.
    if (!mailbox_) throw ProgramA2ARequestError("Collaboration request requires a mailbox");
    const auto& env = *envelope;
    // The envelope must name this task, context, owner, agent and run id, and carry this message's
    // id. An empty program_version_id in the envelope is accepted.
    if (env.a2a_task_id != task_id || env.a2a_context_id != context_id || env.receiver_owner_scope != owner_scope_ ||
        env.receiver_agent_id != mailbox_->agent_id() || env.receiver_program_run_id != task_id ||
        (!env.program_version_id.empty() && env.program_version_id != version_.id()) ||
        message.messageId != env.message_id)
        throw ProgramA2ARequestError("Collaboration request identity is outside the Program boundary");

    CollaborationRecord held;
    // On a duplicate, admit_for_start fills held with the stored record. Conflicts and rejections
    // are refused here, before any StartHold exists, so nothing is released for them.
    const CollaborationSubmitResult admitted = mailbox_->admit_for_start(env, version_, invocation, held);
    if (admitted == CollaborationSubmitResult::conflict || admitted == CollaborationSubmitResult::rejected)
        throw ProgramA2ARequestError("Collaboration request was rejected by owner/link/capability/effect policy");
    // This send answers failed when its start fails: then it takes its admission back, unless
    // another start of the record is under way or met a run.
    StartHold hold(*mailbox_, env.idempotency_key);
    // A duplicate is driven by the stored request, not by this message's invocation. The hold's
    // flag lets a run id taken by another request withdraw the admission.
    if (admitted == CollaborationSubmitResult::duplicate) return recover_held(held, &hold.failed_without_run);
    // On success the run is the record's own and the flag stays false, so releasing the hold keeps
    // the record.
    std::optional<program::ProgramHandle> started =
        start_unless_conflict(*runtime_, invocation, &hold.failed_without_run);
    // A concurrent duplicate of this envelope started the run from the same stored request.
    if (!started) return recover_held(held, &hold.failed_without_run);
    // Checked after the hold exists, so the record is still released if this throws.
    if (started->run_id() != task_id) throw std::runtime_error("ProgramRuntime changed the requested A2A run ID");
    return *started;
}

// Always reconnects within the adapter's owner scope, and refuses runs of another version, so one
// adapter surfaces only its own version's runs.
program::ProgramHandle ProgramAgentAdapter::reconnect(std::string_view run_id) const {
    program::ProgramHandle handle = runtime_->reconnect(owner_scope_, run_id);
    if (handle.program_version_id() != version_.id())
        throw ProgramA2ARequestError("Program run version does not match A2A adapter version");
    return handle;
}

// Checks the typed request and the mailbox up front. A nullopt from recover_if_held, meaning the
// record was not held or a different request now sits under its key, becomes an error.
program::ProgramHandle ProgramAgentAdapter::recover_record(const CollaborationRecord& record) const {
    if (!record.program_request || !record.program_request->version || !record.program_request->invocation)
        throw ProgramA2ARequestError("Collaboration record lost its typed Program request");
    if (!mailbox_)
        throw ProgramA2ARequestError("Collaboration record is outside the Program adapter identity boundary");
    std::optional<program::ProgramHandle> handle = recover_if_held(record);
    if (!handle) throw ProgramA2ARequestError("Collaboration record is no longer in the mailbox");
    return *handle;
}

std::optional<program::ProgramHandle> ProgramAgentAdapter::recover_if_held(const CollaborationRecord& record) const {
    // Held like a send's start, but never taken back: nobody was told this one failed.
    std::optional<CollaborationRecord> held = mailbox_->hold_for_start(record.envelope.idempotency_key);
    if (!held) return std::nullopt;
    // Built before the comparison, so the hold is released on every return below.
    StartHold hold(*mailbox_, record.envelope.idempotency_key);
    // The caller's copy must still match what the mailbox stores under the key; otherwise there is
    // nothing of its own to recover.
    if (!same_request(*held, record)) return std::nullopt;
    try {
        // nullptr is passed, so ordinary failures never withdraw the record; only RunIdTaken does,
        // below.
        return recover_held(*held, nullptr);
    } catch (const RunIdTaken&) {
        // Its id holds another request's run: taken back as a failed start is, so that no later
        // recovery meets it again.
        hold.failed_without_run = true;
        throw;
    }
}

program::ProgramHandle ProgramAgentAdapter::recover_held(const CollaborationRecord& record,
                                                         bool* failed_without_run) const {
    // Repeats recover_record's check, because start reaches this directly with a mailbox copy.
    if (!record.program_request || !record.program_request->version || !record.program_request->invocation)
        throw ProgramA2ARequestError("Collaboration record lost its typed Program request");
    if (!mailbox_ || !record_identity_holds(record, version_, owner_scope_, *mailbox_))
        throw ProgramA2ARequestError("Collaboration record is outside the Program adapter identity boundary");
    const program::RunInvocation& stored = *record.program_request->invocation;

    // `met`: a run found under the id rather than started here. One that is not the record's
    // was made by another request: no run of the record's own stands behind it, nor ever will.
    auto verified = [&](program::ProgramHandle handle, bool met) {
        // The handle's and the snapshot's version ids are both checked, and the stored invocation
        // must equal the run's exactly.
        program::ProgramRunRecord snapshot = handle.snapshot();
        if (handle.run_id() != stored.run_id || handle.program_version_id() != version_.id() ||
            snapshot.program_version_id() != version_.id() || !(snapshot.invocation() == stored)) {
            // A run started here that still mismatches is not an id taken by someone else, so it
            // is reported as a plain mismatch.
            if (!met) throw ProgramA2ARequestError(kRunMismatch);
            if (failed_without_run) *failed_without_run = true;
            // A sender learns that the id is taken, and nothing of the run that took it.
            throw RunIdTaken(failed_without_run ? kRunIdTaken : kRunMismatch);
        }
        return handle;
    };

    try {
        // Reconnecting first means an existing run is adopted, never started twice.
        return verified(runtime_->reconnect(owner_scope_, stored.run_id), true);
    } catch (const program::ProgramDiagnosticError& e) {
        if (!has_code(e, "P_RUN_NOT_FOUND")) throw;
    }
    // Acknowledged or canceled records are not restarted once their run is gone.
    if (record.state == CollaborationRecordState::acknowledged || record.state == CollaborationRecordState::canceled)
        throw ProgramA2ARequestError("Acknowledged/canceled collaboration record has no durable Program run");
    // The stored invocation, not a newly built one, is started, so the run matches the record
    // exactly.
    if (auto started = start_unless_conflict(*runtime_, stored, failed_without_run))
        return verified(std::move(*started), false);
    std::optional<program::ProgramHandle> found;
    try {
        // Reached only after a start conflict: a concurrent start won, so the run should now be
        // found.
        found = runtime_->reconnect(owner_scope_, stored.run_id);
    } catch (const program::ProgramDiagnosticError& e) {
        // The run met was being started by another request, whose start failed.
        if (failed_without_run && has_code(e, "P_RUN_NOT_FOUND")) *failed_without_run = true;
        throw;
    }
    return verified(std::move(*found), true);
}

// Works in two passes. The first keeps accepted records of this version, throws for the whole
// batch if any lost its request, version or identity, resubmits each to confirm the link still
// admits it, and refuses run ids claimed twice. The second recovers each kept record. Errors other
// than RunIdTaken propagate from the second pass and discard the handles gathered so far.
std::vector<program::ProgramHandle> ProgramAgentAdapter::recover_pending() const {
    std::vector<program::ProgramHandle> out;
    if (!mailbox_) return out;
    // A local copy; kept stores pointers into it, which stay valid because the vector is not
    // changed afterwards.
    std::vector<CollaborationRecord> records = mailbox_->snapshot();
    // Serialized once for all records, rather than once per comparison.
    const std::string version_text = version_.serialize_canonical();
    std::vector<const CollaborationRecord*> kept;
    std::unordered_set<std::string> run_ids;
    for (const auto& record : records) {
        if (record.state != CollaborationRecordState::accepted || record.envelope.program_version_id != version_.id())
            continue;
        if (!record.program_request)
            throw ProgramA2ARequestError("Accepted collaboration record lost its typed Program request");
        const auto& request = *record.program_request;
        if (!request.version || !request.invocation || request.version->id() != version_.id() ||
            request.version->serialize_canonical() != version_text)
            throw ProgramA2ARequestError("Accepted collaboration record does not preserve the adapter ProgramVersion");
        if (!record_identity_holds(record, version_, owner_scope_, *mailbox_))
            throw ProgramA2ARequestError("Accepted collaboration record is outside the Program adapter identity boundary");
        // Offered again: only a duplicate (the link still live and its policy still admitting
        // the record) keeps it. The key is stored already, so the mailbox does not change.
        if (mailbox_->submit_program(record.envelope, *request.version, *request.invocation) !=
            CollaborationSubmitResult::duplicate)
            continue;
        // Only records that survived resubmission count toward the duplicate-id check.
        if (!run_ids.insert(request.invocation->run_id).second)
            throw ProgramA2ARequestError("Multiple accepted collaboration records claim the same Program run ID");
        kept.push_back(&record);
    }
    out.reserve(kept.size());
    for (const auto* record : kept) {
        // One that a failed send took back meanwhile has nothing to recover, nor one whose id
        // another request's run holds (taken back here); the others are adopted all the same.
        try {
            if (auto handle = recover_if_held(*record)) out.push_back(std::move(*handle));
        } catch (const RunIdTaken&) {
        }
    }
    return out;
}

Task ProgramAgentAdapter::task_snapshot(const program::ProgramHandle& handle, std::string_view task_id,
                                        std::string_view context_id) const {
    Task task;
    task.id = std::string(task_id);
    // An empty context id falls back to the task id.
    task.contextId = context_id.empty() ? std::string(task_id) : std::string(context_id);
    task.metadata = json::object();
    task.metadata["program_run_id"] = handle.run_id();
    task.metadata["program_version_id"] = handle.program_version_id();
    task.metadata["reconnect_safe"] = true;

    program::ProgramRunRecord snapshot = handle.snapshot();
    std::optional<program::ProgramResult> result = handle.try_result();
    // A run without a result reports its continuation state. Only input_required gets a message,
    // with the fixed id "program-input-required:<task>".
    if (!result) {
        task.status.state = state_of(snapshot.continuation().status);
        if (task.status.state == TaskState::input_required)
            task.status.message = agent_message("program-input-required:" + std::string(task_id), task_id,
                                                task.contextId, "Program input is required");
        return task;
    }

    const auto status = result->status();
    task.status.state = state_of(status);
    bool suppressed = false;
    // Only completed and input_required results get an artifact. A custom builder may return
    // nullopt to omit it.
    if (status == program::ProgramTerminalStatus::completed || status == program::ProgramTerminalStatus::input_required) {
        std::optional<Artifact> artifact =
            artifact_builder_ ? artifact_builder_(*result, task_id) : std::optional<Artifact>(default_artifact(*result, task_id));
        // Permission is checked against the link of the first record naming the task. With no
        // mailbox or no record, nothing is suppressed.
        if (artifact && mailbox_) {
            const std::vector<CollaborationRecord> named = mailbox_->records_for_task(task_id);
            if (!named.empty())
                suppressed = !mailbox_->permits_artifact(named.front().envelope.link_id, artifact->artifactId);
        }
        if (artifact && !suppressed) task.artifacts.push_back(std::move(*artifact));
    }

    std::string text;
    if (suppressed) {
        // The output is what the link withholds: the status text says no more than the state.
        text = program::to_string(status);
    } else if (status == program::ProgramTerminalStatus::completed) {
        // String output is shown as-is; any other value is dumped as JSON text.
        text = result->output().is_string() ? result->output().as_string() : result->output().dump(-1);
    } else if (result->failure()) {
        text = result->failure()->message;
    } else {
        text = program::to_string(status);
    }
    // The id "program-result:<result id>" is stable across snapshots, and the same message serves
    // as both status and history.
    Message message = agent_message("program-result:" + result->id(), task_id, task.contextId, std::move(text));
    task.status.message = message;
    task.history.push_back(std::move(message));

    // Marks that the status text was reduced to the state, so clients can tell a withheld output
    // from an empty one.
    if (suppressed) task.metadata["artifact_suppressed"] = "link_not_granted";
    task.metadata["program_result_id"] = result->id();
    task.metadata["program_status"] = program::to_string(status);
    return task;
}

Task ProgramAgentAdapter::reconnect_task(std::string_view task_id, std::string_view context_id) const {
    program::ProgramHandle handle = reconnect(task_id);
    // The context is chosen in order: the argument, then the first mailbox record's context, then
    // the task id.
    std::string context(context_id);
    if (context.empty() && mailbox_) {
        const std::vector<CollaborationRecord> named = mailbox_->records_for_task(task_id);
        if (!named.empty()) context = named.front().envelope.a2a_context_id;
    }
    if (context.empty()) context = std::string(task_id);
    return task_snapshot(handle, task_id, context);
}

void ProgramAgentAdapter::acknowledge_task(std::string_view task_id) const {
    // With no mailbox there is nothing to acknowledge. Otherwise every record naming the task is
    // acknowledged, not only the first.
    if (!mailbox_) return;
    for (const auto& record : mailbox_->records_for_task(task_id))
        mailbox_->acknowledge(record.envelope.idempotency_key);
}

}  // namespace zelvatro::a2a
