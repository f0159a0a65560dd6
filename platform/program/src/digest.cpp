/*
 * Implements the program diagnostic exception and the shared helpers that make SHA-256 digest
 * texts and read typed members out of a JSON object. The read helpers throw std::invalid_argument,
 * whose text names the caller's `what` and the member.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "internal.hpp"

namespace zelvatro::program {

ProgramDiagnosticError::ProgramDiagnosticError(ProgramDiagnostic diagnostic)
    : std::runtime_error(diagnostic.code + ": " + diagnostic.message), diagnostic_(std::move(diagnostic)) {}

ProgramDiagnosticError::ProgramDiagnosticError(std::string code, std::string message)
    : ProgramDiagnosticError(ProgramDiagnostic{std::move(code), std::move(message)}) {}

namespace detail {

std::string sha256_text(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    // A failed call, or any length other than 32 bytes, throws instead of giving a partial text.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The 7 characters of the prefix plus 2 hex digits for each of the 32 bytes give 71.
    out.reserve(71);
    out += "sha256:";
    for (unsigned char b : digest) {
        // High nibble first: a byte 0xA5 becomes "a5".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

const json& read_member(const json& object, std::string_view name, std::string_view what) {
    // A value that is not an object is reported as missing the member, not as the wrong type.
    if (!object.is_object() || !object.contains(name))
        throw std::invalid_argument(std::string(what) + " member '" + std::string(name) + "' is missing");
    return object[name];
}

const std::string& read_string(const json& object, std::string_view name, std::string_view what) {
    const json& member = read_member(object, name, what);
    if (!member.is_string())
        throw std::invalid_argument(std::string(what) + " member '" + std::string(name) + "' must be a string");
    return member.as_string();
}

std::uint64_t read_unsigned(const json& object, std::string_view name, std::string_view what) {
    const json& member = read_member(object, name, what);
    // Both integer classes are accepted; only the value decides.
    if (!member.is_number_integer() || (!member.is_number_unsigned() && member.get<std::int64_t>() < 0))
        throw std::invalid_argument(std::string(what) + " member '" + std::string(name) +
                                    "' must be a non-negative integer");
    // Reached only for a non-negative integer, so the value fits in the unsigned result.
    return member.get<std::uint64_t>();
}

}  // namespace detail
}  // namespace zelvatro::program
