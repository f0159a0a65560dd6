/*
 * Runs program bodies on a pool of worker threads against the run store. start() stores a new run
 * and schedules it. find() and reconnect() bring stored runs back into memory and resume the
 * working ones. complete(), require_input(), fail() and a worker's outcome all end a run through
 * decide_end_locked() and publish_end(). RuntimeCore::mutex guards the maps, queue and flags; each
 * RunState's own mutex guards that run, and when both are held the core lock is taken first.
 * Refused ends go to one retrier thread, and shutdown() stops the threads, makes a last try, then
 * closes the store.
 */
#include "zelvatro/program/runtime.hpp"

#include <algorithm>
#include <stdexcept>

#include "internal.hpp"

namespace zelvatro::program {

namespace detail {

namespace {

std::chrono::steady_clock::time_point deadline_after(std::uint64_t wall_time_ms) {
    // Far beyond any real budget: treated as no deadline rather than overflowing the clock.
    constexpr std::uint64_t kUnbounded = 100ull * 365 * 24 * 3600 * 1000;
    if (wall_time_ms >= kUnbounded) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(wall_time_ms);
}

[[noreturn]] void not_found() { throw ProgramDiagnosticError("P_RUN_NOT_FOUND", "no such program run"); }

[[noreturn]] void stopped() { throw ProgramDiagnosticError("P_RUNTIME_STOPPED", "the program runtime has stopped"); }

}  // namespace

// Three checks under separate locks: a body is registered; the run is not executing, ended or shut
// down; the runtime is not stopping. executing is set before queueing, so a second schedule() of
// the same run returns at the second check.
void RuntimeCore::schedule(const std::shared_ptr<RunState>& run) {
    {
        // A run without a body waits for register_program (or a hand) instead of a worker.
        std::lock_guard lock(mutex);
        if (!bodies.count(run->invocation.program_version_id)) return;
    }
    {
        std::lock_guard lock(run->mutex);
        if (run->executing || run->result || run->shutdown) return;
        run->executing = true;
    }
    std::lock_guard lock(mutex);
    if (stopping) return;
    // Example: with 0 idle workers and one run queued, 1 > 0 starts a thread while below
    // max_workers; with one idle worker, notify_one() wakes it instead.
    queue.push_back(run);
    // Each queued run needs a worker of its own: bodies block for as long as they run.
    if (queue.size() > idle_workers && workers.size() < options.max_workers)
        workers.emplace_back([this] { worker_loop(); });
    else
        queue_cv.notify_one();
}

// Holds mutex except while executing. idle_workers counts threads blocked in wait(), which
// schedule() reads to decide on a new thread. run.reset() drops the reference before relocking, so
// the run is not released under the core lock.
void RuntimeCore::worker_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
        ++idle_workers;
        queue_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        --idle_workers;
        if (stopping) return;
        auto run = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        execute(run);
        run.reset();
        lock.lock();
    }
}

// Everything is re-checked under run.mutex, since state may have changed since schedule(). A
// missing body, a decided end or shutdown clears executing and returns.
void RuntimeCore::execute(const std::shared_ptr<RunState>& run) {
    std::shared_ptr<const ProgramBody> body;
    {
        std::lock_guard lock(mutex);
        auto it = bodies.find(run->invocation.program_version_id);
        if (it != bodies.end()) body = it->second;
    }
    bool canceled = false;
    {
        std::lock_guard lock(run->mutex);
        if (!body || run->result || run->shutdown) {
            run->executing = false;
            return;
        }
        canceled = run->cancel_requested;
        // Each attempt raises attempt and revision and starts a fresh deadline from the wall-time
        // budget.
        if (!canceled) {
            ++run->continuation.attempt;
            ++run->continuation.revision;
            run->deadline = deadline_after(run->invocation.budget.wall_time_ms);
        }
    }
    if (canceled) {
        finish_run(*run, ProgramTerminalStatus::canceled, nullptr, std::nullopt);
        return;
    }
    // A refused write does not stop the attempt: the body runs anyway.
    try {
        persist(*run);  // the attempt count survives a crash of this attempt
    } catch (const std::exception&) {
    }

    ProgramOutcome outcome;
    try {
        ProgramContext context(*run);
        outcome = (*body)(context);
    } catch (const std::exception& e) {
        outcome = ProgramOutcome::failed("P_PROGRAM_FAILED", e.what());
    } catch (...) {
        outcome = ProgramOutcome::failed("P_PROGRAM_FAILED", "the program body failed");
    }
    bool decided = false;
    {
        // The outcome is chosen and decided under the lock that cancel() takes.
        std::lock_guard lock(run->mutex);
        // Precedence: a cancel replaces any outcome; shutdown leaves the run undecided; a passed
        // deadline replaces the body's outcome with P_WALL_TIME_EXCEEDED, even a completed one.
        if (run->cancel_requested) {
            outcome = {ProgramTerminalStatus::canceled, nullptr, std::nullopt};
        } else if (run->shutdown) {
            // Left working in the store; the next runtime executes it again.
            run->executing = false;
            run->deadline = std::chrono::steady_clock::time_point::max();
            return;
        } else if (std::chrono::steady_clock::now() >= run->deadline) {
            outcome = ProgramOutcome::failed("P_WALL_TIME_EXCEEDED", "Program run exceeded its wall-time budget");
        }
        run->deadline = std::chrono::steady_clock::time_point::max();
        decided = decide_end_locked(*run, outcome.status, std::move(outcome.output), std::move(outcome.failure));
    }
    // Called after the lock is released, because persist() takes run.mutex itself.
    if (decided) publish_end(*run);
}

