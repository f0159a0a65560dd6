#pragma once
// What a run reports: its record (invocation and continuation) while it runs, its result once it
// has ended. Plain values, safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>

#include "zelvatro/core/json.hpp"
#include "zelvatro/program/invocation.hpp"

namespace zelvatro::program {

enum class ProgramTerminalStatus : std::uint8_t {
    completed = 0,
    input_required = 1,
    canceled = 2,
    failed = 3,
};

// "completed", "input_required", "canceled"; "failed" for every other value.
std::string to_string(ProgramTerminalStatus status);

enum class ContinuationStatus : std::int8_t {
    working = 0,
    input_required = 1,
    completed = 2,
    canceled = 3,
    failed = 4,
};

struct ProgramFailure {
    std::string code;
    std::string message;  // the text shown to clients
};

struct ProgramContinuation {
    std::uint64_t revision = 0;  // counts the durable changes of the run
    std::uint32_t attempt = 0;   // 1 on the first execution, one more per adoption after a restart
    json checkpoint;             // the body's saved progress, null when none
    ContinuationStatus status = ContinuationStatus::working;
};

class ProgramResult {
public:
    ProgramResult() = default;
    ProgramResult(std::string id, std::string program_version_id, ProgramTerminalStatus status, json output,
                  std::optional<ProgramFailure> failure);

    // A digest of the run id, version, status, output and failure.
    const std::string& id() const noexcept { return id_; }
    const std::string& program_version_id() const noexcept { return program_version_id_; }
    ProgramTerminalStatus status() const noexcept { return status_; }
    const json& output() const noexcept { return output_; }
    const std::optional<ProgramFailure>& failure() const noexcept { return failure_; }

private:
    std::string id_;
    std::string program_version_id_;
    ProgramTerminalStatus status_ = ProgramTerminalStatus::failed;
    json output_;
    std::optional<ProgramFailure> failure_;
};

class ProgramRunRecord {
public:
    ProgramRunRecord() = default;
    ProgramRunRecord(RunInvocation invocation, ProgramContinuation continuation, bool cancel_requested)
        : invocation_(std::move(invocation)),
          continuation_(std::move(continuation)),
          cancel_requested_(cancel_requested) {}

    const RunInvocation& invocation() const noexcept { return invocation_; }
    const std::string& program_version_id() const noexcept { return invocation_.program_version_id; }
    const ProgramContinuation& continuation() const noexcept { return continuation_; }
    bool cancel_requested() const noexcept { return cancel_requested_; }

private:
    RunInvocation invocation_;
    ProgramContinuation continuation_;
    bool cancel_requested_ = false;
};

}  // namespace zelvatro::program
