/*
 * Runs a graph of named nodes, each with at most one outgoing edge, one node at a time over a set
 * of JSON channels. GraphEngine holds the nodes, the edges and the entry name in its Impl, and
 * refuses unknown, empty or duplicate names as they are added. RunInvocation starts at the entry
 * node and hands each node a GraphState built from the current channels. It waits for the node
 * through run_sync with the run's cancel token, then applies the node's writes and follows the
 * edge. It stops when a node has no edge, at the step limit, on cancellation or on an error.
 * GraphState::to_json and the run's result share the shape that state_json builds.
 */
#include "zelvatro/core/graph.hpp"

#include <stdexcept>
#include <type_traits>

#include "zelvatro/bridge/run_sync.hpp"

namespace zelvatro::graph {

GraphNode::~GraphNode() = default;

// An absent channel comes back as a default json, so it cannot be told apart from a channel that
// holds that value.
json GraphState::get(const std::string& channel) const {
    auto it = channels_.find(channel);
    return it == channels_.end() ? json() : it->second;
}

void GraphState::set(const std::string& channel, json value) { channels_[channel] = std::move(value); }

namespace {

// {"channels": {name: {"value": v}}}, each value copied once (a channel may hold a whole document)
// or, from a state that is done with, moved.
template <class Channels>
json state_json(Channels&& channels) {
    json out = json::object();
    // Made an object even when there are no channels, so an empty state still gives {"channels":
    // {}}.
    json& by_name = out["channels"];
    by_name = json::object();
    for (auto& [name, value] : channels) {
        json entry = json::object();
        // From to_json, Channels is a const reference and each value is copied. From the run's
        // finish, it is the moved map itself, and each value is moved out.
        if constexpr (std::is_const_v<std::remove_reference_t<Channels>>)
            entry["value"] = value;
        else
            entry["value"] = std::move(value);
        by_name[name] = std::move(entry);
    }
    return out;
}

}  // namespace

json GraphState::to_json() const { return state_json(channels_); }

// Edges map a node name to the single next name; the empty entry name means that neither set_entry
// nor chain has set one.
struct GraphEngine::Impl {
    std::map<std::string, std::shared_ptr<GraphNode>> nodes;
    std::map<std::string, std::string> edges;
    std::string entry;
};

GraphEngine::GraphEngine() : impl_(std::make_unique<Impl>()) {}
GraphEngine::~GraphEngine() = default;

// The name is read before the node is moved into the map; null, unnamed and duplicate nodes throw.
void GraphEngine::add_node(std::shared_ptr<GraphNode> node) {
    if (!node) throw std::invalid_argument("GraphEngine: node is null");
    std::string name = node->get_name();
    if (name.empty()) throw std::invalid_argument("GraphEngine: node name is empty");
    if (!impl_->nodes.emplace(name, std::move(node)).second)
        throw std::invalid_argument("GraphEngine: duplicate node '" + name + "'");
}

// Both ends must already be added. A node gets one outgoing edge: a second add_edge from it
// throws. Edges that lead back are allowed, and only the step limit or cancellation ends such a
// loop.
void GraphEngine::add_edge(const std::string& from, const std::string& to) {
    if (!impl_->nodes.count(from)) throw std::invalid_argument("GraphEngine: unknown node '" + from + "'");
    if (!impl_->nodes.count(to)) throw std::invalid_argument("GraphEngine: unknown node '" + to + "'");
    if (!impl_->edges.emplace(from, to).second)
        throw std::invalid_argument("GraphEngine: node '" + from + "' already has an outgoing edge");
}

// All nodes are added before any edge, because add_edge needs both ends. Example: {a, b, c} gives
// a→b and b→c, with entry a unless an entry was already set. A throw part way through leaves the
// nodes added so far in place.
void GraphEngine::chain(const std::vector<std::shared_ptr<GraphNode>>& nodes) {
    for (const auto& n : nodes) add_node(n);
    for (std::size_t i = 1; i < nodes.size(); ++i) add_edge(nodes[i - 1]->get_name(), nodes[i]->get_name());
    if (impl_->entry.empty() && !nodes.empty()) impl_->entry = nodes.front()->get_name();
}

void GraphEngine::set_entry(const std::string& name) {
    if (!impl_->nodes.count(name)) throw std::invalid_argument("GraphEngine: unknown node '" + name + "'");
    impl_->entry = name;
}

std::shared_ptr<GraphNode> GraphEngine::node(const std::string& name) const {
    auto it = impl_->nodes.find(name);
    return it == impl_->nodes.end() ? nullptr : it->second;
}

std::optional<std::string> GraphEngine::next(const std::string& name) const {
    auto it = impl_->edges.find(name);
    if (it == impl_->edges.end()) return std::nullopt;
    return it->second;
}

const std::string& GraphEngine::entry() const noexcept { return impl_->entry; }

RunInvocation::RunInvocation(std::shared_ptr<GraphEngine> engine, RunInvocationRequest request)
    : engine_(std::move(engine)), request_(std::move(request)) {}

InvocationResult RunInvocation::run() {
    InvocationResult out;
    // The channels, kept apart from a GraphState so that the final state takes them over.
    std::map<std::string, json> state;
    std::uint32_t steps = 0;
    // Every return goes through finish, which moves the channels out into the result; the count it
    // reports is the number of nodes that completed.
    auto finish = [&](int status, std::string error) {
        out.status = status;
        out.error = std::move(error);
        out.result = RunResult{state_json(std::move(state)), steps};
        // Moved, not copied: the final state may hold a whole document.
        return std::move(out);
    };
    try {
        const RunConfig& config = request_.config;
        if (!engine_) return finish(InvocationResult::failed, "graph engine is null");
        // An initial state takes precedence over config.input. A null input starts the run with no
        // channels, and any other non-object input fails the run.
        if (request_.initial_state) {
            state = request_.initial_state->channels();
        } else if (config.input.is_object()) {
            for (const auto& [name, value] : config.input.as_object()) state[name] = value;
        } else if (!config.input.is_null()) {
            return finish(InvocationResult::failed, "run input must be a JSON object");
        }
        std::string current = engine_->entry();
        if (current.empty()) return finish(InvocationResult::failed, "graph has no entry node");
        CancelToken* token = config.cancel_token.get();
        for (;;) {
            // Both checks come before each node. With step_limit 0 no node runs; with 3 on a loop
            // a→b→a, the run reports the limit after a, b and a.
            if (token && token->is_cancelled()) return finish(InvocationResult::cancelled, "run cancelled");
            if (steps >= config.step_limit)
                return finish(InvocationResult::step_limit_reached,
                              "step limit of " + std::to_string(config.step_limit) + " reached");
            // Never null, since set_entry, chain and add_edge accept only names of added nodes.
            auto node = engine_->node(current);
            NodeInput input{GraphState(state), current, steps};
            NodeResult result;
            try {
                result = async::run_sync(node->run(std::move(input)), token);
            } catch (const CancelledException& e) {
                return finish(InvocationResult::cancelled, e.what());
            } catch (const std::exception& e) {
                // A failure that comes after cancellation is reported as a cancellation, not as a
                // node error.
                if (token && token->is_cancelled()) return finish(InvocationResult::cancelled, e.what());
                return finish(InvocationResult::failed, "node '" + current + "' failed: " + e.what());
            }
            // Counted only after the node succeeds, so a failed run reports only the nodes before
            // it.
            ++steps;
            // Writes are applied in order, so the last write to a channel wins; the next node sees
            // them all.
            for (auto& w : result.writes) state[w.channel] = std::move(w.value);
            auto next = engine_->next(current);
            if (!next) return finish(InvocationResult::completed, "");
            current = *next;
        }
    } catch (const std::exception& e) {
        return finish(InvocationResult::failed, e.what());
    } catch (...) {
        return finish(InvocationResult::failed, "unknown error");
    }
}

}  // namespace zelvatro::graph
