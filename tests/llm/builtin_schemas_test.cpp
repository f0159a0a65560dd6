/*
 * Checks builtin::schemas(), the table of embedded JSON schema texts, against the directory named
 * by ZELVATRO_LLM_SCHEMA_DIR, and checks the exported per-provider constants against that table.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "zelvatro/core/json.hpp"
#include "zelvatro/llm/builtin_schemas.hpp"

namespace zelvatro::llm {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so line endings take part in the byte-for-byte comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The table follows the directory: a file added there shows up under its key, byte for byte.
TEST(BuiltinSchemas, EveryFileOfTheSchemaDirectoryIsListedUnderItsKeyWithItsExactBytes) {
    const auto& table = builtin::schemas();
    std::set<std::string> keys_on_disk;
    for (const auto& entry : fs::directory_iterator(ZELVATRO_LLM_SCHEMA_DIR)) {
        // Only .json files count, keyed by file name without extension: openai_responses.json
        // gives openai_responses.
        if (entry.path().extension() != ".json") continue;
        const std::string key = entry.path().stem().string();
        keys_on_disk.insert(key);
        auto it = table.find(key);
        ASSERT_NE(it, table.end()) << key;
        EXPECT_EQ(std::string(it->second), read_file(entry.path())) << key;
        EXPECT_NO_THROW((void)json::parse(it->second)) << key;
    }
    std::set<std::string> keys_in_table;
    for (const auto& [key, text] : table) keys_in_table.insert(key);
    // Comparing the two sets also catches table keys that have no file, which the loop above
    // cannot see.
    EXPECT_EQ(keys_in_table, keys_on_disk);
    EXPECT_EQ(&builtin::schemas(), &table);  // built once
}

// Each exported constant must be the text under its key, while the name inside the schema may
// differ from the key: openai_responses names itself openai-responses.
TEST(BuiltinSchemas, ProviderSchemasAreExportedUnderTheirSymbolsAndNameThemselves) {
    const struct {
        const char* key;
        const char* text;
        const char* name;
    } cases[] = {
        {"openai", builtin::schema_openai, "openai"},
        {"openai_responses", builtin::schema_openai_responses, "openai-responses"},
        {"claude", builtin::schema_claude, "claude"},
        {"gemini", builtin::schema_gemini, "gemini"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(builtin::schemas().count(c.key), 1u) << c.key;
        EXPECT_EQ(builtin::schemas().at(c.key), c.text) << c.key;
        EXPECT_EQ(json::parse(c.text).value("name", std::string()), c.name) << c.key;
    }
}

}  // namespace
}  // namespace zelvatro::llm
