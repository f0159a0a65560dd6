// Collaboration links and envelopes, their canonical texts and digests, and the field readers
// that every collaboration reader shares.
#include "zelvatro/a2a/collaboration.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "collaboration_fields.hpp"
#include "zelvatro/program/version.hpp"
#include "collaboration_sha256.hpp"

namespace zelvatro::a2a {

namespace {

// The clock collaboration_now_unix_ms reads first; null means the system clock. It is held
// atomically so set_collaboration_clock may swap it while other threads read the time.
std::atomic<std::uint64_t (*)() noexcept> installed_clock{nullptr};

// Builds the shared error text. For example, name "link_id" with tail "must not be empty" gives
// "Collaboration field 'link_id' must not be empty".
std::string field_message(std::string_view name, std::string_view tail) {
    std::string out = "Collaboration field '";
    out.append(name);
    out.append("' ");
    out.append(tail);
    return out;
}

// Runs both when a link is created and when one is parsed from storage, so a stored text cannot
// carry a spec that create would refuse. Allowlists other than message kinds may be empty; then
// the matching permits_* method answers false for every value.
void validate_link_spec(const CollaborationLinkSpec& spec) {
    using namespace collaboration_detail;
    if (spec.schema_version != 2) throw std::invalid_argument("Unsupported collaboration link schema version");
    require_nonempty(spec.link_id, "link_id");
    require_nonempty(spec.sender_owner_scope, "sender_owner_scope");
    require_nonempty(spec.receiver_owner_scope, "receiver_owner_scope");
    require_nonempty(spec.sender_agent_id, "sender_agent_id");
    require_nonempty(spec.receiver_agent_id, "receiver_agent_id");
    require_nonempty(spec.task_scope, "task_scope");
    // Both sides of a link are compared by exact bytes, so scopes differing only in case count as
    // distinct.
    if (spec.sender_owner_scope == spec.receiver_owner_scope)
        throw std::invalid_argument("Collaboration link must cross owner scopes");
    if (spec.sender_agent_id == spec.receiver_agent_id)
        throw std::invalid_argument("Collaboration link requires distinct agent identities");
    require_unique_strings(spec.capability_allowlist, "capability_allowlist");
    require_unique_strings(spec.effect_allowlist, "effect_allowlist");
    require_unique_strings(spec.artifact_allowlist, "artifact_allowlist");
    require_unique_strings(spec.cancellation_rights, "cancellation_rights");
    require_unique_strings(spec.message_kind_allowlist, "message_kind_allowlist");
    if (spec.message_kind_allowlist.empty())
        throw std::invalid_argument("Collaboration link requires an explicit message-kind allowlist");
    // Zero in either field counts as absent. Any nonzero expiry passes, even one already past,
    // which then shows only through is_expired and makes accept fail.
    if (spec.expires_at_unix_ms == 0 || spec.acknowledgement_timeout_ms == 0)
        throw std::invalid_argument("Collaboration link expiry and acknowledgement timeout are required");
    // The bound is inclusive: 1000 retries pass, 1001 are refused.
    if (spec.max_retries > 1000) throw std::invalid_argument("Collaboration link retry limit is unreasonable");
    // Each right names a side of the link; permits_cancellation maps an agent to "sender" or
    // "receiver" and looks that word up in this list.
    for (const auto& right : spec.cancellation_rights)
        if (right != "sender" && right != "receiver")
            throw std::invalid_argument("Unknown collaboration cancellation right");
}

// The digested object: format, state, spec, consent fingerprint.
json link_payload(const CollaborationLink::Impl& body) {
    // Every spec member goes into the digested object, so changing any identity, allowlist, limit
    // or timeout changes content_hash.
    const CollaborationLinkSpec& s = body.spec;
    json spec = json::object();
    spec["schema_version"] = s.schema_version;
    spec["link_id"] = s.link_id;
    spec["sender_owner_scope"] = s.sender_owner_scope;
    spec["receiver_owner_scope"] = s.receiver_owner_scope;
    spec["sender_agent_id"] = s.sender_agent_id;
    spec["receiver_agent_id"] = s.receiver_agent_id;
    spec["task_scope"] = s.task_scope;
    spec["capability_allowlist"] = json(s.capability_allowlist);
    spec["effect_allowlist"] = json(s.effect_allowlist);
    spec["artifact_allowlist"] = json(s.artifact_allowlist);
    spec["cancellation_rights"] = json(s.cancellation_rights);
    spec["message_kind_allowlist"] = json(s.message_kind_allowlist);
    spec["expires_at_unix_ms"] = s.expires_at_unix_ms;
    spec["max_retries"] = s.max_retries;
    spec["acknowledgement_timeout_ms"] = s.acknowledgement_timeout_ms;

    json payload = json::object();
    // State and consent fingerprint are digested too, so every state change yields a new
    // content_hash. storage_schema_version and the hash itself are added only by
    // serialize_canonical, outside what is hashed.
    payload["format"] = collaboration_detail::collaboration_format;
    payload["state"] = to_string(body.state);
    payload["spec"] = std::move(spec);
    // Empty until accept sets it, so a proposed link, and a link revoked straight from proposed,
    // hash an empty fingerprint.
    payload["consent_fingerprint"] = body.consent_fingerprint;
    return payload;
}

// The hashed text is the compact dump (indent -1) of link_payload. create, accept, revoke and
// parse all reach the digest through this one function, so they agree on it.
std::string payload_hash(const CollaborationLink::Impl& body) { return sha256(link_payload(body).dump(-1)); }

// Exact, case-sensitive comparison over the whole list; an empty list matches nothing.
bool listed(const std::vector<std::string>& list, std::string_view value) {
    for (const auto& item : list)
        if (item == value) return true;
    return false;
}

}  // namespace

// ---- shared readers -----------------------------------------------------------------------------

namespace collaboration_detail {

std::string digest(std::string_view bytes) { return sha256(bytes); }

bool digest_equals(std::string_view a, std::string_view b) { return constant_time_equals(a, b); }

void require_nonempty(std::string_view value, std::string_view name) {
    if (value.empty()) throw std::invalid_argument(field_message(name, "must not be empty"));
}

// The views in `seen` point into the list's own strings, which outlive the loop. Each item is
// checked nonempty first, so an empty entry fails as "must not be empty" under the list's name.
// For example {"a","b","a"} fails on the third item with "contains a duplicate".
void require_unique_strings(const std::vector<std::string>& list, std::string_view name) {
    std::set<std::string_view> seen;
    for (const auto& item : list) {
        require_nonempty(item, name);
        if (!seen.insert(item).second) throw std::invalid_argument(field_message(name, "contains a duplicate"));
    }
}

std::string required_string(const json& object, std::string_view name) {
    const json& member = object[name];
    // A member of any other type, number or null included, fails with the field's name in the
    // text.
    if (!member.is_string()) throw std::invalid_argument(field_message(name, "must be a string"));
    return member.as_string();
}

std::uint64_t required_unsigned(const json& object, std::string_view name) {
    const json& member = object[name];
    // Accepts only values the json type reports as unsigned; a negative or fractional number fails
    // here rather than being converted.
    if (!member.is_number_unsigned()) throw std::invalid_argument(field_message(name, "must be unsigned"));
    return member.get<std::uint64_t>();
}

std::uint32_t required_unsigned32(const json& object, std::string_view name) {
    const std::uint64_t value = required_unsigned(object, name);
    // The limit is inclusive: 4294967295 passes, 4294967296 is refused instead of wrapping to 0.
    if (value > 0xffffffffULL) throw std::invalid_argument(field_message(name, "must be unsigned"));
    return static_cast<std::uint32_t>(value);
}

const json& required_object(const json& object, std::string_view name) {
    const json& member = object[name];
    if (!member.is_object()) throw std::invalid_argument(field_message(name, "must be an object"));
    return member;
}

const json& required_array(const json& object, std::string_view name) {
    const json& member = object[name];
    if (!member.is_array()) throw std::invalid_argument(field_message(name, "must be an array"));
    return member;
}

// Reads elements in order and stops at the first non-string with an error naming the array, so a
// partly read list is never returned. Emptiness and duplicates are left to validate_link_spec.
std::vector<std::string> string_array(const json& array, std::string_view name) {
    std::vector<std::string> out;
    out.reserve(array.size());
    for (const json& item : array) {
        if (!item.is_string()) {
            std::string message = "Collaboration array '";
            message.append(name);
            message.append("' must contain strings");
            throw std::invalid_argument(message);
        }
        out.push_back(item.as_string());
    }
    return out;
}

// Checks shape only, never a link. It runs from envelope_from_json, create, bind_program,
// serialize_canonical, collaboration_to_message and both mailbox admissions. program_version_id is
// not required, since an unbound envelope leaves it empty.
void validate_envelope_shape(const CollaborationEnvelope& e) {
    require_nonempty(e.link_id, "link_id");
    require_nonempty(e.sender_owner_scope, "sender_owner_scope");
    require_nonempty(e.receiver_owner_scope, "receiver_owner_scope");
    require_nonempty(e.sender_agent_id, "sender_agent_id");
    require_nonempty(e.receiver_agent_id, "receiver_agent_id");
    require_nonempty(e.sender_program_run_id, "sender_program_run_id");
    require_nonempty(e.receiver_program_run_id, "receiver_program_run_id");
    require_nonempty(e.a2a_task_id, "a2a_task_id");
    require_nonempty(e.a2a_context_id, "a2a_context_id");
    require_nonempty(e.message_id, "message_id");
    require_nonempty(e.correlation_id, "correlation_id");
    require_nonempty(e.kind, "kind");
    require_nonempty(e.idempotency_key, "idempotency_key");
    // Sequences count from 1. This matches the mailbox rule "one past the last admitted", where an
    // id with no history counts as 0.
    if (e.sequence == 0) throw std::invalid_argument("Collaboration sequence must start at one");
    if (!e.payload.is_structured()) throw std::invalid_argument("Collaboration payload must be structured JSON");
    // Artifact identities need only be unique within this envelope; the set views strings inside
    // e.artifacts.
    std::set<std::string_view> identities;
    for (const auto& artifact : e.artifacts) {
        require_nonempty(artifact.artifact_identity, "artifact_identity");
        require_nonempty(artifact.uri, "uri");
        require_nonempty(artifact.media_type, "media_type");
        if (!identities.insert(artifact.artifact_identity).second)
            throw std::invalid_argument("Collaboration envelope contains duplicate artifact identity");
    }
}

json envelope_to_json(const CollaborationEnvelope& e) {
    json out = json::object();
    // The fixed envelope storage version, checked back by envelope_from_json. It is part of the
    // text content_hash digests.
    out["storage_schema_version"] = 1u;
    out["link_id"] = e.link_id;
    out["sender_owner_scope"] = e.sender_owner_scope;
    out["receiver_owner_scope"] = e.receiver_owner_scope;
    out["sender_agent_id"] = e.sender_agent_id;
    out["receiver_agent_id"] = e.receiver_agent_id;
    out["sender_program_run_id"] = e.sender_program_run_id;
    out["receiver_program_run_id"] = e.receiver_program_run_id;
    // Written even when empty, so bound and unbound envelopes have the same members and
    // content_hash covers the binding.
    out["program_version_id"] = e.program_version_id;
    out["a2a_task_id"] = e.a2a_task_id;
    out["a2a_context_id"] = e.a2a_context_id;
    out["message_id"] = e.message_id;
    out["correlation_id"] = e.correlation_id;
    out["sequence"] = e.sequence;
    out["kind"] = e.kind;
    out["idempotency_key"] = e.idempotency_key;
    out["payload"] = e.payload;
    json artifacts = json::array();
    for (const auto& a : e.artifacts) {
        json item = json::object();
        item["artifact_identity"] = a.artifact_identity;
        item["uri"] = a.uri;
        item["media_type"] = a.media_type;
        item["size_bytes"] = a.size_bytes;
        artifacts.push_back(std::move(item));
    }
    out["artifacts"] = std::move(artifacts);
    return out;
}

// Types are checked while reading and the shape last. A wrong-typed member fails with its type
// message; an empty string fails only at validate_envelope_shape at the end.
CollaborationEnvelope envelope_from_json(const json& object) {
    if (required_unsigned(object, "storage_schema_version") != 1)
        throw std::invalid_argument("Unsupported collaboration envelope schema version");
    CollaborationEnvelope e;
    e.link_id = required_string(object, "link_id");
    e.sender_owner_scope = required_string(object, "sender_owner_scope");
    e.receiver_owner_scope = required_string(object, "receiver_owner_scope");
    e.sender_agent_id = required_string(object, "sender_agent_id");
    e.receiver_agent_id = required_string(object, "receiver_agent_id");
    e.sender_program_run_id = required_string(object, "sender_program_run_id");
    e.receiver_program_run_id = required_string(object, "receiver_program_run_id");
    // Optional on read: when absent the id stays empty, the same as an unbound envelope written
    // with an empty string.
    if (object.contains("program_version_id")) e.program_version_id = required_string(object, "program_version_id");
    e.a2a_task_id = required_string(object, "a2a_task_id");
    e.a2a_context_id = required_string(object, "a2a_context_id");
    e.message_id = required_string(object, "message_id");
    e.correlation_id = required_string(object, "correlation_id");
    e.sequence = required_unsigned(object, "sequence");
    e.kind = required_string(object, "kind");
    e.idempotency_key = required_string(object, "idempotency_key");
    // Any JSON value is taken here; validate_envelope_shape below judges whether it is structured.
    if (!object.contains("payload")) throw std::invalid_argument("Collaboration payload is required");
    e.payload = object["payload"];
    const json& artifacts = required_array(object, "artifacts");
    e.artifacts.reserve(artifacts.size());
    for (const json& item : artifacts) {
        CollaborationArtifactReference a;
        a.artifact_identity = required_string(item, "artifact_identity");
        a.uri = required_string(item, "uri");
        a.media_type = required_string(item, "media_type");
        a.size_bytes = required_unsigned(item, "size_bytes");
        e.artifacts.push_back(std::move(a));
    }
    validate_envelope_shape(e);
    return e;
}

}  // namespace collaboration_detail

// ---- clock and states -----------------------------------------------------------------------------

std::uint64_t collaboration_now_unix_ms() {
    // An installed clock overrides the system clock. The acquire load pairs with the release store
    // in set_collaboration_clock.
    if (auto clock = installed_clock.load(std::memory_order_acquire)) return clock();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Integer division truncates, e.g. 5,999 microseconds since the epoch give 5 ms.
    return static_cast<std::uint64_t>(micros.count()) / 1000;
}

// Passing nullptr restores the system clock, because collaboration_now_unix_ms falls through on
// null.
void set_collaboration_clock(std::uint64_t (*clock)() noexcept) {
    installed_clock.store(clock, std::memory_order_release);
}

std::string to_string(CollaborationLinkState state) {
    switch (state) {
        case CollaborationLinkState::proposed: return "proposed";
        case CollaborationLinkState::accepted: return "accepted";
        case CollaborationLinkState::revoked: return "revoked";
    }
    // Reached only for a value outside the three enumerators; collaboration_link_state_from_string
    // refuses "unknown".
    return "unknown";
}

CollaborationLinkState collaboration_link_state_from_string(std::string_view text) {
    if (text == "proposed") return CollaborationLinkState::proposed;
    if (text == "accepted") return CollaborationLinkState::accepted;
    if (text == "revoked") return CollaborationLinkState::revoked;
    throw std::invalid_argument("Unknown collaboration link state");
}

// ---- links ----------------------------------------------------------------------------------------

CollaborationLink CollaborationLink::create(CollaborationLinkSpec spec) {
    // Validation comes before construction, so no link object holds a failing spec. A new link
    // starts proposed with an empty consent fingerprint and its digest computed at once.
    validate_link_spec(spec);
    auto body = std::make_shared<Impl>();
    body->spec = std::move(spec);
    body->state = CollaborationLinkState::proposed;
    body->content_hash = payload_hash(*body);
    return CollaborationLink(std::move(body));
}

// Returns a new link from a copied body, so this object and any copy of it stay proposed.
CollaborationLink CollaborationLink::accept(std::string receiver_agent_id, std::string consent_token) const {
    if (impl_->state != CollaborationLinkState::proposed)
        throw std::logic_error("Only a proposed collaboration link may be accepted");
    // Only the agent named as receiver in the spec may consent; the comparison is exact.
    if (receiver_agent_id != impl_->spec.receiver_agent_id)
        throw std::invalid_argument("Collaboration consent identity does not match receiver");
    collaboration_detail::require_nonempty(consent_token, "consent_token");
    // Expiry is checked against the current clock and is inclusive: expires_at_unix_ms 1000 with
    // now 1000 is already expired.
    if (is_expired(collaboration_now_unix_ms()))
        throw std::runtime_error("Collaboration link invitation has expired");
    auto body = std::make_shared<Impl>(*impl_);
    body->state = CollaborationLinkState::accepted;
    // Only the token's SHA-256 is kept. CollaborationMailbox::accept_link later digests a
    // presented token and compares it with this value.
    body->consent_fingerprint = sha256(consent_token);
    body->content_hash = payload_hash(*body);
    return CollaborationLink(std::move(body));
}

CollaborationLink CollaborationLink::revoke(std::string actor_agent_id) const {
    // An already revoked link comes back unchanged without checking the actor, so repeated
    // revocation does not throw. A proposed link moves straight to revoked.
    if (impl_->state == CollaborationLinkState::revoked) return *this;
    if (actor_agent_id != impl_->spec.sender_agent_id && actor_agent_id != impl_->spec.receiver_agent_id)
        throw std::invalid_argument("Only link participants may revoke collaboration");
    auto body = std::make_shared<Impl>(*impl_);
    body->state = CollaborationLinkState::revoked;
    body->content_hash = payload_hash(*body);
    return CollaborationLink(std::move(body));
}

// Compares against the given instant only; accept and is_live pass the current clock.
bool CollaborationLink::is_expired(std::uint64_t now_unix_ms) const noexcept {
    return now_unix_ms >= impl_->spec.expires_at_unix_ms;
}

// Proposed and revoked links are never live. Each permits_* method below starts here, so an
// expired or revoked link grants nothing, whatever its allowlists hold.
bool CollaborationLink::is_live() const noexcept {
    return impl_->state == CollaborationLinkState::accepted && !is_expired(collaboration_now_unix_ms());
}

bool CollaborationLink::permits_capability(std::string_view capability) const {
    return is_live() && listed(impl_->spec.capability_allowlist, capability);
}

bool CollaborationLink::permits_effect(std::string_view effect) const {
    return is_live() && listed(impl_->spec.effect_allowlist, effect);
}

bool CollaborationLink::permits_artifact(std::string_view artifact_identity) const {
    return is_live() && listed(impl_->spec.artifact_allowlist, artifact_identity);
}

bool CollaborationLink::permits_message_kind(std::string_view kind) const {
    return is_live() && listed(impl_->spec.message_kind_allowlist, kind);
}

// Rights belong to a side, not to a name. Since validate_link_spec keeps the two agent ids
// distinct, at most one branch matches, and any other agent gets false.
bool CollaborationLink::permits_cancellation(std::string_view actor_agent_id) const {
    if (!is_live()) return false;
    std::string_view right;
    if (actor_agent_id == impl_->spec.sender_agent_id)
        right = "sender";
    else if (actor_agent_id == impl_->spec.receiver_agent_id)
        right = "receiver";
    else
        return false;
    return listed(impl_->spec.cancellation_rights, right);
}

// The stored text adds storage_schema_version 2 and content_hash to the digested payload; parse
// recomputes the hash from the fields rather than taking it on trust.
std::string CollaborationLink::serialize_canonical() const {
    json stored = link_payload(*impl_);
    stored["storage_schema_version"] = 2u;
    stored["content_hash"] = impl_->content_hash;
    return stored.dump(-1);
}

CollaborationLink CollaborationLink::parse(std::string_view text) {
    using namespace collaboration_detail;
    const json stored = json::parse(text);
    // The presence test gives a missing format the same "Unknown collaboration link format" text
    // as a wrong one.
    if (!stored.contains("format")) throw std::invalid_argument("Unknown collaboration link format");
    if (required_string(stored, "format") != collaboration_format)
        throw std::invalid_argument("Unknown collaboration link format");
    if (required_unsigned(stored, "storage_schema_version") != 2)
        throw std::invalid_argument("Unsupported collaboration link storage schema version");

    const json& s = required_object(stored, "spec");
    auto body = std::make_shared<Impl>();
    CollaborationLinkSpec& spec = body->spec;
    // 32-bit fields go through required_unsigned32, so out-of-range values fail instead of
    // wrapping.
    spec.schema_version = required_unsigned32(s, "schema_version");
    spec.link_id = required_string(s, "link_id");
    spec.sender_owner_scope = required_string(s, "sender_owner_scope");
    spec.receiver_owner_scope = required_string(s, "receiver_owner_scope");
    spec.sender_agent_id = required_string(s, "sender_agent_id");
    spec.receiver_agent_id = required_string(s, "receiver_agent_id");
    spec.task_scope = required_string(s, "task_scope");
    spec.capability_allowlist = string_array(required_array(s, "capability_allowlist"), "capability_allowlist");
    spec.effect_allowlist = string_array(required_array(s, "effect_allowlist"), "effect_allowlist");
    spec.artifact_allowlist = string_array(required_array(s, "artifact_allowlist"), "artifact_allowlist");
    spec.cancellation_rights = string_array(required_array(s, "cancellation_rights"), "cancellation_rights");
    spec.message_kind_allowlist =
        string_array(required_array(s, "message_kind_allowlist"), "message_kind_allowlist");
    spec.expires_at_unix_ms = required_unsigned(s, "expires_at_unix_ms");
    spec.max_retries = required_unsigned32(s, "max_retries");
    spec.acknowledgement_timeout_ms = required_unsigned(s, "acknowledgement_timeout_ms");
    // The same spec rules as create, so a stored spec passes exactly when create would accept it.
    validate_link_spec(spec);

    body->state = collaboration_link_state_from_string(required_string(stored, "state"));
    body->consent_fingerprint = required_string(stored, "consent_fingerprint");
    const std::string stored_hash = required_string(stored, "content_hash");
    // An accepted link must carry a fingerprint; proposed and revoked links may carry one or not.
    if (body->state == CollaborationLinkState::accepted && body->consent_fingerprint.empty())
        throw std::invalid_argument("Accepted collaboration link lacks consent proof");
    // The hash is recomputed from what was read and compared with digest_equals. Any edit to
    // state, spec or fingerprint after serialization makes the two differ.
    body->content_hash = payload_hash(*body);
    if (!digest_equals(body->content_hash, stored_hash))
        throw std::invalid_argument("Collaboration link content hash mismatch");
    return CollaborationLink(std::move(body));
}

// ---- envelopes ------------------------------------------------------------------------------------

CollaborationEnvelope CollaborationEnvelope::create(const CollaborationLink& link, std::string sender_program_run_id,
                                                    std::string receiver_program_run_id, std::string a2a_task_id,
                                                    std::string a2a_context_id, std::string message_id,
                                                    std::string correlation_id, std::uint64_t sequence,
                                                    std::string kind, std::string idempotency_key, json payload,
                                                    std::vector<CollaborationArtifactReference> artifacts) {
    // Only an accepted, unexpired link can issue envelopes; the allowlist checks below test
    // liveness again through permits_*.
    if (!link.is_live()) throw std::invalid_argument("Collaboration envelope requires an accepted, live link");
    const CollaborationLinkSpec& spec = link.spec();
    CollaborationEnvelope e;
    // The addressing fields come from the link spec, not from the arguments, so an envelope built
    // here always names the link's own participants.
    e.link_id = spec.link_id;
    e.sender_owner_scope = spec.sender_owner_scope;
    e.receiver_owner_scope = spec.receiver_owner_scope;
    e.sender_agent_id = spec.sender_agent_id;
    e.receiver_agent_id = spec.receiver_agent_id;
    e.sender_program_run_id = std::move(sender_program_run_id);
    e.receiver_program_run_id = std::move(receiver_program_run_id);
    e.a2a_task_id = std::move(a2a_task_id);
    e.a2a_context_id = std::move(a2a_context_id);
    e.message_id = std::move(message_id);
    e.correlation_id = std::move(correlation_id);
    e.sequence = sequence;
    e.kind = std::move(kind);
    e.idempotency_key = std::move(idempotency_key);
    e.payload = std::move(payload);
    e.artifacts = std::move(artifacts);
    // Shape is checked before the allowlists, so an empty kind fails as an empty field rather than
    // as outside the allowlist. An envelope with no artifacts passes the artifact loop.
    collaboration_detail::validate_envelope_shape(e);
    if (!link.permits_message_kind(e.kind))
        throw std::invalid_argument("Collaboration message kind is outside the link allowlist");
    for (const auto& artifact : e.artifacts)
        if (!link.permits_artifact(artifact.artifact_identity))
            throw std::invalid_argument("Collaboration artifact is outside the link allowlist");
    return e;
}

CollaborationEnvelope CollaborationEnvelope::bind_program(CollaborationEnvelope envelope,
                                                          const program::ProgramVersion& version) {
    // The receiver's owner scope must own the version. Setting the id changes serialize_canonical
    // and therefore content_hash.
    if (version.ownership_scope() != envelope.receiver_owner_scope)
        throw std::invalid_argument("Collaboration ProgramVersion owner does not match receiver owner scope");
    envelope.program_version_id = version.id();
    collaboration_detail::validate_envelope_shape(envelope);
    return envelope;
}

CollaborationEnvelope CollaborationEnvelope::parse(std::string_view text) {
    return collaboration_detail::envelope_from_json(json::parse(text));
}

std::string CollaborationEnvelope::serialize_canonical() const {
    // Refuses to write an envelope failing the shape test, so every canonical text parses back
    // through envelope_from_json.
    collaboration_detail::validate_envelope_shape(*this);
    return collaboration_detail::envelope_to_json(*this).dump(-1);
}

// Digests the full canonical text, program_version_id included; the mailbox compares these digests
// to tell a duplicate from a conflict.
std::string CollaborationEnvelope::content_hash() const { return sha256(serialize_canonical()); }

// Exact, case-sensitive kind names; any other kind, including an empty one, is not terminal.
bool CollaborationEnvelope::is_terminal() const {
    return kind == "completed" || kind == "failed" || kind == "canceled" || kind == "rejected" ||
           kind == "terminal" || kind == "auth-required";
}

Message collaboration_to_message(const CollaborationEnvelope& envelope) {
    using namespace collaboration_detail;
    validate_envelope_shape(envelope);
    Message message;
    // Carried as a user-role message with one data part holding the format tag and the whole
    // canonical envelope. The metadata repeats a few ids, and collaboration_from_message does not
    // read it back.
    message.role = Role::user;
    message.messageId = envelope.message_id;
    message.taskId = envelope.a2a_task_id;
    message.contextId = envelope.a2a_context_id;

    Part part;
    part.kind = "data";
    part.data = json::object();
    part.data["format"] = collaboration_format;
    part.data["envelope"] = envelope_to_json(envelope);
    message.parts.push_back(std::move(part));

    message.metadata = json::object();
    message.metadata["zelvatro_collaboration"] = true;
    message.metadata["link_id"] = envelope.link_id;
    message.metadata["correlation_id"] = envelope.correlation_id;
    message.metadata["idempotency_key"] = envelope.idempotency_key;
    // Left out for an unbound envelope, so its metadata has no empty id.
    if (!envelope.program_version_id.empty()) message.metadata["program_version_id"] = envelope.program_version_id;
    return message;
}

CollaborationEnvelope collaboration_from_message(const Message& message) {
    using namespace collaboration_detail;
    // Scans parts in order, skipping non-data parts, non-object data and other formats. The first
    // matching part decides: a malformed envelope there throws rather than falling through to
    // later parts.
    for (const Part& part : message.parts) {
        if (part.kind != "data" || !part.data.is_object()) continue;
        const json& format = part.data["format"];
        if (!format.is_string() || format.as_string() != collaboration_format) continue;
        const json& envelope = part.data["envelope"];
        if (!envelope.is_object()) continue;
        return envelope_from_json(envelope);
    }
    // Reached when no part matches, including for a message with no parts.
    throw std::invalid_argument("A2A message does not carry a Zelvatro collaboration envelope");
}

}  // namespace zelvatro::a2a
