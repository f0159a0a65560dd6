// Collaboration links: checks of their terms (`spec`), the proposed/accepted/revoked transitions, expiry,
// allowlists, and the stored form with its content hash.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collaboration_sha256.hpp"
#include "collaboration_test_support.hpp"
#include "zelvatro/a2a/collaboration.hpp"

namespace zelvatro::a2a {
namespace {

using testing::accepted_link;
using testing::FakeClock;
using testing::link_expiry_ms;
using testing::valid_spec;

using testing::failure_of;

// Each case starts from a fresh valid spec, applies one edit, and expects create either to succeed
// or to throw std::invalid_argument with exactly the listed text. Only the first failing check is
// reported, so the list also fixes the order of the checks. For example, "schema before fields"
// breaks both the schema version and link_id, and expects only the schema message. The "default"
// case shows that a default-constructed spec gets past the version check and fails first on
// link_id.
TEST(CollaborationLinkSpec, ChecksInOrder) {
    // name labels a failing case, edit mutates the spec copy in place, and a null message means
    // create must succeed.
    struct Case {
        const char* name;
        std::function<void(CollaborationLinkSpec&)> edit;
        const char* message;  // nullptr: valid
    };
    // Boundaries worth keeping when the checks change: max_retries 1000 passes and 1001 fails. A
    // zero expiry and a zero acknowledgement timeout share one message. An empty string inside a
    // list is reported as an empty field, while a repeated value is reported as a duplicate.
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, nullptr},
        {"default", [](auto& s) { s = CollaborationLinkSpec{}; }, "Collaboration field 'link_id' must not be empty"},
        {"schema 3", [](auto& s) { s.schema_version = 3; }, "Unsupported collaboration link schema version"},
        {"schema before fields", [](auto& s) { s.schema_version = 1; s.link_id.clear(); },
         "Unsupported collaboration link schema version"},
        {"sender owner", [](auto& s) { s.sender_owner_scope.clear(); },
         "Collaboration field 'sender_owner_scope' must not be empty"},
        {"receiver owner", [](auto& s) { s.receiver_owner_scope.clear(); },
         "Collaboration field 'receiver_owner_scope' must not be empty"},
        {"sender agent", [](auto& s) { s.sender_agent_id.clear(); },
         "Collaboration field 'sender_agent_id' must not be empty"},
        {"receiver agent", [](auto& s) { s.receiver_agent_id.clear(); },
         "Collaboration field 'receiver_agent_id' must not be empty"},
        {"task scope", [](auto& s) { s.task_scope.clear(); }, "Collaboration field 'task_scope' must not be empty"},
        {"same owner", [](auto& s) { s.receiver_owner_scope = s.sender_owner_scope; },
         "Collaboration link must cross owner scopes"},
        {"same agent", [](auto& s) { s.receiver_agent_id = s.sender_agent_id; },
         "Collaboration link requires distinct agent identities"},
        {"empty capability", [](auto& s) { s.capability_allowlist.push_back(""); },
         "Collaboration field 'capability_allowlist' must not be empty"},
        {"duplicate effect", [](auto& s) { s.effect_allowlist = {"e", "f", "e"}; },
         "Collaboration field 'effect_allowlist' contains a duplicate"},
        {"duplicate artifact", [](auto& s) { s.artifact_allowlist.push_back("artifact-1"); },
         "Collaboration field 'artifact_allowlist' contains a duplicate"},
        {"duplicate right", [](auto& s) { s.cancellation_rights = {"sender", "sender"}; },
         "Collaboration field 'cancellation_rights' contains a duplicate"},
        {"empty kind", [](auto& s) { s.message_kind_allowlist = {""}; },
         "Collaboration field 'message_kind_allowlist' must not be empty"},
        {"no kinds", [](auto& s) { s.message_kind_allowlist.clear(); },
         "Collaboration link requires an explicit message-kind allowlist"},
        {"no expiry", [](auto& s) { s.expires_at_unix_ms = 0; },
         "Collaboration link expiry and acknowledgement timeout are required"},
        {"no ack timeout", [](auto& s) { s.acknowledgement_timeout_ms = 0; },
         "Collaboration link expiry and acknowledgement timeout are required"},
        {"1000 retries", [](auto& s) { s.max_retries = 1000; }, nullptr},
        {"1001 retries", [](auto& s) { s.max_retries = 1001; }, "Collaboration link retry limit is unreasonable"},
        {"unknown right", [](auto& s) { s.cancellation_rights = {"receiver", "anyone"}; },
         "Unknown collaboration cancellation right"},
        {"empty lists", [](auto& s) {
             // Clearing these four lists is accepted, unlike message_kind_allowlist, whose
             // clearing is refused in the "no kinds" case.
             s.capability_allowlist.clear();
             s.effect_allowlist.clear();
             s.artifact_allowlist.clear();
             s.cancellation_rights.clear();
         }, nullptr},
    };
    // The spec is rebuilt on every pass, so one case's edit never leaks into the next.
    for (const auto& c : cases) {
        CollaborationLinkSpec spec = valid_spec();
        c.edit(spec);
        // A null message takes the success branch; otherwise the expected text is compared with
        // what failure_of yields for the create call.
        if (c.message == nullptr) {
            EXPECT_NO_THROW(CollaborationLink::create(spec)) << c.name;
        } else {
            EXPECT_EQ(failure_of<std::invalid_argument>([&] { CollaborationLink::create(spec); }), c.message)
                << c.name;
        }
    }
}