// Called with mutex held, so the store read happens under it. `adopted` tells the caller to call
// adopt() once that lock is released.
std::shared_ptr<RunState> RuntimeCore::load_locked(const std::string& stem, std::string_view owner_scope,
                                                   std::string_view run_id, bool& adopted) {
    auto text = store->read(stem);
    if (!text) return nullptr;
    auto run = std::make_shared<RunState>();
    run->store = store;
    run->core = weak_from_this();
    run->stem = stem;
    try {
        load_run(*run, *text, owner_scope, run_id);
    } catch (const std::exception& e) {
        throw ProgramDiagnosticError("P_RUN_CORRUPT", std::string("the stored program run is unreadable: ") + e.what());
    }
    adopted = !run->result;
    // Ended runs are not kept in memory: the store answers for them.
    if (adopted) runs.emplace(stem, run);
    return run;
}

// A cancel stored before a restart ends the run canceled rather than running it again.
void RuntimeCore::adopt(const std::shared_ptr<RunState>& run) {
    bool cancel = false;
    {
        std::lock_guard lock(run->mutex);
        if (run->result) return;
        cancel = run->cancel_requested;
    }
    if (cancel)
        finish_run(*run, ProgramTerminalStatus::canceled, nullptr, std::nullopt);
    else
        schedule(run);
}

// The lookup and load run under mutex, so two callers cannot load the same stem twice. It then
// waits while start() is still storing the run, and returns nullptr if that store failed, as if
// the run never existed.
std::shared_ptr<RunState> RuntimeCore::find(std::string_view owner_scope, std::string_view run_id) {
    std::string stem = RunStore::stem(owner_scope, run_id);
    std::shared_ptr<RunState> run;
    bool adopted = false;
    {
        std::lock_guard lock(mutex);
        if (stopping) stopped();
        auto it = runs.find(stem);
        if (it != runs.end())
            run = it->second;
        else
            run = load_locked(stem, owner_scope, run_id, adopted);
    }
    if (!run) return nullptr;
    if (adopted) adopt(run);
    std::unique_lock lock(run->mutex);
    run->cv.wait(lock, [&] { return !run->creating; });
    if (run->creation_failed) return nullptr;
    return run;
}

std::shared_ptr<RunState> RuntimeCore::require(std::string_view owner_scope, std::string_view run_id) {
    auto run = find(owner_scope, run_id);
    if (!run) not_found();
    return run;
}

void RuntimeCore::forget(const RunState& run) {
    std::lock_guard lock(mutex);
    auto it = runs.find(run.stem);
    // Erases only when the map still holds this very RunState, so a newer run under the same stem
    // stays.
    if (it != runs.end() && it->second.get() == &run) runs.erase(it);
}

// The retrier thread starts on the first refusal; later refusals only wake it.
void RuntimeCore::retry_later(const RunState& run) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    pending_ends.insert(run.stem);
    if (!retrier.joinable())
        retrier = std::thread([this] { retry_loop(); });
    else
        retry_cv.notify_one();
}

