// The collaboration mailbox: admission of envelopes over stored links, record states, the
// server's sender and task checks, and the stored form.
#include "zelvatro/a2a/collaboration_mailbox.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "collaboration_fields.hpp"

namespace zelvatro::a2a {

// State behind a mailbox handle. owner_scope and agent_id are fixed at construction; the other
// members are read and changed under `mutex` by the methods here.
struct CollaborationMailbox::Impl {
    std::string owner_scope;
    std::string agent_id;
    // Mutable so const queries such as get and snapshot can lock it.
    mutable std::mutex mutex;
    // Keyed by link id; accept_link replaces an entry in place rather than adding a second one.
    std::unordered_map<std::string, CollaborationLink> links;
    std::unordered_map<std::string, CollaborationRecord> records;  // by idempotency key
    // next_in_sequence also creates an entry at 0 for an id it has not seen.
    std::unordered_map<std::string, std::uint64_t> last_sequences;  // by correlation id
    // Indexes over `records`: the link whose records use a correlation id, and the records that
    // name a task, under their receiver run id and their A2A task id (once when the two are
    // equal). Its keys view the records' own envelope texts: a record is never moved out of its
    // node or given another envelope, and loses its entries before it is removed (withdrawn).
    std::unordered_map<std::string, std::string> correlation_links;
    std::unordered_multimap<std::string_view, const CollaborationRecord*> task_records;
    // The versions the program records hold, by id: records of one program share one value.
    std::unordered_map<std::string, std::shared_ptr<const program::ProgramVersion>> versions;
    // Start holds by idempotency key, while any: how many, and whether one let go without a
    // failed start that it tells of (it may have met a run).
    struct StartHolds {
        // Outstanding holds taken by hold_for_start or admit_for_start and not yet ended.
        std::size_t holders = 0;
        // Set once any holder ends without reporting failed_without_run, and never cleared while
        // the entry lives.
        bool keep = false;
    };
    // An entry lives only while holders is above zero; it is not serialized, so a parsed mailbox
    // starts with no holds.
    std::unordered_map<std::string, StartHolds> start_holds;
};

namespace {

using namespace collaboration_detail;
using Impl = CollaborationMailbox::Impl;

// Sorts by correlation id bytes, then by sequence, e.g. ("a",2) before ("b",1) before ("b",3).
// snapshot, records_for_task and serialize_canonical use it, so their output does not follow
// hash-map order.
bool record_order(const CollaborationRecord& a, const CollaborationRecord& b) {
    // std::string compares its bytes as unsigned char.
    if (a.envelope.correlation_id != b.envelope.correlation_id)
        return a.envelope.correlation_id < b.envelope.correlation_id;
    return a.envelope.sequence < b.envelope.sequence;
}

// Builds a std::string because the map's find takes its key type.
const CollaborationLink* find_link(const Impl& impl, std::string_view link_id) {
    auto it = impl.links.find(std::string(link_id));
    return it == impl.links.end() ? nullptr : &it->second;
}

// Compares the four addressing fields only and ignores state, so a link may be replaced by another
// state of itself.
bool same_participants(const CollaborationLinkSpec& a, const CollaborationLinkSpec& b) {
    return a.sender_owner_scope == b.sender_owner_scope && a.sender_agent_id == b.sender_agent_id &&
           a.receiver_owner_scope == b.receiver_owner_scope && a.receiver_agent_id == b.receiver_agent_id;
}

// The link, addressing and allowlist tests both admissions share; nullptr when any fails.
const CollaborationLink* admitting_link(const Impl& impl, const CollaborationEnvelope& e) {
    // Three tests: the link must exist and be live, the receiver must be this mailbox, and the
    // sender must be the link's sender. accept_link and parse store only links addressed to this
    // mailbox, so matching the mailbox also matches the link's receiver.
    const CollaborationLink* link = find_link(impl, e.link_id);
    if (link == nullptr || !link->is_live()) return nullptr;
    const CollaborationLinkSpec& spec = link->spec();
    if (e.receiver_owner_scope != impl.owner_scope || e.receiver_agent_id != impl.agent_id) return nullptr;
    if (e.sender_owner_scope != spec.sender_owner_scope || e.sender_agent_id != spec.sender_agent_id) return nullptr;
    return link;
}

// Repeats the checks CollaborationEnvelope::create applies, since an envelope reaching the mailbox
// may have been parsed rather than built over this link.
bool kind_and_artifacts_allowed(const CollaborationLink& link, const CollaborationEnvelope& e) {
    if (!link.permits_message_kind(e.kind)) return false;
    for (const auto& artifact : e.artifacts)
        if (!link.permits_artifact(artifact.artifact_identity)) return false;
    return true;
}

// A correlation id belongs to the link whose records first used it.
bool correlation_free_for(const Impl& impl, const CollaborationEnvelope& e) {
    // Example: correlation "c" first admitted over link L1. An envelope over L2 using "c" is then
    // rejected while the entry stays; only withdraw removes it.
    auto it = impl.correlation_links.find(e.correlation_id);
    return it == impl.correlation_links.end() || it->second == e.link_id;
}

// The sequence rule: exactly one past the last admitted; a missing entry starts (and stays) at 0.
bool next_in_sequence(Impl& impl, const CollaborationEnvelope& e) {
    // operator[] inserts 0 for a new id, so the first envelope must carry 1. After 1 and 2 only 3
    // passes; a resend of 2 is caught earlier by its idempotency key.
    return e.sequence == impl.last_sequences[e.correlation_id] + 1;
}

// Adds a record whose key is not stored yet, with its entries in the indexes.
void insert_record(Impl& impl, CollaborationRecord record) {
    // The key is copied before the record is moved into the map.
    std::string key = record.envelope.idempotency_key;
    // emplace does not overwrite, so callers check first that the key is absent. Nodes of an
    // unordered_map stay put across rehashes, which keeps the pointers in task_records valid.
    const CollaborationRecord& stored = impl.records.emplace(std::move(key), std::move(record)).first->second;
    const CollaborationEnvelope& e = stored.envelope;
    // emplace leaves an existing entry alone, so the first link to use a correlation id keeps it.
    impl.correlation_links.emplace(e.correlation_id, e.link_id);
    impl.task_records.emplace(e.receiver_program_run_id, &stored);
    // A record is indexed once when both ids are equal, so records_for_task does not return it
    // twice.
    if (e.a2a_task_id != e.receiver_program_run_id) impl.task_records.emplace(e.a2a_task_id, &stored);
}

void store_record(Impl& impl, CollaborationRecord record) {
    // Overwrites with this sequence; callers have just checked next_in_sequence, so it is one past
    // the old value.
    impl.last_sequences[record.envelope.correlation_id] = record.envelope.sequence;
    insert_record(impl, std::move(record));
}

// The number of program records whose receiver run id is `run_id`, and the first one found.
std::size_t program_records_of(const Impl& impl, std::string_view run_id, const CollaborationRecord** found) {
    // Entries reached through the A2A task id key count only if their receiver run id is also
    // `run_id`. For example, a record with run "r1" and task "t1" counts for "r1" but not for
    // "t1". Records without a program request are not counted.
    std::size_t count = 0;
    const auto [first, last] = impl.task_records.equal_range(run_id);
    for (auto it = first; it != last; ++it) {
        const CollaborationRecord& record = *it->second;
        if (!record.program_request || record.envelope.receiver_program_run_id != run_id) continue;
        if (count++ == 0 && found != nullptr) *found = &record;
    }
    return count;
}

// The value held for this version: the one an earlier record holds when it is the same version.
std::shared_ptr<const program::ProgramVersion> held_version(Impl& impl,
                                                            std::shared_ptr<const program::ProgramVersion> version) {
    // The first version seen under an id is stored, and later ones with the same canonical text
    // share it. A different text under the same id is returned as given and the map keeps the
    // earlier value.
    auto [it, added] = impl.versions.try_emplace(version->id(), version);
    if (added || it->second->serialize_canonical() != version->serialize_canonical()) return version;
    return it->second;
}

bool invocation_matches_envelope(const program::RunInvocation& invocation, const CollaborationEnvelope& e) {
    // validate() may throw. admit_program turns std::invalid_argument into rejected, while parse
    // lets it escape.
    invocation.validate();
    if (invocation.owner_scope != e.receiver_owner_scope) return false;
    if (invocation.agent_id != e.receiver_agent_id) return false;
    if (invocation.program_version_id != e.program_version_id) return false;
    if (invocation.run_id != e.receiver_program_run_id) return false;
    // Only top-level invocations match; one with a parent run never does.
    if (!invocation.parent_run_id.empty()) return false;
    if (invocation.sequence != e.sequence || invocation.idempotency_key != e.idempotency_key ||
        invocation.correlation_id != e.correlation_id)
        return false;
    if (invocation.input != e.payload) return false;
    // An invocation carries at most one artifact, so two or more envelope artifacts never match.
    // If either side has none, both must be empty; an invocation with an artifact against an
    // envelope without one gives false.
    if (e.artifacts.size() > 1) return false;
    if (!invocation.artifact.has_value() || e.artifacts.empty()) return !invocation.artifact && e.artifacts.empty();
    const auto& a = *invocation.artifact;
    const auto& b = e.artifacts.front();
    return a.identity == b.artifact_identity && a.uri == b.uri && a.media_type == b.media_type &&
           a.size_bytes == b.size_bytes;
}

// A program admission; with `held`, the accepted or duplicate record is copied there and held.
CollaborationSubmitResult admit_program(Impl& impl, CollaborationEnvelope envelope, program::ProgramVersion version,
                                        program::RunInvocation invocation, CollaborationRecord* held) {
    // These checks use only the arguments and the fixed mailbox identity, so they run before the
    // lock is taken.
    if (version.ownership_scope() != envelope.receiver_owner_scope ||
        envelope.receiver_owner_scope != impl.owner_scope || envelope.receiver_agent_id != impl.agent_id)
        return CollaborationSubmitResult::rejected;
    // An envelope bound to another version id is a conflict, not a rejection. An unbound one is
    // bound here, which changes its content_hash, so the duplicate test compares bound forms.
    if (!envelope.program_version_id.empty() && envelope.program_version_id != version.id())
        return CollaborationSubmitResult::conflict;
    envelope.program_version_id = version.id();
    // Only std::invalid_argument is mapped to rejected; other exceptions propagate to the caller.
    try {
        if (!invocation_matches_envelope(invocation, envelope)) return CollaborationSubmitResult::rejected;
    } catch (const std::invalid_argument&) {
        return CollaborationSubmitResult::rejected;
    }

    std::lock_guard lock(impl.mutex);
    const CollaborationLink* link = admitting_link(impl, envelope);
    if (link == nullptr) return CollaborationSubmitResult::rejected;
    // Each capability and effect the version's policy allows must be in the link's allowlists. For
    // example, a policy allowing {"net","fs"} over a link allowing only "net" is rejected.
    const program::PolicySnapshot& policy = version.policy_snapshot();
    for (const auto& capability : policy.allowed_capabilities())
        if (!link->permits_capability(capability)) return CollaborationSubmitResult::rejected;
    for (const auto& effect : policy.allowed_effects())
        if (!link->permits_effect(effect)) return CollaborationSubmitResult::rejected;
    if (!kind_and_artifacts_allowed(*link, envelope)) return CollaborationSubmitResult::rejected;
    // A shape failure throws here, after the link checks; the lock_guard releases the mutex.
    validate_envelope_shape(envelope);

    // Copies the record out and counts a hold under the same lock, so end_start cannot withdraw
    // the record between admission and the hold.
    auto hold = [&](const CollaborationRecord& record) {
        if (held == nullptr) return;
        *held = record;
        ++impl.start_holds[record.envelope.idempotency_key].holders;
    };
    auto existing = impl.records.find(envelope.idempotency_key);
    if (existing != impl.records.end()) {
        const CollaborationRecord& stored = existing->second;
        // A duplicate needs an equal envelope digest, a stored request with both parts, equal
        // version text, and compare_invocations returning 1. Any difference under the same key is
        // a conflict.
        const bool same = digest_equals(stored.envelope.content_hash(), envelope.content_hash()) &&
                          stored.program_request && stored.program_request->version &&
                          stored.program_request->invocation &&
                          stored.program_request->version->serialize_canonical() == version.serialize_canonical() &&
                          program::compare_invocations(*stored.program_request->invocation, invocation) == 1;
        if (!same) return CollaborationSubmitResult::conflict;
        hold(stored);
        return CollaborationSubmitResult::duplicate;
    }
    // One durable run per receiver run id.
    if (program_records_of(impl, envelope.receiver_program_run_id, nullptr) != 0)
        return CollaborationSubmitResult::conflict;
    // These checks come after the idempotency lookup, so an exact resend of an admitted envelope
    // is a duplicate even though its sequence is no longer next.
    if (!correlation_free_for(impl, envelope)) return CollaborationSubmitResult::rejected;
    if (!next_in_sequence(impl, envelope)) return CollaborationSubmitResult::rejected;

    const std::string key = envelope.idempotency_key;
    // The version may be the instance an earlier record already holds, via held_version.
    CollaborationRecord::ProgramRequest request{
        held_version(impl, std::make_shared<const program::ProgramVersion>(std::move(version))),
        std::make_shared<const program::RunInvocation>(std::move(invocation))};
    store_record(impl, CollaborationRecord{std::move(envelope), CollaborationRecordState::accepted, {},
                                           std::move(request)});
    // Looked up by the key copied before the envelope was moved into the record.
    hold(impl.records.at(key));
    return CollaborationSubmitResult::accepted;
}

// Takes back the admission of an accepted program record that no run stands behind: removes it,
// or cancels it when a later sequence of its correlation stands behind it.
bool withdraw(Impl& impl, std::unordered_map<std::string, CollaborationRecord>::iterator found) {
    // Acts only on accepted program records; acknowledged, canceled and plain records are left as
    // they are and false is returned.
    CollaborationRecord& record = found->second;
    if (record.state != CollaborationRecordState::accepted || !record.program_request) return false;
    const CollaborationEnvelope& e = record.envelope;
    auto last = impl.last_sequences.find(e.correlation_id);
    // Example: correlation with sequences 1, 2 and 3. Withdrawing 2 finds last 3, so the record is
    // canceled and the numbering keeps no gap. Withdrawing 3 lowers last to 2 and removes the
    // record, so a new 3 can be admitted.
    if (last == impl.last_sequences.end() || last->second != e.sequence) {
        record.state = CollaborationRecordState::canceled;
        record.diagnostic = "collaboration program run not started";
        return true;
    }
    last->second = e.sequence - 1;
    // The first of its correlation: no other record uses the id.
    if (e.sequence == 1) impl.correlation_links.erase(e.correlation_id);
    // Removes only the entry pointing at this record, leaving other records under the same id. It
    // runs before the erase because the index keys view this record's strings.
    auto unindex = [&](std::string_view task_id) {
        const auto [first, end] = impl.task_records.equal_range(task_id);
        for (auto it = first; it != end; ++it) {
            if (it->second != &record) continue;
            impl.task_records.erase(it);
            return;
        }
    };
    unindex(e.receiver_program_run_id);
    if (e.a2a_task_id != e.receiver_program_run_id) unindex(e.a2a_task_id);
    impl.records.erase(found);
    return true;
}

json program_request_to_json(const CollaborationRecord::ProgramRequest& request) {
    // A request missing its version or invocation cannot be written.
    if (!request.version || !request.invocation)
        throw std::invalid_argument("Collaboration Program request is incomplete");
    json out = json::object();
    // Nested as JSON objects rather than strings; parse reads them back with required_object.
    out["version"] = json::parse(request.version->serialize_canonical());
    out["invocation"] = json::parse(request.invocation->serialize_canonical());
    return out;
}

}  // namespace

// ---- states ---------------------------------------------------------------------------------------

std::string to_string(CollaborationRecordState state) {
    switch (state) {
        case CollaborationRecordState::accepted: return "accepted";
        case CollaborationRecordState::acknowledged: return "acknowledged";
        case CollaborationRecordState::canceled: return "canceled";
    }
    // Reached only for a value outside the enumerators; collaboration_record_state_from_string
    // refuses "unknown".
    return "unknown";
}

CollaborationRecordState collaboration_record_state_from_string(std::string_view text) {
    if (text == "accepted") return CollaborationRecordState::accepted;
    if (text == "acknowledged") return CollaborationRecordState::acknowledged;
    if (text == "canceled") return CollaborationRecordState::canceled;
    throw std::invalid_argument("Unknown collaboration record state");
}

std::string to_string(CollaborationSubmitResult result) {
    switch (result) {
        case CollaborationSubmitResult::accepted: return "accepted";
        case CollaborationSubmitResult::duplicate: return "duplicate";
        case CollaborationSubmitResult::conflict: return "conflict";
        case CollaborationSubmitResult::rejected: return "rejected";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

// ---- construction ---------------------------------------------------------------------------------

CollaborationMailbox::CollaborationMailbox(std::string owner_scope, std::string agent_id) {
    // Both must be nonempty; a failure throws before any state is allocated.
    require_nonempty(owner_scope, "owner_scope");
    require_nonempty(agent_id, "agent_id");
    impl_ = std::make_shared<Impl>();
    impl_->owner_scope = std::move(owner_scope);
    impl_->agent_id = std::move(agent_id);
}

// Used by parse to hand over a fully built Impl.
CollaborationMailbox::CollaborationMailbox(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CollaborationMailbox::CollaborationMailbox(CollaborationMailbox&&) noexcept = default;
CollaborationMailbox& CollaborationMailbox::operator=(CollaborationMailbox&&) noexcept = default;
CollaborationMailbox::~CollaborationMailbox() = default;

const std::string& CollaborationMailbox::owner_scope() const noexcept { return impl_->owner_scope; }
const std::string& CollaborationMailbox::agent_id() const noexcept { return impl_->agent_id; }

// ---- links ----------------------------------------------------------------------------------------

void CollaborationMailbox::accept_link(CollaborationLink link, std::string consent_token) {
    // The address check runs on the link as passed in, before the lock.
    const CollaborationLinkSpec& spec = link.spec();
    if (spec.receiver_owner_scope != impl_->owner_scope || spec.receiver_agent_id != impl_->agent_id)
        throw std::invalid_argument("Collaboration link is not addressed to this mailbox");
    // For an already accepted link, the caller must present the token whose digest it records. A
    // proposed link is accepted here under the mailbox's own agent id, which throws on expiry or
    // an empty token. A revoked link is stored as it is.
    if (link.state() == CollaborationLinkState::accepted) {
        if (!digest_equals(digest(consent_token), link.consent_fingerprint()))
            throw std::invalid_argument("Collaboration consent proof mismatch");
    } else if (link.state() == CollaborationLinkState::proposed) {
        link = link.accept(impl_->agent_id, std::move(consent_token));
    }

    std::lock_guard lock(impl_->mutex);
    auto it = impl_->links.find(link.spec().link_id);
    // An id already bound keeps its participants; only a newer state of the same link may replace
    // it.
    if (it != impl_->links.end()) {
        // Records name their link by id: a different pair of agents under the same id would no
        // longer fit them, and a revoked link stays revoked.
        if (!same_participants(it->second.spec(), link.spec()))
            throw std::invalid_argument("Collaboration link identity is already bound to other participants");
        if (it->second.state() == CollaborationLinkState::revoked && link.state() != CollaborationLinkState::revoked)
            throw std::invalid_argument("Collaboration link was revoked and cannot be accepted again");
        // For example, an accepted link may be replaced by its revoked form, or by a newly
        // accepted copy, but a revoked entry is never replaced by a live one.
        it->second = std::move(link);
        return;
    }
    std::string id = link.spec().link_id;
    impl_->links.emplace(std::move(id), std::move(link));
}

void CollaborationMailbox::revoke_link(std::string_view link_id, std::string actor_agent_id) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->links.find(std::string(link_id));
    // Unknown ids are ignored. revoke throws for a non-participant before the assignment, so the
    // link and records stay unchanged.
    if (it == impl_->links.end()) return;
    it->second = it->second.revoke(std::move(actor_agent_id));
    // Only accepted records of the link are canceled, with a diagnostic; acknowledged and already
    // canceled records keep their state.
    for (auto& [key, record] : impl_->records) {
        if (record.envelope.link_id == link_id && record.state == CollaborationRecordState::accepted) {
            record.state = CollaborationRecordState::canceled;
            record.diagnostic = "collaboration link revoked";
        }
    }
}

// ---- admission ------------------------------------------------------------------------------------

CollaborationSubmitResult CollaborationMailbox::submit(CollaborationEnvelope envelope) {
    // Shape errors throw rather than return rejected.
    validate_envelope_shape(envelope);
    // A bound envelope needs its typed program request, which only submit_program keeps.
    if (!envelope.program_version_id.empty()) return CollaborationSubmitResult::rejected;

    std::lock_guard lock(impl_->mutex);
    const CollaborationLink* link = admitting_link(*impl_, envelope);
    // Link checks come before the idempotency lookup, so resending an envelope over a revoked or
    // expired link gives rejected rather than duplicate.
    if (link == nullptr || !kind_and_artifacts_allowed(*link, envelope)) return CollaborationSubmitResult::rejected;

    // The same key is a duplicate only with an equal content digest; otherwise it is a conflict,
    // and the stored record is untouched either way.
    auto existing = impl_->records.find(envelope.idempotency_key);
    if (existing != impl_->records.end())
        return digest_equals(existing->second.envelope.content_hash(), envelope.content_hash())
                   ? CollaborationSubmitResult::duplicate
                   : CollaborationSubmitResult::conflict;

    if (!correlation_free_for(*impl_, envelope)) return CollaborationSubmitResult::rejected;
    if (!next_in_sequence(*impl_, envelope)) return CollaborationSubmitResult::rejected;
    // A plain record has an empty diagnostic and no program request.
    store_record(*impl_, CollaborationRecord{std::move(envelope), CollaborationRecordState::accepted, {}, std::nullopt});
    return CollaborationSubmitResult::accepted;
}

CollaborationSubmitResult CollaborationMailbox::submit(CollaborationEnvelope envelope, program::ProgramVersion version,
                                                       program::RunInvocation invocation) {
    return submit_program(std::move(envelope), std::move(version), std::move(invocation));
}

CollaborationSubmitResult CollaborationMailbox::submit_program(CollaborationEnvelope envelope,
                                                               program::ProgramVersion version,
                                                               program::RunInvocation invocation) {
    // With no `held` target, nothing is copied out and no start hold is taken.
    return admit_program(*impl_, std::move(envelope), std::move(version), std::move(invocation), nullptr);
}

CollaborationSubmitResult CollaborationMailbox::admit_for_start(CollaborationEnvelope envelope,
                                                                program::ProgramVersion version,
                                                                program::RunInvocation invocation,
                                                                CollaborationRecord& held) {
    // On accepted or duplicate, `held` receives a copy and one start hold is counted, which
    // end_start must end. On rejected or conflict, `held` is untouched and no hold is taken.
    return admit_program(*impl_, std::move(envelope), std::move(version), std::move(invocation), &held);
}

// ---- start holds ----------------------------------------------------------------------------------

std::optional<CollaborationRecord> CollaborationMailbox::hold_for_start(std::string_view idempotency_key) {
    // Any record may be held, whatever its state; an unknown key returns empty and takes no hold.
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->records.find(std::string(idempotency_key));
    if (it == impl_->records.end()) return std::nullopt;
    std::optional<CollaborationRecord> held = it->second;
    ++impl_->start_holds[it->first].holders;
    return held;
}

// Each call ends one hold. Example: two holders both ending with failed_without_run true make the
// second call withdraw the record. If either reports false, `keep` is set and nothing is
// withdrawn. The result is true only when the final end actually withdraws.
bool CollaborationMailbox::end_start(std::string_view idempotency_key, bool failed_without_run) {
    std::lock_guard lock(impl_->mutex);
    auto holds = impl_->start_holds.find(std::string(idempotency_key));
    // A key without holds has nothing to end, and the call changes nothing.
    if (holds == impl_->start_holds.end()) return false;
    if (!failed_without_run) holds->second.keep = true;
    if (--holds->second.holders != 0) return false;
    const bool withdrawn = !holds->second.keep;
    impl_->start_holds.erase(holds);
    if (!withdrawn) return false;
    auto found = impl_->records.find(std::string(idempotency_key));
    return found != impl_->records.end() && withdraw(*impl_, found);
}

// ---- record states --------------------------------------------------------------------------------

bool CollaborationMailbox::acknowledge(std::string_view idempotency_key) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->records.find(std::string(idempotency_key));
    // Works from accepted or already acknowledged state; a canceled record never leaves that state
    // here.
    if (it == impl_->records.end() || it->second.state == CollaborationRecordState::canceled) return false;
    it->second.state = CollaborationRecordState::acknowledged;
    return true;
}

bool CollaborationMailbox::cancel(std::string_view link_id, std::string_view correlation_id,
                                  std::string_view actor_agent_id) {
    std::lock_guard lock(impl_->mutex);
    const CollaborationLink* link = find_link(*impl_, link_id);
    // The cancellation right is checked on the link as it is now, so an expired or revoked link
    // refuses every actor.
    if (link == nullptr || !link->permits_cancellation(actor_agent_id)) return false;
    bool changed = false;
    // Cancels every record of this link and correlation not yet canceled, acknowledged ones
    // included, leaving diagnostics unchanged. Returns false when no record changed.
    for (auto& [key, record] : impl_->records) {
        if (record.envelope.link_id == link_id && record.envelope.correlation_id == correlation_id &&
            record.state != CollaborationRecordState::canceled) {
            record.state = CollaborationRecordState::canceled;
            changed = true;
        }
    }
    return changed;
}

// ---- queries --------------------------------------------------------------------------------------

std::optional<CollaborationRecord> CollaborationMailbox::get(std::string_view idempotency_key) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->records.find(std::string(idempotency_key));
    if (it == impl_->records.end()) return std::nullopt;
    return it->second;
}

std::optional<CollaborationRecord::ProgramRequest> CollaborationMailbox::get_program_request(
    std::string_view idempotency_key) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->records.find(std::string(idempotency_key));
    if (it == impl_->records.end()) return std::nullopt;
    const CollaborationRecord& record = it->second;
    // A request is served only while the record is accepted and its link live; acknowledged or
    // canceled records, or an expired or revoked link, give empty.
    if (record.state != CollaborationRecordState::accepted || !record.program_request) return std::nullopt;
    const CollaborationLink* link = find_link(*impl_, record.envelope.link_id);
    if (link == nullptr || !link->is_live()) return std::nullopt;
    return record.program_request;
}