// Parsing a state name is an exact match: case, trailing spaces and the empty string are all
// refused.
TEST(CollaborationLinkState, Texts) {
    EXPECT_EQ(to_string(CollaborationLinkState::proposed), "proposed");
    EXPECT_EQ(to_string(CollaborationLinkState::accepted), "accepted");
    EXPECT_EQ(to_string(CollaborationLinkState::revoked), "revoked");
    // An out-of-range enum value prints as "unknown", yet the loop below shows that "unknown" does
    // not parse back, so the two functions are inverses only for the three real states.
    EXPECT_EQ(to_string(static_cast<CollaborationLinkState>(7)), "unknown");
    EXPECT_EQ(collaboration_link_state_from_string("revoked"), CollaborationLinkState::revoked);
    for (const char* text : {"Accepted", "accepted ", "", "unknown"})
        EXPECT_EQ(failure_of<std::invalid_argument>([&] { collaboration_link_state_from_string(text); }),
                  "Unknown collaboration link state")
            << text;
}

// accept and revoke are called on const links and return new links, leaving their source's state
// and hash unchanged. FakeClock supplies the time the links compare against their expiry, as the
// clock.set calls below show.
TEST(CollaborationLink, TransitionsReturnNewLinks) {
    FakeClock clock;
    const CollaborationLink proposed = CollaborationLink::create(valid_spec());
    EXPECT_EQ(proposed.state(), CollaborationLinkState::proposed);
    // A proposed link carries no consent proof; the fingerprint appears only after accept.
    EXPECT_EQ(proposed.consent_fingerprint(), "");

    // accept takes the accepting agent's id and the raw consent token; only the token's digest is
    // kept.
    const CollaborationLink accepted = proposed.accept("agent-b", "abc");
    EXPECT_EQ(proposed.state(), CollaborationLinkState::proposed);
    EXPECT_EQ(accepted.state(), CollaborationLinkState::accepted);
    // The fingerprint is the digest of the token's bytes.
    EXPECT_EQ(accepted.consent_fingerprint(),
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Either participant may revoke: here the sender revokes the accepted link, and further down
    // the receiver revokes the proposed one.
    const CollaborationLink revoked = accepted.revoke("agent-a");
    EXPECT_EQ(accepted.state(), CollaborationLinkState::accepted);
    EXPECT_EQ(revoked.state(), CollaborationLinkState::revoked);
    // Revocation keeps the consent fingerprint, so a revoked link still shows who consented.
    EXPECT_EQ(revoked.consent_fingerprint(), accepted.consent_fingerprint());
    EXPECT_EQ(proposed.revoke("agent-b").state(), CollaborationLinkState::revoked);

    // The content hash covers the state and the fingerprint, so every real transition changes it.
    EXPECT_NE(proposed.content_hash(), accepted.content_hash());
    EXPECT_NE(accepted.content_hash(), revoked.content_hash());
    EXPECT_NE(proposed.content_hash(), proposed.revoke("agent-a").content_hash());
    // Revoking an already revoked link returns an equal link, so the hash does not move.
    EXPECT_EQ(revoked.revoke("agent-b").content_hash(), revoked.content_hash());
    // Revoking a revoked link needs no participant: nothing changes.
    EXPECT_EQ(revoked.revoke("stranger").serialize_canonical(), revoked.serialize_canonical());
    // Revocation ignores the expiry.
    clock.set(link_expiry_ms + 5);
    // With the clock past expiry, revoke still succeeds.
    EXPECT_EQ(accepted.revoke("agent-b").state(), CollaborationLinkState::revoked);
}

// A call on a link in the wrong state throws std::logic_error, while bad arguments throw
// std::invalid_argument.
TEST(CollaborationLink, RefusedTransitions) {
    FakeClock clock;
    const CollaborationLink proposed = CollaborationLink::create(valid_spec());
    const CollaborationLink accepted = proposed.accept("agent-b", "token");
    EXPECT_EQ(failure_of<std::logic_error>([&] { accepted.accept("agent-b", "token"); }),
              "Only a proposed collaboration link may be accepted");
    // A revoked link cannot return to accepted, even with the receiver's identity and a token.
    EXPECT_EQ(failure_of<std::logic_error>([&] { accepted.revoke("agent-a").accept("agent-b", "token"); }),
              "Only a proposed collaboration link may be accepted");
    // Only the receiver named in the spec may accept; here the sender tries.
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { proposed.accept("agent-a", "token"); }),
              "Collaboration consent identity does not match receiver");
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { proposed.accept("agent-b", ""); }),
              "Collaboration field 'consent_token' must not be empty");
    // The participant test applies to links that are not yet revoked; a revoked link skips it.
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { accepted.revoke("agent-c"); }),
              "Only link participants may revoke collaboration");
    // The not-proposed test runs before the identity test.
    EXPECT_THROW(accepted.accept("agent-a", ""), std::logic_error);
}

