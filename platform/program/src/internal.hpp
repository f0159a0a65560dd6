#pragma once
// Pieces shared by the runtime's source files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelvatro/core/json.hpp"
#include "zelvatro/program/diagnostic.hpp"
#include "zelvatro/program/invocation.hpp"
#include "zelvatro/program/result.hpp"
#include "zelvatro/program/runtime.hpp"

namespace zelvatro::program::detail {

// "sha256:" followed by 64 lower-case hex digits.
std::string sha256_text(std::string_view bytes);

// Strict readers of stored texts; each failure is std::invalid_argument "<what> member '<name>' ...".
const std::string& read_string(const json& object, std::string_view name, std::string_view what);
std::uint64_t read_unsigned(const json& object, std::string_view name, std::string_view what);
const json& read_member(const json& object, std::string_view name, std::string_view what);

// The run directory: one file per run, written atomically and durably.
class RunStore {
public:
    explicit RunStore(std::filesystem::path directory);
    ~RunStore();
    RunStore(const RunStore&) = delete;
    RunStore& operator=(const RunStore&) = delete;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    // The file stem of a run: hex digest of [owner_scope, run_id].
    static std::string stem(std::string_view owner_scope, std::string_view run_id);
    // Temporary file, fsync, rename, directory fsync. P_STORE_FAILED on any failure and
    // P_RUNTIME_STOPPED once closed. A new run's file (`creating`) whose directory cannot be
    // synced after the rename is removed again, so a failed start leaves no run behind; when it
    // cannot be removed the write counts as done, since the run is there for every reader.
    void write(const std::string& stem, const std::string& text, bool creating = false);
    // nullopt when there is no such file; P_STORE_FAILED when it cannot be read.
    std::optional<std::string> read(const std::string& stem) const;
    // After close() nothing is written: the directory may belong to another runtime by then.
    void close();
    void set_fault(std::function<int(StoreStep)> fault);

private:
    std::filesystem::path directory_;
    int dir_fd_ = -1;
    int lock_fd_ = -1;
    std::atomic<std::uint64_t> counter_{0};
    std::shared_mutex close_mutex_;  // writes share it, close() and set_fault() take it alone
    bool closed_ = false;
    std::function<int(StoreStep)> fault_;
};

struct RuntimeCore;

// How long wait() waits for an end that the store refused before it reports that instead (a wait
// begun later reports the next refusal it sees); the retries of refused ends start 50 ms apart and
// double, while every one is refused, up to a second.
inline constexpr std::chrono::milliseconds kEndStoreGrace{2000};
inline constexpr std::chrono::milliseconds kFirstStoreRetry{50};
inline constexpr std::chrono::milliseconds kLastStoreRetry{1000};

struct RunState {
    std::shared_ptr<RunStore> store;
    std::weak_ptr<RuntimeCore> core;  // to drop the ended run from memory
    std::string stem;
    RunInvocation invocation;  // fixed once the run exists

    std::mutex io_mutex;  // orders the writes of this run's file
    mutable std::mutex mutex;
    std::condition_variable cv;
    ProgramContinuation continuation;
    bool cancel_requested = false;        // a cancel took effect: the run ends canceled
    bool cancel_stored = false;           // ... and a stored text of the run says so
    std::optional<ProgramResult> result;  // the decided end, set before it is stored
    bool published = false;               // the result is stored and visible
    // The store refused the decided end: the run has not ended for anyone yet, and the runtime
    // tries the store again until it takes the end (or the runtime stops).
    bool end_pending = false;
    std::chrono::steady_clock::time_point pending_since;
    std::string store_error;
    int storing = 0;             // attempts to store the end under way
    std::uint64_t refusals = 0;  // attempts to store the end that the store refused
    bool creating = false;                // start() has not stored the run yet
    bool creation_failed = false;
    bool executing = false;  // queued for or running on a worker
    bool shutdown = false;
    bool detached = false;  // its runtime is gone
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    bool stop_requested_locked() const {
        return cancel_requested || shutdown || std::chrono::steady_clock::now() >= deadline;
    }
};

// Stored text of the run (with its self digest); call with run.mutex held.
std::string render_run(const RunState& run);
// Fills the run's state from a stored text; std::invalid_argument when the text is not a valid
// run of that owner scope and id.
void load_run(RunState& run, std::string_view text, std::string_view owner_scope, std::string_view run_id);
// Writes the run's current state; the io mutex keeps writes in order.
void persist(RunState& run, bool creating = false);
ContinuationStatus continuation_for(ProgramTerminalStatus status);
ProgramResult make_result(const RunInvocation& invocation, ProgramTerminalStatus status, json output,
                          std::optional<ProgramFailure> failure);
// Decides the end of a run, with run.mutex held: a cancel and an end are decided under that one
// lock, so a cancel either comes first (and only a canceled end follows) or finds the end decided.
// False when the end was decided already, or a cancel decided it and `status` is another.
bool decide_end_locked(RunState& run, ProgramTerminalStatus status, json output,
                       std::optional<ProgramFailure> failure);
// Stores the decided end and then shows it (result, record, waiters); without run.mutex. When
// the store refuses it the end stays pending, the runtime tries again later, and this is false.
bool publish_end(RunState& run);
// Both of the above; false when the end was not this one to decide.
bool finish_run(RunState& run, ProgramTerminalStatus status, json output, std::optional<ProgramFailure> failure);

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
    std::shared_ptr<RunStore> store;
    ProgramRuntimeOptions options;

    std::mutex mutex;  // guards everything below
    std::condition_variable queue_cv;
    std::unordered_map<std::string, std::shared_ptr<RunState>> runs;
    std::unordered_map<std::string, std::shared_ptr<const ProgramBody>> bodies;
    std::function<void(RunInvocation&)> start_interceptor;
    std::deque<std::shared_ptr<RunState>> queue;
    std::vector<std::thread> workers;
    std::size_t idle_workers = 0;
    bool stopping = false;
    // Runs (by stem) whose decided end the store refused, and the thread that retries them.
    std::unordered_set<std::string> pending_ends;
    std::condition_variable retry_cv;
    std::thread retrier;

    void schedule(const std::shared_ptr<RunState>& run);
    void worker_loop();
    void execute(const std::shared_ptr<RunState>& run);
    // The run of that owner scope and id, from memory or the store; nullptr when there is none.
    std::shared_ptr<RunState> find(std::string_view owner_scope, std::string_view run_id);
    std::shared_ptr<RunState> require(std::string_view owner_scope, std::string_view run_id);
    // Loads a stored run into `runs` (mutex held); nullptr when absent; P_RUN_CORRUPT.
    std::shared_ptr<RunState> load_locked(const std::string& stem, std::string_view owner_scope,
                                          std::string_view run_id, bool& adopted);
    // Resumes an adopted working run: ends it canceled when that was asked, else schedules it.
    void adopt(const std::shared_ptr<RunState>& run);
    void shutdown();
    // Drops an ended run from memory; the store keeps it for later reconnects.
    void forget(const RunState& run);
    // Has the retrier store the run's pending end again soon.
    void retry_later(const RunState& run);
    void retry_loop();
};

}  // namespace zelvatro::program::detail
