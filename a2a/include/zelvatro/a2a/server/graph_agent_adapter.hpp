#pragma once
// How a graph-backed A2AServer maps between A2A tasks and the graph's channels.
//
// GraphAgentAdapter is the default mapping: the request text goes to the channel "prompt" and the
// value of the channel "response" becomes the reply; no artifact. Derive from it to change any of
// the four operations. StructuredOutputAdapter also returns the value of one data channel as a
// structured data artifact named by its contract.
//
// Failures: only StructuredOutputAdapter's constructor throws (std::invalid_argument):
//   "structured output contract is required"       contract empty or only whitespace
//   "structured output version must be positive"   version below 1
//   "structured output data channel is required"   empty data channel
// An exception thrown by an application's own adapter fails the run that called it.
//
// The operations are const and the built-in adapters hold no mutable state: one adapter may serve
// any number of concurrent runs. An application's adapter must allow the same.

#include <cstdint>
#include <optional>
#include <string>

#include "zelvatro/a2a/types.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::a2a {

class GraphAgentAdapter {
public:
    virtual ~GraphAgentAdapter();

    // The channel that receives the request text.
    virtual std::string input_channel() const;
    // The channel whose value becomes the reply text.
    virtual std::string output_channel() const;
    // {input_channel(): text}
    virtual json build_initial_state(const std::string& text) const;
    // From the final state {"channels": {name: {"value": v}}}; none by default.
    virtual std::optional<Artifact> build_output_artifact(const json& final_state, const std::string& task_id) const;
};

class StructuredOutputAdapter : public GraphAgentAdapter {
public:
    StructuredOutputAdapter(std::string contract, int version, std::string data_channel, std::string input_channel);

    std::string input_channel() const override;
    std::string output_channel() const override;  // "response"
    // When the final state holds `data_channel`: artifact "<task_id>-artifact" named by the
    // contract, with one data part {"contract", "version", "value": the channel's value}.
    std::optional<Artifact> build_output_artifact(const json& final_state, const std::string& task_id) const override;

private:
    std::string contract;
    std::int32_t version;
    std::string data_channel;
    std::string input_channel_name;
};

}  // namespace zelvatro::a2a
