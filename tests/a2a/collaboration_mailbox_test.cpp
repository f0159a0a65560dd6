// The collaboration mailbox: link intake, plain and program admission, record states, the
// server's sender and task checks, and admission from many threads at once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collaboration_test_support.hpp"
#include "zelvatro/a2a/collaboration_mailbox.hpp"

namespace zelvatro::a2a {
namespace {

using testing::FakeClock;
using testing::invocation_for;
using testing::link_expiry_ms;
using testing::mailbox_with_link;
using testing::make_version;
using testing::valid_envelope;
using testing::valid_spec;
using R = CollaborationSubmitResult;

using testing::failure_of;

// Wraps the support helper's accepted link so that env() and the fixture can build envelopes on
// "link-1" by default, or on another id when one is passed.
CollaborationLink live_link(std::string id = "link-1") { return testing::accepted_link(std::move(id)); }

// Envelope on link-1 built by hand after the factory, so the tests can break any rule.
CollaborationEnvelope env(std::string correlation = "corr-1", std::uint64_t sequence = 1, std::string key = "",
                          std::string task = "") {
    // The default key joins correlation and sequence with '#', so env("corr-1", 2) gets the key
    // "corr-1#2". The tests later look records up by exactly these keys, as in get("corr-1#1").
    if (key.empty()) key = correlation + "#" + std::to_string(sequence);
    // The default task is derived from the key, for example "task-corr-1#2", so each default
    // envelope names its own task. Tests pass a task explicitly only when two envelopes must share
    // one.
    if (task.empty()) task = "task-" + key;
    return valid_envelope(live_link(), std::move(correlation), sequence, std::move(key), std::move(task));
}

// Text forms are checked both ways. Out-of-range values (9 for the state, 4 for the result) print
// "unknown", and parsing is exact, so the spelling "cancelled" throws. The constructor refuses an
// empty owner scope or agent id with a field-named message.
TEST(CollaborationMailbox, EnumerationTexts) {
    EXPECT_EQ(to_string(CollaborationRecordState::acknowledged), "acknowledged");
    EXPECT_EQ(to_string(static_cast<CollaborationRecordState>(9)), "unknown");
    EXPECT_EQ(collaboration_record_state_from_string("canceled"), CollaborationRecordState::canceled);
    EXPECT_EQ(failure_of<std::invalid_argument>([] { collaboration_record_state_from_string("cancelled"); }),
              "Unknown collaboration record state");
    EXPECT_EQ(to_string(R::accepted), "accepted");
    EXPECT_EQ(to_string(R::duplicate), "duplicate");
    EXPECT_EQ(to_string(R::conflict), "conflict");
    EXPECT_EQ(to_string(R::rejected), "rejected");
    EXPECT_EQ(to_string(static_cast<R>(4)), "unknown");
    EXPECT_EQ(failure_of<std::invalid_argument>([] { CollaborationMailbox("", "a"); }),
              "Collaboration field 'owner_scope' must not be empty");
    EXPECT_EQ(failure_of<std::invalid_argument>([] { CollaborationMailbox("o", ""); }),
              "Collaboration field 'agent_id' must not be empty");
}

// Each case runs against a fresh mailbox holding link-1 and returns the result of every submit in
// order. A case can therefore show how an earlier admission changes the answer to a later one.
TEST(CollaborationMailbox, PlainAdmission) {
    struct Case {
        const char* name;
        // run also receives the clock, so a case can move time, as the expiry case does.
        std::function<std::vector<R>(CollaborationMailbox&, FakeClock&)> run;
        std::vector<R> expected;
    };
    // Starts from the default env() and applies one edit, so the envelope breaks exactly one rule
    // while its key stays "corr-1#1".
    auto edited = [](auto edit) {
        CollaborationEnvelope e = env();
        edit(e);
        return e;
    };
    const std::vector<Case> cases = {
        {"accepted", [](auto& m, auto&) { return std::vector{m.submit(env())}; }, {R::accepted}},
        {"duplicate after the sequence moved on",
         [](auto& m, auto&) { return std::vector{m.submit(env()), m.submit(env("corr-1", 2)), m.submit(env())}; },
         {R::accepted, R::accepted, R::duplicate}},
        {"conflict: same key, other payload",
         [&](auto& m, auto&) {
             // The key "corr-1#1" matches the stored record but the payload differs. The mailbox
             // reports conflict here, not duplicate, so a repeat has to match in content as well
             // as in key.
             return std::vector{m.submit(env()), m.submit(edited([](auto& e) { e.payload = json{{"other", 1}}; }))};
         },
         {R::accepted, R::conflict}},
        {"unknown link",
         [&](auto& m, auto&) { return std::vector{m.submit(edited([](auto& e) { e.link_id = "link-9"; }))}; },
         {R::rejected}},
        {"expired link, also for a duplicate",
         [](auto& m, auto& clock) {
             // first is corr-1#1 and second is corr-1#2; only first is admitted before time moves.
             const auto first = env(), second = env("corr-1", 2);
             auto admitted = m.submit(first);
             // At exactly link_expiry_ms the link already counts as expired, so the expiry bound
             // is exclusive. Resubmitting the admitted first envelope then gives rejected rather
             // than duplicate: a dead link outranks duplicate detection.
             clock.set(link_expiry_ms);
             return std::vector{admitted, m.submit(first), m.submit(second)};
         },
         {R::accepted, R::rejected, R::rejected}},
        {"revoked link",
         [](auto& m, auto&) {
             // The sender agent revokes the link; every later submit on it is rejected.
             m.revoke_link("link-1", "agent-a");
             return std::vector{m.submit(env())};
         },
         {R::rejected}},
        {"wrong sender agent",
         [&](auto& m, auto&) { return std::vector{m.submit(edited([](auto& e) { e.sender_agent_id = "agent-x"; }))}; },
         {R::rejected}},
        {"wrong sender owner",
         [&](auto& m, auto&) { return std::vector{m.submit(edited([](auto& e) { e.sender_owner_scope = "owner-x"; }))}; },
         {R::rejected}},
        {"another receiver",
         [&](auto& m, auto&) { return std::vector{m.submit(edited([](auto& e) { e.receiver_agent_id = "agent-x"; }))}; },
         {R::rejected}},
        {"kind not granted",
         [&](auto& m, auto&) { return std::vector{m.submit(edited([](auto& e) { e.kind = "gossip"; }))}; },
         {R::rejected}},
        {"artifact not granted",
         [&](auto& m, auto&) {
             // One granted artifact and one not granted: a single ungranted id rejects the whole
             // envelope.
             return std::vector{m.submit(edited([](auto& e) { e.artifacts = {{"artifact-1", "u", "t", 1}, {"secret", "u", "t", 1}}; }))};
         },
         {R::rejected}},
        {"gap, then the missing one and the next",
         [](auto& m, auto&) {
             // Sequence 3 right after 1 is a gap and is rejected without being stored. Once 2
             // arrives, the same envelope at 3 is accepted rather than reported duplicate, which
             // shows the rejection left no trace.
             return std::vector{m.submit(env()), m.submit(env("corr-1", 3)), m.submit(env("corr-1", 2)),
                                m.submit(env("corr-1", 3))};
         },
         {R::accepted, R::rejected, R::accepted, R::accepted}},
        {"new correlation must start at 1",
         [](auto& m, auto&) { return std::vector{m.submit(env("corr-2", 2)), m.submit(env("corr-2", 1))}; },
         {R::rejected, R::accepted}},
        {"replay under a new key",
         [](auto& m, auto&) { return std::vector{m.submit(env()), m.submit(env("corr-1", 1, "other-key"))}; },
         {R::accepted, R::rejected}},
        // A bound envelope without its typed request could not be read back from the stored form.
        {"bound envelope on the plain path",
         [&](auto& m, auto&) {
             // Setting program_version_id alone is enough for the plain path to reject an
             // otherwise valid envelope.
             return std::vector{m.submit(edited([](auto& e) { e.program_version_id = make_version().id(); }))};
         },
         {R::rejected}},
        // One link's partner may not take over another link's correlation.
        {"correlation of another link",
         [](auto& m, auto&) {
             // link-2 has another sender (owner-c/agent-c) but the same receiver, so both links
             // live in one mailbox.
             auto spec = valid_spec("link-2");
             spec.sender_owner_scope = "owner-c";
             spec.sender_agent_id = "agent-c";
             m.accept_link(CollaborationLink::create(spec), "token-2");
             // foreign reuses corr-1 at sequence 2 from link-2 and is rejected. The later
             // env("corr-1", 2) on link-1 is still accepted, so the refusal consumed nothing. own
             // reuses the key "c-key" on a new correlation and is accepted, because foreign was
             // never stored.
             auto foreign = valid_envelope(CollaborationLink::create(spec).accept("agent-b", "t"), "corr-1", 2, "c-key");
             auto own = valid_envelope(CollaborationLink::create(spec).accept("agent-b", "t"), "corr-c", 1, "c-key");
             return std::vector{m.submit(env()), m.submit(foreign), m.submit(env("corr-1", 2)), m.submit(own)};
         },
         {R::accepted, R::rejected, R::accepted, R::accepted}},
    };
    // A fresh clock and mailbox for each case keep state from leaking between cases; c.name labels
    // the failing case.
    for (const auto& c : cases) {
        FakeClock clock;
        CollaborationMailbox mailbox = mailbox_with_link();
        EXPECT_EQ(c.run(mailbox, clock), c.expected) << c.name;
    }
}

// Rejected submissions must leave the mailbox exactly as it was, down to its stored text.
TEST(CollaborationMailbox, RejectedSubmissionsChangeNothing) {
    FakeClock clock;
    CollaborationMailbox mailbox = mailbox_with_link();
    // The serialized form of a mailbox holding only its link is the baseline that both rejections
    // must leave unchanged.
    const std::string empty = mailbox.serialize_canonical();
    CollaborationEnvelope wrong_kind = env();
    wrong_kind.kind = "gossip";
    EXPECT_EQ(mailbox.submit(wrong_kind), R::rejected);
    // Sequence 4 on a correlation with nothing admitted is a gap, since every correlation starts
    // at 1.
    EXPECT_EQ(mailbox.submit(env("corr-1", 4)), R::rejected);
    EXPECT_EQ(mailbox.serialize_canonical(), empty);
    EXPECT_TRUE(mailbox.snapshot().empty());
    // A malformed envelope is an error, not a result.
    CollaborationEnvelope malformed = env();
    // Sequence 0 breaks envelope validity itself, so submit throws instead of returning rejected.
    // The rejected results elsewhere come from well-formed envelopes that break admission rules.
    malformed.sequence = 0;
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { mailbox.submit(malformed); }),
              "Collaboration sequence must start at one");
}

