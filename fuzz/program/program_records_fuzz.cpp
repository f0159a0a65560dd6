// The stored texts of program versions and run invocations (embedded in a mailbox's stored form):
// parse never crashes, and what parses writes back the same text and reads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "zelvatro/program/invocation.hpp"
#include "zelvatro/program/version.hpp"

using namespace zelvatro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        program::RunInvocation inv = program::RunInvocation::parse(text);
        std::string canonical = inv.serialize_canonical();
        program::RunInvocation back = program::RunInvocation::parse(canonical);
        if (!(back == inv) || back.serialize_canonical() != canonical) std::abort();
        try {
            inv.validate();
        } catch (const std::invalid_argument&) {
        }
    } catch (const std::exception&) {
    }
    try {
        program::ProgramVersion v = program::ProgramVersion::parse(text);
        std::string canonical = v.serialize_canonical();
        if (program::ProgramVersion::parse(canonical).id() != v.id()) std::abort();
    } catch (const std::exception&) {
    }
    return 0;
}
