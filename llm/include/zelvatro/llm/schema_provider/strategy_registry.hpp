#pragma once
// Names of the built-in wire-format behaviours a provider schema can pick, per family, plus
// application aliases that stand for them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelvatro::llm {

enum class SchemaStrategyFamily : std::uint8_t {
    SystemPrompt = 0,
    ToolCall = 1,
    ToolResult = 2,
    ToolDefinition = 3,
    Response = 4,
    Stream = 5,
};

class SchemaStrategyRegistry {
public:
    // Every primitive of every family, registered under its own name.
    SchemaStrategyRegistry();
    static SchemaStrategyRegistry standard();

    // Makes `alias` stand for a built-in `primitive` of `family`; never replaces an entry.
    void register_alias(SchemaStrategyFamily family, const std::string& alias, const std::string& primitive);
    std::string resolve(SchemaStrategyFamily family, std::string_view name) const;
    bool contains(SchemaStrategyFamily family, std::string_view name) const;
    // Primitives and aliases in ascending byte order.
    std::vector<std::string> names(SchemaStrategyFamily family) const;

    static void validate_name(std::string_view name, std::string_view what);
    static bool is_builtin(SchemaStrategyFamily family, std::string_view name);
    static const char* family_name(SchemaStrategyFamily family);

private:
    std::map<SchemaStrategyFamily, std::map<std::string, std::string, std::less<>>> strategies_;
};

}  // namespace zelvatro::llm