// The clock starts one millisecond before expiry, so creating the link and accepting it both
// happen while the invitation is still open.
TEST(CollaborationLink, InvitationExpiresAtTheExpiryMillisecond) {
    FakeClock clock(link_expiry_ms - 1);
    const CollaborationLink proposed = CollaborationLink::create(valid_spec());
    EXPECT_EQ(proposed.accept("agent-b", "token").state(), CollaborationLinkState::accepted);
    // At exactly the expiry millisecond the invitation is closed, so the boundary is exclusive: a
    // time t is expired once t >= expiry. Expiry throws std::runtime_error, unlike the state and
    // argument failures.
    clock.set(link_expiry_ms);
    EXPECT_EQ(failure_of<std::runtime_error>([&] { proposed.accept("agent-b", "token"); }),
              "Collaboration link invitation has expired");
    clock.set(link_expiry_ms + 1000);
    EXPECT_THROW(proposed.accept("agent-b", "token"), std::runtime_error);

    // is_expired takes the time as an argument instead of reading the clock, and it uses the same
    // boundary as accept.
    EXPECT_FALSE(proposed.is_expired(link_expiry_ms - 1));
    EXPECT_TRUE(proposed.is_expired(link_expiry_ms));
}

// A permission needs both an accepted, unexpired link and an exact entry in the matching list.
// Limiting cancellation_rights to the receiver shows that the rights map roles to the two agents.
TEST(CollaborationLink, PermissionsNeedALiveLinkAndAListedValue) {
    FakeClock clock;
    auto spec = valid_spec();
    spec.cancellation_rights = {"receiver"};
    const CollaborationLink proposed = CollaborationLink::create(spec);
    const CollaborationLink accepted = proposed.accept("agent-b", "token");
    const CollaborationLink revoked = accepted.revoke("agent-a");

    // These values are taken from valid_spec's lists; each query checks only its own list.
    EXPECT_TRUE(accepted.permits_capability("cap.write"));
    EXPECT_TRUE(accepted.permits_effect("effect.notify"));
    EXPECT_TRUE(accepted.permits_artifact("artifact-2"));
    EXPECT_TRUE(accepted.permits_message_kind("completed"));
    EXPECT_TRUE(accepted.permits_cancellation("agent-b"));
    EXPECT_FALSE(accepted.permits_cancellation("agent-a"));  // the sender holds no right here
    EXPECT_FALSE(accepted.permits_cancellation("agent-c"));
    // Matching is exact: a different case or a prefix of a listed capability is refused.
    EXPECT_FALSE(accepted.permits_capability("cap.Write"));
    EXPECT_FALSE(accepted.permits_capability("cap"));
    EXPECT_FALSE(accepted.permits_effect("cap.read"));  // each list stands alone
    EXPECT_FALSE(accepted.permits_message_kind(""));

    // A proposed link and a revoked link deny every permission, even for values their spec lists.
    for (const CollaborationLink* link : {&proposed, &revoked}) {
        EXPECT_FALSE(link->permits_capability("cap.write"));
        EXPECT_FALSE(link->permits_effect("effect.notify"));
        EXPECT_FALSE(link->permits_artifact("artifact-2"));
        EXPECT_FALSE(link->permits_message_kind("completed"));
        EXPECT_FALSE(link->permits_cancellation("agent-b"));
    }

    // A live link serves until one millisecond before expiry. At the expiry millisecond every
    // permission query fails and is_live turns false, using the same exclusive boundary as accept.
    clock.set(link_expiry_ms - 1);
    EXPECT_TRUE(accepted.permits_message_kind("request"));
    clock.set(link_expiry_ms);
    EXPECT_FALSE(accepted.permits_message_kind("request"));
    EXPECT_FALSE(accepted.permits_cancellation("agent-b"));
    EXPECT_FALSE(accepted.is_live());

    // The clock goes back before expiry, since accept below succeeds. An empty capability list
    // then allows no capability at all, including the empty string, not every capability.
    clock.set(1'000'000);
    spec.capability_allowlist.clear();
    const CollaborationLink empty = CollaborationLink::create(spec).accept("agent-b", "token");
    EXPECT_FALSE(empty.permits_capability("cap.read"));
    EXPECT_FALSE(empty.permits_capability(""));
}

