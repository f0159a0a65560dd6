// Arbitrary text through the mailbox's stored-form reader. A text that reads must write a text
// that reads back to itself, and the restored tables must answer queries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zelvatro/a2a/collaboration_mailbox.hpp"

using namespace zelvatro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string written;
    try {
        written = a2a::CollaborationMailbox::parse(text).serialize_canonical();
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const json::exception&) {
        return 0;
    }
    a2a::CollaborationMailbox again = a2a::CollaborationMailbox::parse(written);
    if (again.serialize_canonical() != written) std::abort();
    for (const auto& record : again.snapshot()) {
        again.authorize_task(record.envelope.receiver_program_run_id, {"o", "a"}, true);
        if (!again.get(record.envelope.idempotency_key)) std::abort();
    }
    return 0;
}
