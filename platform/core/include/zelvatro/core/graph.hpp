#pragma once
// A small sequential graph engine and the node interface.
//
// Nodes are added by name and linked by edges (or a chain); a run starts at the entry node and
// follows the single outgoing edge of each node until a node has none. Channels are implicit:
// the run's input object seeds them, every ChannelWrite replaces a channel's value (last write
// wins), and the final state reads {"channels": {name: {"value": v}}}.
// The order of GraphNode's virtual functions is part of the interface.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelvatro/bridge/cancel_token.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::graph {

class GraphState {
public:
    GraphState() = default;
    explicit GraphState(std::map<std::string, json> channels) : channels_(std::move(channels)) {}

    // The channel's value; null for an empty or unknown channel.
    json get(const std::string& channel) const;
    void set(const std::string& channel, json value);
    const std::map<std::string, json>& channels() const noexcept { return channels_; }
    // {"channels": {name: {"value": v}}}
    json to_json() const;

private:
    std::map<std::string, json> channels_;
};

struct NodeInput {
    GraphState state;
    std::string node_name;
    std::uint32_t step = 0;
};

struct ChannelWrite {
    std::string channel;
    json value;
    std::int32_t mode = 0;  // 0: replace
};

struct NodeResult {
    std::vector<ChannelWrite> writes;
    std::vector<std::string> goto_nodes;  // unused by this engine: edges decide
    json metadata;
};

class GraphNode {
public:
    virtual ~GraphNode();
    virtual asio::awaitable<NodeResult> run(NodeInput input) = 0;
    virtual std::string get_name() const = 0;
};

class GraphEngine {
public:
    GraphEngine();
    ~GraphEngine();
    GraphEngine(const GraphEngine&) = delete;
    GraphEngine& operator=(const GraphEngine&) = delete;

    // Throws std::invalid_argument for a null node, an empty or duplicate name.
    void add_node(std::shared_ptr<GraphNode> node);
    // Throws std::invalid_argument for unknown nodes or a second edge out of `from`.
    void add_edge(const std::string& from, const std::string& to);
    // Adds the nodes in order, links them, and makes the first the entry when none is set.
    void chain(const std::vector<std::shared_ptr<GraphNode>>& nodes);
    void set_entry(const std::string& name);

    std::shared_ptr<GraphNode> node(const std::string& name) const;
    std::optional<std::string> next(const std::string& name) const;
    const std::string& entry() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct RunConfig {
    std::string thread_id;
    json input;                     // object whose members seed the channels
    std::uint32_t step_limit = 25;  // most node executions in one run
    std::uint8_t trace_level = 0;   // unused by this engine
    std::shared_ptr<CancelToken> cancel_token;
    json metadata;
};

struct RunInvocationRequest {
    RunConfig config;
    std::optional<GraphState> initial_state;  // replaces the seeding from config.input when set
};

struct RunResult {
    json final_state;  // {"channels": {name: {"value": v}}}
    std::uint32_t steps = 0;
};

struct InvocationResult {
    static constexpr int completed = 0;
    static constexpr int failed = 1;
    static constexpr int step_limit_reached = 2;
    static constexpr int cancelled = 3;

    int status = completed;
    std::optional<RunResult> result;  // the state reached, also after a failure
    std::string error;
};

class RunInvocation {
public:
    RunInvocation(std::shared_ptr<GraphEngine> engine, RunInvocationRequest request);

    // Blocks the calling thread; never throws. Each node runs through async::run_sync with the
    // run's cancel token, which is checked before every node.
    InvocationResult run();

private:
    std::shared_ptr<GraphEngine> engine_;
    RunInvocationRequest request_;
};

}  // namespace zelvatro::graph
