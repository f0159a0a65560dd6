#include "zelvatro/program/version.hpp"

#include <set>
#include <stdexcept>

#include "internal.hpp"

namespace zelvatro::program {

namespace {

constexpr std::string_view kVersionFormat = "zelvatro-program-version";

struct BudgetField {
    const char* name;
    std::uint64_t Budget::*member;
};

constexpr BudgetField kBudgetFields[] = {
    {"wall_time_ms", &Budget::wall_time_ms},
    {"model_tokens", &Budget::model_tokens},
    {"monetary_microunits", &Budget::monetary_microunits},
    {"max_concurrency", &Budget::max_concurrency},
    {"max_program_operations", &Budget::max_program_operations},
    {"max_core_steps", &Budget::max_core_steps},
    {"max_dynamic_compiles", &Budget::max_dynamic_compiles},
    {"max_child_depth", &Budget::max_child_depth},
    {"max_total_children", &Budget::max_total_children},
};

void check_list(const std::vector<std::string>& list, const char* name) {
    std::set<std::string_view> seen;
    for (const auto& item : list) {
        if (item.empty())
            throw std::invalid_argument(std::string("ProgramVersion ") + name + " entries must not be empty");
        if (!seen.insert(item).second)
            throw std::invalid_argument(std::string("ProgramVersion ") + name + " contains a duplicate");
    }
}

std::vector<std::string> read_string_list(const json& object, const char* name) {
    const json& list = detail::read_member(object, name, "ProgramVersion");
    if (!list.is_array()) throw std::invalid_argument(std::string("ProgramVersion member '") + name + "' must be an array");
    std::vector<std::string> out;
    for (const auto& item : list) {
        if (!item.is_string())
            throw std::invalid_argument(std::string("ProgramVersion member '") + name + "' must contain strings");
        out.push_back(item.as_string());
    }
    return out;
}

}  // namespace

json budget_to_json(const Budget& budget) {
    json out = json::object();
    for (const auto& field : kBudgetFields) out[field.name] = budget.*field.member;
    return out;
}

Budget budget_from_json(const json& value) {
    if (!value.is_object()) throw std::invalid_argument("Budget must be an object");
    Budget out;
    for (const auto& field : kBudgetFields) out.*field.member = detail::read_unsigned(value, field.name, "Budget");
    return out;
}

PolicySnapshot::PolicySnapshot(std::vector<std::string> allowed_capabilities,
                               std::vector<std::string> allowed_effects, Budget budget_ceiling)
    : capabilities_(std::move(allowed_capabilities)), effects_(std::move(allowed_effects)), ceiling_(budget_ceiling) {}

struct ProgramVersion::Impl {
    std::string id;
    std::string ownership_scope;
    std::string name;
    PolicySnapshot policy;
    std::string canonical;
};

namespace {

json version_body(const std::string& scope, const std::string& name, const PolicySnapshot& policy) {
    json body = json::object();
    body["format"] = kVersionFormat;
    body["storage_schema_version"] = 1u;
    body["name"] = name;
    body["ownership_scope"] = scope;
    json snapshot = json::object();
    snapshot["allowed_capabilities"] = json(policy.allowed_capabilities());
    snapshot["allowed_effects"] = json(policy.allowed_effects());
    snapshot["budget_ceiling"] = budget_to_json(policy.budget_ceiling());
    body["policy_snapshot"] = std::move(snapshot);
    return body;
}

}  // namespace

ProgramVersion ProgramVersion::create(std::string ownership_scope, std::string name, PolicySnapshot policy) {
    if (ownership_scope.empty()) throw std::invalid_argument("ProgramVersion ownership scope must not be empty");
    if (name.empty()) throw std::invalid_argument("ProgramVersion name must not be empty");
    check_list(policy.allowed_capabilities(), "allowed capabilities");
    check_list(policy.allowed_effects(), "allowed effects");
    json body = version_body(ownership_scope, name, policy);
    auto impl = std::make_shared<Impl>();
    impl->id = detail::sha256_text(body.dump(-1));
    body["id"] = impl->id;
    impl->canonical = body.dump(-1);
    impl->ownership_scope = std::move(ownership_scope);
    impl->name = std::move(name);
    impl->policy = std::move(policy);
    return ProgramVersion(std::move(impl));
}

ProgramVersion ProgramVersion::parse(std::string_view text) {
    json value = json::parse(text);
    if (!value.is_object()) throw std::invalid_argument("ProgramVersion must be an object");
    if (detail::read_string(value, "format", "ProgramVersion") != kVersionFormat)
        throw std::invalid_argument("ProgramVersion format is unknown");
    if (detail::read_unsigned(value, "storage_schema_version", "ProgramVersion") != 1)
        throw std::invalid_argument("ProgramVersion storage schema version is unsupported");
    std::string id = detail::read_string(value, "id", "ProgramVersion");
    std::string scope = detail::read_string(value, "ownership_scope", "ProgramVersion");
    std::string name = detail::read_string(value, "name", "ProgramVersion");
    const json& snapshot = detail::read_member(value, "policy_snapshot", "ProgramVersion");
    if (!snapshot.is_object()) throw std::invalid_argument("ProgramVersion member 'policy_snapshot' must be an object");
    PolicySnapshot policy(read_string_list(snapshot, "allowed_capabilities"), read_string_list(snapshot, "allowed_effects"),
                          budget_from_json(detail::read_member(snapshot, "budget_ceiling", "ProgramVersion")));
    ProgramVersion version = create(std::move(scope), std::move(name), std::move(policy));
    if (version.id() != id) throw std::invalid_argument("ProgramVersion id does not match its content");
    return version;
}

const std::string& ProgramVersion::id() const noexcept { return impl_->id; }
const std::string& ProgramVersion::ownership_scope() const noexcept { return impl_->ownership_scope; }
const std::string& ProgramVersion::name() const noexcept { return impl_->name; }
const PolicySnapshot& ProgramVersion::policy_snapshot() const noexcept { return impl_->policy; }
std::string ProgramVersion::serialize_canonical() const { return impl_->canonical; }

}  // namespace zelvatro::program