std::vector<CollaborationRecord> CollaborationMailbox::records_for_task(std::string_view task_id) const {
    std::vector<CollaborationRecord> out;
    std::lock_guard lock(impl_->mutex);
    // Pointers are collected and sorted under the lock and copied out in record_order.
    std::vector<const CollaborationRecord*> named;
    const auto [first, last] = impl_->task_records.equal_range(task_id);
    // Matches either the receiver run id or the A2A task id, plain records included, unlike
    // program_records_of.
    for (auto it = first; it != last; ++it) named.push_back(it->second);
    std::sort(named.begin(), named.end(), [](const auto* a, const auto* b) { return record_order(*a, *b); });
    out.reserve(named.size());
    for (const CollaborationRecord* record : named) out.push_back(*record);
    return out;
}

std::vector<CollaborationRecord> CollaborationMailbox::snapshot() const {
    std::vector<CollaborationRecord> out;
    {
        std::lock_guard lock(impl_->mutex);
        out.reserve(impl_->records.size());
        for (const auto& [key, record] : impl_->records) out.push_back(record);
    }
    // The copies are sorted after the lock is released, which keeps the mutex held only for
    // copying.
    std::sort(out.begin(), out.end(), record_order);
    return out;
}

bool CollaborationMailbox::authenticates_sender(std::string_view link_id, const CollaborationPeerIdentity& peer) const {
    // Empty peer fields fail before the lock is taken.
    if (peer.owner_scope.empty() || peer.agent_id.empty()) return false;
    std::lock_guard lock(impl_->mutex);
    const CollaborationLink* link = find_link(*impl_, link_id);
    return link != nullptr && link->is_live() && peer.owner_scope == link->spec().sender_owner_scope &&
           peer.agent_id == link->spec().sender_agent_id;
}

