/*
 * Turns a prompt into a graph's starting state and, optionally, a graph's final state into an
 * output artifact. GraphAgentAdapter keys the state by its input channel and yields no artifact.
 * StructuredOutputAdapter checks its contract, version and data channel when built, then wraps the
 * data channel's stored value in one data part tagged with the contract and version.
 */
#include "zelvatro/a2a/server/graph_agent_adapter.hpp"

#include <stdexcept>
#include <utility>

namespace zelvatro::a2a {

GraphAgentAdapter::~GraphAgentAdapter() = default;

std::string GraphAgentAdapter::input_channel() const { return "prompt"; }

std::string GraphAgentAdapter::output_channel() const { return "response"; }

// The key is whatever input_channel() returns here; with this class's channel, "hi" gives
// {"prompt": "hi"}.
json GraphAgentAdapter::build_initial_state(const std::string& text) const {
    json state = json::object();
    state[input_channel()] = text;
    return state;
}

std::optional<Artifact> GraphAgentAdapter::build_output_artifact(const json&, const std::string&) const {
    return std::nullopt;
}

namespace {

// True for an empty string and for one made only of spaces, tabs, CR or LF.
bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

}  // namespace

StructuredOutputAdapter::StructuredOutputAdapter(std::string contract_, int version_, std::string data_channel_,
                                                 std::string input_channel_)
    : contract(std::move(contract_)),
      version(version_),
      data_channel(std::move(data_channel_)),
      input_channel_name(std::move(input_channel_)) {
    if (blank(contract)) throw std::invalid_argument("structured output contract is required");
    if (version <= 0) throw std::invalid_argument("structured output version must be positive");
    // Only emptiness is refused here, so a data channel of " " passes, unlike a contract.
    if (data_channel.empty()) throw std::invalid_argument("structured output data channel is required");
}

std::string StructuredOutputAdapter::input_channel() const { return input_channel_name; }

std::string StructuredOutputAdapter::output_channel() const { return "response"; }

std::optional<Artifact> StructuredOutputAdapter::build_output_artifact(const json& final_state,
                                                                       const std::string& task_id) const {
    // Any missing level (channels, the data channel's entry, or its "value") gives no artifact
    // rather than an error.
    if (!final_state.contains("channels")) return std::nullopt;
    const json& channels = final_state["channels"];
    if (!channels.contains(data_channel)) return std::nullopt;
    const json& entry = channels[data_channel];
    if (!entry.contains("value")) return std::nullopt;

    json data = json::object();
    data["contract"] = contract;
    data["version"] = version;
    data["value"] = entry["value"];
    Part part;
    part.kind = "data";
    part.data = std::move(data);
    Artifact artifact;
    // Task "t1" gives artifact id "t1-artifact", named after the contract.
    artifact.artifactId = task_id + "-artifact";
    artifact.name = contract;
    artifact.parts.push_back(std::move(part));
    return artifact;
}

}  // namespace zelvatro::a2a
