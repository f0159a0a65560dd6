// The request parser on its own: framing that two readers could read differently, fed whole and
// cut at every byte, and what a chunked body's trailer fields may and may not do.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "request_parser.hpp"

namespace zelvatro::a2a {
namespace {

// Drives RequestParser through two feeders, parse and parse_bytewise, which both stop at the first
// request or error and gather the event, the parser's error_status and the taken request into an
// Outcome. Each case table is run through both feeders and must give the same outcome either way,
// so a rule that depends on where a read boundary falls shows up as a mismatch. Each parser is
// built with a head limit (64 KiB unless a test passes one) and a body limit of 1 MiB, and the 413
// and 431 cases are sized against these two numbers. An Outcome keeps status 0 unless the event is
// an error, and holds a default request unless the event is a request.
struct Outcome {
    RequestParser::Event event;
    int status = 0;
    HttpRequest request;
};

// Feeds `text` until it is taken whole and reports the first request or error.
Outcome parse(std::string_view text, std::size_t max_head_bytes = std::size_t{64} << 10) {
    // The second limit, 1 << 20 = 1,048,576 bytes, bounds the body; it is why "size past the body
    // limit" with 0x100001 = 1,048,577 is refused with 413 before any chunk data arrives.
    RequestParser parser({max_head_bytes, std::size_t{1} << 20});
    // Each Step reports how many bytes were taken and what happened; the loop offers the rest
    // again until a request, an error, or a more with nothing left to give.
    for (;;) {
        const RequestParser::Step step = parser.feed(text);
        text.remove_prefix(step.consumed);
        if (step.event == RequestParser::Event::request) return {step.event, 0, parser.take_request()};
        if (step.event == RequestParser::Event::error) return {step.event, parser.error_status(), {}};
        // Running out of bytes is reported as more with status 0 and an empty request, which fails
        // the ASSERT in any case that expects a request or an error.
        if (step.event == RequestParser::Event::more && text.empty()) return {step.event, 0, {}};
    }
}

// Feeds `text` one byte at a time, offering again what was not taken.
Outcome parse_bytewise(std::string_view text, std::size_t max_head_bytes = std::size_t{64} << 10) {
    // The same limits as parse, so both feeders hold the parser to the same bounds and only the
    // cut of the bytes differs.
    RequestParser parser({max_head_bytes, std::size_t{1} << 20});
    // Holds the bytes offered but not yet taken; each new byte is appended, so a parser that takes
    // nothing until a whole line is there sees the line grow one byte per call.
    std::string pending;
    for (const char c : text) {
        pending += c;
        while (!pending.empty()) {
            const RequestParser::Step step = parser.feed(pending);
            pending.erase(0, step.consumed);
            if (step.event == RequestParser::Event::request) return {step.event, 0, parser.take_request()};
            if (step.event == RequestParser::Event::error) return {step.event, parser.error_status(), {}};
            // A more that took nothing means the parser needs a byte not yet given, so the outer
            // loop appends the next one; a more that took some bytes offers the remainder again
            // first.
            if (step.event == RequestParser::Event::more && step.consumed == 0) break;
        }
    }
    // Every byte was given without a request or an error: the same result parse gives for an
    // incomplete request.
    return {RequestParser::Event::more, 0, {}};
}

// The extra header lines must each end in CRLF; the chunk bytes follow the blank line unchanged,
// so the framing under test is exactly as the case writes it.
std::string chunked_request(std::string_view chunks, std::string_view headers = "") {
    std::string text = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
    text += headers;
    text += "\r\n";
    return text + std::string(chunks);
}

TEST(RequestParser, FramingThatAnotherReaderCouldReadOtherwiseIsRefused) {
    // The JSON body is 75 bytes, 0x4b, which is why the chunked cases write "4b" as its size line.
    const std::string fb = R"({"jsonrpc":"2.0","id":"FIRST","method":"tasks/get","params":{"id":"FIRST"}})";
    // Keeps the "4b" size lines true if the body text is ever edited.
    ASSERT_EQ(fb.size(), 0x4bu);
    // Leaves out the closing blank line, so a case can add field lines and then "\r\n" before the
    // three-byte body "abc" that Content-Length: 3 announces.
    const std::string plain_head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;         // 0: read as a request
        std::string body;   // the request's body
        // Checked only when status is 0; the cases that set it false expect the parser to mark the
        // connection for closing after this request, such as HTTP/1.0 without keep-alive, any
        // close member, an upgrade and CONNECT.
        bool keep_alive = true;
    };
    // Several pairs differ by one detail to pin a rule down: "seventeen digits of size" has the
    // value 3 yet is refused for its digit count, and Content-Length 18446744073709551616 (2^64)
    // gives 400 as a number that does not fit, while 18446744073709551615 (2^64 - 1) fits and
    // gives 413 as a body over the limit.
    const Case cases[] = {
        // Sound forms beside the faulty ones.
        {"chunked", chunked_request("4b\r\n" + fb + "\r\n0\r\n\r\n"), 0, fb},
        {"upper-case size and extensions", chunked_request("3;a;b=c ; d = \"q\\\"\\\\\"\r\nabc\r\nA\r\n0123456789\r\n0;z=1\r\n\r\n"),
         0, "abc0123456789"},
        {"chunked after Expect: 100-continue", chunked_request("3\r\nabc\r\n0\r\n\r\n", "Expect: 100-continue\r\n"), 0,
         "abc"},
        {"trailer fields", chunked_request("1\r\na\r\n0\r\nX-T: 1\r\nY:\r\n\r\n"), 0, "a"},
        {"an empty line before the request", "\r\n" + plain_head + "\r\nabc", 0, "abc"},
        {"HTTP/1.0 without Host", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 0, "abc", false},
        {"chunked HTTP/1.0 with keep-alive is answered, then closed",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0,
         "abc", false},
        // Line ends in the head.
        {"bare CR ends the header section", plain_head + "X-Foo: a\r\n\rXabc", 400, ""},
        {"bare CR inside a header line", "POST / HTTP/1.1\r\nHost: x\rContent-Length: 3\r\n\r\nabc", 400, ""},
        {"bare LF ends the request line", "POST / HTTP/1.1\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"bare LF ends a header line", "POST / HTTP/1.1\r\nHost: x\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"bare LF ends the header section", plain_head + "\nabc", 400, ""},
        {"bare LF before the request", "\n" + plain_head + "\r\nabc", 400, ""},
        {"folded header line", plain_head + "X-Foo: a\r\n b\r\n\r\nabc", 400, ""},
        {"NUL at the start of a header value", plain_head + std::string("X-Foo: \0a\r\n\r\nabc", 16), 400, ""},
        {"blank line start after the request line", "POST / HTTP/1.1\r\n Host: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        // Host.
        {"HTTP/1.1 without Host", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"two Host fields", plain_head + "Host: y\r\n\r\nabc", 400, ""},
        // Transfer codings.
        {"gzip, chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, ""},
        {"identity, chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501, ""},
        {"chunked in two fields", chunked_request("0\r\n\r\n", "Transfer-Encoding: chunked\r\n"), 400, ""},
        {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400, ""},
        // Chunk lines and data.
        {"no CRLF after chunk data", chunked_request("4b\r\n" + fb + "XX0\r\n\r\n"), 400, ""},
        {"LF alone after chunk data", chunked_request("4b\r\n" + fb + "\n0\r\n\r\n"), 400, ""},
        {"CR alone after chunk data", chunked_request("4b\r\n" + fb + "\r0\r\n\r\n"), 400, ""},
        {"bare CR in a chunk-size line", chunked_request("4b\rX" + fb + "\r\n0\r\n\r\n"), 400, ""},
        {"bare LF ends a chunk-size line", chunked_request("4b\n" + fb + "\r\n0\r\n\r\n"), 400, ""},
        {"bare CR ends the last chunk", chunked_request("4b\r\n" + fb + "\r\n0\r\n\rX"), 400, ""},
        {"bare LF ends the last chunk", chunked_request("4b\r\n" + fb + "\r\n0\r\n\n"), 400, ""},
        {"text after a size that is no extension", chunked_request("4b xyz\r\n" + fb + "\r\n0\r\n\r\n"), 400, ""},
        {"blank after a size", chunked_request("3 \r\nabc\r\n0\r\n\r\n"), 400, ""},
        {"extension without a name", chunked_request("3;\r\nabc\r\n0\r\n\r\n"), 400, ""},
        {"extension value unquoted with a blank inside", chunked_request("3;a=b c\r\nabc\r\n0\r\n\r\n"), 400, ""},
        {"quoted extension value left open", chunked_request("3;a=\"b\r\nabc\r\n0\r\n\r\n"), 400, ""},
        {"no size", chunked_request(";a\r\nabc\r\n0\r\n\r\n"), 400, ""},
        {"sign before a size", chunked_request("+3\r\nabc\r\n0\r\n\r\n"), 400, ""},
        {"seventeen digits of size", chunked_request("00000000000000003\r\nabc\r\n0\r\n\r\n"), 400, ""},
        {"size past the body limit", chunked_request("100001\r\n"), 413, ""},
        {"extensions past their limit", chunked_request("3;a=" + std::string(70000, 'v') + "\r\nabc\r\n0\r\n\r\n"), 413, ""},
        // The request line: the version to the letter, the target visible ASCII between single blanks.
        {"HTTX/1.1", "POST / HTTX/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"HTTP\\1.1", "POST / HTTP\\1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"H TP/1.1", "POST / H TP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"H;TP/1.1", "POST / H;TP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"http/1.1", "POST / http/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"HTTP/1.10", "POST / HTTP/1.10\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"HTTP/1.1 and a blank", "POST / HTTP/1.1 \r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"HTTP/1.9 reads as 1.1", "POST / HTTP/1.9\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 0, "abc"},
        {"a tab after the target", "POST /\t HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"a tab in the target", "POST /a\tb HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"a byte above 0x7f in the target", "POST /\x80 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"two blanks before the target", "POST  / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"no target", "POST HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"a method no parser knows", "QUERY / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 0, "abc"},
        // The target in one of the four forms: a path, a URI with a scheme and an authority, "*", and a
        // host and port with CONNECT only.
        {"a slash percent-encoded", "POST %2F HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"a slash percent-encoded in lower case", "POST %2f HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400,
         ""},
        {"the card's path without its first slash",
         "GET %2F.well-known%2Fagent-card.json HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"a word", "POST x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"a host and port with POST", "POST x:80 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"a star and more", "OPTIONS *x HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"a URI without an authority", "POST http:///a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"a URI with one slash", "POST http:/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"a scheme that begins with a digit",
         "POST 1http://x/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
        {"CONNECT without a port", "CONNECT x HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"CONNECT with an empty port", "CONNECT x: HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"CONNECT with a path", "CONNECT x:443/a HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"CONNECT with a user", "CONNECT u@x:443 HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"CONNECT to an address in brackets", "CONNECT [::1]:443 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "", false},
        {"a scheme in upper case", "POST HTTP://X/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 0, "abc"},
        {"another scheme", "POST ftp://x/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 0, "abc"},
        {"a star", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 0, ""},
        // Transfer-Encoding lines with no coding in them, or an empty last member.
        {"an empty Transfer-Encoding line, then chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n4b\r\n" + fb + "\r\n0\r\n\r\n",
         400, ""},
        {"a blank Transfer-Encoding line, then chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \t \r\nTransfer-Encoding: chunked\r\n\r\n4b\r\n" + fb +
             "\r\n0\r\n\r\n",
         400, ""},
        {"chunked and an empty last member",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked,\r\n\r\n4b\r\n" + fb + "\r\n0\r\n\r\n", 400, ""},
        {"chunked with a parameter", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;a=1\r\n\r\n0\r\n\r\n", 400, ""},
        {"a coding that is no token", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gz ip, chunked\r\n\r\n0\r\n\r\n", 400, ""},
        {"gzip with a parameter, chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip;level=\"1,2\", chunked\r\n\r\n0\r\n\r\n", 501, ""},
        // Blanks around a value are not part of it, and an empty member before others is skipped.
        {"a tab after a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\t\r\n\r\nabc", 0, "abc"},
        {"a tab after chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\t\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, "abc"},
        {"an empty member before chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, "abc"},
        // Content-Length.
        {"two lengths", plain_head + "Content-Length: 3\r\n\r\nabc", 400, ""},
        {"a list of lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc", 400, ""},
        {"a sign before a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", 400, ""},
        {"an empty length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", 400, ""},
        {"a length past 64 bits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", 400, ""},
        {"a length past the body limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n", 413, ""},
        // Connection: any "close" among its members closes.
        {"close and a tab", plain_head + "Connection: close\t\r\n\r\nabc", 0, "abc", false},
        {"an empty member, then close", plain_head + "Connection: ,close\r\n\r\nabc", 0, "abc", false},
        {"close after another option", plain_head + "Connection: foo, close\t\r\n\r\nabc", 0, "abc", false},
        {"close in a second line", plain_head + "Connection: foo\r\nConnection: CLOSE\r\n\r\nabc", 0, "abc", false},
        {"HTTP/1.0 keep-alive and a tab", "POST / HTTP/1.0\r\nConnection: keep-alive\t\r\nContent-Length: 3\r\n\r\nabc", 0,
         "abc"},
        {"HTTP/1.0 keep-alive and close", "POST / HTTP/1.0\r\nConnection: keep-alive, close\r\nContent-Length: 3\r\n\r\nabc",
         0, "abc", false},
        // Upgrade: read as without it, then closed.
        {"an upgrade with an empty member before chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: foo\r\nTransfer-Encoding: ,chunked\r\n\r\n4b\r\n" +
             fb + "\r\n0\r\n\r\n",
         0, fb, false},
        {"an upgrade with chunked and a tab",
         "POST / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: foo\r\nTransfer-Encoding: chunked\t\r\n\r\n4b\r\n" +
             fb + "\r\n0\r\n\r\n",
         0, fb, false},
        {"an upgrade with chunked and an empty last member",
         "POST / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: foo\r\nTransfer-Encoding: chunked,\r\n\r\n4b\r\n" +
             fb + "\r\n0\r\n\r\n",
         400, ""},
        {"an upgrade with a length", plain_head + "Connection: Upgrade\r\nUpgrade: foo\r\n\r\nabc", 0, "abc", false},
        {"Upgrade without the option", plain_head + "Upgrade: foo\r\n\r\nabc", 0, "abc"},
        {"CONNECT", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", 0, "", false},
        // Field lines.
        {"a line without a colon", plain_head + "X-Foo\r\n\r\nabc", 400, ""},
        {"a line with no name", plain_head + ": a\r\n\r\nabc", 400, ""},
        {"a byte above 0x7f in a value", plain_head + "X-Foo: \x80\xff\r\n\r\nabc", 0, "abc"},
        {"DEL in a value", plain_head + "X-Foo: a\x7f\r\n\r\nabc", 400, ""},
        // Trailer lines.
        {"folded trailer line", chunked_request("0\r\nX-T: 1\r\n 2\r\n\r\n"), 400, ""},
        {"trailer line without a colon", chunked_request("0\r\nX-T\r\n\r\n"), 400, ""},
        {"bare LF ends a trailer line", chunked_request("0\r\nX-T: 1\n\r\n"), 400, ""},
        {"control character in a trailer value", chunked_request(std::string("0\r\nX-T: a\x01\r\n\r\n")), 400, ""},
    };
    // The trace names the case, so a failing ASSERT, which returns from the whole test body, still
    // says which bytes it stopped on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome whole = parse(c.bytes);
        const Outcome bytewise = parse_bytewise(c.bytes);
        // Both outcomes must meet the same expectation, so a case passes only if cutting the bytes
        // one at a time changes nothing.
        for (const Outcome* outcome : {&whole, &bytewise}) {
            // Status 0 means a request is expected and its body and keep_alive are compared;
            // otherwise only the error event and its status are.
            if (c.status == 0) {
                ASSERT_EQ(outcome->event, RequestParser::Event::request);
                EXPECT_EQ(outcome->request.body, c.body);
                EXPECT_EQ(outcome->request.keep_alive, c.keep_alive);
            } else {
                ASSERT_EQ(outcome->event, RequestParser::Event::error);
                EXPECT_EQ(outcome->status, c.status);
            }
        }
    }
}

TEST(RequestParser, TheRequestLineAndFieldsAreReadAsSentButForBlanksAroundValues) {
    // Holds a method outside the usual set, a percent-encoded target with a query, version 1.9, a
    // value wrapped in tabs and blanks with a double blank inside, an empty value, and a second
    // X-Spaced written in lower case.
    const std::string text =
        "QUERY /a%20b?q=%41 HTTP/1.9\r\nHost: x\r\nX-Spaced: \t a  b \t\r\nX-Empty:\r\nx-spaced: 2\r\n\r\n";
    for (const Outcome& outcome : {parse(text), parse_bytewise(text)}) {
        ASSERT_EQ(outcome.event, RequestParser::Event::request);
        const HttpRequest& request = outcome.request;
        EXPECT_EQ(request.method, "QUERY");
        EXPECT_EQ(request.target, "/a%20b?q=%41");
        // The path is the target with its query dropped and %20 decoded to a blank, while target
        // keeps the bytes as sent.
        EXPECT_EQ(request.path, "/a b");
        // Major 1 with minor 9 is kept as sent, yet the request still behaves as 1.1, so
        // keep_alive is true without a Connection field.
        EXPECT_EQ(request.version_major, 1);
        EXPECT_EQ(request.version_minor, 9);
        EXPECT_TRUE(request.keep_alive);
        // Looking up "X-Spaced" must also find the lower-case "x-spaced", so name lookup ignores
        // case; the values are expected in the order sent, with only the outer blanks and tabs
        // trimmed.
        const auto [first, last] = request.headers.equal_range("X-Spaced");
        std::vector<std::string> values;
        for (auto it = first; it != last; ++it) values.push_back(it->second);
        EXPECT_EQ(values, (std::vector<std::string>{"a  b", "2"}));
        // A field with nothing after its colon is still present, with an empty value rather than
        // being dropped.
        EXPECT_TRUE(request.has_header("X-Empty"));
        EXPECT_EQ(request.get_header_value("X-Empty"), "");
    }
}

TEST(RequestParser, EachTargetFormRoutesByItsPath) {
    struct Case {
        const char* method;
        const char* target;
        const char* path;
    };
    // An origin-form path loses its query and fragment, and %2F or %2f becomes a slash while %zz
    // and a cut-off %4 stay as written; an http or https URI of any letter case routes by its
    // path, "/" when it has none, with user, port and query dropped; "x%2F" stays inside the
    // authority, so "/a" is the path; other schemes keep the whole target, decoded, so %41 becomes
    // A.
    const Case cases[] = {
        {"POST", "/", "/"},
        {"POST", "//", "//"},
        {"POST", "/?a=/b", "/"},
        {"POST", "/#f", "/"},
        {"POST", "/a%2Fb%2fc%zz%4", "/a/b/c%zz%4"},
        {"POST", "http://x", "/"},
        {"POST", "HTTP://X/", "/"},
        {"POST", "https://x", "/"},
        {"POST", "hTTpS://x:8080?q", "/"},
        {"POST", "http://u@x:80#f", "/"},
        {"GET", "http://x/.well-known%2Fagent-card.json?q", "/.well-known/agent-card.json"},
        {"GET", "http://x%2F/a", "/a"},
        {"POST", "ftp://x/", "ftp://x/"},
        {"POST", "web+a.b-c://x/%41", "web+a.b-c://x/A"},
        {"OPTIONS", "*", "*"},
        {"CONNECT", "x:443", "x:443"},
        {"CONNECT", "/", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // No body and no length: the request ends at the blank line, and Host is there so HTTP/1.1
        // does not refuse it.
        const std::string text = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        for (const Outcome& outcome : {parse(text), parse_bytewise(text)}) {
            ASSERT_EQ(outcome.event, RequestParser::Event::request);
            EXPECT_EQ(outcome.request.target, c.target);
            EXPECT_EQ(outcome.request.path, c.path);
        }
    }
}

TEST(RequestParser, TheHeadLimitFallsAtTheSameByteHoweverTheBytesCome) {
    // A head of exactly the limit is read; one byte more is refused, and a fault past the limit
    // is never reached.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    // The fixed part is 33 bytes (16 + 9 + 8), so 163 fill bytes and the closing CRLF CRLF make
    // exactly 200, which shows that the limit counts the whole head including its final blank
    // line.
    std::string exact = head + std::string(200 - head.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), 200u);
    // Reaching the limit exactly is allowed with either feeder.
    EXPECT_EQ(parse(exact, 200).event, RequestParser::Event::request);
    EXPECT_EQ(parse_bytewise(exact, 200).event, RequestParser::Event::request);
    // One fill byte more gives 201 bytes, refused with 431.
    std::string over = head + std::string(200 - head.size() - 3, 'f') + "\r\n\r\n";
    // 167 fill bytes end the head's 200th byte, so the control byte sits at byte 201; 431 rather
    // than 400 shows the limit fires before that byte is checked.
    std::string fault_past_the_limit = head + std::string(200 - head.size(), 'f') + "\x01\r\n\r\n";
    // Here the control byte is the 34th byte, well inside the limit, so it gives 400 even though
    // the line runs past 200 bytes.
    std::string fault_before_the_limit = head + "\x01" + std::string(300, 'f') + "\r\n\r\n";
    for (const auto& [text, status] : {std::pair{over, 431}, std::pair{fault_past_the_limit, 431},
                                        std::pair{fault_before_the_limit, 400}}) {
        // Only the status is compared, since for a request the Outcome's status is 0 and would not
        // match.
        EXPECT_EQ(parse(text, 200).status, status);
        EXPECT_EQ(parse_bytewise(text, 200).status, status);
    }
}

// One three-byte chunk "abc", the last chunk, then the given trailer lines, each ending in CRLF,
// and the blank line that closes the request.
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
    // Host and Transfer-Encoding are the only fields in the header section, so a count of 2 shows
    // that no trailer line was added.
    EXPECT_EQ(outcome.request.headers.size(), 2u);
}

TEST(RequestParser, TrailerFieldsCountAgainstTheHeadLimit) {
    std::string trailers;
    while (trailers.size() < 3000) trailers += "X-Filler: " + std::string(90, 'f') + "\r\n";
    const Outcome over = parse(chunked_with_trailers(trailers), 2048);
    EXPECT_EQ(over.event, RequestParser::Event::error);
    EXPECT_EQ(over.status, 431);
    // The same trailers fit under 8192, so the 431 above comes from their size and not from their
    // form.
    EXPECT_EQ(parse(chunked_with_trailers(trailers), 8192).event, RequestParser::Event::request);
    // A trailer name is held to the header name rules.
    const Outcome blank = parse(chunked_with_trailers("X-Last : 1\r\n"));
    EXPECT_EQ(blank.event, RequestParser::Event::error);
    EXPECT_EQ(blank.status, 400);
}

}  // namespace
}  // namespace zelvatro::a2a
