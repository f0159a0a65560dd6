#pragma once
// Field readers, checkers and digest helpers shared by the collaboration sources (links,
// envelopes, mailbox). Every failure is std::invalid_argument with a "Collaboration ..." text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelvatro/a2a/collaboration.hpp"
#include "zelvatro/core/json.hpp"

namespace zelvatro::a2a::collaboration_detail {

inline constexpr std::string_view collaboration_format = "zelvatro-a2a-collaboration-v1";

// "sha256:" and 64 lower-case hex digits of exactly these bytes.
std::string digest(std::string_view bytes);
// Digest texts compared in time independent of where they differ.
bool digest_equals(std::string_view a, std::string_view b);

void require_nonempty(std::string_view value, std::string_view name);
void require_unique_strings(const std::vector<std::string>& list, std::string_view name);
std::string required_string(const json& object, std::string_view name);
std::uint64_t required_unsigned(const json& object, std::string_view name);
// As required_unsigned, and refused with the same text above 2^32-1 rather than truncated.
std::uint32_t required_unsigned32(const json& object, std::string_view name);
const json& required_object(const json& object, std::string_view name);
const json& required_array(const json& object, std::string_view name);
std::vector<std::string> string_array(const json& array, std::string_view name);

void validate_envelope_shape(const CollaborationEnvelope& envelope);
// The canonical object (every member, "storage_schema_version" 1); does not check the shape.
json envelope_to_json(const CollaborationEnvelope& envelope);
// Reads a canonical object, shape test included.
CollaborationEnvelope envelope_from_json(const json& object);

}  // namespace zelvatro::a2a::collaboration_detail
