#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zelvatro/a2a/sse_framing.hpp"

namespace zelvatro::a2a {
namespace {

// Feeds the pieces in order and returns the payloads handed on after each piece.
std::vector<std::vector<std::string>> cut(const std::vector<std::string>& pieces) {
    SseEventCutter cutter;
    std::vector<std::vector<std::string>> out;
    for (const auto& piece : pieces) {
        out.emplace_back();
        cutter.feed(piece, [&](std::string_view payload) { out.back().emplace_back(payload); });
    }
    return out;
}

std::vector<std::string> cut_all(const std::vector<std::string>& pieces) {
    std::vector<std::string> all;
    for (auto& step : cut(pieces)) all.insert(all.end(), step.begin(), step.end());
    return all;
}

using Payloads = std::vector<std::string>;

TEST(SseEventCutter, FramingTable) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Payloads payloads;
    };
    const Case cases[] = {
        {"one event", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
        {"no space and many spaces", {"data:x\n\ndata:    y\n\n"}, {"x", "y"}},
        {"leading space line ignored", {" data: x\nevent: e\nid: 1\n: comment\ndata: y\n\n"}, {"y"}},
        {"two data lines are two payloads", {"data: 1\ndata: 2\n\n"}, {"1", "2"}},
        {"CRLF framing", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {"a", "b"}},
        {"CR framing", {"data: a\r\rdata: b\r\r"}, {"a", "b"}},
        {"mixed line ends", {"data: a\r\n\ndata: b\n\r\n"}, {"a", "b"}},
        {"CRLF split across pieces", {"data: a\r", "\n", "\r", "\ndata: b\r", "\r"}, {"a", "b"}},
        {"event split inside the prefix", {"da", "ta", ":", " x", "\n", "\n"}, {"x"}},
        {"unterminated last event dropped", {"data: a\n\ndata: b\n"}, {"a"}},
        {"blank lines between events give nothing", {"\n\n\ndata: a\n\n\n"}, {"a"}},
        {"empty data line is an empty payload", {"data:\n\n"}, {""}},
        {"CR not left in the payload", {"data: {}\r\n\r\n"}, {"{}"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_all(c.pieces), c.payloads) << c.name;
}

TEST(SseEventCutter, EventIsHandedOnWithThePieceThatEndsIt) {
    auto steps = cut({"data: {\"k\":1}\n", "\n", "data: z\n\ndata: w", "\n\n"});
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_TRUE(steps[0].empty());
    EXPECT_EQ(steps[1], Payloads{"{\"k\":1}"});
    EXPECT_EQ(steps[2], Payloads{"z"});
    EXPECT_EQ(steps[3], Payloads{"w"});
}

TEST(SseEventCutter, UnfinishedEventOverTheCapThrows) {
    const std::string kib(1024, 'x');
    SseEventCutter cutter;
    auto ignore = [](std::string_view) {};
    cutter.feed("data: ", ignore);
    std::size_t fed = 6;
    EXPECT_THROW(
        {
            while (fed <= SseEventCutter::max_event_bytes + kib.size()) {
                cutter.feed(kib, ignore);
                fed += kib.size();
            }
        },
        std::runtime_error);
    EXPECT_LE(fed, SseEventCutter::max_event_bytes + 1);

    // Many short lines without a blank one are one unfinished event as well.
    SseEventCutter lines;
    const std::string line = "data: " + std::string(1000, 'y') + "\n";
    EXPECT_THROW(
        {
            for (int i = 0; i < 20000; ++i) lines.feed(line, ignore);
        },
        std::runtime_error);

    // Events below the cap, one after another, never add up.
    SseEventCutter many;
    const std::string event = "data: " + std::string(1 << 20, 'z') + "\n\n";
    int seen = 0;
    for (int i = 0; i < 40; ++i) many.feed(event, [&](std::string_view) { ++seen; });
    EXPECT_EQ(seen, 40);
}

TEST(RpcAnswerPayload, ReadsEventFramingOnlyAtLineStarts) {
    struct Case {
        const char* body;
        const char* payload;
    };
    const Case cases[] = {
        {R"({"result":{"text":"data: x"}})", R"({"result":{"text":"data: x"}})"},
        {"{\"a\":\"\\ndata: x\"}", "{\"a\":\"\\ndata: x\"}"},
        {"event: message\ndata: {\"id\":1}\n\n", "{\"id\":1}"},
        {"data: {\"id\":1}", "{\"id\":1}"},
        {"data:{\"id\":1}\r\n\r\n", "{\"id\":1}"},
        {"event: m\r\ndata:   {}\r\n", "{}"},
        {"data: ", ""},
        {"data: 1\ndata: 2\n\n", "1"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rpc_answer_payload(c.body), c.payload) << c.body;
}

}  // namespace
}  // namespace zelvatro::a2a