// On the program path, submit_program takes the envelope, a program version and the typed run
// invocation, and checks that all three agree with each other and with the link.
TEST(CollaborationMailbox, ProgramAdmission) {
    const program::ProgramVersion version = make_version();
    struct Case {
        const char* name;
        std::function<std::vector<R>(CollaborationMailbox&)> run;
        std::vector<R> expected;
    };
    // Builds the invocation that invocation_for derives from the envelope and version, lets a case
    // edit it, optionally swaps in another version, and submits. Without with, the test's shared
    // version is used.
    auto submit = [&](CollaborationMailbox& m, CollaborationEnvelope e,
                      const std::function<void(program::RunInvocation&)>& edit = {},
                      const program::ProgramVersion* with = nullptr) {
        // A null with means the shared version; otherwise the case's own version is used for the
        // invocation as well.
        const program::ProgramVersion& v = with ? *with : version;
        program::RunInvocation inv = invocation_for(e, v);
        if (edit) edit(inv);
        return m.submit_program(std::move(e), v, std::move(inv));
    };
    const std::vector<Case> cases = {
        {"accepted, then duplicate", [&](auto& m) { return std::vector{submit(m, env()), submit(m, env())}; },
         {R::accepted, R::duplicate}},
        {"same key, other invocation budget",
         [&](auto& m) {
             // Only the invocation's wall-time budget differs, and that is enough for conflict.
             // The stored invocation is part of what a repeat must match.
             return std::vector{submit(m, env()), submit(m, env(), [](auto& inv) { inv.budget.wall_time_ms = 2000; })};
         },
         {R::accepted, R::conflict}},
        {"same key, other version",
         [&](auto& m) {
             // A version built from other arguments has another id; resubmitting the same key
             // under it is a conflict.
             const auto other = make_version({"cap.read"}, {"effect.notify"}, "owner-b", "other-program");
             return std::vector{submit(m, env()), submit(m, env(), {}, &other)};
         },
         {R::accepted, R::conflict}},
        {"plain record, then the same key as a program",
         [&](auto& m) { return std::vector{m.submit(env()), submit(m, env())}; }, {R::accepted, R::conflict}},
        {"already bound to another version",
         [&](auto& m) {
             auto e = env();
             e.program_version_id = make_version({}, {}, "owner-b", "elsewhere").id();
             // The snapshot size is cast into R only so the case can return it alongside the
             // result. The expected static_cast<R>(0) means the conflict stored nothing.
             return std::vector{submit(m, e), static_cast<R>(m.snapshot().size())};
         },
         {R::conflict, static_cast<R>(0)}},
        {"bound to this version", [&](auto& m) {
             auto e = env();
             // Binding the envelope to the id of the version actually passed is allowed here,
             // unlike on the plain path.
             e.program_version_id = version.id();
             return std::vector{submit(m, e)};
         }, {R::accepted}},
        {"capability outside the link",
         [&](auto& m) {
             // cap.admin is not granted by link-1, so a version asking for it is rejected even
             // though cap.read alone is fine.
             const auto wide = make_version({"cap.read", "cap.admin"});
             return std::vector{submit(m, env(), {}, &wide)};
         },
         {R::rejected}},
        {"effect outside the link",
         [&](auto& m) {
             // Likewise, effect.pay lies outside what the link grants.
             const auto wide = make_version({}, {"effect.pay"});
             return std::vector{submit(m, env(), {}, &wide)};
         },
         {R::rejected}},
        {"version of another owner",
         [&](auto& m) {
             // The version is owned by owner-a, the sender's scope, rather than the version's
             // default owner, and the mailbox rejects it.
             const auto foreign = make_version({}, {}, "owner-a");
             return std::vector{submit(m, env(), {}, &foreign)};
         },
         {R::rejected}},
        {"invocation for another run", [&](auto& m) {
             // The invocation's run id no longer matches the run the envelope names.
             return std::vector{submit(m, env(), [](auto& inv) { inv.run_id = "elsewhere"; })};
         }, {R::rejected}},
        {"invocation input differs", [&](auto& m) {
             // An empty object as input no longer matches what invocation_for derived from the
             // envelope.
             return std::vector{submit(m, env(), [](auto& inv) { inv.input = json::object(); })};
         }, {R::rejected}},
        {"child invocation", [&](auto& m) {
             // A parent run id makes this a child invocation, which collaboration admission
             // refuses.
             return std::vector{submit(m, env(), [](auto& inv) { inv.parent_run_id = "parent"; })};
         }, {R::rejected}},
        {"invalid invocation", [&](auto& m) {
             // A zero wall-time budget makes the invocation invalid. Here that is a rejection, not
             // an exception as with a sequence of 0.
             return std::vector{submit(m, env(), [](auto& inv) { inv.budget.wall_time_ms = 0; })};
         }, {R::rejected}},
        {"invocation artifact without envelope artifact", [&](auto& m) {
             return std::vector{submit(m, env(), [](auto& inv) {
                 // The invocation refers to artifact-1 while the envelope carries no artifacts.
                 inv.artifact = program::InvocationArtifactReference{"artifact-1", "u", "t", 1};
             })};
         }, {R::rejected}},
        {"matching artifact", [&](auto& m) {
             auto e = env();
             // The envelope carries artifact-1, so the invocation built from it refers to the same
             // artifact and the record is admitted.
             e.artifacts = {{"artifact-1", "https://files/1", "text/plain", 10}};
             return std::vector{submit(m, e)};
         }, {R::accepted}},
        {"two artifacts", [&](auto& m) {
             auto e = env();
             // With two artifacts on the envelope, the program path rejects the submission.
             e.artifacts = {{"artifact-1", "u", "t", 1}, {"artifact-2", "u", "t", 1}};
             return std::vector{submit(m, e)};
         }, {R::rejected}},
        {"sequence rules hold", [&](auto& m) {
             // Program admission keeps the same sequence rules: a start at 2 is a gap, and
             // sequence 1 again under the new key "again" is a replay.
             return std::vector{submit(m, env("corr-1", 2)), submit(m, env()), submit(m, env("corr-1", 1, "again"))};
         }, {R::rejected, R::accepted, R::rejected}},
        // Two records for one durable run would start or adopt it twice.
        {"second record for the same run", [&](auto& m) {
             // The first two envelopes name task-1 under different keys, so the second is a
             // conflict. The third reuses sequence 2 with task-2 and is accepted, showing the
             // conflict did not use up that sequence.
             return std::vector{submit(m, env("corr-1", 1, "k1", "task-1")), submit(m, env("corr-1", 2, "k2", "task-1")),
                                submit(m, env("corr-1", 2, "k3", "task-2"))};
         }, {R::accepted, R::conflict, R::accepted}},
    };
    // Each case gets a fresh clock and mailbox, so the cases stay independent.
    for (const auto& c : cases) {
        FakeClock clock;
        CollaborationMailbox mailbox = mailbox_with_link();
        EXPECT_EQ(c.run(mailbox), c.expected) << c.name;
    }
}