// Each round waits for work, pauses `delay`, takes the pending stems found in `runs`, and
// publishes them without the lock. While every run is refused the pause goes 50, 100, 200, 400,
// 800, 1000, 1000 ms. Any success, or nothing pending, resets it to 50.
void RuntimeCore::retry_loop() {
    std::unique_lock lock(mutex);
    auto delay = kFirstStoreRetry;
    for (;;) {
        retry_cv.wait(lock, [&] { return stopping || !pending_ends.empty(); });
        // Only shutdown cuts the pause short: a failing disk is not tried faster for more runs.
        if (retry_cv.wait_for(lock, delay, [&] { return stopping; })) return;
        std::vector<std::shared_ptr<RunState>> due;
        for (const auto& stem : pending_ends) {
            auto it = runs.find(stem);
            if (it != runs.end()) due.push_back(it->second);
        }
        // Stems with no run in memory are cleared along with the rest.
        pending_ends.clear();
        lock.unlock();
        bool stored = false;
        for (auto& run : due) stored |= publish_end(*run);
        due.clear();
        lock.lock();
        delay = stored || pending_ends.empty() ? kFirstStoreRetry : std::min(delay * 2, kLastStoreRetry);
    }
}

// Order matters. It sets stopping and takes the threads under mutex, marks each run shut down, and
// joins workers and retrier. It makes a last try at pending ends while the store is open, then
// closes the store and detaches each unpublished run.
void RuntimeCore::shutdown() {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<RunState>> all;
    std::thread retry_thread;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        threads.swap(workers);
        retry_thread.swap(retrier);
        queue.clear();
        for (auto& [stem, run] : runs) all.push_back(run);
    }
    for (auto& run : all) {
        {
            std::lock_guard lock(run->mutex);
            run->shutdown = true;
        }
        run->cv.notify_all();
    }
    queue_cv.notify_all();
    retry_cv.notify_all();
    for (auto& t : threads) t.join();
    if (retry_thread.joinable()) retry_thread.join();
    // A last try for the ends the store refused; those it refuses again stay working in the
    // store, to be executed again by the next runtime, as if this process had died.
    for (auto& run : all) {
        bool pending = false;
        {
            std::lock_guard lock(run->mutex);
            pending = run->end_pending && !run->published;
        }
        if (pending) publish_end(*run);
    }
    store->close();
    for (auto& run : all) {
        {
            std::lock_guard lock(run->mutex);
            // detached makes decide_end_locked() refuse any later end for this run.
            if (!run->published) run->detached = true;
        }
        run->cv.notify_all();
    }
}

}  // namespace detail

ProgramRuntime::ProgramRuntime(std::filesystem::path directory, ProgramRuntimeOptions options)
    : core_(std::make_shared<detail::RuntimeCore>()) {
    // A max_workers of 0 becomes 1, so schedule() can always start a worker.
    if (options.max_workers == 0) options.max_workers = 1;
    core_->options = options;
    core_->store = std::make_shared<detail::RunStore>(std::move(directory));
}

ProgramRuntime::~ProgramRuntime() { core_->shutdown(); }

const std::filesystem::path& ProgramRuntime::directory() const noexcept { return core_->store->directory(); }

// Runs of this version that arrived before their body, and that are idle, unended and stored, are
// adopted after the lock is released: scheduled, or ended canceled.
void ProgramRuntime::register_program(const ProgramVersion& version, ProgramBody body) {
    if (!body) throw std::invalid_argument("ProgramRuntime program body is empty");
    std::vector<std::shared_ptr<detail::RunState>> waiting;
    {
        std::lock_guard lock(core_->mutex);
        core_->bodies[version.id()] = std::make_shared<const ProgramBody>(std::move(body));
        for (auto& [stem, run] : core_->runs) {
            if (run->invocation.program_version_id != version.id()) continue;
            std::lock_guard run_lock(run->mutex);
            if (!run->executing && !run->result && !run->creating) waiting.push_back(run);
        }
    }
    for (auto& run : waiting) core_->adopt(run);
}