// Returns 0 when no program record has task_id as its receiver run id. Returns 2 when records
// claim it but the peer does not qualify or the claim is not single. Returns 1 when the peer is
// sender or receiver of the live link and, for cancellation, holds that right.
int CollaborationMailbox::authorize_task(std::string_view task_id, const CollaborationPeerIdentity& peer,
                                         bool cancellation) const {
    if (task_id.empty()) return 0;
    std::lock_guard lock(impl_->mutex);
    const CollaborationRecord* found = nullptr;
    const std::size_t claims = program_records_of(*impl_, task_id, &found);
    if (claims == 0) return 0;
    // Two or more program records under one run id refuse the task outright.
    if (claims > 1) return 2;
    if (peer.owner_scope.empty() || peer.agent_id.empty()) return 2;
    const CollaborationLink* link = find_link(*impl_, found->envelope.link_id);
    if (link == nullptr || !link->is_live()) return 2;
    const CollaborationLinkSpec& spec = link->spec();
    const bool sender = peer.owner_scope == spec.sender_owner_scope && peer.agent_id == spec.sender_agent_id;
    const bool receiver = peer.owner_scope == spec.receiver_owner_scope && peer.agent_id == spec.receiver_agent_id;
    if (!sender && !receiver) return 2;
    // Example: a receiver peer on a link whose cancellation_rights is {"sender"} gets 2 when
    // cancelling and 1 otherwise.
    if (cancellation && !link->permits_cancellation(peer.agent_id)) return 2;
    return 1;
}