TEST(CollaborationMailbox, ProgramRecordKeepsTheTypedRequest) {
    FakeClock clock;
    CollaborationMailbox mailbox = mailbox_with_link();
    const program::ProgramVersion version = make_version();
    const CollaborationEnvelope e = env();
    const program::RunInvocation inv = invocation_for(e, version);
    // The three-argument submit is the same operation.
    ASSERT_EQ(mailbox.submit(e, version, inv), R::accepted);

    // get returns an optional-like record for the key, and it is empty when the key is unknown.
    const auto record = mailbox.get(e.idempotency_key);
    ASSERT_TRUE(record);
    // A fresh admission is in state accepted with an empty diagnostic, and the envelope is stored
    // bound to the version's id.
    EXPECT_EQ(record->state, CollaborationRecordState::accepted);
    EXPECT_EQ(record->diagnostic, "");
    EXPECT_EQ(record->envelope.program_version_id, version.id());
    // The program request holds the invocation and the version behind pointers; the stored
    // invocation equals the one submitted.
    ASSERT_TRUE(record->program_request);
    EXPECT_EQ(*record->program_request->invocation, inv);
    // The versions are compared through their canonical text, since the stored version is a
    // separate object.
    EXPECT_EQ(record->program_request->version->serialize_canonical(), version.serialize_canonical());

    // get_program_request returns a request only for an accepted program record; the unknown key
    // "missing" gives nothing.
    const auto request = mailbox.get_program_request(e.idempotency_key);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->invocation, record->program_request->invocation);  // copies share the values
    EXPECT_FALSE(mailbox.get_program_request("missing"));

    // A plain record at corr-1#2 follows the program record at #1, so both paths count sequences
    // on one shared correlation.
    ASSERT_EQ(mailbox.submit(env("corr-1", 2)), R::accepted);
    EXPECT_FALSE(mailbox.get_program_request("corr-1#2"));  // plain record
    // Once acknowledged, the record is no longer accepted and its request is no longer handed out.
    EXPECT_TRUE(mailbox.acknowledge(e.idempotency_key));
    EXPECT_FALSE(mailbox.get_program_request(e.idempotency_key));  // no longer accepted
}

