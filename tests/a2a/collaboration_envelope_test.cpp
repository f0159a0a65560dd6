// Collaboration envelopes: shape checks, the sender-side factory, the canonical text and its
// digest, the stored-text reader and the carrier A2A message.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collaboration_test_support.hpp"
#include "zelvatro/a2a/collaboration.hpp"

namespace zelvatro::a2a {
namespace {

using testing::FakeClock;
using testing::link_expiry_ms;
using testing::valid_spec;

// Other exception types are prefixed with "wrong exception type: " so that a mismatch shows in the
// exact-text comparisons below.
template <class F>
std::string invalid_argument_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception type: ") + e.what();
    }
    return "no exception";
}

// Built by hand, so the expected text does not depend on the factory.
CollaborationEnvelope fixed_envelope() {
    CollaborationEnvelope e;
    e.link_id = "link-1";
    e.sender_owner_scope = "owner-a";
    e.receiver_owner_scope = "owner-b";
    e.sender_agent_id = "agent-a";
    e.receiver_agent_id = "agent-b";
    e.sender_program_run_id = "sender-run-1";
    e.receiver_program_run_id = "task-1";
    e.a2a_task_id = "task-1";
    e.a2a_context_id = "context-1";
    e.message_id = "message-1";
    e.correlation_id = "corr-1";
    e.sequence = 1;
    e.kind = "request";
    e.idempotency_key = "key-1";
    e.payload = json{{"question", "how much?"}, {"n", json::array({1, 2})}};
    // The reference fields are identity, uri, media type and size; all four appear in the
    // serialized text.
    e.artifacts = {{"artifact-1", "https://files.example/a1", "text/plain", 12}};
    return e;
}

// The compact text with members in key order, and its digest as computed by sha256sum.
constexpr const char* fixed_text =
    R"({"a2a_context_id":"context-1","a2a_task_id":"task-1","artifacts":[{"artifact_identity":"artifact-1",)"
    R"("media_type":"text/plain","size_bytes":12,"uri":"https://files.example/a1"}],"correlation_id":"corr-1",)"
    R"("idempotency_key":"key-1","kind":"request","link_id":"link-1","message_id":"message-1",)"
    R"("payload":{"n":[1,2],"question":"how much?"},"program_version_id":"","receiver_agent_id":"agent-b",)"
    R"("receiver_owner_scope":"owner-b","receiver_program_run_id":"task-1","sender_agent_id":"agent-a",)"
    R"("sender_owner_scope":"owner-a","sender_program_run_id":"sender-run-1","sequence":1,)"
    R"("storage_schema_version":1})";
// Pinning the digest catches any change to the canonical form: one changed field, member order or
// number format gives a different value.
constexpr const char* fixed_digest = "sha256:b2b71641fb22250666db18c1fa1bd5eab65a0ffd48b79b42bbb8d75ebb0cfbfa";

// fixed_envelope sets neither program_version_id nor storage_schema_version, yet the text holds ""
// and 1, so both are written with their defaults. Parsing and re-serializing gives back the same
// text.
TEST(CollaborationEnvelope, CanonicalTextAndDigest) {
    const CollaborationEnvelope e = fixed_envelope();
    EXPECT_EQ(e.serialize_canonical(), fixed_text);
    EXPECT_EQ(e.content_hash(), fixed_digest);

    const CollaborationEnvelope read = CollaborationEnvelope::parse(fixed_text);
    EXPECT_EQ(read.serialize_canonical(), fixed_text);
    EXPECT_EQ(read.artifacts.size(), 1u);
    EXPECT_EQ(read.artifacts[0].size_bytes, 12u);

    // Setting program_version_id changes the digest and survives a round trip, so it is part of
    // the hashed content.
    CollaborationEnvelope bound = e;
    bound.program_version_id = "sha256:version";
    EXPECT_NE(bound.content_hash(), fixed_digest);
    EXPECT_EQ(CollaborationEnvelope::parse(bound.serialize_canonical()).program_version_id, "sha256:version");
}

