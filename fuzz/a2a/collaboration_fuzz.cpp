// Arbitrary text through the stored-link and envelope readers. Whatever reads must write a text
// that reads back to the same text, and an envelope must survive its carrier message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zelvatro/a2a/collaboration.hpp"

using namespace zelvatro;

namespace {

void link(std::string_view text) {
    std::string written;
    try {
        written = a2a::CollaborationLink::parse(text).serialize_canonical();
    } catch (const std::invalid_argument&) {
        return;
    } catch (const json::exception&) {
        return;
    }
    const a2a::CollaborationLink again = a2a::CollaborationLink::parse(written);
    if (again.serialize_canonical() != written) std::abort();
}

void envelope(std::string_view text) {
    a2a::CollaborationEnvelope first;
    try {
        first = a2a::CollaborationEnvelope::parse(text);
    } catch (const std::invalid_argument&) {
        return;
    } catch (const json::exception&) {
        return;
    }
    const std::string written = first.serialize_canonical();
    if (a2a::CollaborationEnvelope::parse(written).serialize_canonical() != written) std::abort();
    const a2a::CollaborationEnvelope carried = a2a::collaboration_from_message(a2a::collaboration_to_message(first));
    if (carried.content_hash() != first.content_hash()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    link(text);
    envelope(text);
    return 0;
}
