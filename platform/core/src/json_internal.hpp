#pragma once
// What the value, the parser and the writer of json share: access to the storage, the null that
// const lookups return, and the huge-page hint for large blocks.

#include "zelvatro/core/json.hpp"
#include "zelvatro/core/large_blocks.hpp"

#include <cstddef>
#include <cstdint>

namespace zelvatro {

struct json_access {
    static auto& storage(json& j) noexcept { return j.v_; }
    static const auto& storage(const json& j) noexcept { return j.v_; }
    static auto& members(json::object_t& o) noexcept { return o.m_; }
};

namespace json_internal {

inline const json& null_value() noexcept {
    static const json n;
    return n;
}

using memory::advise_huge;

}  // namespace json_internal

}  // namespace zelvatro