// An invalid envelope must fail the same way in serialize_canonical, content_hash and
// collaboration_to_message, so all three run the same checks before producing output.
TEST(CollaborationEnvelope, ShapeChecks) {
    struct Case {
        const char* name;
        std::function<void(CollaborationEnvelope&)> edit;
        const char* message;  // nullptr: valid
    };
    // The default envelope reports link_id, the first required field. An empty kind with sequence
    // 0 reports kind, so emptiness is checked before the sequence rule. Empty arrays and objects
    // are accepted as payload, while strings, numbers and null are rejected.
    std::vector<Case> cases = {
        {"valid", [](auto&) {}, nullptr},
        {"default", [](auto& e) { e = CollaborationEnvelope{}; }, "Collaboration field 'link_id' must not be empty"},
        {"no program version needed", [](auto& e) { e.program_version_id.clear(); }, nullptr},
        {"sequence 0", [](auto& e) { e.sequence = 0; }, "Collaboration sequence must start at one"},
        {"string payload", [](auto& e) { e.payload = "text"; }, "Collaboration payload must be structured JSON"},
        {"number payload", [](auto& e) { e.payload = 4; }, "Collaboration payload must be structured JSON"},
        {"null payload", [](auto& e) { e.payload = nullptr; }, "Collaboration payload must be structured JSON"},
        {"empty array payload", [](auto& e) { e.payload = json::array(); }, nullptr},
        {"empty object payload", [](auto& e) { e.payload = json::object(); }, nullptr},
        {"empty identity", [](auto& e) { e.artifacts[0].artifact_identity.clear(); },
         "Collaboration field 'artifact_identity' must not be empty"},
        {"empty uri", [](auto& e) { e.artifacts[0].uri.clear(); }, "Collaboration field 'uri' must not be empty"},
        {"empty media type", [](auto& e) { e.artifacts[0].media_type.clear(); },
         "Collaboration field 'media_type' must not be empty"},
        {"duplicate identity", [](auto& e) { e.artifacts.push_back({"artifact-1", "https://elsewhere/x", "a/b", 0}); },
         "Collaboration envelope contains duplicate artifact identity"},
        {"empty before sequence", [](auto& e) { e.sequence = 0; e.kind.clear(); },
         "Collaboration field 'kind' must not be empty"},
    };
    // Each required string member, held as a pointer-to-member, becomes a case that blanks that
    // field and expects its name in the message.
    const std::vector<std::pair<const char*, std::string CollaborationEnvelope::*>> required = {
        {"link_id", &CollaborationEnvelope::link_id},
        {"sender_owner_scope", &CollaborationEnvelope::sender_owner_scope},
        {"receiver_owner_scope", &CollaborationEnvelope::receiver_owner_scope},
        {"sender_agent_id", &CollaborationEnvelope::sender_agent_id},
        {"receiver_agent_id", &CollaborationEnvelope::receiver_agent_id},
        {"sender_program_run_id", &CollaborationEnvelope::sender_program_run_id},
        {"receiver_program_run_id", &CollaborationEnvelope::receiver_program_run_id},
        {"a2a_task_id", &CollaborationEnvelope::a2a_task_id},
        {"a2a_context_id", &CollaborationEnvelope::a2a_context_id},
        {"message_id", &CollaborationEnvelope::message_id},
        {"correlation_id", &CollaborationEnvelope::correlation_id},
        {"kind", &CollaborationEnvelope::kind},
        {"idempotency_key", &CollaborationEnvelope::idempotency_key},
    };
    std::vector<std::string> messages;
    // The reserve matters because the cases keep c_str() pointers into messages: a reallocation
    // during push_back would move the strings and leave those pointers dangling.
    messages.reserve(required.size());
    for (const auto& [name, member] : required) {
        messages.push_back(std::string("Collaboration field '") + name + "' must not be empty");
        // The init-capture copies the pointer-to-member into each lambda, so every case blanks its
        // own field after the loop ends.
        cases.push_back({name, [member = member](auto& e) { e.*member = ""; }, messages.back().c_str()});
    }
    for (const auto& c : cases) {
        CollaborationEnvelope e = fixed_envelope();
        c.edit(e);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(e.serialize_canonical()) << c.name;
            continue;
        }
        // No text, digest or carrier is produced for an invalid envelope.
        EXPECT_EQ(invalid_argument_of([&] { e.serialize_canonical(); }), c.message) << c.name;
        EXPECT_EQ(invalid_argument_of([&] { e.content_hash(); }), c.message) << c.name;
        EXPECT_EQ(invalid_argument_of([&] { collaboration_to_message(e); }), c.message) << c.name;
    }
}

