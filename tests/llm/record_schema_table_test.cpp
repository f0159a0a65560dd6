/*
 * Checks the built-in schema table against a local list of the thirty stored-record schemas plus
 * the four provider keys. The RECORD macro pairs each key with its exported text symbol. The tests
 * then check four things: that the table holds exactly these keys, that each entry is that
 * symbol's text and parses as a draft 2020-12 schema whose $id ends in the key's path, how control
 * characters are escaped in one schema's text, and that SchemaProvider::create resolves a record
 * key from the table while a file-like name falls through to a file lookup.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zelvatro/core/json.hpp"
#include "zelvatro/llm/builtin_schemas.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm {
namespace {

// Expands to a brace initializer {key, builtin::symbol}, so a misspelled symbol fails to compile
// rather than at run time; it is undefined right after the table so it does not reach the tests.
#define RECORD(key, symbol) {key, builtin::symbol}

// The stored-record schemas, each under its key and exported under the symbol derived from it.
const struct {
    // Table key and the stem of the $id suffix checked below: key "context-epoch-v1.schema" must
    // end an $id in "/schemas/context-epoch-v1.schema.json".
    const char* key;
    const char* text;
} kRecords[] = {
    RECORD("admission-profile-v1.schema", schema_admission_profile_v1_schema),
    RECORD("context-artifact-v1.schema", schema_context_artifact_v1_schema),
    RECORD("context-assembly-receipt-v1.schema", schema_context_assembly_receipt_v1_schema),
    RECORD("context-epoch-v1.schema", schema_context_epoch_v1_schema),
    RECORD("context-transform-receipt-v1.schema", schema_context_transform_receipt_v1_schema),
    RECORD("hook-definition-v1.schema", schema_hook_definition_v1_schema),
    RECORD("hook-execution-receipt-v1.schema", schema_hook_execution_receipt_v1_schema),
    RECORD("hook-invocation-v1.schema", schema_hook_invocation_v1_schema),
    RECORD("hook-outbox-entry-v1.schema", schema_hook_outbox_entry_v1_schema),
    RECORD("policy-snapshot-v1.schema", schema_policy_snapshot_v1_schema),
    RECORD("program-bundle-v1.schema", schema_program_bundle_v1_schema),
    RECORD("program-document-v1.schema", schema_program_document_v1_schema),
    RECORD("program-document-v2.schema", schema_program_document_v2_schema),
    RECORD("program-document-v3.schema", schema_program_document_v3_schema),
    RECORD("program-document-v4.schema", schema_program_document_v4_schema),
    RECORD("program-migration-plan-v1.schema", schema_program_migration_plan_v1_schema),
    RECORD("program-source-v1.schema", schema_program_source_v1_schema),
    RECORD("program-synthesis-proposal-v1.schema", schema_program_synthesis_proposal_v1_schema),
    RECORD("program-synthesis-receipt-v1.schema", schema_program_synthesis_receipt_v1_schema),
    RECORD("program-synthesis-reservation-v1.schema", schema_program_synthesis_reservation_v1_schema),
    RECORD("program-version-v1.schema", schema_program_version_v1_schema),
    RECORD("provider-dispatch-outcome-receipt-v1.schema", schema_provider_dispatch_outcome_receipt_v1_schema),
    RECORD("provider-dispatch-receipt-v1.schema", schema_provider_dispatch_receipt_v1_schema),
    RECORD("registry-snapshot-v1.schema", schema_registry_snapshot_v1_schema),
    RECORD("runtime-developer-instruction-v1.schema", schema_runtime_developer_instruction_v1_schema),
    RECORD("runtime-event-v1.schema", schema_runtime_event_v1_schema),
    RECORD("runtime-history-record-v1.schema", schema_runtime_history_record_v1_schema),
    RECORD("runtime-instruction-decision-v1.schema", schema_runtime_instruction_decision_v1_schema),
    RECORD("task-graph-fragment-v1.schema", schema_task_graph_fragment_v1_schema),
    RECORD("task-graph-proposal-v1.schema", schema_task_graph_proposal_v1_schema),
};

#undef RECORD

TEST(RecordSchemaTable, HoldsTheFourProviderSchemasAndTheThirtyRecordSchemasAndNothingElse) {
    std::set<std::string> expected{"openai", "openai_responses", "claude", "gemini"};
    // Built as a set, so a key listed twice in kRecords, or one clashing with a provider key,
    // would shrink it below 34 and stop the test at the ASSERT before the comparison.
    for (const auto& r : kRecords) expected.insert(r.key);
    ASSERT_EQ(expected.size(), 34u);
    std::set<std::string> keys;
    // Only keys are compared here, and the texts in the next test; set equality catches both a
    // missing and an extra table entry.
    for (const auto& [key, text] : builtin::schemas()) keys.insert(key);
    EXPECT_EQ(keys, expected);
}

TEST(RecordSchemaTable, EachRecordSchemaIsItsExportedTextAndADraft2020Schema) {
    const auto& table = builtin::schemas();
    for (const auto& r : kRecords) {
        ASSERT_NE(r.text, nullptr) << r.key;
        // A count of 1 is checked before at(), so a missing key is reported with its name instead
        // of at() throwing.
        ASSERT_EQ(table.count(r.key), 1u) << r.key;
        EXPECT_EQ(table.at(r.key), r.text) << r.key;  // the same pointer, not an equal copy
        const json schema = json::parse(r.text);
        EXPECT_EQ(schema.value("$schema", std::string()), "https://json-schema.org/draft/2020-12/schema") << r.key;
        const std::string id = schema.value("$id", std::string());
        const std::string path = "/schemas/" + std::string(r.key) + ".json";
        // compare() serves as an ends-with test, and the $id must also be strictly longer than the
        // path, so an $id that is only the path fails.
        EXPECT_TRUE(id.size() > path.size() && id.compare(id.size() - path.size(), path.size(), path) == 0) << r.key;
    }
}

// The token pattern is written with JSON escapes ("\u0000"), so the text holds no NUL; parsed, the
// pattern holds the control characters themselves.
TEST(RecordSchemaTable, ControlCharactersOfAPatternAreJsonEscapesInTheText) {
    using namespace std::string_literals;
    const std::string text = builtin::schema_context_artifact_v1_schema;
    // Raw string, so the searched text holds each backslash-u escape as six characters; a text
    // with raw control bytes would not match.
    EXPECT_NE(text.find(R"("^[^\u0000-\u0020\u007F](?:)"), std::string::npos);
    const json schema = json::parse(text);
    // The s suffix builds a std::string of the full literal; without it the embedded \0 would end
    // the C string and the expected pattern would be cut to "^[^".
    EXPECT_EQ(schema["$defs"]["token"]["pattern"].get<std::string>(),
              "^[^\0-\x20\x7F](?:[^\0-\x1F\x7F]*[^\0-\x20\x7F])?$"s);
}

// A record key names a built-in text, so create() reads it from the table and never looks for a
// file of that name; the document has none of a provider's sections, so every section keeps its
// defaults.
TEST(RecordSchemaTable, CreateTakesARecordKeyFromTheTable) {
    SchemaProvider::Config config;
    config.schema = "admission-profile-v1.schema";
    config.base_url = "https://llm.example";
    std::string error;
    try {
        // The provider is discarded; only whether create throws matters.
        SchemaProvider::create(config);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error.find("cannot open schema file"), std::string::npos) << error;
    EXPECT_EQ(error, "");

    // With .json appended the name is no table key, so create treats it as a file and fails to
    // open it.
    config.schema = "admission-profile-v1.schema.json";
    try {
        SchemaProvider::create(config);
        ADD_FAILURE() << "a file name that is not a key was found";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "SchemaProvider: cannot open schema file: admission-profile-v1.schema.json");
    }
}

}  // namespace
}  // namespace zelvatro::llm
