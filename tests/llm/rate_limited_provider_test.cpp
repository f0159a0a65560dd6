/*
 * Tests RateLimitedProvider around a scripted inner provider that fails with RateLimitError a set
 * number of times, in both its blocking and coroutine forms. Case names suggest the four
 * positional Config values are the retry count, the default wait, the maximum wait and a total
 * bound. Each failure costs one scripted call, and the recorded calls show how many attempts were
 * made and whether the inner call streamed. Other tests check that non-429 errors pass through
 * unchanged, that the sleep is one second longer than asked, that a null inner provider is
 * refused, and how invoke routes.
 */
#include "zelvatro/llm/rate_limited_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "llm_test_util.hpp"
#include "scripted_provider.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/llm/openai_provider.hpp"

namespace zelvatro::llm {
namespace {

using test::ScriptedProvider;
using test::text_answer;

enum class Form { Blocking, Coroutine };

// Blocking uses complete_stream with no chunk function; Coroutine drives complete_async to
// completion with run_sync.
ChatCompletion call(RateLimitedProvider& p, Form form, const CompletionParams& params) {
    if (form == Form::Blocking) return p.complete_stream(params, {});
    return async::run_sync(p.complete_async(params));
}

RateLimitError limited(std::int32_t retry_after) {
    // The retry-after value is embedded in the text, so a test can tell which attempt's error
    // reached the caller.
    return RateLimitError("API error (HTTP 429): {\"n\":" + std::to_string(retry_after) + "}", retry_after);
}

struct RetryCase {
    const char* name;
    RateLimitedProvider::Config config;
    std::vector<std::int32_t> rate_limits;  // retry-after values of the 429s before the answer
    bool answer_at_end;
    std::size_t expected_calls;
    bool expect_success;
};

class RateLimitRetries : public ::testing::TestWithParam<Form> {};

// Waits are 0 here: a retry-after below 1 with a default wait of -1 sleeps 0 seconds.
TEST_P(RateLimitRetries, CountsAndBounds) {
    // A retry-after of big plus the one extra second exceeds 32 bits; the case expects a refusal
    // after one call.
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    // Trace of "total bound": retry-after 5 means a 6 s sleep, more than 5, so only one call is
    // made. In "negative sleep", retry-after 0 falls back to the default of -5, which is refused.
    // In "three retries then give up", three retries mean four calls, and the fifth failure stays
    // unused.
    const RetryCase cases[] = {
        {"no retries", {0, -1, 10, 0}, {0}, true, 1, false},
        {"three retries then give up", {3, -1, 10, 0}, {0, -1, 0, 0, 0}, true, 4, false},
        {"answer after two", {3, -1, 10, 0}, {-1, 0}, true, 3, true},
        {"wait over the maximum", {3, -1, 10, 0}, {11}, true, 1, false},
        {"default wait over the maximum", {3, 11, 10, 0}, {0}, true, 1, false},
        {"negative sleep", {3, -5, 10, 0}, {0}, true, 1, false},
        {"sum beyond 32 bits", {3, -1, big, 0}, {big}, true, 1, false},
        {"total bound", {3, -1, 10, 5}, {5}, true, 1, false},
        {"total bound allows zero sleeps", {3, -1, 10, 1}, {0, 0}, true, 3, true},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = std::make_shared<ScriptedProvider>();
        // The inner provider replays its script in order: every failure first, then the answer.
        for (std::int32_t r : c.rate_limits) inner->fail(limited(r));
        if (c.answer_at_end) inner->answer(text_answer("done"));
        RateLimitedProvider p(inner, c.config);
        CompletionParams params = test::user_params("hi");
        if (c.expect_success) {
            EXPECT_EQ(call(p, GetParam(), params).message.content, "done");
        } else {
            try {
                call(p, GetParam(), params);
                ADD_FAILURE() << "no error";
            } catch (const RateLimitError& e) {
                // The last error reaches the caller with its text and retry-after value.
                std::int32_t last = c.rate_limits[c.expected_calls - 1];
                EXPECT_STREQ(e.what(), limited(last).what());
                EXPECT_EQ(e.retry_after_seconds, last);
            }
        }
        auto calls = inner->calls();
        ASSERT_EQ(calls.size(), c.expected_calls);
        for (const auto& recorded : calls) {
            // The blocking form must stream the inner call and the coroutine form must not, on
            // every retry. Each retry resends the same messages.
            EXPECT_EQ(recorded.streamed, GetParam() == Form::Blocking);
            EXPECT_EQ(recorded.params.messages.at(0).content, "hi");
        }
    }
}

TEST_P(RateLimitRetries, OtherFailuresPassAtOnce) {
    auto inner = std::make_shared<ScriptedProvider>();
    inner->fail(std::runtime_error("API error (HTTP 500): boom"));
    // A 500 is not retried, even with 5 retries allowed.
    RateLimitedProvider p(inner, {5, -1, 10, 0});
    test::expect_error<std::runtime_error>([&] { call(p, GetParam(), test::user_params("x")); },
                                           "API error (HTTP 500): boom");
    EXPECT_EQ(inner->calls().size(), 1u);
}

TEST_P(RateLimitRetries, SleepsOneSecondMoreThanAsked) {
    auto inner = std::make_shared<ScriptedProvider>();
    inner->fail(limited(-1));
    inner->answer(text_answer("late"));
    RateLimitedProvider p(inner, {1, 0, 10, 0});  // default wait 0: sleeps 1 s
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(p, GetParam(), test::user_params("x")).message.content, "late");
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The default wait of 0 plus the extra second gives at least 1000 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_LT(elapsed, std::chrono::seconds(20));

