// How the request parser stores a body: whole and byte for byte, however its bytes are cut, also
// for bodies large enough that the buffer they grow in gives back what it outgrows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "request_parser.hpp"

namespace zelvatro::a2a {
namespace {

// Bytes that differ at every offset: a piece lost, doubled or zeroed shows.
std::string patterned(std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    for (std::uint32_t i = 0; out.size() < bytes; ++i) out += std::to_string(i * 2654435761u) + ',';
    out.resize(bytes);
    return out;
}

std::string declared(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked(const std::string& body, std::size_t chunk) {
    std::string text = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string_view part = std::string_view(body).substr(at, chunk);
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        text += size;
        text += part;
        text += "\r\n";
    }
    return text + "0\r\n\r\n";
}

// Feeds `text` in pieces of `piece` bytes; the request's body, or what went wrong.
std::string body_read(const std::string& text, std::size_t piece) {
    RequestParser parser({std::size_t{64} << 10, std::size_t{16} << 20});
    std::string_view rest = text;
    while (!rest.empty()) {
        std::string_view offered = rest.substr(0, piece);
        while (!offered.empty()) {
            const RequestParser::Step step = parser.feed(offered);
            offered.remove_prefix(step.consumed);
            rest.remove_prefix(step.consumed);
            if (step.event == RequestParser::Event::request) return parser.take_request().body;
            if (step.event == RequestParser::Event::error) return "error " + std::to_string(parser.error_status());
            if (step.event == RequestParser::Event::more) break;
        }
    }
    return "incomplete";
}

TEST(RequestParser, BodiesArriveWholeWhateverTheirPieces) {
    const std::string small = patterned(1000);
    const std::string large = patterned((std::size_t{3} << 20) + 17);
    struct Case {
        const char* what;
        const std::string& body;
        std::string request;
    };
    const Case cases[] = {
        {"small, declared", small, declared(small)},
        {"small, chunked", small, chunked(small, 333)},
        {"large, declared", large, declared(large)},
        {"large, in chunks of about 1 MiB", large, chunked(large, 1000003)},
        {"large, in small chunks", large, chunked(large, 4096)},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{65537}, c.request.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", fed " + std::to_string(piece) + " bytes at a time");
            if (piece == 7 && c.body.size() > small.size()) continue;  // millions of calls, nothing more to see
            const std::string body = body_read(c.request, piece);
            ASSERT_EQ(body.size(), c.body.size());
            EXPECT_TRUE(body == c.body) << "the body differs at byte " << std::mismatch(body.begin(), body.end(), c.body.begin()).first - body.begin();
        }
    }
}

}  // namespace
}  // namespace zelvatro::a2a