// The stored text must reparse to a link whose own text is identical, in each of the three states.
TEST(CollaborationLink, StoredFormRoundTripsByteForByte) {
    FakeClock clock;
    const CollaborationLink proposed = CollaborationLink::create(valid_spec());
    // A proposed, an accepted and a revoked link are checked in turn, so state-dependent members
    // are covered.
    for (const CollaborationLink& link : {proposed, proposed.accept("agent-b", "t"), proposed.revoke("agent-a")}) {
        const std::string text = link.serialize_canonical();
        const CollaborationLink read = CollaborationLink::parse(text);
        EXPECT_EQ(read.serialize_canonical(), text);
        EXPECT_EQ(read.content_hash(), link.content_hash());
        EXPECT_EQ(read.state(), link.state());
        EXPECT_EQ(read.spec().artifact_allowlist, link.spec().artifact_allowlist);
        // Besides the link members, the stored text adds storage_schema_version 2, a fixed format
        // name and the content hash.
        const json stored = json::parse(text);
        EXPECT_EQ(stored["storage_schema_version"], json(2));
        EXPECT_EQ(stored["format"], json("zelvatro-a2a-collaboration-v1"));
        // The stored hash is the digest of the payload without the two stored-form members.
        json payload = stored;
        // Removing the two stored-form members and hashing the compact dump of what remains must
        // give the link's hash. So format, state, fingerprint and spec are all hashed, and the
        // version and the hash itself are not.
        payload.erase("storage_schema_version");
        payload.erase("content_hash");
        EXPECT_EQ(sha256(payload.dump()), link.content_hash());
        EXPECT_EQ(stored["content_hash"], json(link.content_hash()));
        // Expiry is stored as an unsigned JSON number, which the parser later requires.
        EXPECT_TRUE(stored["spec"]["expires_at_unix_ms"].is_number_unsigned());
    }
    // Expiry is not tested on reading.
    const std::string accepted_text = proposed.accept("agent-b", "t").serialize_canonical();
    // Reading after expiry still succeeds; the link simply reports that it is not live.
    clock.set(link_expiry_ms + 1);
    EXPECT_FALSE(CollaborationLink::parse(accepted_text).is_live());
}