TEST(CollaborationMailbox, AcceptLink) {
    FakeClock clock;
    const CollaborationLink proposed = CollaborationLink::create(valid_spec());
    {
        // A mailbox with the wrong owner and one with the wrong agent both refuse the link with
        // the same message.
        CollaborationMailbox other("owner-x", "agent-b");
        EXPECT_EQ(failure_of<std::invalid_argument>([&] { other.accept_link(proposed, "t"); }),
                  "Collaboration link is not addressed to this mailbox");
        CollaborationMailbox other_agent("owner-b", "agent-x");
        EXPECT_EQ(failure_of<std::invalid_argument>([&] { other_agent.accept_link(proposed, "t"); }),
                  "Collaboration link is not addressed to this mailbox");
    }
    CollaborationMailbox m("owner-b", "agent-b");
    // The accepted link carries proof of the token "right", so the mailbox must be handed that
    // same token; "wrong" fails the proof.
    const CollaborationLink accepted = proposed.accept("agent-b", "right");
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { m.accept_link(accepted, "wrong"); }),
              "Collaboration consent proof mismatch");
    // A proposed link is taken with any non-empty token, as the renewal below shows, but an empty
    // one is refused.
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { m.accept_link(proposed, ""); }),
              "Collaboration field 'consent_token' must not be empty");
    // Until a link is accepted, no sender is authenticated on its id.
    EXPECT_FALSE(m.authenticates_sender("link-1", {"owner-a", "agent-a"}));
    m.accept_link(accepted, "right");
    EXPECT_TRUE(m.authenticates_sender("link-1", {"owner-a", "agent-a"}));

    // A renewal with the same participants replaces the link; its records stay.
    ASSERT_EQ(m.submit(env()), R::accepted);
    // The renewal doubles the expiry and is offered as a fresh proposal under the same id and
    // participants.
    auto renewed_spec = valid_spec();
    renewed_spec.expires_at_unix_ms = link_expiry_ms * 2;
    m.accept_link(CollaborationLink::create(renewed_spec), "renewal");
    const CollaborationEnvelope second = env("corr-1", 2);
    // Past the original expiry, a submit on link-1 still succeeds because the renewal replaced the
    // link. The earlier record remains, which makes two records.
    clock.set(link_expiry_ms + 1);
    EXPECT_EQ(m.submit(second), R::accepted);
    EXPECT_EQ(m.snapshot().size(), 2u);

    // The same id may not be given to other participants.
    auto hijack = renewed_spec;
    // Same link id with another sender: the mailbox refuses to rebind the id.
    hijack.sender_owner_scope = "owner-z";
    hijack.sender_agent_id = "agent-z";
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { m.accept_link(CollaborationLink::create(hijack), "t"); }),
              "Collaboration link identity is already bound to other participants");
    // The refused rebinding leaves the existing link live.
    EXPECT_TRUE(m.authenticates_sender("link-1", {"owner-a", "agent-a"}));

    // A revoked link is stored as it is, and is not revived afterwards.
    m.accept_link(CollaborationLink::create(renewed_spec).revoke("agent-a"), "ignored");
    EXPECT_FALSE(m.authenticates_sender("link-1", {"owner-a", "agent-a"}));
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { m.accept_link(CollaborationLink::create(renewed_spec), "t"); }),
              "Collaboration link was revoked and cannot be accepted again");
    EXPECT_FALSE(m.authenticates_sender("link-1", {"owner-a", "agent-a"}));

    // The clock now equals the renewed expiry, so the link is already expired. A fresh mailbox
    // refuses it with std::runtime_error rather than std::invalid_argument.
    clock.set(link_expiry_ms * 2);
    CollaborationMailbox late("owner-b", "agent-b");
    EXPECT_THROW(late.accept_link(CollaborationLink::create(renewed_spec), "t"), std::runtime_error);
}

TEST(CollaborationMailbox, RecordStates) {
    FakeClock clock;
    auto spec = valid_spec();
    // Only the sender side may cancel on this link.
    spec.cancellation_rights = {"sender"};
    CollaborationMailbox m("owner-b", "agent-b");
    m.accept_link(CollaborationLink::create(spec), "t");
    ASSERT_EQ(m.submit(env("corr-1", 1)), R::accepted);
    ASSERT_EQ(m.submit(env("corr-1", 2)), R::accepted);
    ASSERT_EQ(m.submit(env("corr-2", 1)), R::accepted);

    EXPECT_FALSE(m.acknowledge("missing"));
    // Acknowledging is repeatable: a second call on an acknowledged record still returns true.
    EXPECT_TRUE(m.acknowledge("corr-1#1"));
    EXPECT_TRUE(m.acknowledge("corr-1#1"));
    EXPECT_EQ(m.get("corr-1#1")->state, CollaborationRecordState::acknowledged);

    // Cancel needs a known link and a participant who holds the right. The receiver, the outsider
    // agent-x and the unknown link-9 all get false.
    EXPECT_FALSE(m.cancel("link-1", "corr-1", "agent-b"));  // the receiver holds no right
    EXPECT_FALSE(m.cancel("link-1", "corr-1", "agent-x"));
    EXPECT_FALSE(m.cancel("link-9", "corr-1", "agent-a"));
    // The sender cancels the whole correlation: corr-1#1 (already acknowledged) and corr-1#2 both
    // become canceled, while corr-2 is untouched.
    EXPECT_TRUE(m.cancel("link-1", "corr-1", "agent-a"));
    // With nothing left in an active state on corr-1, a repeated cancel returns false.
    EXPECT_FALSE(m.cancel("link-1", "corr-1", "agent-a"));  // nothing left to change
    EXPECT_EQ(m.get("corr-1#1")->state, CollaborationRecordState::canceled);
    EXPECT_EQ(m.get("corr-1#2")->state, CollaborationRecordState::canceled);
    // Cancel leaves the diagnostic empty; only revocation below writes one.
    EXPECT_EQ(m.get("corr-1#2")->diagnostic, "");
    EXPECT_EQ(m.get("corr-2#1")->state, CollaborationRecordState::accepted);
    // A canceled record cannot be acknowledged.
    EXPECT_FALSE(m.acknowledge("corr-1#2"));

    ASSERT_EQ(m.submit(env("corr-3", 1)), R::accepted);
    EXPECT_TRUE(m.acknowledge("corr-3#1"));
    // A non-participant's revocation throws, and the link stays live afterwards.
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { m.revoke_link("link-1", "agent-x"); }),
              "Only link participants may revoke collaboration");
    EXPECT_TRUE(m.authenticates_sender("link-1", {"owner-a", "agent-a"}));
    // Revoking an unknown link id does nothing and does not throw.
    m.revoke_link("link-9", "agent-a");  // unknown: nothing happens
    // The receiver revokes link-1. Accepted records become canceled with a diagnostic,
    // acknowledged ones keep their state, and records already canceled keep an empty diagnostic.
    m.revoke_link("link-1", "agent-b");
    EXPECT_EQ(m.get("corr-2#1")->state, CollaborationRecordState::canceled);
    EXPECT_EQ(m.get("corr-2#1")->diagnostic, "collaboration link revoked");
    EXPECT_EQ(m.get("corr-3#1")->state, CollaborationRecordState::acknowledged);
    EXPECT_EQ(m.get("corr-1#1")->diagnostic, "");
    EXPECT_FALSE(m.authenticates_sender("link-1", {"owner-a", "agent-a"}));
    // On a revoked link, cancel finds nothing to change and returns false.
    EXPECT_FALSE(m.cancel("link-1", "corr-3", "agent-a"));  // the link is no longer live
}

