#pragma once
// Private to the schema provider's sources: small pieces the HTTP paths share.

#include <cstdint>
#include <string>
#include <string_view>

#include "zelvatro/async/http.hpp"
#include "zelvatro/bridge/endpoint.hpp"

namespace zelvatro::llm {

// Whole seconds of a Retry-After value, at most 600; -1 for anything but a plain decimal >= 0.
std::int32_t parse_retry_after_string(std::string_view text);
// "scheme://host[:port]", the port left out when it is the scheme's default.
std::string origin_of(const async::AsyncEndpoint& endpoint);
// Whether a header of that name is present, letter case ignored.
bool has_header(const async::Headers& headers, std::string_view name);
// The call's timeout when above 0, else the configuration's when at least 1, else 0 (none).
std::int64_t timeout_ms_of(std::int32_t call_seconds, std::int32_t config_seconds);

}  // namespace zelvatro::llm
