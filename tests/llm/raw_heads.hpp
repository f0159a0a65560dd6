#pragma once
// Response heads and chunked bodies made by hand (tests/peers/llm/raw_head_server.js), and what a
// blocking stream must make of each: the text it fails with, or the "ok" that the answer streams.

#include <string>
#include <vector>

#include "llm_test_util.hpp"

namespace zelvatro::test {

struct HeadCase {
    std::string segment;  // the first segment of the request path picks the peer's answer
    std::string error;    // empty: the answer streams
};

inline std::vector<HeadCase> head_cases() {
    const std::string refused = "HTTP request failed: HTTP response header block exceeds 65536 bytes";
    return {
        {"headers", refused},   // header lines without end
        {"line", refused},      // one header line that never ends
        {"continue", refused},  // "100 Continue" without end
        {"head-65536", ""},
        {"head-65537", refused},
        {"interim-65536", ""},  // interim answers count toward the head
        {"interim-65537", refused},
        {"status-1024", ""},
        {"status-1025", "HTTP request failed: Read"},  // refused like any status line the client cannot read
    };
}

inline std::vector<HeadCase> framing_cases() {
    const std::string refused = "HTTP request failed: HTTP response chunk framing exceeds 65536 bytes";
    return {
        {"size-line", refused},
        {"extensions", refused},
        {"trailer-line", refused},
        // cpp-httplib takes no trailer: the first one whole ends the transfer.
        {"trailers", "HTTP request failed: Read"},
        {"chunked-1-262144", ""},  // 256 KiB in chunks of one byte: a few bytes of framing to each
        {"chunked-1048576-4194304", ""},
        {"framing-65536", ""},  // the framing between two chunks' data may reach the bound
        {"framing-65537", refused},
        {"gzip-name-131072", ""},  // compressed data that gives nothing for a while is no framing
    };
}

// `call` streams one answer and returns its content.
template <class Call>
void expect_head_outcome(const HeadCase& c, Call&& call) {
    SCOPED_TRACE(c.segment);
    if (c.error.empty()) {
        EXPECT_EQ(call(), "ok");
    } else {
        expect_error<std::runtime_error>(call, c.error);
    }
}

}  // namespace zelvatro::test
