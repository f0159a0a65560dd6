// The mailbox's stored form: canonical text, and a reader that refuses every text that breaks one
// of the mailbox's invariants.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collaboration_test_support.hpp"
#include "zelvatro/a2a/collaboration_mailbox.hpp"

namespace zelvatro::a2a {
namespace {

using testing::FakeClock;
using testing::invocation_for;
using testing::make_version;
using testing::valid_envelope;
using testing::valid_spec;
using R = CollaborationSubmitResult;

// The second link has another id and another sender, the same receiver as valid_spec, and empty
// capability and effect lists. Empty lists are allowed, so create accepts it.
CollaborationLinkSpec second_spec() {
    auto spec = valid_spec("link-2");
    spec.sender_owner_scope = "owner-c";
    spec.sender_agent_id = "agent-c";
    spec.capability_allowlist = {};
    spec.effect_allowlist = {};
    return spec;
}

// Two links (link-2 revoked later), plain records corr-1 #1..3, program records corr-p #1..2,
// and one record each acknowledged and canceled.
CollaborationMailbox populated() {
    // The mailbox belongs to the receiver, so both links must name owner-b/agent-b as receiver to
    // be accepted.
    CollaborationMailbox m("owner-b", "agent-b");
    // accept_link takes a proposed link and the receiver's token; the mailbox keeps its own
    // accepted copy.
    m.accept_link(CollaborationLink::create(valid_spec()), "token-1");
    m.accept_link(CollaborationLink::create(second_spec()), "token-2");
    // These separately accepted copies serve only to build envelopes; submissions are checked
    // against the links the mailbox holds.
    const CollaborationLink link1 = CollaborationLink::create(valid_spec()).accept("agent-b", "x");
    const CollaborationLink link2 = CollaborationLink::create(second_spec()).accept("agent-b", "x");
    const program::ProgramVersion version = make_version();
    // A helper that returns a value cannot use gtest's ASSERT macros, so an unexpected result
    // throws instead, which fails the calling test.
    for (std::uint64_t s = 1; s <= 3; ++s)
        if (m.submit(valid_envelope(link1, "corr-1", s, "plain-" + std::to_string(s))) != R::accepted) throw 1;
    // Program records need the version and an invocation built to match the envelope. The second
    // one also carries an artifact, so that the artifact survives the stored form.
    for (std::uint64_t s = 1; s <= 2; ++s) {
        auto e = valid_envelope(link1, "corr-p", s, "prog-" + std::to_string(s), "task-p" + std::to_string(s));
        if (s == 2) e.artifacts = {{"artifact-1", "https://files/a1", "text/plain", 5}};
        if (m.submit_program(e, version, invocation_for(e, version)) != R::accepted) throw 2;
    }
    // This record is submitted before link-2 is revoked, so the revocation further down has a
    // record to mark.
    if (m.submit(valid_envelope(link2, "corr-2", 1, "other-1")) != R::accepted) throw 3;
    m.acknowledge("plain-1");
    // The sender revokes link-2; the round-trip test then finds the record other-1 carrying the
    // diagnostic "collaboration link revoked".
    m.revoke_link("link-2", "agent-c");
    return m;
}

// Index of the record with this idempotency key in a stored text.
std::size_t record_index(const json& stored, const std::string& key) {
    // A linear scan by idempotency key; a missing key throws, which fails the test that asked for
    // it.
    const auto& records = stored["records"].as_array();
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i]["envelope"]["idempotency_key"] == json(key)) return i;
    throw std::runtime_error("no record " + key);
}