    // Retry-after 1 means a 2-second sleep, which a total bound of 1 s refuses at once.
    inner->fail(limited(1));
    // The same inner provider is reused; its first script is used up, so only this new failure is
    // queued.
    RateLimitedProvider bounded(inner, {1, 0, 10, 1});
    EXPECT_THROW(call(bounded, GetParam(), test::user_params("x")), RateLimitError);
}

// Each TEST_P runs once per form.
INSTANTIATE_TEST_SUITE_P(BothForms, RateLimitRetries, ::testing::Values(Form::Blocking, Form::Coroutine));

TEST(RateLimitedProvider, ConstructionAndRouting) {
    test::expect_error<std::invalid_argument>([] { RateLimitedProvider p(nullptr, {}); },
                                              "RateLimitedProvider: inner provider must not be null");
    test::expect_error<std::invalid_argument>([] { RateLimitedProvider::create(nullptr, {}); },
                                              "RateLimitedProvider: inner provider must not be null");

    // Nothing connects here; only get_name is called, and it reports the inner provider's name.
    auto openai = OpenAIProvider::create_shared(test::provider_config("http://127.0.0.1:9"));
    EXPECT_EQ(RateLimitedProvider::create(openai, {})->get_name(), "openai");

    // invoke streams when given a chunk function, and uses the coroutine call otherwise.
    auto inner = std::make_shared<ScriptedProvider>();
    inner->answer(text_answer("streamed"));
    inner->answer(text_answer("plain"));
    RateLimitedProvider p(inner, {});
    std::string chunks;
    CompletionParams params = test::user_params("x");
    // Given a chunk function, invoke streams, and the chunks rebuild the text.
    EXPECT_EQ(async::run_sync(p.invoke(params, [&](const std::string& c) { chunks += c; })).message.content, "streamed");
    EXPECT_EQ(chunks, "streamed");
    EXPECT_EQ(async::run_sync(p.invoke(params, {})).message.content, "plain");
    auto calls = inner->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The recorded flags confirm the routing: the first call streamed and the second did not.
    EXPECT_TRUE(calls[0].streamed);
    EXPECT_FALSE(calls[1].streamed);
}

}  // namespace
}  // namespace zelvatro::llm
