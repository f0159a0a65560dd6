// Sends one message to an A2A agent and prints the task it answers with. Exits 1 unless the task
// completed with a reply.
//   a2a_quickstart URL [TEXT]
#include <exception>
#include <iostream>
#include <string>

#include "zelvatro/a2a/client.hpp"

using namespace zelvatro;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: a2a_quickstart URL [TEXT]\n";
        // Exit code 2 marks a usage error; 1 is kept for a failed call or an unfinished task.
        return 2;
    }
    // Without a second argument a fixed greeting is sent.
    std::string text = argc > 2 ? argv[2] : "hello, agent";
    try {
        a2a::A2AClient client(argv[1]);
        // Any exception from here on is caught below and turned into exit code 1.
        a2a::AgentCard card = client.fetch_agent_card();
        std::cout << "agent: " << card.name << " (protocol " << card.protocolVersion << ")\n";

        a2a::Task task = client.send_message_sync(text);
        std::cout << "task:  " << task.id << "\n";
        std::cout << "state: " << a2a::task_state_to_string(task.status.state) << "\n";
        std::string reply;
        // With no status message the reply stays empty, so the run exits 1 even for a completed
        // task.
        if (task.status.message) {
            // Text parts are joined in order with no separator; parts of other kinds are skipped.
            for (const auto& part : task.status.message->parts)
                if (part.kind == "text") reply += part.text;
        }
        std::cout << "reply: " << reply << "\n";
        json wire;
        a2a::to_json(wire, task);
        std::cout << "json:  " << wire.dump(-1) << "\n";
        // Both are needed: a completed task whose message has only non-text parts still exits 1.
        if (task.status.state != a2a::TaskState::completed || reply.empty()) return 1;
    } catch (const std::exception& e) {
        std::cerr << "a2a_quickstart: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
