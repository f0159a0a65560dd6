// The same recorded streams through our complete_stream and through the official openai SDK's
// stream helper (node peer): content, tool calls, finish reason and usage must agree.
#include <gtest/gtest.h>

#include <map>

#include "fake_openai.hpp"
#include "llm_test_util.hpp"
#include "zelvatro/test/child_process.hpp"

namespace zelvatro::llm {
namespace {

std::string normalized(const json& finish_reason) {
    const std::map<std::string, std::string> table{
        {"stop", "end_turn"}, {"length", "max_tokens"}, {"tool_calls", "tool_use"}, {"content_filter", "content_filter"}};
    if (!finish_reason.is_string()) return "<none>";
    auto it = table.find(finish_reason.as_string());
    return it == table.end() ? "unknown" : it->second;
}

TEST(StreamDifferential, AgreesWithTheOfficialSdk) {
    const std::vector<std::string> fixtures{"plain.sse", "crlf.sse", "no_blank.sse", "tool_calls.sse", "length.sse"};
    // The node peer receives every fixture path at once and prints one RESULT line per fixture.
    // The loop below reads those lines in step with the same list.
    std::vector<std::string> argv{test::node22_binary(), test::peers_dir() + "/llm/openai_stream_digest.mjs"};
    for (const auto& f : fixtures) argv.push_back(test::tests_dir() + "/llm/fixtures/" + f);
    test::ChildProcess sdk(argv);

    test::FakeOpenAI service;
    OpenAIProvider provider(test::provider_config(service.url()));
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture);
        // The line is found by prefix alone; the check that follows confirms it names the current
        // fixture, so a skipped or reordered result fails instead of comparing the wrong stream.
        auto line = sdk.wait_for_line("RESULT ", std::chrono::seconds(60));
        ASSERT_TRUE(line.has_value()) << sdk.output();
        const std::string prefix = "RESULT " + fixture + " ";
        ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
        json expected = json::parse(line->substr(prefix.size()));
        ASSERT_FALSE(expected.contains("error")) << *line;

        // The fixture is split by test::pieces before it is served, so our parser meets events and
        // lines in fragments rather than in a single read.
        service.push(test::FakeOpenAI::sse_reply(test::pieces(test::llm_fixture(fixture), 5)));
        std::string streamed;
        ChatCompletion ours = provider.complete_stream(test::user_params("x"), [&](const std::string& c) { streamed += c; });

        EXPECT_EQ(ours.message.content, expected["message_content"].as_string());
        // content is what the SDK gathered from the deltas and message_content is its final
        // message; our callback's concatenation is checked against the former.
        EXPECT_EQ(streamed, expected["content"].as_string());
        EXPECT_EQ(ours.stop_reason, normalized(expected["finish_reason"]));
        const auto& calls = expected["tool_calls"].as_array();
        ASSERT_EQ(ours.message.tool_calls.size(), calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(ours.message.tool_calls[i].id, calls[i]["id"].as_string());
            EXPECT_EQ(ours.message.tool_calls[i].name, calls[i]["name"].as_string());
            EXPECT_EQ(ours.message.tool_calls[i].arguments, calls[i]["arguments"].as_string());
        }
        const json& usage = expected["usage"];
        // A usage field the SDK did not report is compared as 0.
        EXPECT_EQ(ours.prompt_tokens, usage.value<int>("prompt_tokens", 0));
        EXPECT_EQ(ours.completion_tokens, usage.value<int>("completion_tokens", 0));
        EXPECT_EQ(ours.total_tokens, usage.value<int>("total_tokens", 0));
    }
}

}  // namespace
}  // namespace zelvatro::llm