bool CollaborationMailbox::permits_artifact(std::string_view link_id, std::string_view artifact_identity) const {
    std::lock_guard lock(impl_->mutex);
    const CollaborationLink* link = find_link(*impl_, link_id);
    // The link's own permits_artifact includes the liveness test, so an expired or revoked link
    // refuses every artifact.
    return link != nullptr && link->permits_artifact(artifact_identity);
}

// ---- stored form ----------------------------------------------------------------------------------

std::string CollaborationMailbox::serialize_canonical() const {
    std::lock_guard lock(impl_->mutex);
    // Sorting link ids and records makes the text independent of hash-map order, so equal contents
    // give equal text. Start holds and last_sequences are not written; parse rebuilds
    // last_sequences from the records.
    std::vector<const std::string*> link_ids;
    link_ids.reserve(impl_->links.size());
    for (const auto& [id, link] : impl_->links) link_ids.push_back(&id);
    std::sort(link_ids.begin(), link_ids.end(), [](const auto* a, const auto* b) { return *a < *b; });
    json links = json::array();
    for (const std::string* id : link_ids) links.push_back(json::parse(impl_->links.at(*id).serialize_canonical()));

    std::vector<const CollaborationRecord*> ordered;
    ordered.reserve(impl_->records.size());
    for (const auto& [key, record] : impl_->records) ordered.push_back(&record);
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return record_order(*a, *b); });
    json records = json::array();
    for (const CollaborationRecord* record : ordered) {
        json item = json::object();
        item["envelope"] = envelope_to_json(record->envelope);
        item["state"] = to_string(record->state);
        item["diagnostic"] = record->diagnostic;
        // Null for a plain record; parse treats a null and an absent request alike.
        item["program_request"] = record->program_request ? program_request_to_json(*record->program_request) : json();
        records.push_back(std::move(item));
    }

    json out = json::object();
    out["storage_schema_version"] = 2u;
    out["owner_scope"] = impl_->owner_scope;
    out["agent_id"] = impl_->agent_id;
    out["links"] = std::move(links);
    out["records"] = std::move(records);
    return out.dump(-1);
}

