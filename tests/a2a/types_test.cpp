/*
 * Tests the JSON readers and writers of the A2A protocol types and their enum text mappings.
 * written passes a value through to_json into a target that already holds data, and read parses
 * text into a default-constructed value. Writer tests compare whole compact dumps, whose keys come
 * out sorted, so they fix exactly which optional fields appear. Reader tests feed wrong types and
 * missing fields to fix each reader's fallbacks and which list elements make it throw.
 */
#include <gtest/gtest.h>

#include "zelvatro/a2a/types.hpp"

namespace zelvatro::a2a {
namespace {

template <class T>
json written(const T& value) {
    json out = json::array({1, 2});  // the writer must replace whatever was there
    to_json(out, value);
    return out;
}

// T is default-constructed first, so any field the text leaves out keeps its default.
template <class T>
T read(const char* text) {
    T value;
    from_json(json::parse(text), value);
    return value;
}

TEST(A2ATypes, StateTextsRoundTripAndUnknownTextsReadAsUnknown) {
    struct Case {
        const char* text;
        TaskState state;
    };
    const Case cases[] = {
        {"submitted", TaskState::submitted},   {"working", TaskState::working},
        {"input-required", TaskState::input_required}, {"completed", TaskState::completed},
        {"canceled", TaskState::canceled},     {"failed", TaskState::failed},
        {"rejected", TaskState::rejected},     {"auth-required", TaskState::auth_required},
        {"unknown", TaskState::unknown},
    };
    for (const auto& c : cases) {
        // Each known text must map both ways, unknown included.
        EXPECT_EQ(task_state_from_string(c.text), c.state) << c.text;
        EXPECT_EQ(task_state_to_string(c.state), c.text);
    }
    // Matching is exact: other spellings, capitalisation, underscores for hyphens and the empty
    // string all read as unknown.
    for (const char* text : {"cancelled", "Canceled", "Completed", "", "input_required"})
        EXPECT_EQ(task_state_from_string(text), TaskState::unknown) << text;
    // Values outside the enumerators, above or below, write as unknown rather than failing.
    EXPECT_EQ(task_state_to_string(static_cast<TaskState>(9)), "unknown");
    EXPECT_EQ(task_state_to_string(static_cast<TaskState>(-1)), "unknown");

    // Roles fall back to user: only exactly "agent" reads as agent, and an out-of-range Role
    // writes as user.
    EXPECT_EQ(role_from_string("agent"), Role::agent);
    EXPECT_EQ(role_from_string("Agent"), Role::user);
    EXPECT_EQ(role_from_string(""), Role::user);
    EXPECT_EQ(role_to_string(Role::agent), "agent");
    EXPECT_EQ(role_to_string(static_cast<Role>(5)), "user");
}

TEST(A2ATypes, PartWritesOnlyTheContentOfItsKind) {
    struct Case {
        Part part;
        const char* json_text;
    };
    // file_without_file has kind file but no file object; its text must not be written, since only
    // the field matching the kind is.
    Part file_without_file;
    file_without_file.kind = "file";
    file_without_file.text = "ignored";
    Part file_part = file_without_file;
    file_part.file = json{{"uri", "u"}};
    Part data_part;
    data_part.kind = "data";
    data_part.data = json{{"k", 1}};
    // data_part also carries a file, which its writer must drop.
    data_part.file = json{{"uri", "u"}};
    Part image;
    image.kind = "image";
    image.text = "t";
    // An unknown kind writes neither text nor content, yet keeps non-empty metadata; empty_meta
    // shows that an empty metadata object is left out.
    image.metadata = json{{"a", 1}};
    Part empty_meta = Part::text_part("");
    empty_meta.metadata = json::object();

    const Case cases[] = {
        {Part::text_part("hi"), R"({"kind":"text","text":"hi"})"},
        {empty_meta, R"({"kind":"text","text":""})"},
        {file_without_file, R"({"kind":"file"})"},
        {file_part, R"({"file":{"uri":"u"},"kind":"file"})"},
        {data_part, R"({"data":{"k":1},"kind":"data"})"},
        {image, R"({"kind":"image","metadata":{"a":1}})"},
    };
    // dump(-1) gives compact output with sorted keys, so each expected text fixes both the fields
    // present and their order.
    for (const auto& c : cases) EXPECT_EQ(written(c.part).dump(-1), c.json_text);
}

TEST(A2ATypes, PartReaderDefaultsToTextAndKeepsOnlyItsKindsContent) {
    // A missing kind reads as text.
    Part p = read<Part>(R"({"text":"x"})");
    EXPECT_EQ(p.kind, "text");
    EXPECT_EQ(p.text, "x");

    p = read<Part>(R"({"kind":"text"})");
    // A text part with no text field gets an empty string.
    EXPECT_EQ(p.text, "");

    p = read<Part>(R"({"kind":"file"})");
    EXPECT_EQ(p.kind, "file");
    EXPECT_TRUE(p.file.is_null());

    // For kind data, the text and file in the JSON are dropped; only data and metadata are kept,
    // the empty metadata object as is.
    p = read<Part>(R"({"kind":"data","text":"no","file":{"f":1},"data":[1],"metadata":{}})");
    EXPECT_EQ(p.text, "");
    EXPECT_TRUE(p.file.is_null());
    EXPECT_EQ(p.data, json::array({1}));
    EXPECT_EQ(p.metadata, json::object());

    // An unknown kind is kept as written, and its text is not read.
    p = read<Part>(R"({"kind":"image","text":"t"})");
    EXPECT_EQ(p.kind, "image");
    EXPECT_EQ(p.text, "");
}

TEST(A2ATypes, MessageWriterEmitsSetIdsAndNonEmptyLists) {
    Message m;
    m.messageId = "m1";
    // The writer puts "message" as kind whatever this field holds, and role defaults to user.
    m.kind = "changed";
    m.parts.push_back(Part::text_part("a"));
    EXPECT_EQ(written(m).dump(-1),
              R"({"kind":"message","messageId":"m1","parts":[{"kind":"text","text":"a"}],"role":"user"})");

    m.role = Role::agent;
    m.parts.clear();
    // A set but empty taskId is written, while an unset one, as in the first dump, is not; an
    // empty parts list is written, while empty referenceTaskIds and extensions were not.
    m.taskId = "";
    m.contextId = "c";
    m.referenceTaskIds = {"r"};
    m.extensions = {"e1", "e2"};
    m.metadata = json{{"a", 1}};
    EXPECT_EQ(written(m).dump(-1),
              R"({"contextId":"c","extensions":["e1","e2"],"kind":"message","messageId":"m1",)"
              R"("metadata":{"a":1},"parts":[],"referenceTaskIds":["r"],"role":"agent","taskId":""})");
}

TEST(A2ATypes, MessageReaderSetsPresentIdsAndRefusesNonStringListElements) {
    // A null taskId and a numeric contextId both read as set but empty.
    Message m = read<Message>(R"({"role":"agent","taskId":null,"contextId":5,"parts":[1,{"kind":"data"}]})");
    EXPECT_EQ(m.role, Role::agent);
    EXPECT_EQ(m.kind, "message");
    ASSERT_TRUE(m.taskId.has_value());
    EXPECT_EQ(*m.taskId, "");
    ASSERT_TRUE(m.contextId.has_value());
    EXPECT_EQ(*m.contextId, "");
    ASSERT_EQ(m.parts.size(), 2u);
    EXPECT_EQ(m.parts[0].kind, "text");  // a non-object element gives a default-read part
    EXPECT_EQ(m.parts[1].kind, "data");

    // A kind other than message is kept, and a referenceTaskIds that is not an array is ignored
    // rather than thrown on.
    m = read<Message>(R"({"kind":"other","referenceTaskIds":"not a list"})");
    EXPECT_EQ(m.kind, "other");
    EXPECT_FALSE(m.taskId.has_value());
    EXPECT_TRUE(m.referenceTaskIds.empty());

    // An array holding a non-string element does throw json::exception, unlike a non-array value.
    for (const char* text : {R"({"referenceTaskIds":["a",1]})", R"({"extensions":[null]})"}) {
        Message bad;
        EXPECT_THROW(from_json(json::parse(text), bad), json::exception) << text;
    }
}

TEST(A2ATypes, TaskWriterAndReader) {
    Task t;
    // A default Task writes empty id and contextId, kind task and a submitted status, and leaves
    // out its empty lists and unset fields.
    EXPECT_EQ(written(t).dump(-1), R"({"contextId":"","id":"","kind":"task","status":{"state":"submitted"}})");

    t.id = "t";
    t.status.state = TaskState::completed;
    t.status.timestamp = "2026-01-01T00:00:00Z";
    Message reply;
    reply.role = Role::agent;
    reply.parts.push_back(Part::text_part("done"));
    t.status.message = reply;
    t.history.push_back(reply);
    Artifact a;
    a.artifactId = "a";
    // An empty but present name is written; the empty metadata object below is not.
    a.name = "";
    t.artifacts.push_back(a);
    t.metadata = json::object();
    json j = written(t);
    EXPECT_EQ(j["artifacts"].dump(-1), R"([{"artifactId":"a","name":"","parts":[]}])");
    EXPECT_FALSE(j.contains("metadata"));
    EXPECT_EQ(j["status"]["timestamp"], json("2026-01-01T00:00:00Z"));

    Task back;
    from_json(j, back);
    // The read-back Task must write the same JSON, so reader and writer agree on every field set
    // here.
    EXPECT_EQ(written(back), j);
    EXPECT_EQ(back.status.message->parts.at(0).text, "done");

    // With no state the status reads as unknown; an empty timestamp and a null message read as
    // unset; a metadata array is kept.
    Task odd = read<Task>(R"({"kind":"message","status":{"timestamp":"","message":null},"metadata":[]})");
    EXPECT_EQ(odd.kind, "message");
    EXPECT_EQ(odd.status.state, TaskState::unknown);
    EXPECT_FALSE(odd.status.timestamp.has_value());
    EXPECT_FALSE(odd.status.message.has_value());
    EXPECT_EQ(odd.metadata, json::array());

    // A numeric id reads as empty, and a missing status keeps the default submitted state, unlike
    // a status object without state.
    Task no_status = read<Task>(R"({"id":7})");
    EXPECT_EQ(no_status.id, "");
    EXPECT_EQ(no_status.status.state, TaskState::submitted);
}

TEST(A2ATypes, SendParamsAndConfiguration) {
    MessageSendParams p;
    p.message.messageId = "m";
    // With no configuration or metadata set, only message is written.
    EXPECT_EQ(written(p).dump(-1), R"({"message":{"kind":"message","messageId":"m","parts":[],"role":"user"}})");

    p.configuration.emplace();
    // A configuration with nothing set is still written, as an empty object.
    EXPECT_EQ(written(p)["configuration"], json::object());
    p.configuration->acceptedOutputModes = {"text"};
    p.configuration->blocking = false;
    // A negative historyLength is written unchanged.
    p.configuration->historyLength = -3;
    p.metadata = json{{"x", true}};
    json j = written(p);
    EXPECT_EQ(j["configuration"].dump(-1), R"({"acceptedOutputModes":["text"],"blocking":false,"historyLength":-3})");

    MessageSendParams back;
    from_json(j, back);
    EXPECT_EQ(written(back), j);

    // A null historyLength reads as 0 and a non-boolean blocking as false, both as set values.
    auto c = read<MessageSendConfiguration>(R"({"historyLength":null,"blocking":"yes"})");
    ASSERT_TRUE(c.historyLength.has_value());
    EXPECT_EQ(*c.historyLength, 0);
    ASSERT_TRUE(c.blocking.has_value());
    EXPECT_FALSE(*c.blocking);
    c = read<MessageSendConfiguration>(R"({"historyLength":4294967296})");
    EXPECT_EQ(*c.historyLength, 0);  // out of range reads as the default
}

TEST(A2ATypes, CardReadFromJsonWritesBackVerbatim) {
    // A card read from JSON writes back its raw input unchanged, custom key included, even after
    // name is changed; fields absent from it read with defaults such as JSONRPC.
    AgentCard card = read<AgentCard>(R"({"name":"x","custom":1})");
    card.name = "changed";
    EXPECT_EQ(written(card).dump(-1), R"({"custom":1,"name":"x"})");
    EXPECT_EQ(card.preferredTransport, "JSONRPC");

    card = read<AgentCard>(R"({"skills":[{"id":"s1","name":"n"},"s2",{"name":"z"},{"id":null}],)"
                           R"("capabilities":{"streaming":true,"extendedAgentCard":true},)"
                           R"("supportsAuthenticatedExtendedCard":true,"preferredTransport":"GRPC",)"
                           R"("defaultInputModes":["text"]})");
    // Only the id of each skill object is kept: a plain string or an object without id is skipped,
    // and a null id reads as empty.
    EXPECT_EQ(card.skills, (std::vector<std::string>{"s1", ""}));
    EXPECT_TRUE(card.capabilities.streaming);
    EXPECT_FALSE(card.capabilities.pushNotifications);
    EXPECT_TRUE(card.capabilities.extendedAgentCard);
    EXPECT_TRUE(card.supportsAuthenticatedExtendedCard);
    EXPECT_EQ(card.preferredTransport, "GRPC");
    EXPECT_EQ(card.defaultInputModes, std::vector<std::string>{"text"});

    AgentCard bad;
    // Non-string mode entries throw, as with Message lists.
    EXPECT_THROW(from_json(json::parse(R"({"defaultOutputModes":[1]})"), bad), json::exception);
}

TEST(A2ATypes, CardBuiltInCodeWritesTheFullFormAndReadsBack) {
    AgentCard card;
    card.name = "x";
    // A card built in code writes every field, with extendedAgentCard left out while false.
    EXPECT_EQ(written(card).dump(-1),
              R"({"capabilities":{"pushNotifications":false,"streaming":false},"defaultInputModes":[],)"
              R"("defaultOutputModes":[],"description":"","name":"x","preferredTransport":"JSONRPC",)"
              R"("protocolVersion":"","skills":[],"supportsAuthenticatedExtendedCard":false,"url":"",)"
              R"("version":""})");

    card.skills = {"a"};
    card.capabilities.extendedAgentCard = true;
    json j = written(card);
    // Each skill id becomes a full skill object, using the id as name and building the description
    // from it.
    EXPECT_EQ(j["skills"].dump(-1), R"([{"description":"Skill: a","id":"a","name":"a","tags":[]}])");
    AgentCard back;
    from_json(j, back);
    EXPECT_EQ(back.skills, std::vector<std::string>{"a"});
    // The flag set in code does not survive the round trip, while back.raw holds the written JSON
    // for verbatim writing.
    EXPECT_FALSE(back.capabilities.extendedAgentCard);
    EXPECT_EQ(back.raw, j);
}

TEST(A2ATypes, UpdateEventsRoundTrip) {
    TaskStatusUpdateEvent s;
    s.taskId = "t";
    // final, the default submitted status and an empty contextId are all written.
    s.final = true;
    EXPECT_EQ(written(s).dump(-1),
              R"({"contextId":"","final":true,"kind":"status-update","status":{"state":"submitted"},"taskId":"t"})");

    TaskArtifactUpdateEvent a;
    a.artifact.artifactId = "x";
    a.artifact.parts.push_back(Part::text_part("p"));
    // append is written even at its default false.
    a.lastChunk = true;
    json j = written(a);
    EXPECT_EQ(j.dump(-1),
              R"({"append":false,"artifact":{"artifactId":"x","parts":[{"kind":"text","text":"p"}]},)"
              R"("contextId":"","kind":"artifact-update","lastChunk":true,"taskId":""})");
    TaskArtifactUpdateEvent back;
    from_json(j, back);
    EXPECT_EQ(written(back), j);
}

TEST(A2ATypes, ParseStreamEventPicksTheRecordByKind) {
    // A status update with no status object keeps the default submitted state, and only
    // status_event is filled.
    StreamEvent e = parse_stream_event(json::parse(R"({"kind":"status-update","final":true})"));
    EXPECT_EQ(e.type, StreamEventType::status);
    ASSERT_TRUE(e.status_event.has_value());
    EXPECT_FALSE(e.artifact_event.has_value());
    EXPECT_FALSE(e.task.has_value());
    EXPECT_TRUE(e.status_event->final);
    EXPECT_EQ(e.status_event->status.state, TaskState::submitted);

    // A status object without state reads as unknown.
    e = parse_stream_event(json::parse(R"({"kind":"status-update","status":{}})"));
    EXPECT_EQ(e.status_event->status.state, TaskState::unknown);

    e = parse_stream_event(json::parse(R"({"kind":"artifact-update","artifact":{"artifactId":"a"},"append":true})"));
    EXPECT_EQ(e.type, StreamEventType::artifact);
    ASSERT_TRUE(e.artifact_event.has_value());
    EXPECT_FALSE(e.status_event.has_value());
    EXPECT_EQ(e.artifact_event->artifact.artifactId, "a");
    EXPECT_TRUE(e.artifact_event->append);

    // Anything without a recognised kind string, including non-objects and null, falls back to a
    // Task read from it, here all defaults.
    for (const char* text : {"{}", "[1]", "null", R"({"kind":7})"}) {
        e = parse_stream_event(json::parse(text));
        EXPECT_EQ(e.type, StreamEventType::task) << text;
        ASSERT_TRUE(e.task.has_value());
        EXPECT_EQ(e.task->id, "");
        EXPECT_EQ(e.task->status.state, TaskState::submitted);
    }

    // A message-kind object also takes the Task route, keeping its kind and the fields Task
    // shares.
    e = parse_stream_event(json::parse(R"({"kind":"message","messageId":"m","contextId":"c"})"));
    EXPECT_EQ(e.type, StreamEventType::task);
    EXPECT_EQ(e.task->kind, "message");
    EXPECT_EQ(e.task->contextId, "c");
    EXPECT_EQ(e.task->status.state, TaskState::submitted);

    // A reader error inside the fallback Task, here a non-string extension in history, propagates
    // as json::exception.
    EXPECT_THROW(parse_stream_event(json::parse(R"({"history":[{"extensions":[1]}]})")), json::exception);
}

}  // namespace
}  // namespace zelvatro::a2a