// create copies the scopes and agent ids from the link. It also requires the link to be accepted,
// not revoked and not expired, with the kind and every artifact identity on the link's allowlists.
TEST(CollaborationEnvelope, CreateChecksTheLink) {
    FakeClock clock;
    const CollaborationLink proposed = CollaborationLink::create(valid_spec());
    const CollaborationLink accepted = proposed.accept("agent-b", "token");
    // Only message id, kind and artifacts vary between calls, and the receiver run id and the task
    // id are both "task-1".
    auto create = [](const CollaborationLink& link, std::string message_id = "m-1", std::string kind = "request",
                     std::vector<CollaborationArtifactReference> artifacts = {}) {
        return CollaborationEnvelope::create(link, "sender-run", "task-1", "task-1", "ctx-1", std::move(message_id),
                                             "corr", 1, std::move(kind), "key", json::object(), std::move(artifacts));
    };
    const CollaborationEnvelope e = create(accepted, "m-1", "request", {{"artifact-2", "u", "t", 0}});
    EXPECT_EQ(e.link_id, "link-1");
    EXPECT_EQ(e.sender_owner_scope, "owner-a");
    EXPECT_EQ(e.receiver_owner_scope, "owner-b");
    EXPECT_EQ(e.sender_agent_id, "agent-a");
    EXPECT_EQ(e.receiver_agent_id, "agent-b");
    EXPECT_EQ(e.program_version_id, "");
    EXPECT_EQ(e.a2a_context_id, "ctx-1");

    const char* live = "Collaboration envelope requires an accepted, live link";
    // The link checks run before the field checks: a proposed or revoked link fails with the
    // live-link text even though message_id is empty.
    EXPECT_EQ(invalid_argument_of([&] { create(proposed, ""); }), live);
    EXPECT_EQ(invalid_argument_of([&] { create(accepted.revoke("agent-a"), ""); }), live);
    // With an accepted link, the same empty message id fails the field check instead.
    EXPECT_EQ(invalid_argument_of([&] { create(accepted, ""); }), "Collaboration field 'message_id' must not be empty");
    EXPECT_EQ(invalid_argument_of([&] { create(accepted, "m", "gossip"); }),
              "Collaboration message kind is outside the link allowlist");
    EXPECT_EQ(invalid_argument_of([&] { create(accepted, "m", "request", {{"artifact-9", "u", "t", 0}}); }),
              "Collaboration artifact is outside the link allowlist");
    // Setting the fake clock exactly to the expiry time makes the link no longer live. So liveness
    // is read from the clock at create time, and the expiry instant itself already counts as
    // expired.
    clock.set(link_expiry_ms);
    EXPECT_EQ(invalid_argument_of([&] { create(accepted); }), live);
}