CollaborationMailbox CollaborationMailbox::parse(std::string_view text) {
    const json stored = json::parse(text);
    if (required_unsigned(stored, "storage_schema_version") != 2)
        throw std::invalid_argument("Unsupported collaboration mailbox storage schema version");
    auto impl = std::make_shared<Impl>();
    impl->owner_scope = required_string(stored, "owner_scope");
    impl->agent_id = required_string(stored, "agent_id");

    // Links are read first so that each record can be checked against its link.
    for (const json& item : required_array(stored, "links")) {
        // Each link goes through CollaborationLink::parse, including its content-hash check.
        CollaborationLink link = CollaborationLink::parse(item.dump(-1));
        if (link.spec().receiver_owner_scope != impl->owner_scope || link.spec().receiver_agent_id != impl->agent_id)
            throw std::invalid_argument("Collaboration mailbox link owner mismatch");
        std::string id = link.spec().link_id;
        if (!impl->links.emplace(std::move(id), std::move(link)).second)
            throw std::invalid_argument("Collaboration mailbox contains duplicate link identity");
    }

    // Keeps each correlation's sequences sorted for the gap test after the loop.
    std::map<std::string, std::set<std::uint64_t>> sequences;  // per correlation id
    for (const json& item : required_array(stored, "records")) {
        CollaborationRecord record;
        record.envelope = envelope_from_json(required_object(item, "envelope"));
        record.state = collaboration_record_state_from_string(required_string(item, "state"));
        record.diagnostic = required_string(item, "diagnostic");
        const CollaborationEnvelope& e = record.envelope;

        if (item.contains("program_request") && !item["program_request"].is_null()) {
            const json& request = required_object(item, "program_request");
            // held_version makes records of one program share one version instance.
            auto version = held_version(*impl, std::make_shared<const program::ProgramVersion>(
                                                   program::ProgramVersion::parse(
                                                       required_object(request, "version").dump(-1))));
            if (!e.program_version_id.empty() && e.program_version_id != version->id())
                throw std::invalid_argument("Collaboration ProgramVersion identity mismatch");
            auto invocation = std::make_shared<const program::RunInvocation>(
                program::RunInvocation::parse(required_object(request, "invocation").dump(-1)));
            record.program_request = CollaborationRecord::ProgramRequest{std::move(version), std::move(invocation)};
        }

        if (e.receiver_owner_scope != impl->owner_scope || e.receiver_agent_id != impl->agent_id)
            throw std::invalid_argument("Collaboration mailbox record owner mismatch");
        const CollaborationLink* link = find_link(*impl, e.link_id);
        if (link == nullptr) throw std::invalid_argument("Collaboration mailbox record references an unknown link");
        const CollaborationLinkSpec& spec = link->spec();
        if (e.sender_owner_scope != spec.sender_owner_scope || e.sender_agent_id != spec.sender_agent_id ||
            e.receiver_owner_scope != spec.receiver_owner_scope || e.receiver_agent_id != spec.receiver_agent_id)
            throw std::invalid_argument("Collaboration mailbox record/link identity mismatch");
        // Records may name accepted or revoked links, never proposed ones.
        if (link->state() == CollaborationLinkState::proposed)
            throw std::invalid_argument("Collaboration mailbox record references an unaccepted link");
        // One sequence per correlation; a repeat fails here before idempotency keys are compared.
        if (!sequences[e.correlation_id].insert(e.sequence).second)
            throw std::invalid_argument("Collaboration mailbox contains duplicate sequence identity");

        if (record.program_request) {
            const auto& request = *record.program_request;
            // The stored request must meet the rules admit_program applied: a bound id equal to
            // the version's, the mailbox's owner scope, and an invocation matching the envelope.
            if (e.program_version_id.empty() || e.program_version_id != request.version->id() ||
                request.version->ownership_scope() != impl->owner_scope ||
                !invocation_matches_envelope(*request.invocation, e))
                throw std::invalid_argument("Collaboration mailbox typed Program request mismatch");
        } else if (!e.program_version_id.empty()) {
            throw std::invalid_argument("Collaboration mailbox lost its typed Program request");
        }

        // Checked before insert_record, whose emplace would otherwise keep the first record and
        // drop this one unnoticed.
        if (impl->records.count(e.idempotency_key) != 0)
            throw std::invalid_argument("Collaboration mailbox contains duplicate idempotency key");
        std::uint64_t& last = impl->last_sequences[e.correlation_id];
        // Uses the maximum because records may appear in any order in the text.
        last = std::max(last, e.sequence);
        insert_record(*impl, std::move(record));
    }

    // Each correlation's sequences must be exactly 1 through n. For example {1,2,4} fails at 4,
    // where 3 was expected, and {2,3} fails at 2.
    for (const auto& [correlation, seen] : sequences) {
        std::uint64_t expected = 1;
        for (std::uint64_t sequence : seen) {
            if (sequence != expected++)
                throw std::invalid_argument("Collaboration mailbox contains a sequence gap in correlation '" +
                                            correlation + "'");
        }
    }
    return CollaborationMailbox(std::move(impl));
}

}  // namespace zelvatro::a2a
