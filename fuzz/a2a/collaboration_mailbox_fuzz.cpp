// Arbitrary text through the mailbox's stored-form reader. A text that reads must write a text
// that reads back to itself, and the restored tables must answer queries, the task lookup as a
// walk over every record would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
    const auto records = again.snapshot();
    for (const auto& record : records) {
        again.authorize_task(record.envelope.receiver_program_run_id, {"o", "a"}, true);
        if (!again.get(record.envelope.idempotency_key)) std::abort();
        // The index finds what a walk over every record finds, in the same order.
        for (const std::string* id : {&record.envelope.receiver_program_run_id, &record.envelope.a2a_task_id}) {
            std::vector<std::string> walked, found;
            for (const auto& other : records)
                if (other.envelope.receiver_program_run_id == *id || other.envelope.a2a_task_id == *id)
                    walked.push_back(other.envelope.idempotency_key);
            for (const auto& other : again.records_for_task(*id)) found.push_back(other.envelope.idempotency_key);
            if (found != walked) std::abort();
        }
    }
    return 0;
}
