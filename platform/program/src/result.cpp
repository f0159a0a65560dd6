// Results, the stored text of a run, and the end of a run.

#include <stdexcept>

#include "internal.hpp"

namespace zelvatro::program {

// Any status other than the three named ones, including a code cast back from a stored number, is
// shown as "failed".
std::string to_string(ProgramTerminalStatus status) {
    switch (status) {
        case ProgramTerminalStatus::completed: return "completed";
        case ProgramTerminalStatus::input_required: return "input_required";
        case ProgramTerminalStatus::canceled: return "canceled";
        default: return "failed";
    }
}

ProgramResult::ProgramResult(std::string id, std::string program_version_id, ProgramTerminalStatus status, json output,
                             std::optional<ProgramFailure> failure)
    : id_(std::move(id)),
      program_version_id_(std::move(program_version_id)),
      status_(status),
      output_(std::move(output)),
      failure_(std::move(failure)) {}

namespace detail {

namespace {

constexpr std::string_view kRunFormat = "zelvatro-program-run";
constexpr std::string_view kWhat = "Program run";

// No failure is written as JSON null, which load_run() reads back as no failure.
json failure_to_json(const std::optional<ProgramFailure>& failure) {
    if (!failure) return nullptr;
    return json{{"code", failure->code}, {"message", failure->message}};
}

// The status is written as its enum number, so the stored text depends on the enum's values;
// load_run() casts it back.
json result_body(const std::string& run_id, const std::string& version_id, ProgramTerminalStatus status,
                 const json& output, const std::optional<ProgramFailure>& failure) {
    json body = json::object();
    body["run_id"] = run_id;
    body["program_version_id"] = version_id;
    body["status"] = static_cast<std::uint64_t>(status);
    body["output"] = output;
    body["failure"] = failure_to_json(failure);
    return body;
}

}  // namespace

// Same mapping as to_string(): every status other than the three named ones becomes failed.
ContinuationStatus continuation_for(ProgramTerminalStatus status) {
    switch (status) {
        case ProgramTerminalStatus::completed: return ContinuationStatus::completed;
        case ProgramTerminalStatus::input_required: return ContinuationStatus::input_required;
        case ProgramTerminalStatus::canceled: return ContinuationStatus::canceled;
        default: return ContinuationStatus::failed;
    }
}

// The result id is the digest of the compact result body. The same run id, version, status, output
// and failure always give the same id, while any change, such as another output, gives another.
ProgramResult make_result(const RunInvocation& invocation, ProgramTerminalStatus status, json output,
                          std::optional<ProgramFailure> failure) {
    std::string id = sha256_text(
        result_body(invocation.run_id, invocation.program_version_id, status, output, failure).dump(-1));
    return ProgramResult(std::move(id), invocation.program_version_id, status, std::move(output), std::move(failure));
}

// Expects run.mutex held. When an end is decided, the continuation status written is the one that
// end implies, even before publish_end() sets it in memory. So a stored text never pairs a result
// with a working status.
std::string render_run(const RunState& run) {
    json out = json::object();
    out["format"] = kRunFormat;
    out["storage_schema_version"] = 1u;
    out["owner_scope"] = run.invocation.owner_scope;
    out["run_id"] = run.invocation.run_id;
    out["invocation"] = run.invocation.to_json();
    json continuation = json::object();
    continuation["revision"] = run.continuation.revision;
    continuation["attempt"] = run.continuation.attempt;
    continuation["checkpoint"] = run.continuation.checkpoint;
    continuation["status"] = static_cast<std::int64_t>(run.result ? continuation_for(run.result->status())
                                                                   : run.continuation.status);
    out["continuation"] = std::move(continuation);
    out["cancel_requested"] = run.cancel_requested;
    if (run.result) {
        json result = result_body(run.invocation.run_id, run.result->program_version_id(), run.result->status(),
                                  run.result->output(), run.result->failure());
        // The id is added after the body is built, so it is not part of the text make_result()
        // hashed.
        result["id"] = run.result->id();
        out["result"] = std::move(result);
    } else {
        out["result"] = nullptr;
    }
    // The digest of the text without it: a torn or edited file no longer matches.
    out["checksum"] = sha256_text(out.dump(-1));
    return out.dump(-1);
}

// Every check runs before `run` is touched: each failure throws std::invalid_argument and leaves
// the run as it was. Only the assignments at the end change it.
void load_run(RunState& run, std::string_view text, std::string_view owner_scope, std::string_view run_id) {
    json value = [&] {
        try {
            return json::parse(text);
        } catch (const json::exception& e) {
            throw std::invalid_argument(std::string("Program run file is not JSON: ") + e.what());
        }
    }();
    if (!value.is_object()) throw std::invalid_argument("Program run file is not an object");
    std::string checksum = read_string(value, "checksum", kWhat);
    // The checksum is removed before hashing, to mirror render_run(), which hashed the object
    // before adding that member.
    value.erase("checksum");
    if (sha256_text(value.dump(-1)) != checksum) throw std::invalid_argument("Program run file checksum mismatch");
    if (read_string(value, "format", kWhat) != kRunFormat) throw std::invalid_argument("Program run format is unknown");
    if (read_unsigned(value, "storage_schema_version", kWhat) != 1)
        throw std::invalid_argument("Program run storage schema version is unsupported");
    // Both the outer members and the invocation inside must name the requested owner scope and run
    // id. A file moved under another run's stem is therefore refused.
    if (read_string(value, "owner_scope", kWhat) != owner_scope || read_string(value, "run_id", kWhat) != run_id)
        throw std::invalid_argument("Program run file belongs to another run");
    RunInvocation invocation = RunInvocation::from_json(read_member(value, "invocation", kWhat));
    invocation.validate();
    if (invocation.owner_scope != owner_scope || invocation.run_id != run_id)
        throw std::invalid_argument("Program run invocation belongs to another run");
    const json& continuation = read_member(value, "continuation", kWhat);
    ProgramContinuation cont;
    cont.revision = read_unsigned(continuation, "revision", kWhat);
    std::uint64_t attempt = read_unsigned(continuation, "attempt", kWhat);
    // Checked before narrowing to 32 bits, so 4294967296 fails instead of wrapping to 0.
    if (attempt > 0xffffffffu) throw std::invalid_argument("Program run attempt is out of range");
    cont.attempt = static_cast<std::uint32_t>(attempt);
    cont.checkpoint = read_member(continuation, "checkpoint", kWhat);
    const json& status = read_member(continuation, "status", kWhat);
    if (!status.is_number_integer()) throw std::invalid_argument("Program run status must be an integer");
    std::int64_t status_value = status.get<std::int64_t>();
    // The integer is bounded to -128..127 before the cast to ContinuationStatus.
    if (status_value < -128 || status_value > 127) throw std::invalid_argument("Program run status is out of range");
    cont.status = static_cast<ContinuationStatus>(status_value);
    const json& cancel = read_member(value, "cancel_requested", kWhat);
    if (!cancel.is_boolean()) throw std::invalid_argument("Program run cancel flag must be a boolean");
    std::optional<ProgramResult> result;
    const json& stored = read_member(value, "result", kWhat);
    if (!stored.is_null()) {
        std::uint64_t code = read_unsigned(stored, "status", kWhat);
        // Bounded to 0..255 before the cast to ProgramTerminalStatus.
        if (code > 255) throw std::invalid_argument("Program result status is out of range");
        std::optional<ProgramFailure> failure;
        const json& f = read_member(stored, "failure", kWhat);
        if (!f.is_null()) failure = ProgramFailure{read_string(f, "code", kWhat), read_string(f, "message", kWhat)};
        // A stored result is accepted only for the invocation's own program version.
        if (read_string(stored, "program_version_id", kWhat) != invocation.program_version_id)
            throw std::invalid_argument("Program result belongs to another version");
        result = ProgramResult(read_string(stored, "id", kWhat), invocation.program_version_id,
                               static_cast<ProgramTerminalStatus>(code), read_member(stored, "output", kWhat),
                               std::move(failure));
    }
    run.invocation = std::move(invocation);
    run.continuation = std::move(cont);
    run.cancel_requested = cancel.get<bool>();
    run.result = std::move(result);
    // Whatever was read came from the store, so a stored result counts as published and a stored
    // cancel flag counts as stored.
    run.published = run.result.has_value();
    run.cancel_stored = run.cancel_requested;
}

// The io mutex is held across render and write, so two persists of one run reach the store in the
// order they rendered; an older snapshot cannot overwrite a newer one. run.mutex is held only
// while rendering, so the slow write does not block others on that lock.
void persist(RunState& run, bool creating) {
    std::lock_guard io(run.io_mutex);
    std::string text;
    bool cancel = false;
    {
        std::lock_guard lock(run.mutex);
        text = render_run(run);
        cancel = run.cancel_requested;
    }
    run.store->write(run.stem, text, creating);
    // Uses the flag as rendered, so a cancel requested during the write is not marked stored by
    // this write. If the write throws, nothing is marked.
    if (cancel) {
        std::lock_guard lock(run.mutex);
        run.cancel_stored = true;
    }
}

bool decide_end_locked(RunState& run, ProgramTerminalStatus status, json output,
                       std::optional<ProgramFailure> failure) {
    // An end is taken only once, and never for a detached run. After a cancel only a canceled end
    // is taken: a body returning completed after cancel_requested was set gets false, leaving the
    // end to the cancel.
    if (run.result || run.detached) return false;
    if (run.cancel_requested && status != ProgramTerminalStatus::canceled) return false;
    run.result = make_result(run.invocation, status, std::move(output), std::move(failure));
    // The revision rises so the stored text of the end differs from the last working one.
    ++run.continuation.revision;
    return true;
}

bool publish_end(RunState& run) {
    {
        std::lock_guard lock(run.mutex);
        // storing counts attempts under way while run.mutex is released for the write.
        ++run.storing;
    }
    std::optional<std::string> refused;
    bool stored = false;
    try {
        persist(run);
    } catch (const ProgramDiagnosticError& e) {
        refused = e.diagnostic().message;
    } catch (const std::exception& e) {
        refused = e.what();
    }
    {
        std::lock_guard lock(run.mutex);
        --run.storing;
        // On success the continuation status, published, end_pending and executing change together
        // under one lock, so no reader sees a published run still marked executing.
        if (!refused) {
            // The snapshot shows the end only together with the result.
            run.continuation.status = continuation_for(run.result->status());
            run.published = true;
            run.end_pending = false;
            run.executing = false;
        } else if (!run.published) {
            // Not ended for anyone until it is stored: shown now, it could be run again and end
            // otherwise, here or after a restart.
            if (!run.end_pending) run.pending_since = std::chrono::steady_clock::now();
            run.end_pending = true;
            run.store_error = std::move(*refused);
            ++run.refusals;
        }
        stored = run.published;  // by this attempt or another one
    }
    run.cv.notify_all();
    // Stored ends leave memory and refused ones go to the retrier. When the runtime is gone, the
    // lock fails and neither happens.
    if (auto core = run.core.lock()) {
        if (stored)
            core->forget(run);
        else
            core->retry_later(run);
    }
    return stored;
}

// True whenever this call decided the end, even if the store then refused it and left it pending.
bool finish_run(RunState& run, ProgramTerminalStatus status, json output, std::optional<ProgramFailure> failure) {
    {
        std::lock_guard lock(run.mutex);
        if (!decide_end_locked(run, status, std::move(output), std::move(failure))) return false;
    }
    publish_end(run);
    return true;
}

}  // namespace detail
}  // namespace zelvatro::program
