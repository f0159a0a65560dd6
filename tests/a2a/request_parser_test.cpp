// The request parser on its own: what a chunked body's trailer fields may and may not do.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "request_parser.hpp"

namespace zelvatro::a2a {
namespace {

struct Outcome {
    RequestParser::Event event;
    int status = 0;
    HttpRequest request;
};

// Feeds `text` until it is taken whole and reports the first request or error.
Outcome parse(std::string_view text, std::size_t max_head_bytes = std::size_t{64} << 10) {
    RequestParser parser({max_head_bytes, std::size_t{1} << 20});
    for (;;) {
        const RequestParser::Step step = parser.feed(text);
        text.remove_prefix(step.consumed);
        if (step.event == RequestParser::Event::request) return {step.event, 0, parser.take_request()};
        if (step.event == RequestParser::Event::error) return {step.event, parser.error_status(), {}};
        if (step.event == RequestParser::Event::more && text.empty()) return {step.event, 0, {}};
    }
}

std::string chunked_with_trailers(std::string_view trailers) {
    std::string text = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    text += trailers;
    return text + "\r\n";
}

TEST(RequestParser, TrailerFieldsAreNotMergedIntoTheHeaders) {
    // A trailer must not supply a credential that a proxy checking the header section never saw.
    const Outcome outcome = parse(chunked_with_trailers("Authorization: Bearer trailer\r\nX-Last: 1\r\n"));
    ASSERT_EQ(outcome.event, RequestParser::Event::request);
    EXPECT_EQ(outcome.request.body, "abc");
    EXPECT_FALSE(outcome.request.has_header("Authorization"));
    EXPECT_FALSE(outcome.request.has_header("X-Last"));
    EXPECT_EQ(outcome.request.get_header_value("Host"), "x");
    EXPECT_EQ(outcome.request.headers.size(), 2u);
}

TEST(RequestParser, TrailerFieldsCountAgainstTheHeadLimit) {
    std::string trailers;
    while (trailers.size() < 3000) trailers += "X-Filler: " + std::string(90, 'f') + "\r\n";
    const Outcome over = parse(chunked_with_trailers(trailers), 2048);
    EXPECT_EQ(over.event, RequestParser::Event::error);
    EXPECT_EQ(over.status, 431);
    EXPECT_EQ(parse(chunked_with_trailers(trailers), 8192).event, RequestParser::Event::request);
    // A trailer name is held to the header name rules.
    const Outcome blank = parse(chunked_with_trailers("X-Last : 1\r\n"));
    EXPECT_EQ(blank.event, RequestParser::Event::error);
    EXPECT_EQ(blank.status, 400);
}

}  // namespace
}  // namespace zelvatro::a2a
