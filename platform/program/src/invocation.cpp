/*
 * Checks, writes and reads the invocation that fixes a run. validate() enforces the field rules.
 * to_json() and serialize_canonical() write a JSON object tagged with a format name. from_json()
 * and parse() read that object back through the strict readers, so a missing or mistyped member
 * fails with std::invalid_argument. The written object always carries every member, with artifact
 * as null when there is none, which is what from_json() expects. compare_invocations() ranks a
 * stored invocation against an incoming one: first by full equality, then by owner scope, run id
 * and idempotency key.
 */
#include "zelvatro/program/invocation.hpp"

#include <stdexcept>

#include "internal.hpp"

namespace zelvatro::program {

namespace {

constexpr std::string_view kInvocationFormat = "zelvatro-run-invocation";
constexpr std::string_view kWhat = "RunInvocation";

// Only emptiness is checked, and the message names the field, e.g. "RunInvocation run_id must not
// be empty".
void require(const std::string& value, const char* name) {
    if (value.empty()) throw std::invalid_argument(std::string("RunInvocation ") + name + " must not be empty");
}

// Accepts exactly the shape sha256_text() produces: the 7-character "sha256:" prefix plus 64
// lower-case hex digits, 71 characters in all. Upper-case hex digits are rejected.
bool is_digest_text(std::string_view text) {
    if (text.size() != 71 || text.substr(0, 7) != "sha256:") return false;
    for (char c : text.substr(7))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// Throws on the first rule broken, in this order. parent_run_id, input and the artifact size are
// not checked, so an empty parent id passes.
void RunInvocation::validate() const {
    if (format_version != 1) throw std::invalid_argument("RunInvocation format version must be 1");
    require(owner_scope, "owner_scope");
    require(agent_id, "agent_id");
    if (!is_digest_text(program_version_id))
        throw std::invalid_argument("RunInvocation program_version_id must be a sha256 digest");
    require(run_id, "run_id");
    if (sequence == 0) throw std::invalid_argument("RunInvocation sequence must start at one");
    require(idempotency_key, "idempotency_key");
    require(correlation_id, "correlation_id");
    if (budget.wall_time_ms == 0) throw std::invalid_argument("RunInvocation wall-time budget must not be zero");
    if (artifact) {
        require(artifact->identity, "artifact identity");
        require(artifact->uri, "artifact uri");
        require(artifact->media_type, "artifact media type");
    }
}

json RunInvocation::to_json() const {
    json out = json::object();
    out["format"] = kInvocationFormat;
    out["format_version"] = format_version;
    out["owner_scope"] = owner_scope;
    out["agent_id"] = agent_id;
    out["program_version_id"] = program_version_id;
    out["run_id"] = run_id;
    out["parent_run_id"] = parent_run_id;
    out["budget"] = budget_to_json(budget);
    out["input"] = input;
    out["sequence"] = sequence;
    out["idempotency_key"] = idempotency_key;
    out["correlation_id"] = correlation_id;
    if (artifact) {
        json a = json::object();
        a["identity"] = artifact->identity;
        a["uri"] = artifact->uri;
        a["media_type"] = artifact->media_type;
        a["size_bytes"] = artifact->size_bytes;
        out["artifact"] = std::move(a);
    } else {
        out["artifact"] = nullptr;
    }
    return out;
}

// dump(-1) gives the compact form with no added whitespace, the same form the digests elsewhere
// are taken over.
std::string RunInvocation::serialize_canonical() const { return to_json().dump(-1); }

RunInvocation RunInvocation::from_json(const json& value) {
    if (!value.is_object()) throw std::invalid_argument("RunInvocation must be an object");
    if (detail::read_string(value, "format", kWhat) != kInvocationFormat)
        throw std::invalid_argument("RunInvocation format is unknown");
    RunInvocation out;
    // Read as 64 bits and narrowed only after the range check, so a stored 4294967296 fails
    // instead of wrapping to 0.
    std::uint64_t version = detail::read_unsigned(value, "format_version", kWhat);
    if (version > 0xffffffffu) throw std::invalid_argument("RunInvocation member 'format_version' is out of range");
    out.format_version = static_cast<std::uint32_t>(version);
    out.owner_scope = detail::read_string(value, "owner_scope", kWhat);
    out.agent_id = detail::read_string(value, "agent_id", kWhat);
    out.program_version_id = detail::read_string(value, "program_version_id", kWhat);
    out.run_id = detail::read_string(value, "run_id", kWhat);
    out.parent_run_id = detail::read_string(value, "parent_run_id", kWhat);
    out.budget = budget_from_json(detail::read_member(value, "budget", kWhat));
    out.input = detail::read_member(value, "input", kWhat);
    out.sequence = detail::read_unsigned(value, "sequence", kWhat);
    out.idempotency_key = detail::read_string(value, "idempotency_key", kWhat);
    out.correlation_id = detail::read_string(value, "correlation_id", kWhat);
    const json& artifact = detail::read_member(value, "artifact", kWhat);
    // A null artifact leaves out.artifact empty; any other non-object value, such as a string, is
    // rejected.
    if (!artifact.is_null()) {
        if (!artifact.is_object()) throw std::invalid_argument("RunInvocation member 'artifact' must be an object or null");
        out.artifact = InvocationArtifactReference{
            detail::read_string(artifact, "identity", kWhat), detail::read_string(artifact, "uri", kWhat),
            detail::read_string(artifact, "media_type", kWhat), detail::read_unsigned(artifact, "size_bytes", kWhat)};
    }
    return out;
}

// A syntax error surfaces as the json library's own exception, not as std::invalid_argument.
RunInvocation RunInvocation::parse(std::string_view text) { return from_json(json::parse(text)); }

// Returns 1 when the two are equal in every field. Returns 0 when only the owner scope, run id and
// idempotency key agree. Returns -1 otherwise: for example, the same run id under another
// idempotency key gives -1.
int compare_invocations(const RunInvocation& stored, const RunInvocation& incoming) {
    if (stored == incoming) return 1;
    if (stored.owner_scope == incoming.owner_scope && stored.run_id == incoming.run_id &&
        stored.idempotency_key == incoming.idempotency_key)
        return 0;
    return -1;
}

}  // namespace zelvatro::program
