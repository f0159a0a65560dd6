#pragma once
// A handle on one run. Copies share the run; every member is safe to call from any thread, also
// after the runtime that made it is gone (wait() then fails with "P_RUNTIME_STOPPED" unless the
// run had ended).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zelvatro/program/result.hpp"

namespace zelvatro::program {

namespace detail {
struct RunState;
}

class ProgramHandle {
public:
    explicit ProgramHandle(std::shared_ptr<detail::RunState> run) : run_(std::move(run)) {}

    const std::string& run_id() const noexcept;
    const std::string& program_version_id() const noexcept;
    ProgramRunRecord snapshot() const;
    // The result once the run has ended and its end is stored; never blocks.
    std::optional<ProgramResult> try_result() const;
    // Blocks until the run has ended.
    ProgramResult wait() const;
    // Blocks at most `timeout`; nullopt when the run is still going.
    std::optional<ProgramResult> wait_for(std::chrono::milliseconds timeout) const;
    // Asks the run to end as canceled and returns without waiting for it; repeating it, or calling
    // it after the end, changes nothing. The request is stored, so a run adopted after a restart
    // ends canceled too.
    void cancel() const;

private:
    std::shared_ptr<detail::RunState> run_;
};

}  // namespace zelvatro::program