// Round-tripping must reproduce the text byte for byte and also rebuild the lookup tables the
// stored text does not list separately.
TEST(CollaborationMailboxStore, RoundTripIsByteIdentical) {
    FakeClock clock;
    const CollaborationMailbox m = populated();
    const std::string text = m.serialize_canonical();
    const CollaborationMailbox read = CollaborationMailbox::parse(text);
    EXPECT_EQ(read.serialize_canonical(), text);
    EXPECT_EQ(read.owner_scope(), "owner-b");
    EXPECT_EQ(read.agent_id(), "agent-b");

    // The checks pin the layout: links appear in link-id order, plain records store a null
    // program_request, and program records store version and invocation as objects.
    const json stored = json::parse(text);
    EXPECT_EQ(stored["storage_schema_version"], json(2));
    ASSERT_EQ(stored["links"].size(), 2u);
    EXPECT_EQ(stored["links"][0]["spec"]["link_id"], json("link-1"));
    EXPECT_EQ(stored["links"][1]["state"], json("revoked"));
    const json& program_record = stored["records"][record_index(stored, "prog-1")];
    EXPECT_TRUE(program_record["program_request"]["version"].is_object());
    EXPECT_TRUE(program_record["program_request"]["invocation"].is_object());
    EXPECT_TRUE(stored["records"][record_index(stored, "plain-2")]["program_request"].is_null());
    EXPECT_EQ(stored["records"][record_index(stored, "other-1")]["diagnostic"], json("collaboration link revoked"));

    // The restored tables behave like the original ones.
    CollaborationMailbox again = CollaborationMailbox::parse(text);
    const CollaborationLink link1 = CollaborationLink::create(valid_spec()).accept("agent-b", "x");
    // After the restore the same rules hold: a repeated key with its sequence is a duplicate, a
    // used sequence under a new key is rejected, and only the next sequence (4) is accepted.
    EXPECT_EQ(again.submit(valid_envelope(link1, "corr-1", 2, "plain-2")), R::duplicate);
    EXPECT_EQ(again.submit(valid_envelope(link1, "corr-1", 3, "replay")), R::rejected);
    EXPECT_EQ(again.submit(valid_envelope(link1, "corr-1", 4, "plain-4")), R::accepted);
    EXPECT_EQ(again.get("plain-1")->state, CollaborationRecordState::acknowledged);
    EXPECT_EQ(again.get_program_request("prog-2")->invocation->artifact->uri, "https://files/a1");
    EXPECT_EQ(again.authorize_task("task-p1", {"owner-a", "agent-a"}, false), 1);
    // The run-id and correlation guards come back too.
    auto e = valid_envelope(link1, "corr-p", 3, "prog-3", "task-p1");
    const auto version = make_version();
    EXPECT_EQ(again.submit_program(e, version, invocation_for(e, version)), R::conflict);
    auto link2 = CollaborationLink::create(second_spec()).accept("agent-b", "x");
    (void)link2;
}

// An empty mailbox serializes with sorted keys and empty arrays. The reader refuses a bad schema
// version or wrong member types, but does not check that owner and agent ids are non-empty.
TEST(CollaborationMailboxStore, EmptyAndOutOfOrderTexts) {
    FakeClock clock;
    const CollaborationMailbox empty("owner-b", "agent-b");
    EXPECT_EQ(empty.serialize_canonical(),
              R"({"agent_id":"agent-b","links":[],"owner_scope":"owner-b","records":[],"storage_schema_version":2})");
    // The constructor would refuse these values; the reader does not test them.
    const CollaborationMailbox blank =
        CollaborationMailbox::parse(R"({"storage_schema_version":2,"owner_scope":"","agent_id":"","links":[],"records":[]})");
    EXPECT_EQ(blank.owner_scope(), "");

    const std::string text = populated().serialize_canonical();
    // Reversing both the records and the links must change the text yet parse to the same
    // canonical form, so the reader puts them back into order.
    json reversed = json::parse(text);
    json records = json::array();
    for (auto it = reversed["records"].as_array().rbegin(); it != reversed["records"].as_array().rend(); ++it)
        records.push_back(*it);
    reversed["records"] = records;
    json links = json::array({reversed["links"][1], reversed["links"][0]});
    reversed["links"] = links;
    ASSERT_NE(reversed.dump(), text);
    EXPECT_EQ(CollaborationMailbox::parse(reversed.dump()).serialize_canonical(), text);

    // Link expiry is decided later, not while reading.
    clock.set(testing::link_expiry_ms + 1);
    // Parsing after expiry keeps the expired link and writes the same text; only authentication,
    // which reads the clock, refuses the sender.
    const CollaborationMailbox expired = CollaborationMailbox::parse(text);
    EXPECT_EQ(expired.serialize_canonical(), text);
    EXPECT_FALSE(expired.authenticates_sender("link-1", {"owner-a", "agent-a"}));
}

