// Arbitrary response bodies through the choice parser: only json's own errors may come out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelvatro/llm/openai_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        zelvatro::json body = zelvatro::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        zelvatro::ChatMessage m = zelvatro::parse_response_message(body.at("choices").at(0));
        (void)zelvatro::messages_to_json({m}).dump(-1);
    } catch (const zelvatro::json::exception&) {
    }
    return 0;
}
