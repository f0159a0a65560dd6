#pragma once
// A program version: the owner that may run it, the policy it runs under, and a name that tells
// the application which program body it stands for. Its id is the SHA-256 digest ("sha256:" and
// 64 lower-case hex digits) of its canonical text without the id, so equal texts mean the same
// version and a stored version whose content was altered no longer parses.
//
// parse() failures are std::invalid_argument with texts beginning "ProgramVersion", or the json
// parse error for malformed text. Values are immutable and safe to share between threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/core/json.hpp"

namespace zelvatro::program {

struct Budget {
    std::uint64_t wall_time_ms = 0;
    std::uint64_t model_tokens = 0;
    std::uint64_t monetary_microunits = 0;
    std::uint64_t max_concurrency = 0;
    std::uint64_t max_program_operations = 0;
    std::uint64_t max_core_steps = 0;
    std::uint64_t max_dynamic_compiles = 0;
    std::uint64_t max_child_depth = 0;
    std::uint64_t max_total_children = 0;

    friend bool operator==(const Budget&, const Budget&) = default;
};

// The nine members under their names, all unsigned.
json budget_to_json(const Budget& budget);
// Every member required and a non-negative integer; std::invalid_argument naming the member.
Budget budget_from_json(const json& value);

class PolicySnapshot {
public:
    PolicySnapshot() = default;
    PolicySnapshot(std::vector<std::string> allowed_capabilities, std::vector<std::string> allowed_effects,
                   Budget budget_ceiling);

    const std::vector<std::string>& allowed_capabilities() const noexcept { return capabilities_; }
    const std::vector<std::string>& allowed_effects() const noexcept { return effects_; }
    const Budget& budget_ceiling() const noexcept { return ceiling_; }

    friend bool operator==(const PolicySnapshot&, const PolicySnapshot&) = default;

private:
    std::vector<std::string> capabilities_;
    std::vector<std::string> effects_;
    Budget ceiling_;
};

class ProgramVersion {
public:
    // Refuses (std::invalid_argument) an empty owner scope or name and empty or repeated entries
    // in the capability and effect lists.
    static ProgramVersion create(std::string ownership_scope, std::string name, PolicySnapshot policy);
    // Reads serialize_canonical()'s text; refuses a text whose id is not the digest of its content.
    static ProgramVersion parse(std::string_view text);

    const std::string& id() const noexcept;
    const std::string& ownership_scope() const noexcept;
    const std::string& name() const noexcept;
    const PolicySnapshot& policy_snapshot() const noexcept;
    // {"format":"zelvatro-program-version","storage_schema_version":1,"id",...,"name",
    //  "ownership_scope","policy_snapshot":{"allowed_capabilities","allowed_effects","budget_ceiling"}}
    std::string serialize_canonical() const;

private:
    struct Impl;
    explicit ProgramVersion(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace zelvatro::program
