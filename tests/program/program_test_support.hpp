/*
 * Supplies fixed test values: a budget, a program version, and a run invocation built from that
 * version, plus a json printer so gtest shows compact one-line JSON. test_invocation copies the
 * owner scope and version id from the version it is given, so a test builds the version first. The
 * idempotency key is derived from the run id; for example, "run-1" gives "key-run-1".
 */
#pragma once
// Values shared by the program runtime tests.

#include <ostream>
#include <string>

#include "zelvatro/core/json.hpp"
#include "zelvatro/program/invocation.hpp"
#include "zelvatro/program/version.hpp"

namespace zelvatro {
inline void PrintTo(const json& value, std::ostream* os) { *os << value.dump(-1); }
}  // namespace zelvatro

namespace zelvatro::program::testing {

inline Budget test_budget(std::uint64_t wall_time_ms = 10000) {
    Budget b;
    b.wall_time_ms = wall_time_ms;
    b.model_tokens = 1000;
    b.monetary_microunits = 1000;
    b.max_concurrency = 1;
    b.max_program_operations = 1;
    b.max_core_steps = 20;
    return b;
}

inline ProgramVersion test_version(std::string name = "echo", std::string scope = "owner-a") {
    // The version's policy carries a 60000 ms budget, while each invocation carries the default
    // 10000 ms from test_budget.
    return ProgramVersion::create(std::move(scope), std::move(name),
                                  PolicySnapshot({"cap.read"}, {"effect.none"}, test_budget(60000)));
}

inline RunInvocation test_invocation(const ProgramVersion& version, std::string run_id, json input = {{"prompt", "hi"}}) {
    RunInvocation inv;
    inv.owner_scope = version.ownership_scope();
    inv.agent_id = "agent-1";
    inv.program_version_id = version.id();
    inv.run_id = run_id;
    inv.budget = test_budget();
    inv.input = std::move(input);
    inv.sequence = 1;
    inv.idempotency_key = "key-" + run_id;
    inv.correlation_id = "corr-1";
    return inv;
}

}  // namespace zelvatro::program::testing
