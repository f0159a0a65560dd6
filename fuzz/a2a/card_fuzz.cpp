// Arbitrary text through the card, origin and provenance checks of candidate compilation and the
// harness card. Input: four provenance lines, then the card JSON. Only the documented exception
// types may escape, and an accepted card must compile to a record whose harness card is readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "zelvatro/a2a/agent_card_candidate.hpp"

using namespace zelvatro;

namespace {

std::string take_line(std::string_view& rest) {
    std::size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    a2a::CollectedAgentCard collected;
    collected.provenance.discovery_url = take_line(rest);
    collected.provenance.source_url = take_line(rest);
    collected.provenance.source_revision = take_line(rest);
    collected.provenance.source_license = take_line(rest);
    try {
        collected.card_json = json::parse(rest);
    } catch (const json::exception&) {
        return 0;
    }
    // A digest that cannot match: everything before the comparison runs, then it refuses.
    collected.card_sha256 = "sha256:" + std::string(64, '0');
    try {
        a2a::AgentCardCandidateCompiler::compile(collected);
        std::abort();
    } catch (const std::invalid_argument& e) {
        std::string_view text = e.what();
        if (!text.starts_with("Agent Card Copy Ninja PoC: ")) std::abort();
        if (text != "Agent Card Copy Ninja PoC: collected card digest does not match its raw bytes") return 0;
    }
    // The card passed every check: with its real digest it compiles, and the record has the
    // contract shape the harness card reads.
    std::string text = collected.card_json.dump(-1);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    collected.card_sha256 = "sha256:";
    for (unsigned char byte : digest) {
        collected.card_sha256 += hex[byte >> 4];
        collected.card_sha256 += hex[byte & 15];
    }
    a2a::AgentCardCompatibilityCandidate candidate = a2a::AgentCardCandidateCompiler::compile(collected);
    a2a::CopyNinjaHarness harness(candidate, {candidate.card_sha256, "copy-ninja.hello-world-echo.v1", {}});
    if (harness.agent_card("https://candidate.example").skills.empty()) std::abort();
    return 0;
}
