#pragma once
// The A2A protocol records as zelvatro exchanges them, with their JSON writers and readers.
//
// Writers emit optional members whenever they are set (an empty string too), metadata only when
// it is neither null nor empty, and the lists artifacts, history, referenceTaskIds, extensions
// and acceptedOutputModes only when non-empty. Readers never fail on missing, null or mistyped
// members (those take defaults); they throw json's exception only when an element of a string
// list is not a string. Nothing here does I/O or holds state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/core/json.hpp"

namespace zelvatro::a2a {

enum class TaskState : std::int32_t {
    submitted = 0,
    working = 1,
    input_required = 2,
    completed = 3,
    canceled = 4,
    failed = 5,
    rejected = 6,
    auth_required = 7,
    unknown = 8,
};

enum class Role : std::int32_t {
    user = 0,
    agent = 1,
};

// Any value outside the table gives "unknown".
std::string task_state_to_string(TaskState state);
// Exact, case-sensitive; any other text gives unknown.
TaskState task_state_from_string(std::string_view text);
std::string role_to_string(Role role);
// agent only for the exact text "agent".
Role role_from_string(std::string_view text);

struct Part {
    std::string kind;  // "text", "file" or "data"; other kinds are carried without content
    std::string text;
    json file;
    json data;
    json metadata;

    static Part text_part(std::string text);
};

struct Message {
    std::string messageId;
    Role role = Role::user;
    std::vector<Part> parts;
    std::optional<std::string> taskId;
    std::optional<std::string> contextId;
    std::vector<std::string> referenceTaskIds;
    std::vector<std::string> extensions;
    json metadata;
    std::string kind = "message";
};

struct Artifact {
    std::string artifactId;
    std::vector<Part> parts;
    std::optional<std::string> name;
    std::optional<std::string> description;
    json metadata;
};

struct TaskStatus {
    TaskState state = TaskState::submitted;
    std::optional<Message> message;
    std::optional<std::string> timestamp;
};

struct Task {
    std::string id;
    std::string contextId;
    TaskStatus status;
    std::vector<Artifact> artifacts;
    std::vector<Message> history;
    json metadata;
    std::string kind = "task";
};

struct MessageSendConfiguration {
    std::vector<std::string> acceptedOutputModes;
    std::optional<bool> blocking;
    std::optional<std::int32_t> historyLength;
};

struct MessageSendParams {
    Message message;
    std::optional<MessageSendConfiguration> configuration;
    json metadata;
};

struct AgentCapabilities {
    bool streaming = false;
    bool pushNotifications = false;
    bool extendedAgentCard = false;
};

struct AgentCard {
    std::string name;
    std::string description;
    std::string url;
    std::string version;
    std::string protocolVersion;
    std::string preferredTransport = "JSONRPC";
    std::vector<std::string> defaultInputModes;
    std::vector<std::string> defaultOutputModes;
    AgentCapabilities capabilities;
    bool supportsAuthenticatedExtendedCard = false;
    std::vector<std::string> skills;  // skill ids only; the full objects stay in `raw`
    json raw;                         // the JSON the card was read from; null when built in code
};

struct TaskStatusUpdateEvent {
    std::string taskId;
    std::string contextId;
    TaskStatus status;
    bool final = false;
    json metadata;
    std::string kind = "status-update";
};

struct TaskArtifactUpdateEvent {
    std::string taskId;
    std::string contextId;
    Artifact artifact;
    bool append = false;
    bool lastChunk = false;
    json metadata;
    std::string kind = "artifact-update";
};

enum class StreamEventType : std::int32_t {
    status = 0,
    artifact = 1,
    task = 2,
};

// Exactly the member named by `type` is engaged.
struct StreamEvent {
    StreamEventType type = StreamEventType::task;
    std::optional<TaskStatusUpdateEvent> status_event;
    std::optional<TaskArtifactUpdateEvent> artifact_event;
    std::optional<Task> task;
};

// Writers replace `out` entirely; readers fill a default-constructed `value`.
void to_json(json& out, const Part& value);
void from_json(const json& in, Part& value);
void to_json(json& out, const Message& value);
void from_json(const json& in, Message& value);
void to_json(json& out, const Artifact& value);
void from_json(const json& in, Artifact& value);
void to_json(json& out, const TaskStatus& value);
void from_json(const json& in, TaskStatus& value);
void to_json(json& out, const Task& value);
void from_json(const json& in, Task& value);
void to_json(json& out, const MessageSendConfiguration& value);
void from_json(const json& in, MessageSendConfiguration& value);
void to_json(json& out, const MessageSendParams& value);
void from_json(const json& in, MessageSendParams& value);
// A card read from JSON is written back exactly as it was read.
void to_json(json& out, const AgentCard& value);
void from_json(const json& in, AgentCard& value);
void to_json(json& out, const TaskStatusUpdateEvent& value);
void from_json(const json& in, TaskStatusUpdateEvent& value);
void to_json(json& out, const TaskArtifactUpdateEvent& value);
void from_json(const json& in, TaskArtifactUpdateEvent& value);

// "artifact-update" and "status-update" by their kind; everything else (a message too) is read
// as a Task.
StreamEvent parse_stream_event(const json& event);

}  // namespace zelvatro::a2a