TEST(CollaborationEnvelope, ParseMessages) {
    const json stored = json::parse(fixed_text);
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        const char* message;  // nullptr: reads
    };
    // Unknown members are ignored, and program_version_id may be missing but not null.
    // storage_schema_version must be present, and 2 is rejected. A missing payload gets its own
    // message, separate from a wrong payload type. A non-object artifact reports
    // artifact_identity, the first member read.
    const std::vector<Case> cases = {
        {"no program version", [](json& j) { j.erase("program_version_id"); }, nullptr},
        {"extra member", [](json& j) { j["extra"] = 1; }, nullptr},
        {"array payload", [](json& j) { j["payload"] = json::array(); }, nullptr},
        {"schema 2", [](json& j) { j["storage_schema_version"] = 2; }, "Unsupported collaboration envelope schema version"},
        {"no schema", [](json& j) { j.erase("storage_schema_version"); },
         "Collaboration field 'storage_schema_version' must be unsigned"},
        {"program version null", [](json& j) { j["program_version_id"] = nullptr; },
         "Collaboration field 'program_version_id' must be a string"},
        {"task id number", [](json& j) { j["a2a_task_id"] = 3; }, "Collaboration field 'a2a_task_id' must be a string"},
        {"no kind", [](json& j) { j.erase("kind"); }, "Collaboration field 'kind' must be a string"},
        {"negative sequence", [](json& j) { j["sequence"] = -1; }, "Collaboration field 'sequence' must be unsigned"},
        {"sequence 0", [](json& j) { j["sequence"] = 0; }, "Collaboration sequence must start at one"},
        {"no payload", [](json& j) { j.erase("payload"); }, "Collaboration payload is required"},
        {"text payload", [](json& j) { j["payload"] = "hello"; }, "Collaboration payload must be structured JSON"},
        {"null payload", [](json& j) { j["payload"] = nullptr; }, "Collaboration payload must be structured JSON"},
        {"artifacts object", [](json& j) { j["artifacts"] = json::object(); },
         "Collaboration field 'artifacts' must be an array"},
        {"artifact size text", [](json& j) { j["artifacts"][0]["size_bytes"] = "12"; },
         "Collaboration field 'size_bytes' must be unsigned"},
        {"artifact uri missing", [](json& j) { j["artifacts"][0].erase("uri"); },
         "Collaboration field 'uri' must be a string"},
        {"artifact not object", [](json& j) { j["artifacts"][0] = 5; },
         "Collaboration field 'artifact_identity' must be a string"},
        {"empty link id", [](json& j) { j["link_id"] = ""; }, "Collaboration field 'link_id' must not be empty"},
    };
    for (const auto& c : cases) {
        json edited = stored;
        c.edit(edited);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(CollaborationEnvelope::parse(edited.dump())) << c.name;
        } else {
            EXPECT_EQ(invalid_argument_of([&] { CollaborationEnvelope::parse(edited.dump()); }), c.message) << c.name;
        }
    }
    json no_version = stored;
    no_version.erase("program_version_id");
    // A missing program_version_id reads back as the empty string.
    EXPECT_EQ(CollaborationEnvelope::parse(no_version.dump()).program_version_id, "");
    // Syntax errors come out as the JSON library's parse_error, not invalid_argument.
    EXPECT_THROW(CollaborationEnvelope::parse("{\"link_id\""), json::parse_error);
}

// The carrier is a user message with one data part holding the envelope and a format tag. Its ids
// are copied from the envelope, and its metadata repeats the link, correlation and idempotency
// values.
TEST(CollaborationEnvelope, CarrierMessageAndBack) {
    CollaborationEnvelope e = fixed_envelope();
    Message m = collaboration_to_message(e);
    EXPECT_EQ(m.role, Role::user);
    EXPECT_EQ(m.messageId, "message-1");
    EXPECT_EQ(m.taskId, "task-1");
    EXPECT_EQ(m.contextId, "context-1");
    ASSERT_EQ(m.parts.size(), 1u);
    EXPECT_EQ(m.parts[0].kind, "data");
    EXPECT_EQ(m.parts[0].text, "");
    EXPECT_TRUE(m.parts[0].file.is_null());
    EXPECT_TRUE(m.parts[0].metadata.is_null());
    // The dump embeds exactly fixed_text under "envelope", so the part carries the canonical
    // member text unchanged.
    EXPECT_EQ(m.parts[0].data.dump(), std::string(R"({"envelope":)") + fixed_text +
                                          R"(,"format":"zelvatro-a2a-collaboration-v1"})");
    EXPECT_EQ(m.metadata, (json{{"zelvatro_collaboration", true},
                                {"link_id", "link-1"},
                                {"correlation_id", "corr-1"},
                                {"idempotency_key", "key-1"}}));
    EXPECT_EQ(collaboration_from_message(m).serialize_canonical(), fixed_text);

    // Through the wire form of the message as well.
    json wire;
    to_json(wire, m);
    Message received;
    from_json(json::parse(wire.dump()), received);
    EXPECT_EQ(collaboration_from_message(received).content_hash(), fixed_digest);

    e.program_version_id = "sha256:v";
    m = collaboration_to_message(e);
    EXPECT_EQ(m.metadata["program_version_id"], json("sha256:v"));
    // The version id adds a fifth metadata member; when the id is empty, only the four members
    // above appear.
    EXPECT_EQ(m.metadata.size(), 5u);
}

