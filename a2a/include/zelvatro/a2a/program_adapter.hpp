#pragma once
// Runs A2A tasks as durable program runs of one program version.
//
// The A2A task id, the program run id and, for a collaboration request, the envelope's
// receiver_program_run_id are one identifier. A plain message attaches to the run that bears its
// task id, or starts one (built by the invocation builder, else the default invocation whose input
// is {"prompt": the text parts joined by single spaces}). With a mailbox, ids are the collaboration
// senders' to choose, so (on purpose, unlike attach-or-start for every plain message) a plain
// message that carries its own taskId only continues a run: where none bears that id it starts
// nothing ("Plain A2A request taskId names no existing Program run"), and it never attaches to a
// run that a collaboration record names (the caller of start, not the message, chooses a new run's
// id: the server passes the id it made for a message without one). A collaboration message carries
// an envelope that the mailbox admits (idempotency and sequence rules) before its run starts; a
// duplicate reconnects to the run of the first admission after checking that the run matches the
// stored request. A send whose start fails (other than by meeting the run of a concurrent
// duplicate) takes its admission back once no other start of the envelope is under way or met a run
// (see the mailbox's start holds), so nothing starts it later and the same envelope is admitted
// again as new. So does a send whose id another request's run holds (one that is not the record's
// own): it is refused "Collaboration task ID is already taken by another Program run", and learns
// nothing of that run. After a restart, recover_pending re-adopts the runs of the accepted records;
// a record whose id another request's run holds is taken back there the same way (canceled when a
// later sequence of its correlation was admitted) and skipped, so that one such record never keeps
// the others, or a server, from starting. task_snapshot turns a run into an a2a::Task.
//
// Failures:
//   std::invalid_argument   construction: "ProgramAgentAdapter runtime is null", "... owner is
//                           required", "... version owner mismatch", "... mailbox owner mismatch"
//   ProgramA2ARequestError  every refused request (the server answers it as a rejected task)
//   std::runtime_error      "ProgramRuntime changed the requested A2A run ID"
//   program::ProgramDiagnosticError  runtime failures other than those handled here, unchanged
//   builders' and mailbox exceptions pass unchanged
//
// Keeps no state and no lock: every member is const and may be called from several threads at
// once; the two builders are called from those threads concurrently and must tolerate that.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/a2a/types.hpp"
#include "zelvatro/program/handle.hpp"
#include "zelvatro/program/invocation.hpp"
#include "zelvatro/program/result.hpp"
#include "zelvatro/program/runtime.hpp"
#include "zelvatro/program/version.hpp"

namespace zelvatro::a2a {

class CollaborationMailbox;
struct CollaborationRecord;

class ProgramA2ARequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProgramAgentAdapter {
public:
    using InvocationBuilder =
        std::function<program::RunInvocation(const Message&, std::string_view task_id, std::string_view context_id)>;
    using ArtifactBuilder =
        std::function<std::optional<Artifact>(const program::ProgramResult&, std::string_view task_id)>;

    ProgramAgentAdapter(std::shared_ptr<program::ProgramRuntime> runtime, program::ProgramVersion version,
                        std::string owner_scope, std::shared_ptr<CollaborationMailbox> mailbox = nullptr,
                        InvocationBuilder invocation_builder = {}, ArtifactBuilder artifact_builder = {});

    const std::string& owner_scope() const noexcept { return owner_scope_; }
    const program::ProgramVersion& version() const noexcept { return version_; }
    const std::shared_ptr<program::ProgramRuntime>& runtime() const noexcept { return runtime_; }
    const std::shared_ptr<CollaborationMailbox>& mailbox() const noexcept { return mailbox_; }

    // The run of the task: attached to (plain message whose run exists), reconnected to
    // (duplicate envelope) or started.
    program::ProgramHandle start(const Message& message, std::string_view task_id, std::string_view context_id) const;
    // The existing run; refused when it belongs to another program version.
    program::ProgramHandle reconnect(std::string_view run_id) const;
    // reconnect, then task_snapshot; an empty context id is taken from the task's mailbox record,
    // else the task id.
    Task reconnect_task(std::string_view task_id, std::string_view context_id) const;
    // The run of an admitted record, started again from its stored invocation when it vanished
    // and the record is still accepted; refused ("Collaboration record is no longer in the
    // mailbox") when the mailbox holds no such record (any more), and ("Durable Program run does
    // not match the accepted collaboration request") when another request's run holds its id,
    // which takes the record back.
    program::ProgramHandle recover_record(const CollaborationRecord& record) const;
    // The runs of every accepted record of this version whose link still admits it, in record order.
    std::vector<program::ProgramHandle> recover_pending() const;
    Task task_snapshot(const program::ProgramHandle& handle, std::string_view task_id,
                       std::string_view context_id) const;
    // Marks the task's mailbox records as delivered.
    void acknowledge_task(std::string_view task_id) const;

private:
    // recover_record under a start hold; none when the mailbox no longer holds the record.
    std::optional<program::ProgramHandle> recover_if_held(const CollaborationRecord& record) const;
    // The run of a held record; `failed_without_run`, when given, is set once a start failed and
    // left no run.
    program::ProgramHandle recover_held(const CollaborationRecord& record, bool* failed_without_run) const;

    std::shared_ptr<program::ProgramRuntime> runtime_;
    program::ProgramVersion version_;
    std::string owner_scope_;
    std::shared_ptr<CollaborationMailbox> mailbox_;
    InvocationBuilder invocation_builder_;
    ArtifactBuilder artifact_builder_;
};

}  // namespace zelvatro::a2a
