/*
 * Tests for the program value types. ProgramVersion is built by test_version, written as canonical
 * text and parsed back. Its id is a sha256 digest of the content, so it must survive the round
 * trip and must refuse altered text. Each RunInvocation case starts from a valid invocation made
 * by test_invocation, changes one member, and expects validate or parse to give an exact message.
 * error_of turns an expected std::invalid_argument into its text so that messages can be compared.
 * The last tests cover compare_invocations and the status names of ProgramTerminalStatus.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "program_test_support.hpp"
#include "zelvatro/program/result.hpp"

namespace zelvatro::program {
namespace {

using testing::test_budget;
using testing::test_invocation;
using testing::test_version;

// Returns the what() text of a std::invalid_argument thrown by f, or "(no error)" when f returns
// normally, so a missing throw shows up as a readable mismatch; any other exception type passes
// straight through to the test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ProgramVersion, IdIsTheDigestOfTheContentAndTheTextRoundTrips) {
    ProgramVersion v = test_version();
    // 71 is the 7-character "sha256:" prefix plus the 64 hex digits of a SHA-256 digest.
    EXPECT_EQ(v.id().size(), 71u);
    EXPECT_EQ(v.id().rfind("sha256:", 0), 0u);
    // Parsing the canonical text must give back the same text and the same id, so the
    // serialization is stable across a round trip.
    ProgramVersion back = ProgramVersion::parse(v.serialize_canonical());
    EXPECT_EQ(back.serialize_canonical(), v.serialize_canonical());
    EXPECT_EQ(back.id(), v.id());
    EXPECT_EQ(back.policy_snapshot(), v.policy_snapshot());
    // owner-a is the scope test_version uses by default; the call below passes owner-b to get a
    // different scope.
    EXPECT_EQ(back.ownership_scope(), "owner-a");
    // Any change of content is a different version.
    EXPECT_NE(test_version("other").id(), v.id());
    EXPECT_NE(test_version("echo", "owner-b").id(), v.id());
}

TEST(ProgramVersion, RefusesAlteredOrMalformedStoredText) {
    // Each case edits this parsed copy of valid stored text but leaves its id member untouched, so
    // any change of content no longer matches that id.
    json stored = json::parse(test_version().serialize_canonical());
    struct Case {
        std::function<void(json&)> edit;
        std::string error;
    };
    // The budget, missing-member, format and duplicate cases also change the content, yet each
    // expects its own message rather than the id mismatch, so parse checks members before it
    // compares the id.
    const Case cases[] = {
        {[](json& j) { j["name"] = "changed"; }, "ProgramVersion id does not match its content"},
        {[](json& j) { j["policy_snapshot"]["allowed_effects"] = json::array({"effect.write"}); },
         "ProgramVersion id does not match its content"},
        {[](json& j) { j["policy_snapshot"]["budget_ceiling"]["max_core_steps"] = -1; },
         "Budget member 'max_core_steps' must be a non-negative integer"},
        {[](json& j) { j["policy_snapshot"]["budget_ceiling"]["wall_time_ms"] = 1.5; },
         "Budget member 'wall_time_ms' must be a non-negative integer"},
        {[](json& j) { j.erase("ownership_scope"); }, "ProgramVersion member 'ownership_scope' is missing"},
        {[](json& j) { j["format"] = "something-else"; }, "ProgramVersion format is unknown"},
        {[](json& j) { j["storage_schema_version"] = 2; }, "ProgramVersion storage schema version is unsupported"},
        {[](json& j) { j["policy_snapshot"]["allowed_capabilities"] = json::array({"a", "a"}); },
         "ProgramVersion allowed capabilities contains a duplicate"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one edit from leaking into the next.
        json edited = stored;
        c.edit(edited);
        // dump(-1) gives compact text; streaming it shows the offending input when a case fails.
        EXPECT_EQ(error_of([&] { ProgramVersion::parse(edited.dump(-1)); }), c.error) << edited.dump(-1);
    }
    // Text cut off inside an object fails in the JSON parser itself, before any ProgramVersion
    // check runs.
    EXPECT_THROW(ProgramVersion::parse("{\"format\":"), json::parse_error);
    // create checks its arguments as well: an empty ownership scope and an empty capability entry
    // are both refused.
    EXPECT_EQ(error_of([] { ProgramVersion::create("", "x", {}); }), "ProgramVersion ownership scope must not be empty");
    EXPECT_EQ(error_of([] { ProgramVersion::create("o", "x", PolicySnapshot({""}, {}, {})); }),
              "ProgramVersion allowed capabilities entries must not be empty");
}

TEST(RunInvocation, ValidateNamesTheFirstFault) {
    ProgramVersion v = test_version();
    struct Case {
        std::function<void(RunInvocation&)> edit;
        std::string error;
    };
    // Each case breaks one member of an otherwise valid invocation, so the expected message is the
    // one that member's check gives.
    const Case cases[] = {
        {[](RunInvocation& i) { i.format_version = 2; }, "RunInvocation format version must be 1"},
        {[](RunInvocation& i) { i.owner_scope.clear(); }, "RunInvocation owner_scope must not be empty"},
        {[](RunInvocation& i) { i.agent_id.clear(); }, "RunInvocation agent_id must not be empty"},
        {[](RunInvocation& i) { i.program_version_id = "v1"; }, "RunInvocation program_version_id must be a sha256 digest"},
        {[](RunInvocation& i) { i.program_version_id[10] = 'G'; },
         "RunInvocation program_version_id must be a sha256 digest"},
        {[](RunInvocation& i) { i.run_id.clear(); }, "RunInvocation run_id must not be empty"},
        {[](RunInvocation& i) { i.sequence = 0; }, "RunInvocation sequence must start at one"},
        {[](RunInvocation& i) { i.idempotency_key.clear(); }, "RunInvocation idempotency_key must not be empty"},
        {[](RunInvocation& i) { i.correlation_id.clear(); }, "RunInvocation correlation_id must not be empty"},
        {[](RunInvocation& i) { i.budget.wall_time_ms = 0; }, "RunInvocation wall-time budget must not be zero"},
        {[](RunInvocation& i) { i.artifact = InvocationArtifactReference{"a", "", "text/plain", 1}; },
         "RunInvocation artifact uri must not be empty"},
    };
    // The untouched invocation must pass, otherwise a case's error could come from the base rather
    // than from its edit.
    EXPECT_NO_THROW(test_invocation(v, "run-1").validate());
    for (const auto& c : cases) {
        RunInvocation inv = test_invocation(v, "run-1");
        c.edit(inv);
        EXPECT_EQ(error_of([&] { inv.validate(); }), c.error);
    }
}

TEST(RunInvocation, CanonicalTextRoundTripsEveryMember) {
    ProgramVersion v = test_version();
    // The nested input mixes negative, fractional, string and null values, to check that each
    // keeps its type through the text.
    RunInvocation inv = test_invocation(v, "run-7", json{{"nested", json::array({1, -2, 3.5, "x", nullptr})}});
    inv.parent_run_id = "parent";
    // The largest 64-bit unsigned value and 2^32 check that large counters are written and read
    // back without narrowing.
    inv.sequence = 18446744073709551615ull;
    inv.budget.max_total_children = 4294967296ull;
    inv.artifact = InvocationArtifactReference{"doc", "https://example.test/doc", "text/plain", 12};
    std::string text = inv.serialize_canonical();
    RunInvocation back = RunInvocation::parse(text);
    EXPECT_EQ(back, inv);
    // Serializing the parsed copy must give the same bytes, not only an equal value.
    EXPECT_EQ(back.serialize_canonical(), text);

    RunInvocation plain = test_invocation(v, "run-8");
    EXPECT_EQ(RunInvocation::parse(plain.serialize_canonical()), plain);
    // Without an artifact, the member must come back absent rather than as an empty reference.
    EXPECT_FALSE(RunInvocation::parse(plain.serialize_canonical()).artifact.has_value());
}

TEST(RunInvocation, ParseRefusesMistypedMembers) {
    json stored = json::parse(test_invocation(test_version(), "run-1").serialize_canonical());
    struct Case {
        std::function<void(json&)> edit;
        std::string error;
    };
    // Both -1 and the string "1" are refused for sequence. 2^32 is reported as out of range for
    // format_version, even though sequence accepts 2^64-1, so the range check differs from member
    // to member.
    const Case cases[] = {
        {[](json& j) { j["sequence"] = -1; }, "RunInvocation member 'sequence' must be a non-negative integer"},
        {[](json& j) { j["sequence"] = "1"; }, "RunInvocation member 'sequence' must be a non-negative integer"},
        {[](json& j) { j["format_version"] = 4294967296ull; }, "RunInvocation member 'format_version' is out of range"},
        {[](json& j) { j.erase("input"); }, "RunInvocation member 'input' is missing"},
        {[](json& j) { j["run_id"] = 5; }, "RunInvocation member 'run_id' must be a string"},
        {[](json& j) { j["artifact"] = "doc"; }, "RunInvocation member 'artifact' must be an object or null"},
        {[](json& j) { j["budget"].erase("max_child_depth"); }, "Budget member 'max_child_depth' is missing"},
        {[](json& j) { j["format"] = "zelvatro-program-run"; }, "RunInvocation format is unknown"},
    };
    for (const auto& c : cases) {
        json edited = stored;
        c.edit(edited);
        EXPECT_EQ(error_of([&] { RunInvocation::parse(edited.dump(-1)); }), c.error) << edited.dump(-1);
    }
}

TEST(RunInvocation, CompareTellsSameConflictingAndOtherRequests) {
    ProgramVersion v = test_version();
    RunInvocation stored = test_invocation(v, "run-1");
    RunInvocation same = stored;
    RunInvocation changed_input = stored;
    changed_input.input = json{{"prompt", "other"}};
    RunInvocation other_run = test_invocation(v, "run-2");
    // compare_invocations gives 1 for an identical request, 0 for the same request with different
    // input, and -1 for an invocation made with another run id.
    EXPECT_EQ(compare_invocations(stored, same), 1);
    EXPECT_EQ(compare_invocations(stored, changed_input), 0);
    EXPECT_EQ(compare_invocations(stored, other_run), -1);
}

TEST(ProgramResult, StatusTexts) {
    EXPECT_EQ(to_string(ProgramTerminalStatus::completed), "completed");
    EXPECT_EQ(to_string(ProgramTerminalStatus::input_required), "input_required");
    EXPECT_EQ(to_string(ProgramTerminalStatus::canceled), "canceled");
    EXPECT_EQ(to_string(ProgramTerminalStatus::failed), "failed");
    // A value outside the enumerators falls back to "failed".
    EXPECT_EQ(to_string(static_cast<ProgramTerminalStatus>(200)), "failed");
}

}  // namespace
}  // namespace zelvatro::program
