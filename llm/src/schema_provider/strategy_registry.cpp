/*
 * Maps strategy names to built-in primitives, one table per strategy family. The constructor seeds
 * each family with its primitives, each mapped to itself. register_alias adds further names, and
 * each must point straight at one of those built-ins. resolve, contains and names only read the
 * tables. A family is found by casting its enum value to an index into kFamilies.
 */
#include "zelvatro/llm/schema_provider/strategy_registry.hpp"

#include <array>
#include <stdexcept>

namespace zelvatro::llm {

namespace {

// info() and the constructor index kFamilies by the enum's numeric value, so families must stay
// numbered 0..kFamilyCount-1 in this order.
constexpr std::size_t kFamilyCount = 6;
constexpr std::size_t kMaxNameBytes = 128;

// Only the first `count` entries of `primitives` are used; unused slots are null, e.g. "stream"
// uses 2 of 4.
struct FamilyInfo {
    const char* name;
    std::array<const char*, 4> primitives;
    std::size_t count;
};

constexpr std::array<FamilyInfo, kFamilyCount> kFamilies{{
    {"system_prompt", {"in_messages", "top_level", "top_level_parts", nullptr}, 3},
    {"tool_call", {"tool_calls_array", "content_array", "parts_array", "flat_items"}, 4},
    {"tool_result", {"flat", "content_array", "parts_array", "flat_item"}, 4},
    {"tool_definition", {"function", "none", "function_declarations", "flat_function"}, 4},
    {"response", {"choices_message", "content_array", "candidates_parts", "output_array"}, 4},
    {"stream", {"sse_data", "sse_events", nullptr, nullptr}, 2},
}};

// An out-of-range family gives null, which is_builtin turns into false and family_name into
// "unknown".
const FamilyInfo* info(SchemaStrategyFamily family) {
    auto index = static_cast<std::size_t>(family);
    return index < kFamilyCount ? &kFamilies[index] : nullptr;
}

}  // namespace

// Self-mapping lets resolve("sse_data") return "sse_data", and it makes every built-in name count
// as taken for register_alias.
SchemaStrategyRegistry::SchemaStrategyRegistry() {
    for (std::size_t i = 0; i < kFamilyCount; ++i) {
        auto& inner = strategies_[static_cast<SchemaStrategyFamily>(i)];
        for (std::size_t p = 0; p < kFamilies[i].count; ++p) inner.emplace(kFamilies[i].primitives[p], kFamilies[i].primitives[p]);
    }
}

SchemaStrategyRegistry SchemaStrategyRegistry::standard() { return SchemaStrategyRegistry(); }

void SchemaStrategyRegistry::validate_name(std::string_view name, std::string_view what) {
    if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos)
        throw std::invalid_argument(std::string(what) + " must be 1..128 bytes and contain no NUL bytes");
}

bool SchemaStrategyRegistry::is_builtin(SchemaStrategyFamily family, std::string_view name) {
    const FamilyInfo* f = info(family);
    if (!f) return false;
    for (std::size_t p = 0; p < f->count; ++p)
        if (name == f->primitives[p]) return true;
    return false;
}

const char* SchemaStrategyRegistry::family_name(SchemaStrategyFamily family) {
    const FamilyInfo* f = info(family);
    return f ? f->name : "unknown";
}

void SchemaStrategyRegistry::register_alias(SchemaStrategyFamily family, const std::string& alias,
                                            const std::string& primitive) {
    validate_name(alias, "schema strategy alias");
    validate_name(primitive, "schema strategy primitive");
    // Only built-ins are accepted as targets, so an alias of an alias throws and resolve never
    // needs more than one lookup.
    if (!is_builtin(family, primitive))
        throw std::invalid_argument(std::string("unknown ") + family_name(family) +
                                    " schema strategy primitive: " + primitive);
    auto& inner = strategies_[family];
    // A duplicate throws rather than overwriting, and this includes a built-in name such as "flat"
    // under tool_result.
    if (inner.find(alias) != inner.end())
        throw std::invalid_argument(std::string("schema strategy alias already registered for ") + family_name(family) +
                                    ": " + alias);
    inner.emplace(alias, primitive);
}

// An unknown family and an unknown name both throw, so a returned string is always a built-in
// primitive name.
std::string SchemaStrategyRegistry::resolve(SchemaStrategyFamily family, std::string_view name) const {
    auto outer = strategies_.find(family);
    if (outer != strategies_.end()) {
        auto it = outer->second.find(name);
        if (it != outer->second.end()) return it->second;
    }
    throw std::invalid_argument(std::string("unknown ") + family_name(family) + " schema strategy: " + std::string(name));
}

bool SchemaStrategyRegistry::contains(SchemaStrategyFamily family, std::string_view name) const {
    auto outer = strategies_.find(family);
    return outer != strategies_.end() && outer->second.find(name) != outer->second.end();
}

std::vector<std::string> SchemaStrategyRegistry::names(SchemaStrategyFamily family) const {
    std::vector<std::string> out;
    auto outer = strategies_.find(family);
    if (outer == strategies_.end()) return out;
    out.reserve(outer->second.size());
    for (const auto& [alias, primitive] : outer->second) out.push_back(alias);
    return out;
}

}  // namespace zelvatro::llm
