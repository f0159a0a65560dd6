// The event-stream reader of the MCP HTTP client on whatever a server may send. Fed a byte at a
// time, as a transfer can hand the body over, it gives the outcome it gives for the whole body; it
// hands the response over at the first point its event is whole, and the body cut there gives the
// same outcome again (what follows the response is never needed).
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zelvatro/mcp/client/http_session.hpp"

using zelvatro::mcp::detail::SseResponseScan;

namespace {

std::string outcome(SseResponseScan& scan, std::string_view body) {
    try {
        return "=" + scan.finish(body).dump(-1);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    SseResponseScan whole(1);
    const std::string expected = outcome(whole, body);

    SseResponseScan pieces(1);
    std::size_t handed = size + 1;
    for (std::size_t k = 0; k <= size; ++k) {
        if (pieces.feed(body.substr(0, k))) {
            handed = k;
            break;
        }
    }
    if (outcome(pieces, body) != expected) std::abort();
    if (handed <= size) {
        if (expected.rfind("MCP SSE response had no", 0) == 0) std::abort();
        SseResponseScan cut(1);
        if (outcome(cut, body.substr(0, handed)) != expected) std::abort();
    }
    return 0;
}
