#pragma once
// The receiving side of the collaboration protocol for one agent of one owner: the accepted links
// addressed to that agent, one record per admitted envelope, and the admission rules.
//
// Admission is idempotent and ordered. The idempotency key names a request: the same request again
// is a `duplicate`, another request under the same key a `conflict`. Within a correlation id the
// sequences admitted are exactly 1, 2, 3, ... with no gap and no replay. An envelope is admitted
// only over a stored, live link, from the link's sender, to this mailbox's owner and agent, of a
// kind and with artifacts the link allows. Program submissions also keep the typed program request
// (version and run invocation) from which the durable run is started or adopted again, and are
// refused when the version's policy asks for a capability or effect the link does not grant.
//
// Beyond the rules above the mailbox refuses what would corrupt its tables:
//   - plain `submit` of an envelope already bound to a program version (`rejected`: without its
//     typed request such a record could not be read back from the stored form);
//   - `accept_link` of a link whose id is stored with other participants, or that would revive a
//     revoked link (std::invalid_argument); a renewal with the same participants is accepted;
//   - a program record for a `receiver_program_run_id` another program record holds (`conflict`);
//   - an envelope whose correlation id is already used by the records of another link
//     (`rejected`), so one partner cannot block or steer another link's sequence.
//
// Outcomes of admission are results. Exceptions: std::invalid_argument for malformed envelopes and
// refused link changes ("Collaboration ..." texts), and what the link and program types throw.
//
// Start holds: whoever starts (or adopts) the durable run of a program record holds the record
// while doing so, and says as it lets go whether its start failed, left no run and is answered
// so. When the last holder lets go and each said that, an accepted record is withdrawn, so that a
// send answered failed leaves nothing a later recovery would start: it is removed as if never
// admitted (its key free, its sequence the next one again) or, when a later sequence of its
// correlation was admitted meanwhile and removing it would leave a gap, canceled with the
// diagnostic "collaboration program run not started". Holds live in memory only: a text stored
// while a start was under way holds the record as accepted, as a crash between admission and
// start leaves it; one stored after the send's answer does not.
//
// The stored form (`serialize_canonical`, `parse`) is canonical (same mailbox, same text) and the
// reader re-establishes every invariant: link hashes, record/link/owner fit, typed requests that
// mirror their envelopes, gap-free sequences. Its hashes are unkeyed: they detect corruption, not
// forgery, so a stored mailbox is trusted input.
//
// Thread-safe: one mutex per mailbox, taken inside each operation and never across a call out
// (other than into the link, version and invocation values it holds).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/a2a/collaboration.hpp"
#include "zelvatro/program/invocation.hpp"
#include "zelvatro/program/version.hpp"

namespace zelvatro::a2a {

enum class CollaborationRecordState : std::uint8_t {
    accepted = 0,
    acknowledged = 1,
    canceled = 2,
};

// "accepted", "acknowledged", "canceled"; "unknown" for other values.
std::string to_string(CollaborationRecordState state);
// Exactly the three texts, else std::invalid_argument "Unknown collaboration record state".
CollaborationRecordState collaboration_record_state_from_string(std::string_view text);

enum class CollaborationSubmitResult : std::uint8_t {
    accepted = 0,
    duplicate = 1,
    conflict = 2,
    rejected = 3,
};

// "accepted", "duplicate", "conflict", "rejected"; "unknown" for other values.
std::string to_string(CollaborationSubmitResult result);

// An authenticated caller, as the server's peer-identity callback names it.
struct CollaborationPeerIdentity {
    std::string owner_scope;
    std::string agent_id;
};

struct CollaborationRecord {
    struct ProgramRequest {
        std::shared_ptr<const program::ProgramVersion> version;
        std::shared_ptr<const program::RunInvocation> invocation;
    };

    CollaborationEnvelope envelope;  // as admitted; program submissions carry the version's id
    CollaborationRecordState state = CollaborationRecordState::accepted;
    std::string diagnostic;
    std::optional<ProgramRequest> program_request;  // program submissions only
};

class CollaborationMailbox {
public:
    struct Impl;

