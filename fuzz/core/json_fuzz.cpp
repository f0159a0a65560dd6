// parse -> dump -> parse must be stable, and whatever we accept nlohmann accepts with the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvatro/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    zelvatro::json first;
    try {
        first = zelvatro::json::parse(text);
    } catch (const zelvatro::json::parse_error&) {
        return 0;
    }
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