// Every change to one member of a valid stored link is refused.
TEST(CollaborationLink, ParseRefusesEverySingleFieldChange) {
    // The accepted link is used as the base, so its stored text includes a non-empty consent
    // fingerprint that the edits can also touch.
    FakeClock clock;
    const json stored = json::parse(accepted_link().serialize_canonical());

    // Each entry pairs a readable label for the failure message with a whole edited document.
    std::vector<std::pair<std::string, json>> edits;  // description, edited text
    // Each value gets several wrong forms. A string gets a suffix, an empty value and a number; an
    // unsigned number gets +1, -1 and a string; an array gets an extra element, its reverse when
    // it holds two or more items, an empty array when it is non-empty, and a string. Any other
    // kind of value gets no variants and is covered only by removal.
    auto variants_of = [](const json& value) {
        std::vector<json> out;
        if (value.is_string()) {
            out.push_back(json(value.as_string() + "x"));
            out.push_back(json(""));
            out.push_back(json(7));
        } else if (value.is_number_unsigned()) {
            out.push_back(json(value.get<std::uint64_t>() + 1));
            out.push_back(json(-1));
            out.push_back(json("2"));
        } else if (value.is_array()) {
            json appended = value;
            appended.push_back("extra");
            out.push_back(appended);
            if (value.size() >= 2) {
                json reversed = json::array();
                for (auto it = value.as_array().rbegin(); it != value.as_array().rend(); ++it) reversed.push_back(*it);
                out.push_back(reversed);
            }
            if (!value.empty()) out.push_back(json::array());
            out.push_back(json("not an array"));
        }
        return out;
    };
    // Top-level members are edited in place and also removed one at a time; spec is skipped here
    // because its members are edited one level down in the next loop.
    for (const auto& entry : stored.items()) {
        if (entry.key() == "spec") continue;
        for (const json& v : variants_of(entry.value())) {
            json edited = stored;
            edited[entry.key()] = v;
            edits.emplace_back(entry.key() + " = " + v.dump(), edited);
        }
        json removed = stored;
        removed.erase(entry.key());
        edits.emplace_back("without " + entry.key(), removed);
    }
    // Each spec member gets the same variants and removal, so a change inside spec must be caught
    // too.
    for (const auto& entry : stored["spec"].items()) {
        for (const json& v : variants_of(entry.value())) {
            json edited = stored;
            edited["spec"][entry.key()] = v;
            edits.emplace_back("spec." + entry.key() + " = " + v.dump(), edited);
        }
        json removed = stored;
        removed["spec"].erase(entry.key());
        edits.emplace_back("without spec." + entry.key(), removed);
    }
    // The count must exceed 60, so if the stored form ever shrank to a few members this test would
    // fail here instead of passing with almost nothing checked.
    ASSERT_GT(edits.size(), 60u);
    // Every edit must fail with std::invalid_argument specifically, whether it is caught by a type
    // check, a format check or the hash.
    for (const auto& [what, edited] : edits)
        EXPECT_THROW(CollaborationLink::parse(edited.dump()), std::invalid_argument) << what;
}

