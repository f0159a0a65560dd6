/*
 * Tests validate_credential_endpoint and the two predicates it rests on, has_explicit_http_scheme
 * and is_loopback_host. A parameterised table gives each URL, whether a credential is sent and
 * whether plaintext loopback is allowed. Each row then expects either the parsed host and TLS flag
 * or an invalid_argument with an exact text. The predicate tests pin down which scheme spellings
 * count as http or https, and which host strings count as literal loopback.
 */
#include "zelvatro/llm/credential_endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace zelvatro::async {
namespace {

// These two refusals are shared by many rows. With a credential, a missing or non-http scheme
// gives kSchemeText before any other check, and plaintext to a host that is not literal loopback
// gives kTlsText.
const std::string kSchemeText = "credentialed provider endpoint requires an explicit http:// or https:// scheme";
const std::string kTlsText =
    "credentialed provider endpoint requires TLS; plaintext is allowed only for explicit loopback development";

// An empty error means the URL must be accepted and split into host and https flag; otherwise
// exactly that message is expected.
struct PolicyCase {
    std::string url;
    bool credential;
    bool allow_loopback;
    std::string error;  // empty: accepted
    std::string host = {};
    bool https = false;
};

class CredentialPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(CredentialPolicy, AcceptsOrRefusesWithTheExactText) {
    const PolicyCase& c = GetParam();
    if (c.error.empty()) {
        AsyncEndpoint ep = validate_credential_endpoint(c.url, c.credential, c.allow_loopback);
        EXPECT_EQ(ep.host, c.host);
        EXPECT_EQ(ep.https, c.https);
        return;
    }
    try {
        validate_credential_endpoint(c.url, c.credential, c.allow_loopback);
        FAIL() << "accepted " << c.url;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.error) << c.url;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CredentialPolicy,
    ::testing::Values(
        // Without a credential only the split applies.
        PolicyCase{"http://api.example.com/v1", false, false, "", "api.example.com"},
        PolicyCase{"api.example.com:8080/v1", false, false, "", "api.example.com"},
        PolicyCase{"ftp://api.example.com", false, false, "unsupported HTTP endpoint scheme"},
        // With a credential the scheme must be explicit, tested before the split.
        PolicyCase{"http://api.example.com/v1", true, true, kTlsText},
        PolicyCase{"api.example.com:8080/v1", true, true, kSchemeText},
        PolicyCase{"://api.example.com", true, true, kSchemeText},
        PolicyCase{"api.example.com/?next=https://x", true, true, kSchemeText},
        PolicyCase{"ftp://api.example.com", true, true, kSchemeText},
        PolicyCase{"HTTPS://api.example.com", true, false, "", "api.example.com", true},
        PolicyCase{"https://10.1.2.3:8443", true, false, "", "10.1.2.3", true},
        PolicyCase{"https://api.example.com?x", true, false,
                   "HTTP endpoint base URL must not contain a query or fragment"},
        // Plaintext only to literal loopback addresses, and only when allowed.
        PolicyCase{"http://127.0.0.1:8080", true, false, kTlsText},
        PolicyCase{"http://127.0.0.1:8080", true, true, "", "127.0.0.1"},
        PolicyCase{"HTTP://127.5.6.7", true, true, "", "127.5.6.7"},
        PolicyCase{"http://[::1]:9000", true, true, "", "::1"},
        // Forms the resolver reads as another address, or looks up as a name, carry no key.
        PolicyCase{"http://0127.0.0.1:8080", true, true, kTlsText},
        PolicyCase{"http://127.000.0.01", true, true, kTlsText},
        PolicyCase{"http://127.0.0.1.:9000", true, true, kTlsText},
        PolicyCase{"http://localhost:8080", true, true, kTlsText},
        PolicyCase{"http://128.0.0.1", true, true, kTlsText},
        PolicyCase{"http://127.0.0", true, true, kTlsText},
        PolicyCase{"http://127.0.0.1.5", true, true, kTlsText},
        PolicyCase{"http://127.0.0.256", true, true, kTlsText},
        PolicyCase{"http://127..0.1", true, true, kTlsText},
        PolicyCase{"http://127.0.0.1..", true, true, kTlsText},
        PolicyCase{"http://[0:0:0:0:0:0:0:1]", true, true, kTlsText}));

// The URL must begin with http or https, in any letter case, followed by ://. A single slash, an
// empty scheme, a scheme found only inside the query, httpx, or an embedded NUL all fail.
TEST(CredentialPolicy, SchemePredicate) {
    struct Case {
        std::string_view url;
        bool expected;
    };
    for (const Case& c : {Case{"http://h", true}, Case{"HtTpS://h", true}, Case{"https:/h", false}, Case{"", false},
                          Case{"://h", false}, Case{"h/x?u=http://y", false}, Case{"httpx://h", false},
                          Case{std::string_view("ht\0p://h", 8), false}})
        EXPECT_EQ(has_explicit_http_scheme(c.url), c.expected) << c.url;
}

// Only four plain decimal parts from 0 to 255 with 127 first, or exactly ::1, count as loopback.
// Names in any case, trailing dots, signs, spaces, leading zeros, oversized parts and other IPv6
// spellings all fail.
TEST(CredentialPolicy, LoopbackPredicate) {
    struct Case {
        std::string_view host;
        bool expected;
    };
    for (const Case& c :
         {Case{"127.0.0.1", true}, Case{"127.255.255.255", true}, Case{"127.1.2.3", true}, Case{"::1", true},
          Case{"127.0.0.0", true}, Case{"LOCALHOST", false}, Case{"127.0.0.1..", false}, Case{"::0:1", false},
          Case{"127.0.0.+1", false}, Case{"127.0.0. 1", false}, Case{"127.0.0.4294967296", false},
          Case{"127.0.0.", false}, Case{"", false}, Case{".", false}, Case{"126.0.0.1", false},
          Case{"127.0.0.1x", false},
          // getaddrinfo and libcurl read a leading zero as octal, 0x as hex, fewer segments as a
          // short form: 0127.0.0.1 is 87.0.0.1. A trailing dot makes a name to look up.
          Case{"0127.0.0.1", false}, Case{"00127.0.0.1", false}, Case{"0177.0.0.1", false},
          Case{"127.000.0.01", false}, Case{"127.0.0.010", false}, Case{"127.0.0.01", false},
          Case{"127.1", false}, Case{"0x7f.0.0.1", false}, Case{"0X7F.0.0.1", false}, Case{"2130706433", false},
          Case{"127.0.0.1.", false}, Case{"::1.", false}})
        EXPECT_EQ(is_loopback_host(c.host), c.expected) << c.host;
}

}  // namespace
}  // namespace zelvatro::async