// An admission is taken back only once every holder's start failed without a run and was
// answered so: then the mailbox, its stored form included, is as before the admission.
TEST(CollaborationMailbox, StartHoldsWithdrawAnAdmissionOnlyWhenEveryStartFailed) {
    FakeClock clock;
    const program::ProgramVersion version = make_version();
    // admit_for_start admits like submit_program and also takes a start hold. On accepted or
    // duplicate, held receives the record, whose key must match the envelope's.
    auto admit = [&](CollaborationMailbox& m, const CollaborationEnvelope& e) {
        CollaborationRecord held;
        const R r = m.admit_for_start(e, version, invocation_for(e, version), held);
        if (r == R::accepted || r == R::duplicate) EXPECT_EQ(held.envelope.idempotency_key, e.idempotency_key);
        return r;
    };
    // first is corr-1#1 and second is corr-1#2, both on the default task derived from their keys.
    const CollaborationEnvelope first = env(), second = env("corr-1", 2);

    {
        // The only holder failed: gone, its key and sequence free again, its task nobody's.
        CollaborationMailbox m = mailbox_with_link();
        const std::string before = m.serialize_canonical();
        ASSERT_EQ(admit(m, first), R::accepted);
        // end_start(key, true) releases a hold and reports that this start failed without a run.
        // As the only holder, it withdraws the record and returns true.
        EXPECT_TRUE(m.end_start(first.idempotency_key, true));
        EXPECT_EQ(m.serialize_canonical(), before);
        EXPECT_FALSE(m.get(first.idempotency_key));
        EXPECT_TRUE(m.records_for_task(first.a2a_task_id).empty());
        // After withdrawal nobody claims the run, so authorize_task has no say (0) even without a
        // peer.
        EXPECT_EQ(m.authorize_task(first.receiver_program_run_id, {}, false), 0);
        // corr-1 is back at sequence 0, so sequence 2 is now a gap.
        EXPECT_EQ(m.submit(second), R::rejected);
        // Admitted again, the record survives a release without failure: end_start(key, false)
        // returns false and the state stays accepted.
        EXPECT_EQ(admit(m, first), R::accepted);
        EXPECT_FALSE(m.end_start(first.idempotency_key, false));
        EXPECT_EQ(m.get(first.idempotency_key)->state, CollaborationRecordState::accepted);
    }
    {
        // The last of its correlation, after another: the sequence goes back one.
        CollaborationMailbox m = mailbox_with_link();
        // A plain record at sequence 1 stays; only the program record at 2 is withdrawn, and the
        // correlation returns to sequence 1.
        ASSERT_EQ(m.submit(first), R::accepted);
        const std::string before = m.serialize_canonical();
        ASSERT_EQ(admit(m, second), R::accepted);
        EXPECT_TRUE(m.end_start(second.idempotency_key, true));
        EXPECT_EQ(m.serialize_canonical(), before);
        // Sequence 2 is free again, so the same envelope is admitted anew.
        EXPECT_EQ(admit(m, second), R::accepted);
    }
    // Two holders: withdrawn when the last lets go, and only when neither may have met a run.
    for (const bool other_failed : {true, false}) {
        CollaborationMailbox m = mailbox_with_link();
        ASSERT_EQ(admit(m, first), R::accepted);
        // A duplicate admission adds a second hold on the same record.
        ASSERT_EQ(admit(m, first), R::duplicate);
        // The first release fails, but another hold remains, so nothing is withdrawn and the call
        // returns false.
        EXPECT_FALSE(m.end_start(first.idempotency_key, true)) << other_failed;
        EXPECT_TRUE(m.get(first.idempotency_key)) << other_failed;
        // The last release withdraws, and returns true, only if it too failed; a successful start
        // on either side keeps the record.
        EXPECT_EQ(m.end_start(first.idempotency_key, other_failed), other_failed);
        EXPECT_EQ(m.get(first.idempotency_key).has_value(), !other_failed);
    }
    {
        // A recovery's hold tells nobody of a failure, so it keeps the record.
        CollaborationMailbox m = mailbox_with_link();
        ASSERT_EQ(admit(m, first), R::accepted);
        // hold_for_start adds a second hold to the existing record. Neither later release
        // withdraws it, whatever it reports, and the state stays accepted.
        ASSERT_TRUE(m.hold_for_start(first.idempotency_key));
        EXPECT_FALSE(m.end_start(first.idempotency_key, true));
        EXPECT_FALSE(m.end_start(first.idempotency_key, false));
        EXPECT_EQ(m.get(first.idempotency_key)->state, CollaborationRecordState::accepted);
        // Holding or releasing an unknown key returns false.
        EXPECT_FALSE(m.hold_for_start("missing"));
        EXPECT_FALSE(m.end_start("missing", true));
    }
    {
        // A later sequence admitted meanwhile: removing the record would leave a gap, so it is
        // canceled, and the stored form still reads back.
        CollaborationMailbox m = mailbox_with_link();
        // Sequence 2 is admitted while the hold on sequence 1 is open, so removing sequence 1
        // would leave a gap.
        ASSERT_EQ(admit(m, first), R::accepted);
        ASSERT_EQ(m.submit(second), R::accepted);
        // The failed release therefore cancels the record with a diagnostic and returns true,
        // instead of removing it.
        EXPECT_TRUE(m.end_start(first.idempotency_key, true));
        EXPECT_EQ(m.get(first.idempotency_key)->state, CollaborationRecordState::canceled);
        EXPECT_EQ(m.get(first.idempotency_key)->diagnostic, "collaboration program run not started");
        // The canceled record still occupies its key, so a re-admission is a duplicate, and its
        // failed release withdraws nothing.
        EXPECT_EQ(admit(m, first), R::duplicate);
        EXPECT_FALSE(m.end_start(first.idempotency_key, true));
        const std::string text = m.serialize_canonical();
        // The canceled record survives a round trip through parse and serialize_canonical.
        EXPECT_EQ(CollaborationMailbox::parse(text).serialize_canonical(), text);
        // Sequence 3 is accepted, so the correlation did not step back when sequence 1 was
        // canceled.
        EXPECT_EQ(m.submit(env("corr-1", 3)), R::accepted);
    }
    {
        // Records that are no longer accepted, or plain, stay as they are.
        CollaborationMailbox m = mailbox_with_link();
        ASSERT_EQ(admit(m, first), R::accepted);
        // An acknowledged record is no longer accepted, so a failed release leaves it as it is.
        ASSERT_TRUE(m.acknowledge(first.idempotency_key));
        EXPECT_FALSE(m.end_start(first.idempotency_key, true));
        EXPECT_EQ(m.get(first.idempotency_key)->state, CollaborationRecordState::acknowledged);
        const CollaborationEnvelope plain = env("corr-2");
        ASSERT_EQ(m.submit(plain), R::accepted);
        // A plain record can be held, but a failed release neither removes nor cancels it.
        ASSERT_TRUE(m.hold_for_start(plain.idempotency_key));
        EXPECT_FALSE(m.end_start(plain.idempotency_key, true));
        EXPECT_EQ(m.get(plain.idempotency_key)->state, CollaborationRecordState::accepted);
    }
}