// These cases pin the exact message, which shows which check fires first. A reordered list or an
// edited state is caught only by the hash. An accepted link with an empty fingerprint is reported
// as lacking consent proof, not as a hash mismatch, so that check runs before the hash is
// compared.
TEST(CollaborationLink, ParseMessages) {
    FakeClock clock;
    const json stored = json::parse(accepted_link().serialize_canonical());
    // The edit mutates a copy of the stored JSON before it is dumped and parsed.
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        const char* message;
    };
    // Number checks reject negatives, floats and values that do not fit a 32-bit field. A document
    // that is not an object is reported as an unknown format.
    const std::vector<Case> cases = {
        {"reordered allowlist", [](json& j) { j["spec"]["artifact_allowlist"] = json::array({"artifact-2", "artifact-1"}); },
         "Collaboration link content hash mismatch"},
        {"state edited", [](json& j) { j["state"] = "revoked"; }, "Collaboration link content hash mismatch"},
        {"hash edited", [](json& j) { j["content_hash"] = "sha256:" + std::string(64, '0'); },
         "Collaboration link content hash mismatch"},
        {"accepted without proof", [](json& j) { j["consent_fingerprint"] = ""; },
         "Accepted collaboration link lacks consent proof"},
        {"storage version 1", [](json& j) { j["storage_schema_version"] = 1; },
         "Unsupported collaboration link storage schema version"},
        {"no format", [](json& j) { j.erase("format"); }, "Unknown collaboration link format"},
        {"other format", [](json& j) { j["format"] = "zelvatro-a2a-collaboration-v2"; },
         "Unknown collaboration link format"},
        {"format not text", [](json& j) { j["format"] = 1; }, "Collaboration field 'format' must be a string"},
        {"no spec", [](json& j) { j.erase("spec"); }, "Collaboration field 'spec' must be an object"},
        {"negative expiry", [](json& j) { j["spec"]["expires_at_unix_ms"] = -5; },
         "Collaboration field 'expires_at_unix_ms' must be unsigned"},
        {"float timeout", [](json& j) { j["spec"]["acknowledgement_timeout_ms"] = 5.0; },
         "Collaboration field 'acknowledgement_timeout_ms' must be unsigned"},
        {"list not array", [](json& j) { j["spec"]["effect_allowlist"] = json::object(); },
         "Collaboration field 'effect_allowlist' must be an array"},
        {"list of numbers", [](json& j) { j["spec"]["effect_allowlist"] = json::array({1}); },
         "Collaboration array 'effect_allowlist' must contain strings"},
        {"unknown state", [](json& j) { j["state"] = "paused"; }, "Unknown collaboration link state"},
        {"invalid spec", [](json& j) { j["spec"]["max_retries"] = 1001; }, "Collaboration link retry limit is unreasonable"},
        // A 32-bit field above 2^32-1 is refused, not cut to its low bits (which would read 2).
        {"schema version 2^32+2", [](json& j) { j["spec"]["schema_version"] = std::uint64_t{0x100000002}; },
         "Collaboration field 'schema_version' must be unsigned"},
        {"retries 2^32+3", [](json& j) { j["spec"]["max_retries"] = std::uint64_t{0x100000003}; },
         "Collaboration field 'max_retries' must be unsigned"},
        {"not an object", [](json& j) { j = json::array({1}); }, "Unknown collaboration link format"},
    };
    // Each case edits a fresh copy of the stored document, so the edits stay independent.
    for (const auto& c : cases) {
        json edited = stored;
        c.edit(edited);
        EXPECT_EQ(failure_of<std::invalid_argument>([&] { CollaborationLink::parse(edited.dump()); }), c.message)
            << c.name;
    }
    // Text that is not valid JSON fails in the JSON reader with its parse_error, before any
    // collaboration check runs.
    EXPECT_THROW(CollaborationLink::parse("{\"format\":"), json::parse_error);
    // Members the reader does not know are ignored.
    json extra = stored;
    // The extra member is neither hashed nor kept: reserializing drops it and reproduces the
    // original text exactly.
    extra["note"] = "kept out of the hash";
    EXPECT_EQ(CollaborationLink::parse(extra.dump()).serialize_canonical(), stored.dump());
}

}  // namespace
}  // namespace zelvatro::a2a