// The interceptor is copied under the lock and called without it; it may change the invocation
// before validation.
ProgramHandle ProgramRuntime::start(RunInvocation invocation) {
    std::function<void(RunInvocation&)> interceptor;
    {
        std::lock_guard lock(core_->mutex);
        interceptor = core_->start_interceptor;
    }
    if (interceptor) interceptor(invocation);
    try {
        invocation.validate();
    } catch (const std::invalid_argument& e) {
        throw ProgramDiagnosticError("P_INVOCATION_INVALID", e.what());
    }
    auto run = std::make_shared<detail::RunState>();
    run->store = core_->store;
    run->core = core_;
    run->stem = detail::RunStore::stem(invocation.owner_scope, invocation.run_id);
    run->invocation = std::move(invocation);
    run->continuation.revision = 1;
    run->creating = true;
    const auto& inv = run->invocation;

    std::shared_ptr<detail::RunState> existing;
    bool adopted = false;
    {
        // A run in memory conflicts, and so does a stored one. Otherwise this run enters `runs`
        // with creating set, so a concurrent find() waits instead of loading.
        std::lock_guard lock(core_->mutex);
        if (core_->stopping) detail::stopped();
        if (core_->runs.count(run->stem))
            throw ProgramDiagnosticError("P_RUN_CONFLICT", "a program run with this id exists already");
        existing = core_->load_locked(run->stem, inv.owner_scope, inv.run_id, adopted);
        if (!existing) core_->runs.emplace(run->stem, run);
    }
    if (existing) {
        // A stored working run found this way is resumed before the conflict is reported.
        if (adopted) core_->adopt(existing);
        throw ProgramDiagnosticError("P_RUN_CONFLICT", "a program run with this id exists already");
    }
    try {
        // With creating set, a failed directory sync removes the file, so a failed start leaves no
        // stored run. On any failure the run leaves memory and waiters see creation_failed.
        detail::persist(*run, true);
    } catch (...) {
        {
            std::lock_guard lock(core_->mutex);
            core_->runs.erase(run->stem);
        }
        {
            std::lock_guard lock(run->mutex);
            run->creating = false;
            run->creation_failed = true;
        }
        run->cv.notify_all();
        throw;
    }
    {
        std::lock_guard lock(run->mutex);
        run->creating = false;
    }
    run->cv.notify_all();
    // Scheduled only after creating is cleared and waiters are woken.
    core_->schedule(run);
    return ProgramHandle(run);
}

ProgramHandle ProgramRuntime::reconnect(std::string_view owner_scope, std::string_view run_id) {
    return ProgramHandle(core_->require(owner_scope, run_id));
}

// P_RUN_FINISHED when the end was decided already, whether by a cancel, the body or an earlier
// call.
void ProgramRuntime::complete(std::string_view owner_scope, std::string_view run_id, json output) {
    if (!detail::finish_run(*core_->require(owner_scope, run_id), ProgramTerminalStatus::completed, std::move(output),
                            std::nullopt))
        throw ProgramDiagnosticError("P_RUN_FINISHED", "the program run has ended already");
}

void ProgramRuntime::require_input(std::string_view owner_scope, std::string_view run_id, json output) {
    if (!detail::finish_run(*core_->require(owner_scope, run_id), ProgramTerminalStatus::input_required,
                            std::move(output), std::nullopt))
        throw ProgramDiagnosticError("P_RUN_FINISHED", "the program run has ended already");
}

void ProgramRuntime::fail(std::string_view owner_scope, std::string_view run_id, ProgramFailure failure) {
    if (!detail::finish_run(*core_->require(owner_scope, run_id), ProgramTerminalStatus::failed, nullptr,
                            std::move(failure)))
        throw ProgramDiagnosticError("P_RUN_FINISHED", "the program run has ended already");
}

// The change is persisted after unlocking; a refused write throws from here, with the new status
// already in memory.
void ProgramRuntime::set_continuation(std::string_view owner_scope, std::string_view run_id,
                                      ContinuationStatus status) {
    auto run = core_->require(owner_scope, run_id);
    {
        std::lock_guard lock(run->mutex);
        if (run->result) throw ProgramDiagnosticError("P_RUN_FINISHED", "the program run has ended already");
        run->continuation.status = status;
        ++run->continuation.revision;
    }
    detail::persist(*run);
}

void ProgramRuntime::set_store_fault(std::function<int(StoreStep)> fault) { core_->store->set_fault(std::move(fault)); }

void ProgramRuntime::set_start_interceptor(std::function<void(RunInvocation&)> interceptor) {
    std::lock_guard lock(core_->mutex);
    core_->start_interceptor = std::move(interceptor);
}

}  // namespace zelvatro::program
