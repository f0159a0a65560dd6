#include "zelvatro/program/handle.hpp"

#include "internal.hpp"

namespace zelvatro::program {

const std::string& ProgramHandle::run_id() const noexcept { return run_->invocation.run_id; }

const std::string& ProgramHandle::program_version_id() const noexcept { return run_->invocation.program_version_id; }

ProgramRunRecord ProgramHandle::snapshot() const {
    std::lock_guard lock(run_->mutex);
    return ProgramRunRecord(run_->invocation, run_->continuation, run_->cancel_requested);
}

std::optional<ProgramResult> ProgramHandle::try_result() const {
    std::lock_guard lock(run_->mutex);
    if (!run_->published) return std::nullopt;
    return run_->result;
}

ProgramResult ProgramHandle::wait() const {
    std::unique_lock lock(run_->mutex);
    run_->cv.wait(lock, [&] { return run_->published || run_->detached; });
    if (run_->published) return *run_->result;
    throw ProgramDiagnosticError("P_RUNTIME_STOPPED", "the program runtime stopped before the run ended");
}

std::optional<ProgramResult> ProgramHandle::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(run_->mutex);
    run_->cv.wait_for(lock, timeout, [&] { return run_->published || run_->detached; });
    if (run_->published) return run_->result;
    if (run_->detached)
        throw ProgramDiagnosticError("P_RUNTIME_STOPPED", "the program runtime stopped before the run ended");
    return std::nullopt;
}

bool ProgramHandle::cancel() const {
    bool end_now = false;
    {
        std::lock_guard lock(run_->mutex);
        // An end decided already stands, also while it is being stored.
        if (run_->result) return run_->result->status() == ProgramTerminalStatus::canceled;
        if (run_->cancel_requested || run_->detached) return run_->cancel_requested;
        run_->cancel_requested = true;
        ++run_->continuation.revision;
        // Nothing executes the run here (no body, or not adopted yet): it ends now.
        end_now = !run_->executing &&
                  detail::decide_end_locked(*run_, ProgramTerminalStatus::canceled, nullptr, std::nullopt);
    }
    run_->cv.notify_all();
    if (end_now) {
        detail::publish_end(*run_);
        return true;
    }
    try {
        detail::persist(*run_);  // a run adopted after a restart ends canceled too
    } catch (const std::exception&) {
        // The executing body still sees the request.
    }
    return true;
}

const RunInvocation& ProgramContext::invocation() const noexcept { return run_.invocation; }

std::uint32_t ProgramContext::attempt() const {
    std::lock_guard lock(run_.mutex);
    return run_.continuation.attempt;
}

json ProgramContext::checkpoint() const {
    std::lock_guard lock(run_.mutex);
    return run_.continuation.checkpoint;
}

void ProgramContext::save_checkpoint(json value) {
    {
        std::lock_guard lock(run_.mutex);
        run_.continuation.checkpoint = std::move(value);
        ++run_.continuation.revision;
    }
    detail::persist(run_);
}

bool ProgramContext::stop_requested() const {
    std::lock_guard lock(run_.mutex);
    return run_.stop_requested_locked();
}

bool ProgramContext::wait_for_stop(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(run_.mutex);
    auto until = std::chrono::steady_clock::now() + timeout;
    if (run_.deadline < until) until = run_.deadline;
    run_.cv.wait_until(lock, until, [&] { return run_.stop_requested_locked(); });
    return run_.stop_requested_locked();
}

}  // namespace zelvatro::program