TEST(CollaborationMailbox, SnapshotOrder) {
    FakeClock clock;
    CollaborationMailbox m = mailbox_with_link();
    // The byte 0xFF sorts above 'b' only as an unsigned char, so these correlations pin unsigned
    // bytewise order: "ab" comes before "a\xff", and "a" before both.
    for (const char* correlation : {"b", "a\xff", "ab", "a"})
        for (std::uint64_t s = 1; s <= 3; ++s) ASSERT_EQ(m.submit(env(correlation, s)), R::accepted);
    std::vector<std::string> order;
    // Labels each record as correlation:sequence for comparison with the expected order.
    for (const auto& r : m.snapshot()) order.push_back(r.envelope.correlation_id + ":" + std::to_string(r.envelope.sequence));
    // Bytewise as unsigned bytes, a proper prefix first.
    EXPECT_EQ(order, (std::vector<std::string>{"a:1", "a:2", "a:3", "ab:1", "ab:2", "ab:3", "a\xff:1", "a\xff:2",
                                               "a\xff:3", "b:1", "b:2", "b:3"}));
}

TEST(CollaborationMailbox, SenderAndTaskChecks) {
    FakeClock clock;
    auto spec = valid_spec();
    // Only the receiver side may cancel on this link, so a sender's cancellation is refused below.
    spec.cancellation_rights = {"receiver"};
    CollaborationMailbox m("owner-b", "agent-b");
    m.accept_link(CollaborationLink::create(spec), "t");
    const program::ProgramVersion version = make_version();
    auto program_submit = [&](CollaborationEnvelope e) {
        return m.submit_program(e, version, invocation_for(e, version));
    };
    // k1 is a program record claiming task-1; k2 is a plain record naming task-plain.
    ASSERT_EQ(program_submit(env("corr-1", 1, "k1", "task-1")), R::accepted);
    ASSERT_EQ(m.submit(env("corr-1", 2, "k2", "task-plain")), R::accepted);

    const CollaborationPeerIdentity sender{"owner-a", "agent-a"}, receiver{"owner-b", "agent-b"};
    // Sender authentication needs the full pair on a known link: an empty part, the receiver's
    // identity or a mixed pair all fail.
    EXPECT_FALSE(m.authenticates_sender("link-1", {"", "agent-a"}));
    EXPECT_FALSE(m.authenticates_sender("link-1", {"owner-a", ""}));
    EXPECT_FALSE(m.authenticates_sender("link-1", receiver));
    EXPECT_FALSE(m.authenticates_sender("link-1", {"owner-b", "agent-a"}));
    EXPECT_FALSE(m.authenticates_sender("link-2", sender));

    struct Case {
        const char* task;
        CollaborationPeerIdentity peer;
        bool cancellation;
        int expected;
    };
    // authorize_task returns 0 when the mailbox has no say over the task, 1 when the peer may act
    // and 2 when it is refused. For example, the sender reading task-1 gives 1, but the sender
    // cancelling it gives 2.
    const std::vector<Case> cases = {
        {"", sender, false, 0},
        {"task-plain", sender, false, 0},  // plain records give the mailbox no say
        {"task-unknown", sender, false, 0},
        {"task-1", sender, false, 1},
        {"task-1", receiver, false, 1},
        {"task-1", receiver, true, 1},
        {"task-1", sender, true, 2},  // only the receiver may cancel on this link
        {"task-1", {"owner-a", "agent-b"}, false, 2},
        {"task-1", {"", "agent-a"}, false, 2},
        {"task-1", {"owner-x", "agent-x"}, false, 2},
    };
    // Each row prints its task, peer and cancellation flag when it fails.
    for (const auto& c : cases)
        EXPECT_EQ(m.authorize_task(c.task, c.peer, c.cancellation), c.expected)
            << c.task << " " << c.peer.owner_scope << "/" << c.peer.agent_id << " " << c.cancellation;

    // Artifacts are checked against the grants of the named link; an unknown link grants nothing.
    EXPECT_TRUE(m.permits_artifact("link-1", "artifact-1"));
    EXPECT_FALSE(m.permits_artifact("link-1", "artifact-9"));
    EXPECT_FALSE(m.permits_artifact("link-2", "artifact-1"));

    // At expiry the task is still claimed, so it is refused (2) rather than unknown (0). The
    // sender no longer authenticates, and k1's program request is no longer handed out.
    clock.set(link_expiry_ms);
    EXPECT_EQ(m.authorize_task("task-1", sender, false), 2);
    EXPECT_FALSE(m.authenticates_sender("link-1", sender));
    EXPECT_FALSE(m.permits_artifact("link-1", "artifact-1"));
    EXPECT_FALSE(m.get_program_request("k1"));
}

