#pragma once
// Collaboration links and envelopes: the consent record between two agents of different owners,
// and the addressed, sequenced, idempotent messages that travel under it inside A2A messages.
//
// A link is proposed by the sender side (`create`), accepted by the receiving agent with a consent
// token (`accept`; the token's SHA-256 becomes the consent fingerprint) and revoked by either
// participant (`revoke`). Links are immutable: each transition returns a new link, and copies
// share one body. Every link carries a content hash over its canonical text, so an altered stored
// link is refused by `parse`. A link is live while it is accepted and the collaboration clock is
// strictly before its expiry; every `permits_*` query answers false for a link that is not live.
//
// Digests are "sha256:" followed by 64 lower-case hex digits. They detect corruption of a stored
// text, not forgery: the hash is unkeyed, so stored links and envelopes are trusted input.
//
// Failures:
//   std::invalid_argument  malformed or inconsistent data; texts begin "Collaboration" (and
//                          "Unknown ..."/"Unsupported ..."/"A2A message does not carry ...")
//   std::logic_error       "Only a proposed collaboration link may be accepted"
//   std::runtime_error     "Collaboration link invitation has expired"
//   json::parse_error      malformed stored text
//
// Links and envelopes are values: a link may be shared between threads freely; an envelope is a
// plain structure with the thread-safety of its members.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/a2a/types.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::program {
class ProgramVersion;
}

namespace zelvatro::a2a {

// Milliseconds since the Unix epoch as every collaboration check reads it: the system clock,
// unless a clock was installed with set_collaboration_clock.
std::uint64_t collaboration_now_unix_ms();
// Replaces the collaboration clock (nullptr restores the system clock). For tests that need to
// stand at an exact millisecond; the function must be safe to call from any thread.
void set_collaboration_clock(std::uint64_t (*clock)() noexcept);

enum class CollaborationLinkState : std::uint8_t {
    proposed = 0,
    accepted = 1,
    revoked = 2,
};

// "proposed", "accepted", "revoked"; "unknown" for any other value.
std::string to_string(CollaborationLinkState state);
// Exactly the three texts; anything else throws std::invalid_argument
// "Unknown collaboration link state".
CollaborationLinkState collaboration_link_state_from_string(std::string_view text);

struct CollaborationLinkSpec {
    std::uint32_t schema_version = 2;  // only 2 is valid
    std::string link_id;
    std::string sender_owner_scope;
    std::string receiver_owner_scope;
    std::string sender_agent_id;
    std::string receiver_agent_id;
    std::string task_scope;  // what the collaboration is for; required, not interpreted
    std::vector<std::string> capability_allowlist;
    std::vector<std::string> effect_allowlist;
    std::vector<std::string> artifact_allowlist;
    std::vector<std::string> cancellation_rights;  // "sender" and/or "receiver"
    std::vector<std::string> message_kind_allowlist;
    std::uint64_t expires_at_unix_ms = 0;
    std::uint32_t max_retries = 0;  // at most 1000; carried and hashed only
    std::uint64_t acknowledgement_timeout_ms = 1;  // non-zero; carried and hashed only
};

class CollaborationLink {
public:
    struct Impl {
        CollaborationLinkSpec spec;
        CollaborationLinkState state = CollaborationLinkState::proposed;
        std::string consent_fingerprint;  // empty until accepted
        std::string content_hash;         // digest of the payload (format, state, spec, fingerprint)
    };

    // A proposed link with an empty fingerprint. Throws std::invalid_argument when the link's
    // terms (`spec`) are invalid (messages in the order the checks run, see the source).
    static CollaborationLink create(CollaborationLinkSpec spec);
    // Reads a stored form: format, storage version 2, valid terms (`spec`), the state, the
    // consent proof of an accepted link and the content hash are all checked. Expiry is not.
    static CollaborationLink parse(std::string_view text);

    // Refusals, in this order: not proposed (std::logic_error), another receiver
    // ("Collaboration consent identity does not match receiver"), an empty token, an expired
    // invitation (std::runtime_error). The link called on keeps its state.
    CollaborationLink accept(std::string receiver_agent_id, std::string consent_token) const;
    // By the sender or the receiver agent, whatever the state and the expiry; a revoked link
    // returns itself. Others: "Only link participants may revoke collaboration".
    CollaborationLink revoke(std::string actor_agent_id) const;