// Each case breaks one invariant in the stored text and expects exactly the listed
// std::invalid_argument message. For example, changing agent_id fails on the links, since each
// link must name the mailbox's agent as receiver. Removing plain-1 leaves sequences 2 and 3, which
// counts as a gap because each correlation must start at sequence 1.
TEST(CollaborationMailboxStore, BrokenInvariantsAreRefused) {
    FakeClock clock;
    const json stored = json::parse(populated().serialize_canonical());
    // A proposed link text swapped in for accepted link-2 leaves record other-1 pointing at an
    // unaccepted link.
    const std::string proposed_link2 = CollaborationLink::create(second_spec()).serialize_canonical();
    // A version with different content gets another id, so an envelope bound to it no longer
    // matches its stored typed request.
    const std::string other_version_id = make_version({}, {}, "owner-b", "another").id();
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string message;
    };
    // Returns a reference into the document, so the edits below change the record in place.
    auto rec = [](json& j, const char* key) -> json& { return j["records"][record_index(j, key)]; };
    const std::vector<Case> cases = {
        {"storage version", [](json& j) { j["storage_schema_version"] = 1; },
         "Unsupported collaboration mailbox storage schema version"},
        {"owner not text", [](json& j) { j["owner_scope"] = 5; }, "Collaboration field 'owner_scope' must be a string"},
        {"no links", [](json& j) { j.erase("links"); }, "Collaboration field 'links' must be an array"},
        {"no records", [](json& j) { j["records"] = json::object(); }, "Collaboration field 'records' must be an array"},
        {"mailbox of another agent", [](json& j) { j["agent_id"] = "agent-z"; },
         "Collaboration mailbox link owner mismatch"},
        {"link twice", [](json& j) { j["links"].push_back(j["links"][0]); },
         "Collaboration mailbox contains duplicate link identity"},
        {"edited link", [](json& j) { j["links"][0]["spec"]["task_scope"] = "something else"; },
         "Collaboration link content hash mismatch"},
        {"link format", [](json& j) { j["links"][0].erase("format"); }, "Unknown collaboration link format"},
        {"record for another receiver", [&](json& j) { rec(j, "plain-2")["envelope"]["receiver_agent_id"] = "agent-z"; },
         "Collaboration mailbox record owner mismatch"},
        {"record on an unknown link", [&](json& j) { rec(j, "plain-2")["envelope"]["link_id"] = "link-9"; },
         "Collaboration mailbox record references an unknown link"},
        {"record from another sender", [&](json& j) { rec(j, "plain-2")["envelope"]["sender_agent_id"] = "agent-c"; },
         "Collaboration mailbox record/link identity mismatch"},
        {"record on a proposed link", [&](json& j) { j["links"][1] = json::parse(proposed_link2); },
         "Collaboration mailbox record references an unaccepted link"},
        {"same sequence twice",
         [&](json& j) {
             // The copy keeps plain-2's correlation and sequence under a fresh key, so only the
             // sequence check can catch it.
             json copy = rec(j, "plain-2");
             copy["envelope"]["idempotency_key"] = "plain-2b";
             j["records"].push_back(copy);
         },
         "Collaboration mailbox contains duplicate sequence identity"},
        {"gap: 1 and 3", [&](json& j) { j["records"].as_array_mut().erase(j["records"].as_array_mut().begin() + record_index(j, "plain-2")); },
         "Collaboration mailbox contains a sequence gap in correlation 'corr-1'"},
        {"gap: 2 and 3", [&](json& j) { j["records"].as_array_mut().erase(j["records"].as_array_mut().begin() + record_index(j, "plain-1")); },
         "Collaboration mailbox contains a sequence gap in correlation 'corr-1'"},
        {"key twice", [&](json& j) { rec(j, "plain-3")["envelope"]["idempotency_key"] = "other-1"; },
         "Collaboration mailbox contains duplicate idempotency key"},
        {"program request dropped", [&](json& j) { rec(j, "prog-1")["program_request"] = nullptr; },
         "Collaboration mailbox lost its typed Program request"},
        {"program request removed", [&](json& j) { rec(j, "prog-1").erase("program_request"); },
         "Collaboration mailbox lost its typed Program request"},
        {"invocation input edited", [&](json& j) { rec(j, "prog-1")["program_request"]["invocation"]["input"] = json::object(); },
         "Collaboration mailbox typed Program request mismatch"},
        {"invocation artifact edited",
         [&](json& j) { rec(j, "prog-2")["program_request"]["invocation"]["artifact"]["size_bytes"] = 6; },
         "Collaboration mailbox typed Program request mismatch"},
        {"envelope unbound", [&](json& j) { rec(j, "prog-1")["envelope"]["program_version_id"] = ""; },
         "Collaboration mailbox typed Program request mismatch"},
        {"envelope bound elsewhere", [&](json& j) { rec(j, "prog-1")["envelope"]["program_version_id"] = other_version_id; },
         "Collaboration ProgramVersion identity mismatch"},
        {"program request not object", [&](json& j) { rec(j, "prog-1")["program_request"] = "v"; },
         "Collaboration field 'program_request' must be an object"},
        {"no version", [&](json& j) { rec(j, "prog-1")["program_request"].erase("version"); },
         "Collaboration field 'version' must be an object"},
        {"no invocation", [&](json& j) { rec(j, "prog-1")["program_request"]["invocation"] = json::array(); },
         "Collaboration field 'invocation' must be an object"},
        {"unknown state", [&](json& j) { rec(j, "plain-2")["state"] = "done"; }, "Unknown collaboration record state"},
        {"diagnostic not text", [&](json& j) { rec(j, "plain-2")["diagnostic"] = nullptr; },
         "Collaboration field 'diagnostic' must be a string"},
        {"no envelope", [&](json& j) { rec(j, "plain-2").erase("envelope"); }, "Collaboration field 'envelope' must be an object"},
        {"malformed envelope", [&](json& j) { rec(j, "plain-2")["envelope"]["payload"] = "text"; },
         "Collaboration payload must be structured JSON"},
        {"envelope schema", [&](json& j) { rec(j, "plain-2")["envelope"]["storage_schema_version"] = 2; },
         "Unsupported collaboration envelope schema version"},
    };
    // Any other exception type is recorded as text instead of escaping, so one wrong case shows
    // its name rather than ending the test.
    for (const auto& c : cases) {
        json edited = stored;
        c.edit(edited);
        std::string got = "no exception";
        try {
            CollaborationMailbox::parse(edited.dump());
        } catch (const std::invalid_argument& e) {
            got = e.what();
        } catch (const std::exception& e) {
            got = std::string("wrong exception type: ") + e.what();
        }
        EXPECT_EQ(got, c.message) << c.name;
    }
    // Truncated JSON fails in the JSON reader before any mailbox check runs.
    EXPECT_THROW(CollaborationMailbox::parse("{\"storage_schema_version\":2,"), json::parse_error);
}

