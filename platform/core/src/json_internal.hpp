#pragma once
// What the value, the parser and the writer of json share: access to the storage, the null that
// const lookups return, and the huge-page hint for large blocks.

#include "zelvatro/core/json.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// Asks for huge pages under a large block about to be written whole: a fresh block of tens of MiB
// otherwise costs a page fault per 4 KiB, which can take longer than filling it.
inline void advise_huge(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    auto first = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace json_internal

}  // namespace zelvatro
