#pragma once
// A durable program runtime over one directory.
//
// Every run is one JSON file in the directory, named by a digest of its owner scope and run id
// (never by the id itself, which may come from a remote sender). Each change is written to a
// temporary file, fsync'd, renamed over the run's file and the directory fsync'd, and the stored
// text carries a digest of itself, so a torn or altered file is reported ("P_RUN_CORRUPT") and
// never read as a run. A new runtime over the same directory reconnects to every stored run;
// a run that was working when its process died is adopted again by the first reconnect and
// executed once more (attempt 2, with the body's last saved checkpoint).
//
// Runs execute the body that the application registered for their program version, each on a
// worker thread of the runtime. A run whose version has no body stays working until it is driven
// by hand (complete, fail, require_input, set_continuation) or a body is registered.
//
// Cancellation is cooperative: cancel() makes stop_requested() true; whatever the body then
// returns, the run ends canceled. A cancel and the end of a run are decided under one lock, so
// cancel() either takes effect or finds the end decided, and says which. The wall-time budget is
// enforced the same way: past it, the run ends failed with "P_WALL_TIME_EXCEEDED". A body that
// throws ends the run failed with code "P_PROGRAM_FAILED" and the exception's text as message.
//
// What the runtime reports is what its directory holds. A start that throws leaves no run; an
// end (completed, input required, canceled, failed) is reported only once it is stored. When the
// store refuses an end, the run stays in memory with its end pending: lookups and reconnects find
// that run and never execute its body again, and the runtime tries the store again until it
// takes the end: retries start 50 ms apart and, while the store keeps refusing, double up to once
// a second.
//
// Destroying the runtime asks every body to stop, joins the workers, tries the pending ends once
// more and leaves unfinished runs (those ends still refused among them) working in the store, to
// be adopted by the next runtime.
//
// Only one live runtime may use a directory at a time ("P_STORE_LOCKED" otherwise).
// Thread-safe: every member may be called from any thread. Failures are ProgramDiagnosticError
// (codes in diagnostic.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelvatro/core/json.hpp"
#include "zelvatro/program/diagnostic.hpp"
#include "zelvatro/program/handle.hpp"
#include "zelvatro/program/invocation.hpp"
#include "zelvatro/program/result.hpp"
#include "zelvatro/program/version.hpp"

namespace zelvatro::program {

namespace detail {
struct RunState;
struct RuntimeCore;
}  // namespace detail

// What a body sees of its run. Valid only during the body's call.
class ProgramContext {
public:
    const RunInvocation& invocation() const noexcept;
    std::uint32_t attempt() const;
    // The checkpoint saved by an earlier attempt (or this one), null when none.
    json checkpoint() const;
    // Stores progress durably before returning; ProgramDiagnosticError when it cannot be written.
    void save_checkpoint(json value);
    // True once the run was canceled, its wall time ran out or the runtime is shutting down.
    bool stop_requested() const;
    // Waits until stop_requested() or the timeout; returns stop_requested().
    bool wait_for_stop(std::chrono::milliseconds timeout) const;

    explicit ProgramContext(detail::RunState& run) : run_(run) {}

private:
    detail::RunState& run_;
};

struct ProgramOutcome {
    ProgramTerminalStatus status = ProgramTerminalStatus::completed;
    json output;
    std::optional<ProgramFailure> failure;

    static ProgramOutcome completed(json output) { return {ProgramTerminalStatus::completed, std::move(output), {}}; }
    static ProgramOutcome input_required(json output) {
        return {ProgramTerminalStatus::input_required, std::move(output), {}};
    }
    static ProgramOutcome failed(std::string code, std::string message) {
        return {ProgramTerminalStatus::failed, nullptr, ProgramFailure{std::move(code), std::move(message)}};
    }
};

// Called on a worker thread, possibly for several runs at once.
using ProgramBody = std::function<ProgramOutcome(ProgramContext&)>;

// The steps of a write to the run directory, for fault injection.
enum class StoreStep : std::uint8_t { write, sync, rename, sync_directory };

struct ProgramRuntimeOptions {
    // Runs executing at once; further runs wait for a free worker.
    std::size_t max_workers = 64;
};

class ProgramRuntime {
public:
    explicit ProgramRuntime(std::filesystem::path directory, ProgramRuntimeOptions options = {});
    ~ProgramRuntime();
    ProgramRuntime(const ProgramRuntime&) = delete;
    ProgramRuntime& operator=(const ProgramRuntime&) = delete;

    const std::filesystem::path& directory() const noexcept;

    // The body of every run of `version`; replaces an earlier one. Working runs of that version
    // that were adopted without a body start executing now.
    void register_program(const ProgramVersion& version, ProgramBody body);

    // A new run under the invocation's owner scope and run id, stored before this returns.
    ProgramHandle start(RunInvocation invocation);
    ProgramHandle reconnect(std::string_view owner_scope, std::string_view run_id);

    // ---- driving a run by hand (runs without a body, and tests) --------------------------
    // Each ends the run with that result (reported once stored, as any end); "P_RUN_FINISHED"
    // when it has ended already, or a cancel has decided that it ends canceled.
    void complete(std::string_view owner_scope, std::string_view run_id, json output);
    void require_input(std::string_view owner_scope, std::string_view run_id, json output);
    void fail(std::string_view owner_scope, std::string_view run_id, ProgramFailure failure);
    // Sets the continuation status of a run that has no result yet, without ending it.
    void set_continuation(std::string_view owner_scope, std::string_view run_id, ContinuationStatus status);

    // ---- fault injection (tests) ---------------------------------------------------------
    // Called by start() with the invocation before anything is checked or stored; it may change
    // the invocation (the run then carries the changed value), start other runs, or throw.
    void set_start_interceptor(std::function<void(RunInvocation&)> interceptor);
    // Called before each step of every write to the run directory, from the writing thread; a
    // non-zero return is an errno value that the step then fails with, as a failing disk would.
    void set_store_fault(std::function<int(StoreStep)> fault);

private:
    std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace zelvatro::program
