/*
 * Checks an A2A agent card fetched from a remote origin against bounded shape rules, digests it,
 * turns it into a compatibility-candidate record, and builds a local fixed-template responder and
 * graph node from such a record. The path runs AgentCardCollector::collect (origin check, fetch,
 * validation, digest), then AgentCardCandidateCompiler::compile (re-validation, digest check,
 * record), then materialize_copy_ninja (profile pinned to the digest, every probe replayed), and
 * finally CopyNinjaHarness and CopyNinjaNode. Input the caller supplied is refused with
 * std::invalid_argument. Records and profiles that the earlier steps should already have made
 * valid are refused with std::logic_error.
 */
#include "zelvatro/a2a/agent_card_candidate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "zelvatro/a2a/client.hpp"

namespace zelvatro::a2a {
namespace {

// Every message thrown from this file, of either exception type, starts with this prefix.
constexpr std::string_view kPrefix = "Agent Card Copy Ninja PoC: ";
constexpr std::string_view kTemplateId = "copy-ninja.hello-world-echo.v1";
// Byte bound shared by the harness input and by each probe's input and expected output.
constexpr std::size_t kProbeTextLimit = 8192;
// Ceiling for the fetch timeout; a policy deadline that is zero, negative or above this value is
// replaced by it.
constexpr std::chrono::seconds kMaxCollectionDeadline{30};

// Refusal of something the caller passed in: a card, an origin, provenance, a profile or an input.
[[noreturn]] void invalid(std::string_view message) {
    throw std::invalid_argument(std::string(kPrefix) + std::string(message));
}

// Refusal of a record or profile that the earlier steps should have left valid, such as a
// candidate record not shaped as compile() writes it.
[[noreturn]] void malformed(std::string_view message) {
    throw std::logic_error(std::string(kPrefix) + std::string(message));
}

// Rejects empty text, text longer than `limit`, and text holding a NUL, LF or CR byte.
void require_bounded_text(std::string_view label, std::string_view text, std::size_t limit) {
    if (text.empty()) invalid(std::string(label) + " must not be empty");
    if (text.size() > limit) invalid(std::string(label) + " exceeds " + std::to_string(limit) + " bytes");
    // The explicit length 3 is needed: a plain literal would end at its leading NUL and search for
    // no bytes at all.
    if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        invalid(std::string(label) + " must not contain control characters");
}

// A non-object holder, an absent member and a non-string member all produce the same "missing
// string field" message.
std::string require_string(const json& object, const std::string& name, std::size_t limit) {
    if (!object.is_object() || !object.contains(name) || !object.at(name).is_string())
        invalid("missing string field '" + name + "'");
    const std::string& text = object.at(name).as_string();
    require_bounded_text(name, text, limit);
    return text;
}

using Predicate = bool (*)(std::string_view);

// An absent member yields an empty list. A present member must be an array of at most
// `count_limit` bounded strings, each accepted by `predicate` when one is given (nullptr skips
// that test).
std::vector<std::string> require_optional_string_array(const json& object, const std::string& name,
                                                       std::size_t count_limit, std::size_t byte_limit,
                                                       Predicate predicate) {
    std::vector<std::string> out;
    if (!object.is_object() || !object.contains(name)) return out;
    const json& value = object.at(name);
    if (!value.is_array() || value.size() > count_limit) invalid("field '" + name + "' must be a bounded array");
    for (const json& element : value.as_array()) {
        if (!element.is_string()) invalid("field '" + name + "' must contain only strings");
        const std::string& text = element.as_string();
        require_bounded_text(name, text, byte_limit);
        if (predicate && !predicate(text)) invalid("field '" + name + "' contains an unsupported value");
        out.push_back(text);
    }
    return out;
}

// Only these two exact spellings count as text; any other mode, for example "application/json",
// refuses the card.
bool is_text_mode(std::string_view text) { return text == "text" || text == "text/plain"; }

// Unlike the optional arrays, these members must be present and non-empty, and can hold at most 8
// modes.
std::vector<std::string> read_text_modes(const json& card, const std::string& name) {
    if (!card.contains(name) || !card.at(name).is_array() || card.at(name).empty())
        invalid("field '" + name + "' must be a non-empty array");
    return require_optional_string_array(card, name, 8, 64, is_text_mode);
}

bool is_skill_id_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Accepts 1 to 64 skill objects. Each needs a unique id of at most 128 bytes drawn from
// [A-Za-z0-9._-], plus a name and a description. The ids are returned in card order.
std::vector<std::string> read_skill_ids(const json& card) {
    if (!card.contains("skills") || !card.at("skills").is_array() || card.at("skills").empty() ||
        card.at("skills").size() > 64)
        invalid("skills must be a bounded non-empty array");
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const json& skill : card.at("skills").as_array()) {
        if (!skill.is_object()) invalid("skills must contain objects");
        std::string id = require_string(skill, "id", 128);
        if (!std::all_of(id.begin(), id.end(), is_skill_id_byte)) invalid("skill id must use [A-Za-z0-9._-]");
        if (!seen.insert(id).second) invalid("skill ids must be unique");
        require_string(skill, "name", 4096);
        require_string(skill, "description", 4096);
        // "tags" must be present as an array, even an empty one; the call after it enforces 32
        // entries of 128 bytes each. The other three lists may be absent.
        if (!skill.contains("tags") || !skill.at("tags").is_array()) invalid("skill tags must be an array");
        require_optional_string_array(skill, "tags", 32, 128, nullptr);
        require_optional_string_array(skill, "examples", 16, 4096, nullptr);
        require_optional_string_array(skill, "inputModes", 8, 64, is_text_mode);
        require_optional_string_array(skill, "outputModes", 8, 64, is_text_mode);
        ids.push_back(std::move(id));
    }
    return ids;
}

// An absent "capabilities" or an absent "streaming" reads as false. A present member of the wrong
// type refuses the card instead of reading as false.
bool declares_streaming(const json& card) {
    if (!card.contains("capabilities")) return false;
    const json& capabilities = card.at("capabilities");
    if (!capabilities.is_object()) invalid("capabilities must be an object");
    if (!capabilities.contains("streaming")) return false;
    const json& streaming = capabilities.at("streaming");
    if (!streaming.is_boolean()) invalid("capabilities.streaming must be boolean");
    return streaming.get<bool>();
}

// A compact dump with no indentation. The same text feeds the size limit and the digest, so both
// measure identical bytes.
std::string canonical_dump(const json& card) {
    try {
        return card.dump(-1);
    } catch (const json::exception& e) {
        invalid(std::string("card cannot be canonicalized: ") + e.what());
    }
}

// Produces "sha256:" followed by 64 lowercase hex digits, 71 characters in all. For example, a
// digest byte 0x3f contributes "3f", high nibble first.
std::string sha256(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw std::runtime_error(std::string(kPrefix) + "OpenSSL SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The total size is checked first, on the whole compact dump, before any member is read.
void validate_card(const json& card, const AgentCardCollectionPolicy& policy) {
    if (!card.is_object()) invalid("Agent Card must be a JSON object");
    if (canonical_dump(card).size() > policy.max_card_bytes)
        invalid("Agent Card exceeds the configured durable-record limit");
    require_string(card, "name", 4096);
    require_string(card, "description", 4096);
    require_string(card, "version", 128);
    // With supportedInterfaces present, that list alone decides the interface: 1 to 8 entries,
    // each with a binding and a URL, and at least one binding exactly "JSONRPC". Without it, a
    // top-level url is required, and a missing preferredTransport reads as "JSONRPC".
    if (card.contains("supportedInterfaces")) {
        const json& interfaces = card.at("supportedInterfaces");
        if (!interfaces.is_array() || interfaces.empty() || interfaces.size() > 8)
            invalid("supportedInterfaces must be a bounded non-empty array");
        bool jsonrpc = false;
        for (const json& entry : interfaces.as_array()) {
            if (!entry.is_object()) invalid("supportedInterfaces must contain objects");
            if (require_string(entry, "protocolBinding", 64) == "JSONRPC") jsonrpc = true;
            require_string(entry, "url", 2048);
        }
        if (!jsonrpc) invalid("Agent Card does not declare a JSONRPC interface");
    } else {
        require_string(card, "url", 2048);
        std::string transport = card.value("preferredTransport", "JSONRPC");
        require_bounded_text("preferredTransport", transport, 64);
        if (transport != "JSONRPC") invalid("Agent Card does not declare a JSONRPC interface");
    }
    // These calls are made only for their refusals; compile() calls them again to keep their
    // values.
    read_text_modes(card, "defaultInputModes");
    read_text_modes(card, "defaultOutputModes");
    read_skill_ids(card);
    declares_streaming(card);
}

void validate_provenance(const AgentCardSourceProvenance& provenance) {
    require_bounded_text("source_url", provenance.source_url, 2048);
    // Only the scheme is checked here, as a prefix; nothing else about the URL is parsed.
    if (!provenance.source_url.starts_with("https://")) invalid("source_url must be an immutable HTTPS source location");
    require_bounded_text("source_revision", provenance.source_revision, 128);
    require_bounded_text("source_license", provenance.source_license, 128);
}

// The scheme, host and port of `url` as the caller wrote them, refused unless it is a bare origin.
// `check_loopback` applies the plain-HTTP rule of the collector's policy.
std::string normalized_origin(std::string_view url, bool check_loopback, bool allow_loopback_http) {
    require_bounded_text("discovery_url", url, 2048);
    std::string_view prefix;
    if (url.starts_with("https://"))
        prefix = "https://";
    else if (url.starts_with("http://"))
        prefix = "http://";
    else
        invalid("discovery_url must use https");
    std::string_view rest = url.substr(prefix.size());
    // Userinfo, query and fragment markers are refused anywhere after the scheme.
    if (rest.empty() || rest.find_first_of("@?#") != std::string_view::npos)
        invalid("discovery_url must be a credential-free origin");
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty() || rest.find('/') != std::string_view::npos) invalid("discovery_url must not contain a path");
    if (prefix == "http://" && check_loopback) {
        std::string_view host_view;
        // A bracketed host such as "[::1]:8080" yields "::1", and an unclosed bracket yields an
        // empty host. Otherwise the text before the last colon is the host, so "localhost:8080"
        // yields "localhost".
        if (rest.front() == '[') {
            std::size_t close = rest.find(']');
            host_view = close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
        } else {
            std::size_t colon = rest.rfind(':');
            host_view = colon == std::string_view::npos ? rest : rest.substr(0, colon);
        }
        std::string host(host_view);
        for (char& c : host)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The host was lowercased above, so "LocalHost" matches as well. Plain HTTP needs both a
        // loopback host and the policy's consent.
        bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
        if (!(loopback && allow_loopback_http))
            invalid("plain HTTP is allowed only for an explicit loopback test endpoint");
    }
    // The returned origin keeps the scheme and host as written, without the trailing slash, so two
    // spellings that differ only by that slash compare equal.
    return std::string(prefix) + std::string(rest);
}

bool non_empty_structure(const json& card, const std::string& name) {
    if (!card.is_object() || !card.contains(name)) return false;
    const json& value = card.at(name);
    return (value.is_array() || value.is_object()) && !value.empty();
}

// Only non-empty structures count: a card carrying "securitySchemes": {} and
// "securityRequirements": [] reads as declaring no authorization. This is exactly what
// agent_card() writes.
bool declares_authorization(const json& card) {
    if (non_empty_structure(card, "securitySchemes")) return true;
    if (non_empty_structure(card, "securityRequirements")) return true;
    if (card.contains("skills") && card.at("skills").is_array()) {
        for (const json& skill : card.at("skills").as_array())
            if (non_empty_structure(skill, "securityRequirements")) return true;
    }
    return false;
}

json string_array(const std::vector<std::string>& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// The record's modes as compile() wrote them, or the logic error naming the member.
std::vector<std::string> contract_modes(const json& contract, const std::string& name) {
    // The record is read back strictly: 1 to 8 modes, each "text" or "text/plain". Anything else
    // is a logic error, not a caller error.
    const json& modes = contract.at(name);
    if (!modes.is_array() || modes.empty() || modes.size() > 8) malformed("malformed candidate " + name);
    std::vector<std::string> out;
    for (const json& mode : modes.as_array()) {
        if (!mode.is_string() || !is_text_mode(mode.as_string())) malformed("malformed candidate " + name);
        out.push_back(mode.as_string());
    }
    return out;
}

}  // namespace

AgentCardCollector::AgentCardCollector(AgentCardCollectionPolicy policy) : policy_(policy) {
    // As an unsigned count, one subtraction checks both ends. 0 wraps to the largest value and
    // fails, 65537 gives 65536 and fails, and 65536 gives 65535 and passes.
    if (policy_.max_card_bytes - 1 >= 65536) invalid("max_card_bytes must be between one byte and 64 KiB");
}

CollectedAgentCard AgentCardCollector::collect(std::string discovery_url, AgentCardSourceProvenance provenance) const {
    std::string origin = normalized_origin(discovery_url, true, policy_.allow_loopback_http);
    // Provenance may leave discovery_url empty. If set, it must normalize to the same origin as
    // the fetched URL, and the normalized form then replaces it.
    if (!provenance.discovery_url.empty() &&
        normalized_origin(provenance.discovery_url, true, policy_.allow_loopback_http) != origin)
        invalid("provenance discovery_url must exactly match the fetched origin");
    provenance.discovery_url = origin;
    validate_provenance(provenance);

    A2AClient client(origin);
    std::chrono::seconds deadline = policy_.collection_deadline;
    if (deadline <= std::chrono::seconds::zero() || deadline > kMaxCollectionDeadline) deadline = kMaxCollectionDeadline;
    client.set_timeout(deadline);
    AgentCard card = client.fetch_agent_card(false);

    json card_json;
    // A card read from JSON is written back exactly as it was read, so the card is validated and
    // digested as the remote served it.
    to_json(card_json, card);
    validate_card(card_json, policy_);
    std::string digest = sha256(canonical_dump(card_json));
    return CollectedAgentCard{std::move(card), std::move(provenance), std::move(digest), std::move(card_json)};
}

AgentCardCompatibilityCandidate AgentCardCandidateCompiler::compile(const CollectedAgentCard& collected) {
    if (collected.card_sha256.empty()) invalid("collected card digest is required");
    // A record carries its discovery URL onwards: it must still be a bare, credential-free origin.
    normalized_origin(collected.provenance.discovery_url, false, false);
    validate_provenance(collected.provenance);
    const json& card = collected.card_json;
    // The card is validated again under a fresh policy, so a record compiles on its own rather
    // than on the collecting policy.
    validate_card(card, AgentCardCollectionPolicy{65536, false});
    // Any change to card_json after collection, even whitespace-free reordering that alters the
    // dump, breaks this match.
    if (sha256(canonical_dump(card)) != collected.card_sha256)
        invalid("collected card digest does not match its raw bytes");

    std::vector<std::string> input_modes = read_text_modes(card, "defaultInputModes");
    std::vector<std::string> output_modes = read_text_modes(card, "defaultOutputModes");
    std::vector<std::string> skill_ids = read_skill_ids(card);
    bool streaming = declares_streaming(card);
    bool authorization = declares_authorization(card);
    // Offset 7 skips "sha256:", so the id takes the first 16 hex digits. For a digest
    // "sha256:3f9a…", the id is "copy-ninja-3f9a…" with 16 digits after the dash.
    std::string candidate_id = "copy-ninja-" + collected.card_sha256.substr(7, 16);

    const AgentCardSourceProvenance& p = collected.provenance;
    // Only "declared_contract" is read back later, by agent_card(). The authority and execution
    // members are constants that every record carries.
    json record = json::object();
    record["schema"] = "zelvatro/a2a-agent-card-compatibility-candidate/v1";
    record["candidate_id"] = candidate_id;
    record["state"] = "unadmitted";
    json source = json::object();
    source["card_sha256"] = collected.card_sha256;
    source["discovery_url"] = p.discovery_url;
    source["source_url"] = p.source_url;
    source["source_revision"] = p.source_revision;
    source["source_license"] = p.source_license;
    record["source"] = std::move(source);
    json contract = json::object();
    contract["a2a_jsonrpc"] = true;
    contract["input_modes"] = string_array(input_modes);
    contract["output_modes"] = string_array(output_modes);
    contract["streaming"] = streaming;
    contract["skill_ids"] = string_array(skill_ids);
    contract["source_declares_authorization"] = authorization;
    record["declared_contract"] = std::move(contract);
    json authority = json::object();
    authority["inherits_credentials"] = false;
    authority["inherits_network_authority"] = false;
    authority["inherits_provider_selection"] = false;
    authority["source_endpoint_is_never_dispatched"] = true;
    authority["requires_new_admission"] = true;
    record["authority"] = std::move(authority);
    record["behavioral_equivalence"] = "unproven";
    json execution = json::object();
    execution["enabled"] = false;
    execution["source_card_text_is_executable"] = false;
    execution["blocked_on_independent_behavioral_profile"] = true;
    record["execution"] = std::move(execution);
    return AgentCardCompatibilityCandidate(std::move(candidate_id), collected.card_sha256, std::move(record));
}

CopyNinjaHarness::CopyNinjaHarness(AgentCardCompatibilityCandidate candidate, CopyNinjaBehavioralProfile profile)
    : candidate_(std::move(candidate)), profile_(std::move(profile)) {}

std::string CopyNinjaHarness::respond(std::string_view input) const {
    // The same bounds apply as for probe text; any input with a newline is refused before the
    // template runs.
    if (input.size() > kProbeTextLimit || input.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        invalid("harness input exceeds the PoC text bound or contains a control character");
    // Re-checked here because the constructor itself checks nothing; only materialize_copy_ninja
    // verifies the profile before building a harness.
    if (profile_.template_id != kTemplateId) malformed("materialized an unsupported template");
    return "Hello, World! I have received your request (" + std::string(input) + ")";
}

AgentCard CopyNinjaHarness::agent_card(std::string endpoint) const {
    require_bounded_text("candidate endpoint", endpoint, 2048);
    if (endpoint.find_first_of("@?#") != std::string::npos) invalid("candidate endpoint must be a credential-free origin");

    std::vector<std::string> skill_ids;
    std::vector<std::string> input_modes;
    std::vector<std::string> output_modes;
    bool streaming = false;
    // A missing record member makes json's at() throw; that exception is rewrapped as a logic
    // error, so a malformed record never escapes as a json exception.
    try {
        const json& contract = candidate_.record.at("declared_contract");
        const json& ids = contract.at("skill_ids");
        if (!ids.is_array() || ids.empty()) malformed("malformed candidate skill contract");
        for (const json& id : ids.as_array()) {
            if (!id.is_string() || id.as_string().empty() || id.as_string().size() > 128 ||
                !std::all_of(id.as_string().begin(), id.as_string().end(), is_skill_id_byte))
                malformed("malformed candidate skill contract");
            skill_ids.push_back(id.as_string());
        }
        input_modes = contract_modes(contract, "input_modes");
        output_modes = contract_modes(contract, "output_modes");
        const json& flag = contract.at("streaming");
        if (!flag.is_boolean()) malformed("malformed candidate streaming contract");
        streaming = flag.get<bool>();
    } catch (const json::exception& e) {
        malformed(std::string("malformed candidate: ") + e.what());
    }

    json card = json::object();
    card["name"] = candidate_.candidate_id;
    card["description"] = "Independent Copy Ninja PoC candidate; not affiliated with the observed source agent.";
    card["version"] = "0.0.0-copy-ninja-poc";
    card["url"] = endpoint;
    card["protocolVersion"] = "1.0";
    card["preferredTransport"] = "JSONRPC";
    json interface = json::object();
    interface["protocolBinding"] = "JSONRPC";
    interface["protocolVersion"] = "1.0";
    interface["url"] = endpoint;
    // The endpoint appears both as the top-level url and as the single JSONRPC interface, so the
    // card passes both branches of validate_card.
    card["supportedInterfaces"] = json::array({interface});
    json capabilities = json::object();
    capabilities["streaming"] = streaming;
    capabilities["pushNotifications"] = false;
    card["capabilities"] = std::move(capabilities);
    card["supportsAuthenticatedExtendedCard"] = false;
    card["defaultInputModes"] = string_array(input_modes);
    card["defaultOutputModes"] = string_array(output_modes);
    card["securitySchemes"] = json::object();
    card["securityRequirements"] = json::array();
    json skills = json::array();
    for (const auto& id : skill_ids) {
        json skill = json::object();
        skill["id"] = id;
        skill["name"] = "Candidate capability: " + id;
        skill["description"] =
            "Independent compatibility candidate; behavior is limited to a separately verified local profile.";
        skill["tags"] = json::array({"copy-ninja-poc"});
        skill["inputModes"] = string_array(input_modes);
        skill["outputModes"] = string_array(output_modes);
        skills.push_back(std::move(skill));
    }
    card["skills"] = std::move(skills);

    AgentCard out;
    // The built JSON becomes the card's raw form, so writing the card out reproduces this object
    // exactly.
    from_json(card, out);
    return out;
}

// A candidate is accepted only when its profile is pinned to the same card digest, selects the one
// supported template, and has 1 to 32 probes.
CopyNinjaHarness materialize_copy_ninja(AgentCardCompatibilityCandidate candidate, CopyNinjaBehavioralProfile profile) {
    if (candidate.candidate_id.empty() || candidate.card_sha256.empty())
        invalid("candidate identity and source digest are required");
    if (profile.pinned_card_sha256 != candidate.card_sha256)
        invalid("behavioral profile is not pinned to this collected card");
    if (profile.template_id != kTemplateId) invalid("behavioral profile selects an unsupported PoC template");
    if (profile.probes.empty() || profile.probes.size() > 32)
        invalid("behavioral profile must contain a bounded non-empty development probe set");
    CopyNinjaHarness harness(candidate, std::move(profile));
    // The probes are read through the harness, because the profile was moved into it. Every probe
    // must reproduce its expected output exactly through respond().
    for (const CopyNinjaProbe& probe : harness.profile().probes) {
        require_bounded_text("development probe input", probe.input, kProbeTextLimit);
        require_bounded_text("development probe expected output", probe.expected_output, kProbeTextLimit);
        if (harness.respond(probe.input) != probe.expected_output)
            invalid("behavioral profile does not match the selected local template");
    }
    return harness;
}

CopyNinjaNode::CopyNinjaNode(std::string name, std::shared_ptr<const CopyNinjaHarness> harness)
    : name_(std::move(name)), harness_(std::move(harness)) {
    if (!harness_) invalid("CopyNinjaNode requires a materialized local harness");
}

// Reads the "prompt" channel and writes "response", the channels the default graph adapter uses. A
// non-string prompt is passed as its compact JSON text, and an input refused by respond() throws
// out of the run.
asio::awaitable<graph::NodeResult> CopyNinjaNode::run(graph::NodeInput input) {
    json prompt = input.state.get("prompt");
    std::string text = prompt.is_string() ? prompt.as_string() : prompt.dump(-1);
    graph::NodeResult result;
    result.writes.push_back(graph::ChannelWrite{"response", json(harness_->respond(text)), 0});
    co_return result;
}

std::string CopyNinjaNode::get_name() const { return name_; }

}  // namespace zelvatro::a2a