// The cost grows linearly with the records, and a sanitizer makes each one cost ten times as much:
// under one, a quarter of them runs every path the full count does (97 correlations, sequences of
// two digits, a stored text past 1 MiB) without taking minutes on a busy machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kManyRecords = 2'500;
#else
constexpr int kManyRecords = 10'000;
#endif

// Each index i goes to correlation i % 97 with sequence i / 97 + 1, so every correlation counts up
// from 1 without gaps. For example, i = 0 gives corr-0 #1, i = 97 gives corr-0 #2, and i = 195
// gives corr-1 #3. Keys and task ids are unique per i, and every tenth record is a Program
// request.
TEST(CollaborationMailboxStore, TenThousandRecordsRoundTrip) {
    FakeClock clock;
    CollaborationMailbox m("owner-b", "agent-b");
    m.accept_link(CollaborationLink::create(valid_spec()), "t");
    const CollaborationLink link = CollaborationLink::create(valid_spec()).accept("agent-b", "t");
    const program::ProgramVersion version = make_version();
    for (int i = 0; i < kManyRecords; ++i) {
        const std::string correlation = "corr-" + std::to_string(i % 97);
        const std::uint64_t sequence = static_cast<std::uint64_t>(i / 97) + 1;
        auto e = valid_envelope(link, correlation, sequence, "key-" + std::to_string(i), "task-" + std::to_string(i));
        const R r = i % 10 == 0 ? m.submit_program(e, version, invocation_for(e, version)) : m.submit(e);
        ASSERT_EQ(r, R::accepted) << i;
    }
    const std::string text = m.serialize_canonical();
    const CollaborationMailbox read = CollaborationMailbox::parse(text);
    // The snapshot count shows that no record was lost or merged while reading.
    EXPECT_EQ(read.snapshot().size(), static_cast<std::size_t>(kManyRecords));
    EXPECT_EQ(read.serialize_canonical(), text);
}

}  // namespace
}  // namespace zelvatro::a2a
