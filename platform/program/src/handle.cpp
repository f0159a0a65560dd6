#include "zelvatro/program/handle.hpp"

#include <algorithm>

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

namespace {

// Until the run's end is stored, or the store has refused it for longer than the grace: then the
// end is still pending, retried by the runtime, and the waiter is told so rather than kept waiting.
// A wait begun past the grace is told so once a try it waited for is refused, so a caller that
// waits again is paced by the retries.
bool wait_end(detail::RunState& run, std::unique_lock<std::mutex>& lock,
              std::optional<std::chrono::steady_clock::time_point> deadline) {
    const bool late =
        run.end_pending && std::chrono::steady_clock::now() >= run.pending_since + detail::kEndStoreGrace;
    const std::uint64_t refusals = run.refusals;
    for (;;) {
        if (run.published) return true;
        if (run.detached)
            throw ProgramDiagnosticError("P_RUNTIME_STOPPED", "the program runtime stopped before the run ended");
        const auto now = std::chrono::steady_clock::now();
        const auto grace_end = run.pending_since + detail::kEndStoreGrace;
        // An attempt under way is waited for: it may be the one that stores the end.
        if (run.end_pending && run.storing == 0 && now >= grace_end && (!late || run.refusals != refusals))
            throw ProgramDiagnosticError("P_STORE_FAILED",
                                         "the end of the program run is not stored yet: " + run.store_error);
        if (deadline && now >= *deadline) return false;
        if (!late && run.end_pending && run.storing == 0)
            run.cv.wait_until(lock, deadline ? std::min(*deadline, grace_end) : grace_end);
        else if (deadline)
            run.cv.wait_until(lock, *deadline);
        else
            run.cv.wait(lock);
    }
}

}  // namespace

ProgramResult ProgramHandle::wait() const {
    std::unique_lock lock(run_->mutex);
    wait_end(*run_, lock, std::nullopt);
    return *run_->result;
}

std::optional<ProgramResult> ProgramHandle::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(run_->mutex);
    if (!wait_end(*run_, lock, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
    return run_->result;
}

bool ProgramHandle::cancel() const {
    bool end_now = false;
    bool store_end = false;
    {
        std::lock_guard lock(run_->mutex);
        if (run_->result) {
            // An end decided already stands, also while it is being stored; a canceled one counts
            // once it is stored.
            if (run_->result->status() != ProgramTerminalStatus::canceled) return false;
            if (run_->published) return true;
            if (run_->detached) return false;
            store_end = true;
        } else if (run_->detached) {
            return run_->cancel_requested && run_->cancel_stored;
        } else if (run_->cancel_requested) {
            if (run_->cancel_stored) return true;
        } else {
            run_->cancel_requested = true;
            ++run_->continuation.revision;
            // Nothing executes the run here (no body, or not adopted yet): it ends now.
            end_now = !run_->executing &&
                      detail::decide_end_locked(*run_, ProgramTerminalStatus::canceled, nullptr, std::nullopt);
        }
    }
    run_->cv.notify_all();
    if (end_now || store_end) return detail::publish_end(*run_);
    try {
        // Stored, so that a run adopted after a restart ends canceled too. Until then the cancel
        // holds only in this process: the body still sees it, but the caller is not told it took.
        detail::persist(*run_);
    } catch (const std::exception&) {
        return false;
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