// Two program records naming one run can only come from a stored text; the mailbox refuses it.
TEST(CollaborationMailbox, TaskClaimedTwiceIsRefused) {
    FakeClock clock;
    CollaborationMailbox m = mailbox_with_link();
    const program::ProgramVersion version = make_version();
    // Two program records on corr-1, each on its own task, so admission alone never lets them
    // share a run.
    for (std::uint64_t s = 1; s <= 2; ++s) {
        auto e = env("corr-1", s, "k" + std::to_string(s), "task-" + std::to_string(s));
        ASSERT_EQ(m.submit_program(e, version, invocation_for(e, version)), R::accepted);
    }
    // Edits the stored text so that the second record names run task-1 in both its envelope and
    // its invocation.
    json stored = json::parse(m.serialize_canonical());
    json& second = stored["records"][1];
    second["envelope"]["receiver_program_run_id"] = "task-1";
    // The invocation is copied, edited and written back as a whole.
    json invocation = second["program_request"]["invocation"];
    invocation["run_id"] = "task-1";
    second["program_request"]["invocation"] = invocation;
    // The edited text is parsed back, and task-1 now has two program claims.
    const CollaborationMailbox read = CollaborationMailbox::parse(stored.dump());
    // With two claims on task-1, even the sender is refused.
    EXPECT_EQ(read.authorize_task("task-1", {"owner-a", "agent-a"}, false), 2);
}

// A mailbox of many records whose task ids cross: program and plain records over two links,
// correlations admitted interleaved (so admission order is not record order), receiver run ids
// and A2A task ids that differ, and ids named by several records.
class TaskLookup : public ::testing::Test {
protected:
    // 240 records, enough for correlations and ids to repeat many times.
    static constexpr int count = 240;

    TaskLookup() {
        // link-2 has its own sender (owner-c/agent-c), so its records carry another peer.
        auto other = valid_spec("link-2");
        other.sender_owner_scope = "owner-c";
        other.sender_agent_id = "agent-c";
        mailbox.accept_link(CollaborationLink::create(valid_spec()), "token-1");
        mailbox.accept_link(CollaborationLink::create(other), "token-2");
        // Accepted link objects are needed only to build envelopes; the mailbox received its own
        // copies above.
        const CollaborationLink link1 = live_link(), link2 = CollaborationLink::create(other).accept("agent-b", "t");
        // Next sequence for each correlation, so every envelope comes next in its correlation even
        // though correlations interleave.
        std::map<std::string, std::uint64_t> sequences;
        for (int i = 0; i < count; ++i) {
            // Every third i (0, 3, 6, ...) is a program record. Only plain records with i % 5 ==
            // 1, such as 1 and 11, go over link-2.
            const bool program = i % 3 == 0, second_link = i % 5 == 1 && !program;
            // i = 2 gives "corr-8" (74 % 11 = 8), while i = 1 goes over link-2 as "other-4x". Odd
            // i get an "x", which spreads records over up to 44 correlations.
            const std::string correlation =
                (second_link ? "other-" : "corr-") + std::to_string((i * 37) % 11) + (i % 2 ? "x" : "");
            // Program records claim their own run "run-i"; plain records share t0 to t29 through
            // (i * 7) % 30.
            const std::string receiver = program ? "run-" + std::to_string(i) : "t" + std::to_string((i * 7) % 30);
            // Every fourth i names another record's run as its task; for example, i = 4 names
            // run-0, the run of the program record at i = 0. The rest reuse t0 to t29, so task ids
            // and receiver ids cross.
            const std::string task = i % 4 == 0 ? "run-" + std::to_string(i - 4) : "t" + std::to_string(i % 30);
            const std::string key = "key-" + std::to_string(i);
            auto e = CollaborationEnvelope::create(second_link ? link2 : link1, "sender-run", receiver, task,
                                                   "context-" + std::to_string(i), "message-" + key, correlation,
                                                   ++sequences[correlation], "request", key, json{{"n", i}}, {});
            // Any refusal throws and aborts the fixture, because every later check assumes all 240
            // records are stored.
            const R r = program ? mailbox.submit_program(e, version, invocation_for(e, version)) : mailbox.submit(e);
            if (r != R::accepted) throw std::runtime_error("not admitted: " + key);
            // Every id named anywhere is checked later, along with "missing" and the empty id.
            ids.insert(receiver);
            ids.insert(task);
        }
        ids.insert("missing");
        ids.insert("");
    }

    // Describes a record by key, state, diagnostic and program flag, so comparisons catch state
    // changes as well as membership.
    static std::string describe(const CollaborationRecord& r) {
        return r.envelope.idempotency_key + " " + to_string(r.state) + " " + r.diagnostic +
               (r.program_request ? " program" : "");
    }

    // Every id agrees with a walk over the whole snapshot: the records naming it, in snapshot
    // order, and whether a program record claims it as its run.
    void expect_agreement(const CollaborationMailbox& m, const char* after) {
        // Checks records_for_task against a brute-force walk over one snapshot.
        const std::vector<CollaborationRecord> all = m.snapshot();
        for (const std::string& id : ids) {
            std::vector<std::string> walked, found;
            bool claimed = false;
            for (const auto& r : all) {
                if (r.envelope.receiver_program_run_id == id || r.envelope.a2a_task_id == id)
                    walked.push_back(describe(r));
                // An id counts as claimed only by a program record whose receiver run equals it; a
                // matching A2A task id does not claim.
                claimed |= r.program_request && r.envelope.receiver_program_run_id == id;
            }
            for (const auto& r : m.records_for_task(id)) found.push_back(describe(r));
            EXPECT_EQ(found, walked) << after << ": " << id;
            // Without a peer a claimed task is refused; an unclaimed one is none of the mailbox's business.
            EXPECT_EQ(m.authorize_task(id, {}, false), claimed ? 2 : 0) << after << ": " << id;
        }
    }

    // Declared before the mailbox, so it is constructed first and destroyed last.
    FakeClock clock;
    const program::ProgramVersion version = make_version();
    CollaborationMailbox mailbox{"owner-b", "agent-b"};
    std::set<std::string> ids;
};

