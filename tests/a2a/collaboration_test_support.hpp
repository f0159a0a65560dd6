/*
 * Helpers for the collaboration tests. failure_of returns the text of an expected exception.
 * FakeClock points the collaboration clock at one process-wide atomic, which tests then move by
 * hand. The builders make a link spec, an accepted link, an envelope on that link, a program
 * version, the run invocation that mirrors an envelope, and a mailbox that already holds the link.
 * The builders depend on each other's values: owner-b and agent-b as receiver, "consent-token",
 * "link-1", and the "request" message kind. Changing one of these in one builder means changing it
 * everywhere it is assumed.
 */
#pragma once
// Shared pieces of the collaboration tests: a clock the test sets, and a valid link between two
// owners with an envelope on it.

#include <atomic>
#include <exception>
#include <cstdint>
#include <string>

#include "zelvatro/a2a/collaboration.hpp"

namespace zelvatro::a2a::testing {

// The text of the E that f throws; another exception or none is named instead.
template <class E, class F>
std::string failure_of(F&& f) {
    // Only exceptions derived from std::exception are caught. Anything else propagates and fails
    // the test outright.
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        // A different std::exception type still yields text, but prefixed. Comparing it with the
        // expected text then fails with a readable message instead of crashing the test.
        return std::string("wrong exception type: ") + e.what();
    }
    return "no exception";
}

// As an inline variable there is one instance across all test translation units. It is atomic so
// the test thread can move the time while runtime threads read it. The start value equals
// FakeClock's default and is below link_expiry_ms, so links begin live.
inline std::atomic<std::uint64_t> fake_now_ms{1'000'000};
inline std::uint64_t fake_clock() noexcept { return fake_now_ms.load(); }

// Installs the fake clock for the lifetime of the object.
class FakeClock {
public:
    // The time is stored before the clock is installed, so the first read through fake_clock
    // already sees now_ms.
    explicit FakeClock(std::uint64_t now_ms = 1'000'000) {
        fake_now_ms = now_ms;
        set_collaboration_clock(&fake_clock);
    }
    // Destruction hands nullptr to set_collaboration_clock, which closes the scope the constructor
    // opened. fake_now_ms keeps its last value.
    ~FakeClock() { set_collaboration_clock(nullptr); }
    // Copying is deleted because a copy's destructor would uninstall the clock while the original
    // still expects it to be installed.
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    void set(std::uint64_t now_ms) { fake_now_ms = now_ms; }
};

// This is 2,000,000 ms, twice the default now of 1,000,000. Every link starts unexpired, and a
// test reaches expiry by setting the clock to exactly this value.
inline constexpr std::uint64_t link_expiry_ms = 2'000'000;

inline CollaborationLinkSpec valid_spec(std::string link_id = "link-1") {
    CollaborationLinkSpec spec;
    spec.link_id = std::move(link_id);
    spec.sender_owner_scope = "owner-a";
    spec.receiver_owner_scope = "owner-b";
    spec.sender_agent_id = "agent-a";
    spec.receiver_agent_id = "agent-b";
    spec.task_scope = "review the quarterly report";
    spec.capability_allowlist = {"cap.read", "cap.write"};
    spec.effect_allowlist = {"effect.notify"};
    spec.artifact_allowlist = {"artifact-1", "artifact-2"};
    spec.cancellation_rights = {"sender"};
    // "request" is the kind valid_envelope sends, so envelopes built here pass the link's kind
    // check.
    spec.message_kind_allowlist = {"request", "completed"};
    spec.expires_at_unix_ms = link_expiry_ms;
    spec.max_retries = 3;
    spec.acknowledgement_timeout_ms = 30'000;
    return spec;
}

// The link is accepted by agent-b, the spec's receiver agent.
inline CollaborationLink accepted_link(std::string link_id = "link-1", std::string token = "consent-token") {
    return CollaborationLink::create(valid_spec(std::move(link_id))).accept("agent-b", std::move(token));
}

inline CollaborationEnvelope valid_envelope(const CollaborationLink& link, std::string correlation = "corr-1",
                                            std::uint64_t sequence = 1, std::string key = "key-1",
                                            std::string task_id = "task-1") {
    // The message id is "message-" plus the key. Envelopes with distinct keys therefore also get
    // distinct message ids.
    return CollaborationEnvelope::create(link, "sender-run-1", task_id, task_id, "context-1", "message-" + key,
                                         std::move(correlation), sequence, "request", std::move(key),
                                         json{{"question", "how much?"}}, {});
}

}  // namespace zelvatro::a2a::testing

#include "zelvatro/a2a/collaboration_mailbox.hpp"
#include "zelvatro/program/invocation.hpp"
#include "zelvatro/program/version.hpp"

namespace zelvatro::a2a::testing {

// The default owner owner-b matches the spec's receiver owner scope. The ceiling allows 5000 ms of
// wall time and 10 core steps.
inline program::ProgramVersion make_version(std::vector<std::string> capabilities = {"cap.read"},
                                            std::vector<std::string> effects = {"effect.notify"},
                                            std::string owner = "owner-b", std::string name = "reviewer") {
    program::Budget ceiling;
    ceiling.wall_time_ms = 5000;
    ceiling.max_core_steps = 10;
    return program::ProgramVersion::create(std::move(owner), std::move(name),
                                           program::PolicySnapshot(std::move(capabilities), std::move(effects), ceiling));
}

// The invocation that mirrors an envelope bound to `version`.
inline program::RunInvocation invocation_for(const CollaborationEnvelope& e, const program::ProgramVersion& version) {
    program::RunInvocation inv;
    // Identity fields come from the receiver side of the envelope, and the run id is the receiver
    // program run id.
    inv.owner_scope = e.receiver_owner_scope;
    inv.agent_id = e.receiver_agent_id;
    inv.program_version_id = version.id();
    inv.run_id = e.receiver_program_run_id;
    // The wall-time budget is fixed at 1000 ms, well under make_version's 5000 ms ceiling.
    inv.budget.wall_time_ms = 1000;
    inv.input = e.payload;
    inv.sequence = e.sequence;
    inv.idempotency_key = e.idempotency_key;
    inv.correlation_id = e.correlation_id;
    // Only the first envelope artifact is carried into the invocation. Any further artifacts are
    // not represented.
    if (!e.artifacts.empty()) {
        const auto& a = e.artifacts.front();
        inv.artifact = program::InvocationArtifactReference{a.artifact_identity, a.uri, a.media_type, a.size_bytes};
    }
    return inv;
}

// A mailbox of agent-b (owner-b) holding "link-1" from agent-a accepted with "consent-token".
inline CollaborationMailbox mailbox_with_link() {
    // The owner and agent are the spec's receiver pair, so accept_link can accept the spec's link
    // here.
    CollaborationMailbox mailbox("owner-b", "agent-b");
    mailbox.accept_link(CollaborationLink::create(valid_spec()), "consent-token");
    return mailbox;
}

}  // namespace zelvatro::a2a::testing
