#pragma once
// A graph node that delegates one step of a graph to a remote A2A agent.
//
// Each run sends the text of `input_channel` as a user message and writes the agent's reply text
// to `output_channel`, and the task and context ids to `output_channel` + "_task_id" and
// `output_channel` + "_context_id", so that the next run of the node continues the same remote
// task and context. The reply is the text of the last history message when that message is the
// agent's, else the text of the first artifact. The task's state is not examined. Failures of the
// client leave run() unchanged and write no channel.

#include <functional>
#include <memory>
#include <string>

#include "zelvatro/a2a/client.hpp"
#include "zelvatro/core/graph.hpp"

namespace zelvatro::a2a {

class A2ACallerNode : public graph::GraphNode {
public:
    using MessageIdFactory = std::function<std::string()>;

    // A null client throws std::invalid_argument; an empty factory makes "zv-a2a-call-" ids from a
    // process-wide counter.
    A2ACallerNode(std::string name, std::shared_ptr<A2AClient> client, std::string input_channel,
                  std::string output_channel, MessageIdFactory message_id_factory = {});

    asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override;
    std::string get_name() const override;

private:
    std::string name_;
    std::shared_ptr<A2AClient> client_;
    std::string input_channel_;
    std::string output_channel_;
    MessageIdFactory message_id_factory_;
};

}  // namespace zelvatro::a2a
