/*
 * Converts the A2A protocol records (parts, messages, artifacts, task status, tasks, send
 * parameters, agent cards and stream events) to and from JSON, with one to_json and one from_json
 * overload per record. Writers leave out optional fields that are unset or empty. Readers fill in
 * defaults for keys that are missing. Nested records go through the same overloads, found by
 * argument-dependent lookup from the templated list helpers. Readers append to list fields and
 * overwrite only the keys they find, so they expect a freshly constructed record.
 * parse_stream_event uses each event's "kind" to pick which reader runs.
 */
#include "zelvatro/a2a/types.hpp"

#include <utility>

namespace zelvatro::a2a {

namespace {

// Each text's position is cast straight to TaskState in both directions, so the order here must
// follow the enum's numbering, with "unknown" last at index 8.
constexpr const char* kStateTexts[] = {"submitted", "working",  "input-required", "completed",
                                       "canceled",  "failed",   "rejected",       "auth-required",
                                       "unknown"};

// Null metadata and empty metadata are both left out of the output, so an empty object does not
// survive a round trip.
bool metadata_worth_writing(const json& metadata) { return !metadata.is_null() && !metadata.empty(); }

// Copies each string into a new JSON array, keeping the order; an empty vector gives an empty
// array, not null.
json string_array(const std::vector<std::string>& items) {
    json out = json::array();
    for (const auto& s : items) out.push_back(json(s));
    return out;
}

// A non-string element throws json's type_error: such a record is not one we can carry.
void read_string_list(const json& in, const char* key, std::vector<std::string>& out) {
    // Anything other than an array under the key leaves out as it was; elements are appended, not
    // assigned.
    const json& list = in[key];
    if (!list.is_array()) return;
    for (const auto& element : list.as_array()) out.push_back(element.get<std::string>());
}

// Decodes each element through the from_json overload for T, so a malformed nested record stops
// the whole read with whatever that overload throws; items decoded before it stay in out.
template <class T>
void read_record_list(const json& in, const char* key, std::vector<T>& out) {
    const json& list = in[key];
    if (!list.is_array()) return;
    for (const auto& element : list.as_array()) {
        T item;
        from_json(element, item);
        out.push_back(std::move(item));
    }
}

// Mirror of read_record_list: each item goes through its own to_json, and the order of the vector
// is kept.
template <class T>
json record_array(const std::vector<T>& items) {
    json out = json::array();
    for (const auto& item : items) {
        json j;
        to_json(j, item);
        out.push_back(std::move(j));
    }
    return out;
}

// Wraps the out-parameter to_json so a nested record can be written in a single assignment.
template <class T>
json to_json_value(const T& value) {
    json j;
    to_json(j, value);
    return j;
}

}  // namespace

// Any value outside 0..7, including unknown at 8, yields "unknown"; for example a state cast from
// 3 gives "completed".
std::string task_state_to_string(TaskState state) {
    auto index = static_cast<std::int32_t>(state);
    if (index < 0 || index > 7) return "unknown";
    return kStateTexts[index];
}

// Exact, case-sensitive match against the table; any other text, "Completed" for example, reads as
// unknown.
TaskState task_state_from_string(std::string_view text) {
    for (std::int32_t i = 0; i <= 8; ++i)
        if (text == kStateTexts[i]) return static_cast<TaskState>(i);
    return TaskState::unknown;
}

// Only two roles exist on the wire, and anything that is not agent is written as user.
std::string role_to_string(Role role) { return role == Role::agent ? "agent" : "user"; }

// Any text other than exactly "agent", including a missing role, reads as user.
Role role_from_string(std::string_view text) { return text == "agent" ? Role::agent : Role::user; }

// Builds a text part with no metadata; the kind must be "text" exactly for to_json to write the
// text.
Part Part::text_part(std::string text) {
    Part part;
    part.kind = "text";
    part.text = std::move(text);
    return part;
}

// ---- Part ---------------------------------------------------------------------------------

void to_json(json& out, const Part& value) {
    // Only the payload that matches kind is written. A text part always carries "text", even when
    // it is empty. File and data payloads are written only when they are not null. A part of any
    // other kind keeps just its kind and metadata.
    out = json::object();
    out["kind"] = value.kind;
    if (value.kind == "text") out["text"] = value.text;
    if (value.kind == "file" && !value.file.is_null()) out["file"] = value.file;
    if (value.kind == "data" && !value.data.is_null()) out["data"] = value.data;
    if (metadata_worth_writing(value.metadata)) out["metadata"] = value.metadata;
}

void from_json(const json& in, Part& value) {
    // A part with no kind is read as a text part, so {"text":"hi"} gives kind "text" and text
    // "hi".
    value.kind = in.value("kind", "text");
    if (value.kind == "text") value.text = in.value("text", "");
    // Whether the payload key is present decides if it is copied; a payload under a key that does
    // not match the kind is dropped.
    if (value.kind == "file" && in.contains("file")) value.file = in["file"];
    if (value.kind == "data" && in.contains("data")) value.data = in["data"];
    if (in.contains("metadata")) value.metadata = in["metadata"];
}

// ---- Message ------------------------------------------------------------------------------

void to_json(json& out, const Message& value) {
    out = json::object();
    // The kind written is always "message", whatever value.kind holds.
    out["kind"] = "message";
    out["messageId"] = value.messageId;
    out["role"] = role_to_string(value.role);
    out["parts"] = record_array(value.parts);
    // Optional ids are written only when set, so an empty string that was set still goes out as
    // "".
    if (value.taskId) out["taskId"] = *value.taskId;
    if (value.contextId) out["contextId"] = *value.contextId;
    if (!value.referenceTaskIds.empty()) out["referenceTaskIds"] = string_array(value.referenceTaskIds);
    if (!value.extensions.empty()) out["extensions"] = string_array(value.extensions);
    if (metadata_worth_writing(value.metadata)) out["metadata"] = value.metadata;
}

// A missing role becomes user and a missing messageId becomes "". Parts and the string lists are
// appended to what value already holds.
void from_json(const json& in, Message& value) {
    value.kind = in.value("kind", "message");
    value.messageId = in.value("messageId", "");
    value.role = role_from_string(in.value("role", "user"));
    read_record_list(in, "parts", value.parts);
    // Whether the key is present, not its content, decides whether the optional is set.
    if (in.contains("taskId")) value.taskId = in.value("taskId", "");
    if (in.contains("contextId")) value.contextId = in.value("contextId", "");
    read_string_list(in, "referenceTaskIds", value.referenceTaskIds);
    read_string_list(in, "extensions", value.extensions);
    if (in.contains("metadata")) value.metadata = in["metadata"];
}

// ---- Artifact -----------------------------------------------------------------------------

void to_json(json& out, const Artifact& value) {
    // artifactId and parts are always written, with an empty parts array if there are none; name
    // and description are written only when set.
    out = json::object();
    out["artifactId"] = value.artifactId;
    out["parts"] = record_array(value.parts);
    if (value.name) out["name"] = *value.name;
    if (value.description) out["description"] = *value.description;
    if (metadata_worth_writing(value.metadata)) out["metadata"] = value.metadata;
}

void from_json(const json& in, Artifact& value) {
    value.artifactId = in.value("artifactId", "");
    read_record_list(in, "parts", value.parts);
    // Present keys set the optionals even when their value is empty, so presence survives a round
    // trip.
    if (in.contains("name")) value.name = in.value("name", "");
    if (in.contains("description")) value.description = in.value("description", "");
    if (in.contains("metadata")) value.metadata = in["metadata"];
}

// ---- TaskStatus ---------------------------------------------------------------------------

void to_json(json& out, const TaskStatus& value) {
    out = json::object();
    // The state always goes out as text, with "unknown" for any value the table does not name.
    out["state"] = task_state_to_string(value.state);
    if (value.message) out["message"] = to_json_value(*value.message);
    if (value.timestamp) out["timestamp"] = *value.timestamp;
}

void from_json(const json& in, TaskStatus& value) {
    // A missing state reads as unknown, the same as any unrecognised text.
    value.state = task_state_from_string(in.value("state", "unknown"));
    // A null message is treated like a missing one and leaves value.message as it was.
    if (in.contains("message") && !in["message"].is_null()) {
        Message message;
        from_json(in["message"], message);
        value.message = std::move(message);
    }
    // An empty timestamp string leaves the optional unset, so "" does not survive a round trip.
    if (in.contains("timestamp")) {
        std::string timestamp = in.value("timestamp", "");
        if (!timestamp.empty()) value.timestamp = std::move(timestamp);
    }
}

// ---- Task ---------------------------------------------------------------------------------

void to_json(json& out, const Task& value) {
    out = json::object();
    // kind, id, contextId and status are always written; artifacts and history are left out when
    // empty.
    out["kind"] = "task";
    out["id"] = value.id;
    out["contextId"] = value.contextId;
    out["status"] = to_json_value(value.status);
    if (!value.artifacts.empty()) out["artifacts"] = record_array(value.artifacts);
    if (!value.history.empty()) out["history"] = record_array(value.history);
    if (metadata_worth_writing(value.metadata)) out["metadata"] = value.metadata;
}

void from_json(const json& in, Task& value) {
    value.kind = in.value("kind", "task");
    value.id = in.value("id", "");
    value.contextId = in.value("contextId", "");
    // Without a "status" key the status keeps whatever value already holds, which for a fresh Task
    // is its default.
    if (in.contains("status")) from_json(in["status"], value.status);
    read_record_list(in, "artifacts", value.artifacts);
    read_record_list(in, "history", value.history);
    if (in.contains("metadata")) value.metadata = in["metadata"];
}

// ---- MessageSendConfiguration -------------------------------------------------------------

void to_json(json& out, const MessageSendConfiguration& value) {
    // Every field is optional, so an unset configuration writes {}.
    out = json::object();
    if (!value.acceptedOutputModes.empty()) out["acceptedOutputModes"] = string_array(value.acceptedOutputModes);
    // A set blocking of false and a set historyLength of 0 are still written, because the
    // optional's presence is what counts.
    if (value.blocking) out["blocking"] = *value.blocking;
    if (value.historyLength) out["historyLength"] = *value.historyLength;
}

void from_json(const json& in, MessageSendConfiguration& value) {
    read_string_list(in, "acceptedOutputModes", value.acceptedOutputModes);
    if (in.contains("blocking")) value.blocking = in.value("blocking", false);
    // historyLength is read as a 32-bit integer and falls back to 0 when the value cannot be
    // found.
    if (in.contains("historyLength")) value.historyLength = in.value<std::int32_t>("historyLength", 0);
}

// ---- MessageSendParams --------------------------------------------------------------------

void to_json(json& out, const MessageSendParams& value) {
    out = json::object();
    // The message is always written; the configuration only when it is set.
    out["message"] = to_json_value(value.message);
    if (value.configuration) out["configuration"] = to_json_value(*value.configuration);
    if (metadata_worth_writing(value.metadata)) out["metadata"] = value.metadata;
}

void from_json(const json& in, MessageSendParams& value) {
    // Without a "message" key the params keep their existing message.
    if (in.contains("message")) from_json(in["message"], value.message);
    if (in.contains("configuration")) {
        MessageSendConfiguration configuration;
        from_json(in["configuration"], configuration);
        value.configuration = std::move(configuration);
    }
    if (in.contains("metadata")) value.metadata = in["metadata"];
}

// ---- AgentCard ----------------------------------------------------------------------------

void to_json(json& out, const AgentCard& value) {
    // A card that came through from_json keeps the whole received object in raw and is echoed back
    // verbatim. Edits made afterwards to the typed fields are not written while raw stays
    // non-null.
    if (!value.raw.is_null()) {
        out = value.raw;
        return;
    }
    out = json::object();
    out["name"] = value.name;
    out["description"] = value.description;
    out["url"] = value.url;
    out["version"] = value.version;
    out["protocolVersion"] = value.protocolVersion;
    out["preferredTransport"] = value.preferredTransport;
    // Mode lists are written even when empty, so a client always finds the keys.
    out["defaultInputModes"] = string_array(value.defaultInputModes);
    out["defaultOutputModes"] = string_array(value.defaultOutputModes);
    // Only streaming and pushNotifications are written as capabilities.
    json capabilities = json::object();
    capabilities["streaming"] = value.capabilities.streaming;
    capabilities["pushNotifications"] = value.capabilities.pushNotifications;
    out["capabilities"] = std::move(capabilities);
    out["supportsAuthenticatedExtendedCard"] = value.supportsAuthenticatedExtendedCard;
    // Skills are held only as ids, so each is expanded to a minimal object. For example, id
    // "search" becomes {"id":"search","name":"search","description":"Skill: search","tags":[]}.
    json skills = json::array();
    for (const auto& id : value.skills) {
        json skill = json::object();
        skill["id"] = id;
        skill["name"] = id;
        skill["description"] = "Skill: " + id;
        skill["tags"] = json::array();
        skills.push_back(std::move(skill));
    }
    out["skills"] = std::move(skills);
}

void from_json(const json& in, AgentCard& value) {
    // The received object is kept whole in raw, so to_json can send it back unchanged.
    value.raw = in;
    value.name = in.value("name", "");
    value.description = in.value("description", "");
    value.url = in.value("url", "");
    value.version = in.value("version", "");
    value.protocolVersion = in.value("protocolVersion", "");
    // A card with no preferredTransport is taken to use JSON-RPC.
    value.preferredTransport = in.value("preferredTransport", "JSONRPC");
    read_string_list(in, "defaultInputModes", value.defaultInputModes);
    read_string_list(in, "defaultOutputModes", value.defaultOutputModes);
    // A missing or non-object capabilities value leaves all three flags as they were.
    if (const json& caps = in["capabilities"]; caps.is_object()) {
        value.capabilities.streaming = caps.value("streaming", false);
        value.capabilities.pushNotifications = caps.value("pushNotifications", false);
        value.capabilities.extendedAgentCard = caps.value("extendedAgentCard", false);
    }
    value.supportsAuthenticatedExtendedCard = in.value("supportsAuthenticatedExtendedCard", false);
    // Only the id of each skill is kept; entries that are not objects or have no id are skipped.
    if (const json& skills = in["skills"]; skills.is_array()) {
        for (const auto& skill : skills.as_array())
            if (skill.is_object() && skill.contains("id")) value.skills.push_back(skill.value("id", ""));
    }
}

// ---- stream events ------------------------------------------------------------------------

void to_json(json& out, const TaskStatusUpdateEvent& value) {
    // kind, ids, status and final are always written; metadata only when it is worth writing.
    out = json::object();
    out["kind"] = "status-update";
    out["taskId"] = value.taskId;
    out["contextId"] = value.contextId;
    out["status"] = to_json_value(value.status);
    out["final"] = value.final;
    if (metadata_worth_writing(value.metadata)) out["metadata"] = value.metadata;
}

void from_json(const json& in, TaskStatusUpdateEvent& value) {
    // A missing final reads as false, so a reader treats the event as not being the last one.
    value.kind = in.value("kind", "status-update");
    value.taskId = in.value("taskId", "");
    value.contextId = in.value("contextId", "");
    if (in.contains("status")) from_json(in["status"], value.status);
    value.final = in.value("final", false);
    if (in.contains("metadata")) value.metadata = in["metadata"];
}

void to_json(json& out, const TaskArtifactUpdateEvent& value) {
    out = json::object();
    out["kind"] = "artifact-update";
    out["taskId"] = value.taskId;
    out["contextId"] = value.contextId;
    out["artifact"] = to_json_value(value.artifact);
    // append and lastChunk are always written, even when false.
    out["append"] = value.append;
    out["lastChunk"] = value.lastChunk;
    if (metadata_worth_writing(value.metadata)) out["metadata"] = value.metadata;
}

void from_json(const json& in, TaskArtifactUpdateEvent& value) {
    value.kind = in.value("kind", "artifact-update");
    value.taskId = in.value("taskId", "");
    value.contextId = in.value("contextId", "");
    if (in.contains("artifact")) from_json(in["artifact"], value.artifact);
    // Missing append or lastChunk flags read as false.
    value.append = in.value("append", false);
    value.lastChunk = in.value("lastChunk", false);
    if (in.contains("metadata")) value.metadata = in["metadata"];
}

// The event's kind chooses which optional is filled. Any other kind, including a missing one, is
// read as a whole Task; for example {"kind":"task","id":"t1"} fills out.task with id "t1".
StreamEvent parse_stream_event(const json& event) {
    StreamEvent out;
    std::string kind = event.value("kind", "");
    if (kind == "artifact-update") {
        out.type = StreamEventType::artifact;
        from_json(event, out.artifact_event.emplace());
    } else if (kind == "status-update") {
        out.type = StreamEventType::status;
        from_json(event, out.status_event.emplace());
    } else {
        out.type = StreamEventType::task;
        from_json(event, out.task.emplace());
    }
    return out;
}

}  // namespace zelvatro::a2a