    // Neither may be empty ("Collaboration field 'owner_scope' must not be empty", then agent_id).
    CollaborationMailbox(std::string owner_scope, std::string agent_id);
    explicit CollaborationMailbox(std::shared_ptr<Impl> impl);
    CollaborationMailbox(CollaborationMailbox&&) noexcept;
    CollaborationMailbox& operator=(CollaborationMailbox&&) noexcept;
    CollaborationMailbox(const CollaborationMailbox&) = delete;
    CollaborationMailbox& operator=(const CollaborationMailbox&) = delete;
    ~CollaborationMailbox();

    const std::string& owner_scope() const noexcept;
    const std::string& agent_id() const noexcept;

    // Stores a link addressed to this mailbox ("Collaboration link is not addressed to this
    // mailbox"). A proposed link is accepted here with the token; an accepted one must carry the
    // token's fingerprint ("Collaboration consent proof mismatch"); a revoked one is stored as is.
    void accept_link(CollaborationLink link, std::string consent_token);
    // Revokes a stored link (an unknown id is ignored) and cancels its accepted records with the
    // diagnostic "collaboration link revoked".
    void revoke_link(std::string_view link_id, std::string actor_agent_id);

    // Plain admission; throws only for a malformed envelope.
    CollaborationSubmitResult submit(CollaborationEnvelope envelope);
    // Program admission: the envelope is bound to `version` and must match `invocation`.
    CollaborationSubmitResult submit_program(CollaborationEnvelope envelope, program::ProgramVersion version,
                                             program::RunInvocation invocation);
    CollaborationSubmitResult submit(CollaborationEnvelope envelope, program::ProgramVersion version,
                                     program::RunInvocation invocation);
    // submit_program for the caller that starts the run next: on `accepted` and `duplicate` the
    // caller also holds the record (copied to `held`) until it calls end_start.
    CollaborationSubmitResult admit_for_start(CollaborationEnvelope envelope, program::ProgramVersion version,
                                              program::RunInvocation invocation, CollaborationRecord& held);
    // Holds the record of the key and returns a copy; none (and no hold) when there is no record.
    std::optional<CollaborationRecord> hold_for_start(std::string_view idempotency_key);
    // Lets go of a hold. `failed_without_run`: this holder's start failed, left no run, and its
    // caller is told so (a holder that tells nobody, such as recovery, passes false, unless the
    // record's id holds another request's run: then no run of its own can ever stand behind it).
    // True when that withdrew the record.
    bool end_start(std::string_view idempotency_key, bool failed_without_run);

    // False for an unknown or canceled record; otherwise the record is (or stays) acknowledged.
    bool acknowledge(std::string_view idempotency_key);
    // A participant with the cancellation right cancels every record of the link and correlation
    // that is not canceled yet; true when one changed.
    bool cancel(std::string_view link_id, std::string_view correlation_id, std::string_view actor_agent_id);

    std::optional<CollaborationRecord> get(std::string_view idempotency_key) const;
    // Only for an accepted record with a request whose link is stored and live.
    std::optional<CollaborationRecord::ProgramRequest> get_program_request(std::string_view idempotency_key) const;
    // Every record, ordered by correlation id (bytewise) and then sequence.
    std::vector<CollaborationRecord> snapshot() const;
    // The records whose envelope names the task (as its receiver run id or its A2A task id), in
    // the order of snapshot(): found through an index, whatever the number of other records.
    std::vector<CollaborationRecord> records_for_task(std::string_view task_id) const;

    // The peer is the sender of a stored, live link.
    bool authenticates_sender(std::string_view link_id, const CollaborationPeerIdentity& peer) const;
    // 0: no program record names the task (the mailbox has no say); 1: allowed; 2: refused (two
    // records claim it, the link is gone or not live, the peer is not a participant, or a
    // cancellation without the right).
    int authorize_task(std::string_view task_id, const CollaborationPeerIdentity& peer, bool cancellation) const;
    bool permits_artifact(std::string_view link_id, std::string_view artifact_identity) const;

    std::string serialize_canonical() const;
    static CollaborationMailbox parse(std::string_view text);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zelvatro::a2a
