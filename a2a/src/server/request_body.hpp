#pragma once
// How a request body is stored as it arrives: in one string that is never larger than the body
// needs, with room past its end for the JSON parser to read ahead, so that the body is parsed
// where it lies instead of being copied first.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelvatro/core/json.hpp"
#include "zelvatro/core/large_blocks.hpp"

namespace zelvatro::a2a {

// At the end of the headers: a declared length is reserved only in part, so that a length
// declared costs nothing until its bytes arrive.
inline void reserve_body(std::string& body, std::uint64_t declared) {
    constexpr std::uint64_t first_part = 65536;
    if (declared > 0) body.reserve(static_cast<std::size_t>(std::min(declared, first_part)) + json::padding);
}

// Appends `data`; `expected` is the whole body's length when it was declared (0 when not). The
// string doubles as it fills until a declared body has passed 1 MiB, whose sender has shown that
// it means its length: then the rest is reserved at once, so that a large body is neither copied
// again nor faulted in twice. A large buffer outgrown gives its pages back as it is freed (the
// thread that read it would keep them otherwise).
inline void append_body(std::string& body, std::string_view data, std::uint64_t expected) {
    const std::size_t needed = body.size() + data.size() + json::padding;
    if (needed > body.capacity()) {
        std::size_t want = std::max(needed, 2 * body.capacity());
        if (expected != 0) {
            const std::size_t whole = static_cast<std::size_t>(expected) + json::padding;
            want = std::max(needed, needed > memory::large_block ? whole : std::min(want, whole));
        }
        std::string grown;
        grown.reserve(want);
        grown.append(body);
        memory::release(body);
        body.swap(grown);
    }
    body.append(data);
}

}  // namespace zelvatro::a2a
