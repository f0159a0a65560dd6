#pragma once
// Agent Card collection, compatibility candidates, and the local Copy Ninja harness.
//
// AgentCardCollector fetches a remote agent's card from an origin the application names, checks
// the origin, the card and the application's provenance record against a strict, bounded policy,
// and returns the card with its canonical JSON and a SHA-256 digest of that JSON. Nothing of the
// card is executed or dispatched. AgentCardCandidateCompiler turns a collected card into an
// unadmitted, non-executable candidate record. materialize_copy_ninja binds a candidate to a
// behavioural profile pinned to its digest and hands out a harness only when every probe of the
// profile is answered exactly by the local echo template; CopyNinjaNode runs a harness in a graph.
//
// Failures (every text begins "Agent Card Copy Ninja PoC: "):
//   std::invalid_argument   a refused origin, provenance, card, profile or input
//   std::logic_error        a candidate record without the contract shape compile() writes, or a
//                           harness built with an unsupported template
//   std::runtime_error      "Agent Card Copy Ninja PoC: OpenSSL SHA-256 failed"
// The fetch's own failures (the A2A client's card discovery texts, the endpoint split's
// std::invalid_argument) pass unchanged. The collector follows no redirects (a 3xx is a discovery
// error) and bounds the whole fetch by its deadline.
//
// Thread-safety: collect, compile, respond, agent_card and the node's run only read immutable
// data and may run on any number of threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelvatro/a2a/types.hpp"
#include "zelvatro/core/graph.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::a2a {

struct AgentCardCollectionPolicy {
    std::uint64_t max_card_bytes = 65536;  // largest canonical card text, 1..65536
    bool allow_loopback_http = false;      // plain http:// only to localhost, 127.0.0.1 or ::1
    // Bound on the whole fetch; at most 30 s, zero or less means 30 s.
    std::chrono::seconds collection_deadline{30};
};

struct AgentCardSourceProvenance {
    std::string discovery_url;
    std::string source_url;
    std::string source_revision;
    std::string source_license;
};

struct CollectedAgentCard {
    AgentCard card;
    AgentCardSourceProvenance provenance;  // discovery_url replaced by the normalized origin
    std::string card_sha256;               // "sha256:" + 64 lower-case hex digits
    json card_json;                        // its compact dump is the canonical card text
};

class AgentCardCollector {
public:
    // Refuses max_card_bytes of 0 or above 65536.
    explicit AgentCardCollector(AgentCardCollectionPolicy policy);

    // Blocking; fetches "<origin>/.well-known/agent-card.json", validates and digests the card.
    CollectedAgentCard collect(std::string discovery_url, AgentCardSourceProvenance provenance) const;

private:
    AgentCardCollectionPolicy policy_;
};

struct AgentCardCompatibilityCandidate {
    AgentCardCompatibilityCandidate(std::string candidate_id, std::string card_sha256, json record)
        : candidate_id(std::move(candidate_id)), card_sha256(std::move(card_sha256)), record(std::move(record)) {}
    AgentCardCompatibilityCandidate(const AgentCardCompatibilityCandidate&) = default;

    std::string candidate_id;  // "copy-ninja-" + the first 16 hex digits of the digest
    std::string card_sha256;
    json record;
};

class AgentCardCandidateCompiler {
public:
    // Re-validates the provenance and the card, recomputes the digest, then builds the record.
    static AgentCardCompatibilityCandidate compile(const CollectedAgentCard& collected);
};

struct CopyNinjaProbe {
    std::string input;
    std::string expected_output;
};

struct CopyNinjaBehavioralProfile {
    std::string pinned_card_sha256;
    std::string template_id;  // only "copy-ninja.hello-world-echo.v1"
    std::vector<CopyNinjaProbe> probes;  // 1 to 32
};

class CopyNinjaHarness {
public:
    // Moves both in without any test; materialize_copy_ninja is the validated way.
    CopyNinjaHarness(AgentCardCompatibilityCandidate candidate, CopyNinjaBehavioralProfile profile);

    const AgentCardCompatibilityCandidate& candidate() const { return candidate_; }
    const CopyNinjaBehavioralProfile& profile() const { return profile_; }

    // "Hello, World! I have received your request (" + input + ")"
    std::string respond(std::string_view input) const;
    // The harness's own card for `endpoint`, marked as an independent candidate.
    AgentCard agent_card(std::string endpoint) const;

private:
    AgentCardCompatibilityCandidate candidate_;
    CopyNinjaBehavioralProfile profile_;
};

CopyNinjaHarness materialize_copy_ninja(AgentCardCompatibilityCandidate candidate, CopyNinjaBehavioralProfile profile);

// Reads the channel "prompt" and writes the harness's answer to "response".
class CopyNinjaNode : public graph::GraphNode {
public:
    // A null harness throws std::invalid_argument.
    CopyNinjaNode(std::string name, std::shared_ptr<const CopyNinjaHarness> harness);

    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override;
    std::string get_name() const override;

private:
    std::string name_;
    std::shared_ptr<const CopyNinjaHarness> harness_;
};

}  // namespace zelvatro::a2a