    CollaborationLinkState state() const noexcept { return impl_->state; }
    const CollaborationLinkSpec& spec() const noexcept { return impl_->spec; }
    const std::string& consent_fingerprint() const noexcept { return impl_->consent_fingerprint; }
    const std::string& content_hash() const noexcept { return impl_->content_hash; }

    // now_unix_ms >= expires_at_unix_ms, whatever the state.
    bool is_expired(std::uint64_t now_unix_ms) const noexcept;
    // Accepted and the collaboration clock strictly before the expiry.
    bool is_live() const noexcept;
    // Live, and the value is listed (byte for byte). An empty list permits nothing.
    bool permits_capability(std::string_view capability) const;
    bool permits_effect(std::string_view effect) const;
    bool permits_artifact(std::string_view artifact_identity) const;
    bool permits_message_kind(std::string_view kind) const;
    // Live, and the actor's right ("sender" for the sender agent, else "receiver" for the
    // receiver agent) is listed in cancellation_rights.
    bool permits_cancellation(std::string_view actor_agent_id) const;

    // The stored form: the payload with "storage_schema_version" 2 and "content_hash", compact.
    std::string serialize_canonical() const;

private:
    // Only the factories above build links, so every link keeps its invariant: valid terms
    // (`spec`) and the content hash of its current payload.
    explicit CollaborationLink(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

    std::shared_ptr<const Impl> impl_;
};

struct CollaborationArtifactReference {
    std::string artifact_identity;
    std::string uri;
    std::string media_type;
    std::uint64_t size_bytes = 0;
};

struct CollaborationEnvelope {
    std::string link_id;
    std::string sender_owner_scope;
    std::string receiver_owner_scope;
    std::string sender_agent_id;
    std::string receiver_agent_id;
    std::string sender_program_run_id;
    std::string receiver_program_run_id;  // for a program-backed receiver: the A2A task id
    std::string program_version_id;       // empty until bound with bind_program
    std::string a2a_task_id;
    std::string a2a_context_id;
    std::string message_id;
    std::string correlation_id;  // the mailbox sequences per correlation id
    std::uint64_t sequence = 0;  // from 1
    std::string kind;
    std::string idempotency_key;
    json payload = json::object();  // an object or an array
    std::vector<CollaborationArtifactReference> artifacts;

    // The sender-side factory: the link must be live, the envelope well formed, its kind and every
    // artifact identity allowed by the link.
    static CollaborationEnvelope create(const CollaborationLink& link, std::string sender_program_run_id,
                                        std::string receiver_program_run_id, std::string a2a_task_id,
                                        std::string a2a_context_id, std::string message_id,
                                        std::string correlation_id, std::uint64_t sequence, std::string kind,
                                        std::string idempotency_key, json payload,
                                        std::vector<CollaborationArtifactReference> artifacts);
    // A copy bound to the receiver's program version, whose owner must be the receiver owner
    // ("Collaboration ProgramVersion owner does not match receiver owner scope"). Rebinding is
    // allowed.
    static CollaborationEnvelope bind_program(CollaborationEnvelope envelope,
                                              const program::ProgramVersion& version);
    // Reads a canonical text ("storage_schema_version" 1); other members are ignored.
    static CollaborationEnvelope parse(std::string_view text);

    // Both check the shape first and throw std::invalid_argument rather than render an invalid
    // envelope.
    std::string serialize_canonical() const;
    std::string content_hash() const;
    // kind is "completed", "failed", "canceled", "rejected", "terminal" or "auth-required".
    bool is_terminal() const;
};

// The carrier: a user message with the envelope's ids and one data part
// {"format": "zelvatro-a2a-collaboration-v1", "envelope": canonical object}, and metadata
// {"zelvatro_collaboration": true, "link_id", "correlation_id", "idempotency_key"
// [, "program_version_id" when bound]}.
Message collaboration_to_message(const CollaborationEnvelope& collaboration_envelope);
// The envelope of the first data part of the collaboration format whose "envelope" is an object;
// its reader's errors propagate. None: "A2A message does not carry a Zelvatro collaboration
// envelope". The message's metadata and ids are not consulted.
CollaborationEnvelope collaboration_from_message(const Message& message);

}  // namespace zelvatro::a2a
