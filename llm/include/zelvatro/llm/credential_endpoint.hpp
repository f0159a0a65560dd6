#pragma once
// Whether a provider base URL may carry a credential: the scheme must be explicit, and plaintext is
// only allowed, on request, to a loopback address written as a literal.

#include <string>
#include <string_view>

#include "zelvatro/bridge/endpoint.hpp"

namespace zelvatro::async {

// Splits `url` and enforces the policy; throws std::invalid_argument when it refuses the URL.
AsyncEndpoint validate_credential_endpoint(const std::string& url, bool has_credential,
                                           bool allow_plaintext_loopback);

// Whether the text before the first "://" is "http" or "https", in any case.
bool has_explicit_http_scheme(std::string_view url) noexcept;

// Whether `host` (an IPv6 literal without brackets) is "::1" or 127.0.0.0/8 written as four decimal
// segments of 0-255 without leading zeros ("127.0.0.1", "127.1.2.3"). Any other text is refused, as
// the resolver would read it otherwise: a leading zero is octal to it ("0127.0.0.1" is 87.0.0.1),
// "0x7f" hex, "127.1" a short form, and a trailing dot ("127.0.0.1.") makes a name it looks up.
// Names are never resolved, so "localhost" is not a loopback host here.
bool is_loopback_host(std::string_view host) noexcept;

}  // namespace zelvatro::async
