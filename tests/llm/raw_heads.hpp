#pragma once
// Response heads made by hand (tests/peers/llm/raw_head_server.js), and what a blocking stream
// must make of each: the text it fails with, or the "ok" that the answer streams.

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