TEST_F(TaskLookup, AgreesWithTheSnapshotThroughEveryChange) {
    expect_agreement(mailbox, "admission");
    // t3 is named by many records, so this lookup returns more than two.
    const auto several = mailbox.records_for_task("t3");
    ASSERT_GT(several.size(), 2u);  // the fixture names some ids many times

    // Acknowledges keys 0, 7, 14 and so on.
    for (int i = 0; i < count; i += 7) mailbox.acknowledge("key-" + std::to_string(i));
    expect_agreement(mailbox, "acknowledge");
    // The sender cancels corr-3 on link-1, which the fixture populated.
    ASSERT_TRUE(mailbox.cancel("link-1", "corr-3", "agent-a"));
    expect_agreement(mailbox, "cancel");
    auto renewed = valid_spec();
    renewed.expires_at_unix_ms = link_expiry_ms * 2;
    // Renews link-1, then the receiver revokes link-2, canceling link-2's accepted records.
    mailbox.accept_link(CollaborationLink::create(renewed), "renewal");
    mailbox.revoke_link("link-2", "agent-b");
    expect_agreement(mailbox, "link renewed and revoked");

    // Refused and repeated submissions change nothing.
    const auto stored = mailbox.get("key-3");
    ASSERT_TRUE(stored);
    CollaborationEnvelope again = stored->envelope;
    // The stored envelope and invocation of key-3 come back as a duplicate.
    EXPECT_EQ(mailbox.submit_program(again, version, *stored->program_request->invocation), R::duplicate);
    CollaborationEnvelope same_run = again;
    same_run.idempotency_key = "another-key";
    same_run.sequence = 1;
    same_run.correlation_id = "fresh";
    // A new key at sequence 1 of the new correlation "fresh" is a conflict, because it claims
    // run-3, which key-3 already holds.
    EXPECT_EQ(mailbox.submit_program(same_run, version, invocation_for(same_run, version)), R::conflict);
    // Sequence 99 on corr-1 is a gap.
    EXPECT_EQ(mailbox.submit(env("corr-1", 99, "gap", "t5")), R::rejected);
    expect_agreement(mailbox, "refused submissions");

    // What the stored form gives back, also from a text whose records are in another order.
    const std::string text = mailbox.serialize_canonical();
    // A mailbox parsed from the text must answer every lookup like the original.
    expect_agreement(CollaborationMailbox::parse(text), "recovery");
    json reordered = json::parse(text);
    json records = json::array();
    const auto& kept = reordered["records"].as_array();
    // Reverses the stored records; parsing must restore the canonical order, so the text reads
    // back the same.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) records.push_back(*it);
    reordered["records"] = std::move(records);
    CollaborationMailbox read = CollaborationMailbox::parse(reordered.dump());
    EXPECT_EQ(read.serialize_canonical(), text);
    expect_agreement(read, "recovery from reordered records");

    // And changes to the recovered mailbox.
    for (int i = 1; i < count; i += 11) read.acknowledge("key-" + std::to_string(i));
    // corr-5x lies on link-1, which is live after the renewal.
    read.cancel("link-1", "corr-5x", "agent-a");
    expect_agreement(read, "changes after recovery");
    // A fresh correlation admitted after recovery names t3, joining its many existing records.
    ASSERT_EQ(read.submit(env("fresh", 1, "new-key", "t3")), R::accepted);
    expect_agreement(read, "admission after recovery");
}

// Records of one program share its version, also once read back from the stored form.
TEST_F(TaskLookup, RecordsShareTheirVersion) {
    // key-0 and key-3 are both program records, since 0 and 3 are multiples of three.
    const auto first = mailbox.get("key-0"), second = mailbox.get("key-3");
    ASSERT_TRUE(first && second && first->program_request && second->program_request);
    // The version pointers are equal, so both records share one version object, and parsing keeps
    // that sharing.
    EXPECT_EQ(first->program_request->version, second->program_request->version);
    const CollaborationMailbox read = CollaborationMailbox::parse(mailbox.serialize_canonical());
    const auto a = read.get("key-0"), b = read.get("key-3");
    ASSERT_TRUE(a && b && a->program_request && b->program_request);
    EXPECT_EQ(a->program_request->version, b->program_request->version);
    EXPECT_EQ(a->program_request->version->serialize_canonical(), version.serialize_canonical());
}

TEST(CollaborationMailbox, SixteenThreadsOneEnvelope) {
    // These run on the system clock, so the link expires an hour from now.
    CollaborationMailbox live("owner-b", "agent-b");
    auto spec = valid_spec();
    // The link expires an hour after the current time, far beyond the test's run time.
    spec.expires_at_unix_ms = collaboration_now_unix_ms() + 3'600'000;
    live.accept_link(CollaborationLink::create(spec), "t");
    const CollaborationLink link = CollaborationLink::create(spec).accept("agent-b", "t");
    // All sixteen threads submit this one envelope.
    const CollaborationEnvelope e = valid_envelope(link);

    std::vector<R> results(16);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so results needs no lock.
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { results[i] = live.submit(e); });
    for (auto& t : threads) t.join();
    int accepted = 0, duplicates = 0;
    for (R r : results) {
        accepted += r == R::accepted;
        duplicates += r == R::duplicate;
    }
    // Exactly one thread wins admission and the other fifteen see duplicates, leaving one record.
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(duplicates, 15);
    EXPECT_EQ(live.snapshot().size(), 1u);
}

TEST(CollaborationMailbox, SixteenCorrelationsStayGapFree) {
    CollaborationMailbox m("owner-b", "agent-b");
    auto spec = valid_spec();
    spec.expires_at_unix_ms = collaboration_now_unix_ms() + 3'600'000;
    m.accept_link(CollaborationLink::create(spec), "t");
    const CollaborationLink link = CollaborationLink::create(spec).accept("agent-b", "t");
    const program::ProgramVersion version = make_version();
    // 16 threads times 40 sequences gives 640 records expected.
    constexpr int per_thread = 40;

    std::vector<std::thread> threads;
    std::vector<int> refused(16, 0);
    for (int i = 0; i < 16; ++i) {
        // Each thread owns one correlation, so its sequences arrive in order while threads
        // interleave.
        threads.emplace_back([&, i] {
            const std::string correlation = "corr-" + std::to_string(i);
            for (std::uint64_t s = 1; s <= per_thread; ++s) {
                const std::string key = correlation + "#" + std::to_string(s);
                auto e = valid_envelope(link, correlation, s, key, "task-" + key);
                // Every third through the program path; a replay and a gap on the way must not stick.
                R r = s % 3 == 0 ? m.submit_program(e, version, invocation_for(e, version)) : m.submit(e);
                if (r != R::accepted) ++refused[i];
                // An envelope two ahead is always a gap and must be rejected. Any other result
                // counts as a refusal, as does a failed regular admission.
                auto ahead = valid_envelope(link, correlation, s + 2, key + "-ahead");
                if (m.submit(ahead) != R::rejected) ++refused[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    // A nonzero count for thread i means one of its admissions or gap checks went wrong.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(refused[i], 0) << i;
    const auto records = m.snapshot();
    ASSERT_EQ(records.size(), 16u * per_thread);
    std::map<std::string, std::uint64_t> last;
    // Snapshot order puts each correlation's records in sequence order, so every record must be
    // exactly one past the previous one, from 1 to 40.
    for (const auto& r : records) EXPECT_EQ(r.envelope.sequence, ++last[r.envelope.correlation_id]);
    // All sixteen correlations are present.
    EXPECT_EQ(last.size(), 16u);
}

}  // namespace
}  // namespace zelvatro::a2a
