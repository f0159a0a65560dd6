// parse -> dump -> parse must be stable, and whatever we accept nlohmann accepts with the same value;
// a text read where it lies reads as its copy does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvatro/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // A text given up with room past its end is read where it lies: the bytes in that room (here
    // ones that would change the value if they were read) must not matter.
    std::string owned(text);
    owned.append(zelvatro::json::padding + size % 64, ']');
    owned.resize(size);
    bool owned_accepted = true;
    zelvatro::json from_owned;
    try {
        from_owned = zelvatro::json::parse(std::move(owned));
    } catch (const zelvatro::json::parse_error&) {
        owned_accepted = false;
    }
    zelvatro::json first;
    try {
        first = zelvatro::json::parse(text);
    } catch (const zelvatro::json::parse_error&) {
        if (owned_accepted) std::abort();
        return 0;
    }
    if (!owned_accepted || !(from_owned == first)) std::abort();
    std::string dumped = first.dump();
    zelvatro::json second = zelvatro::json::parse(dumped);
    if (!(first == second) || second.dump() != dumped) std::abort();
    (void)first.dump(2);
    // A dump that outgrows the writer's first block (64 KiB) is written on another way: the text
    // of the values after that point must not change.
    const std::string filler(std::size_t{64} << 10, 'x');
    zelvatro::json many = zelvatro::json::array({filler, first, first});
    if (many.dump() != "[\"" + filler + "\"," + dumped + "," + dumped + "]") std::abort();
    // Our nesting limit is the only reason to refuse what nlohmann takes; the converse never holds.
    nlohmann::json reference = nlohmann::json::parse(text);
    if (nlohmann::json::parse(dumped) != reference) std::abort();
    return 0;
}