// Parts are scanned in order. The first part of kind "data" whose format is the tag string and
// whose envelope is an object is taken.
TEST(CollaborationEnvelope, FromMessageTakesTheFirstMatchingPart) {
    const Message carrier = collaboration_to_message(fixed_envelope());
    const Part good = carrier.parts[0];
    Part other_format = good;
    other_format.data["format"] = "something-else";
    Part envelope_not_object = good;
    envelope_not_object.data["envelope"] = json::array();
    Part format_not_text = good;
    format_not_text.data["format"] = 1;
    Part text = Part::text_part("zelvatro-a2a-collaboration-v1");
    Part text_kind_with_data = good;
    text_kind_with_data.kind = "text";
    Part malformed = good;
    // Sequence 0 lets this part match on format but fail envelope validation.
    malformed.data["envelope"]["sequence"] = 0u;

    Message m;
    // Each of these parts fails exactly one match condition, so none is taken.
    m.parts = {text, other_format, envelope_not_object, format_not_text, text_kind_with_data};
    EXPECT_EQ(invalid_argument_of([&] { collaboration_from_message(m); }),
              "A2A message does not carry a Zelvatro collaboration envelope");
    EXPECT_EQ(invalid_argument_of([&] { collaboration_from_message(Message{}); }),
              "A2A message does not carry a Zelvatro collaboration envelope");

    m.parts.push_back(good);
    EXPECT_EQ(collaboration_from_message(m).serialize_canonical(), fixed_text);
    // The metadata and the message's own ids are not consulted.
    m.metadata = nullptr;
    m.messageId = "other";
    EXPECT_EQ(collaboration_from_message(m).message_id, "message-1");

    // A malformed matching part fails even when a later part would match.
    m.parts = {text, malformed, good};
    // A matching but invalid part raises its error at once, and the later good part is never
    // tried.
    EXPECT_EQ(invalid_argument_of([&] { collaboration_from_message(m); }), "Collaboration sequence must start at one");
}

// bind_program returns a copy with program_version_id set to version.id() and leaves its input
// unchanged; a second bind replaces the id. It rejects a version whose owner differs from
// receiver_owner_scope, and it still runs the field checks.
TEST(CollaborationEnvelope, BindProgram) {
    const CollaborationEnvelope e = fixed_envelope();
    const program::ProgramVersion version = testing::make_version();
    const CollaborationEnvelope bound = CollaborationEnvelope::bind_program(e, version);
    EXPECT_EQ(bound.program_version_id, version.id());
    EXPECT_EQ(e.program_version_id, "");
    EXPECT_NE(bound.content_hash(), e.content_hash());
    EXPECT_EQ(collaboration_to_message(bound).metadata["program_version_id"], json(version.id()));

    const program::ProgramVersion other = testing::make_version({}, {}, "owner-b", "other");
    EXPECT_EQ(CollaborationEnvelope::bind_program(bound, other).program_version_id, other.id());
    EXPECT_EQ(invalid_argument_of([&] { CollaborationEnvelope::bind_program(e, testing::make_version({}, {}, "owner-a")); }),
              "Collaboration ProgramVersion owner does not match receiver owner scope");
    CollaborationEnvelope malformed = e;
    malformed.correlation_id.clear();
    EXPECT_EQ(invalid_argument_of([&] { CollaborationEnvelope::bind_program(malformed, version); }),
              "Collaboration field 'correlation_id' must not be empty");
}

// A default envelope is enough here, so is_terminal needs no valid fields. The cases show an
// exact, case-sensitive match: "Completed", "cancelled" and input-required are not terminal.
TEST(CollaborationEnvelope, TerminalKinds) {
    CollaborationEnvelope e;
    for (const char* kind : {"completed", "failed", "canceled", "rejected", "terminal", "auth-required"}) {
        e.kind = kind;
        EXPECT_TRUE(e.is_terminal()) << kind;
    }
    for (const char* kind : {"request", "Completed", "cancelled", "", "input-required"}) {
        e.kind = kind;
        EXPECT_FALSE(e.is_terminal()) << kind;
    }
}

}  // namespace
}  // namespace zelvatro::a2a
