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
    // Blocks until the run has ended and its end is stored. When the store refuses the end, the
    // runtime keeps trying; once it has refused it for 2 s, this fails with "P_STORE_FAILED"
    // ("the end of the program run is not stored yet: <cause>") and the run is still going as
    // far as anyone can tell: wait again, or look later. A wait begun after those 2 s returns
    // the end as soon as a try stores it, and fails only once a try it waited for (one under way
    // when it began, or a later one) is refused.
    ProgramResult wait() const;
    // Blocks at most `timeout`; nullopt when the run is still going. Fails as wait() does.
    std::optional<ProgramResult> wait_for(std::chrono::milliseconds timeout) const;
    // Asks the run to end as canceled and returns without waiting for it. True when the run ends
    // canceled (by this cancel or an earlier one) and that is stored: nothing can end it otherwise
    // any more, also after a restart. False when its end was decided already, the runtime is gone,
    // or the store refused the cancel; the end may still be being stored then, so wait() returns
    // it at once or as soon as it is stored. A refused cancel still stops the body in this
    // process, and asking again tries the store again.
    bool cancel() const;

private:
    std::shared_ptr<detail::RunState> run_;
};

}  // namespace zelvatro::program
