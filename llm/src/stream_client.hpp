#pragma once
// Private to the LLM library: the blocking HTTP client of one stream (cpp-httplib), which reads
// the response head, and the framing of a chunked body, under bounds.

#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

#include "zelvatro/bridge/endpoint.hpp"

namespace zelvatro::llm::detail {

// Everything before the body: the status line, the header lines and every "100 Continue" before
// the final answer, together. cpp-httplib bounds none of it but single header lines (8 KiB, and
// only once such a line was read whole).
constexpr std::size_t kMaxResponseHeadBytes = 65536;
// cpp-httplib matches a status line with a recursive std::regex, about 300 bytes of stack per
// byte of the line: one of some ten thousand bytes overflows a thread's stack. Real ones are a few
// dozen bytes.
constexpr std::size_t kMaxStatusLineBytes = 1024;
// What a body holds besides data, read between two pieces of it: the CRLF after a chunk, a
// chunk-size line with its extensions, what follows the last chunk. cpp-httplib keeps a line
// whole, without bound. Real ones are a few bytes.
constexpr std::size_t kMaxChunkFramingBytes = 65536;

struct ResponseReads;

class StreamClient {
public:
    // Plain or TLS by the endpoint's scheme; TLS is verified against the system store.
    explicit StreamClient(const async::AsyncEndpoint& endpoint);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Settings, and stop() from another thread.
    httplib::ClientImpl& http() noexcept { return *client_; }
    // One request; its response handler, when set, runs once the whole head is read. A head past
    // its bound ends the transfer with httplib::Error::Read, as does a body's framing past its
    // bound when the body goes to the request's content receiver.
    httplib::Result send(httplib::Request& request);
    // The text after "HTTP request failed: " for a transfer that gave no response.
    std::string describe(httplib::Error error) const;

private:
    std::unique_ptr<ResponseReads> reads_;  // read by the client's streams: outlives client_
    std::unique_ptr<httplib::ClientImpl> client_;
};

}  // namespace zelvatro::llm::detail
