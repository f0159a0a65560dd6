// Non-streaming calls of the schema-driven provider against the in-process fake service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fake_openai.hpp"
#include "llm_test_util.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm {
namespace {

using test::expect_error;
using test::FakeOpenAI;
using test::FakeReply;
using test::user_params;

// Points a built-in schema at the fake service. The prefix is appended to its URL, so with "/base"
// the openai request goes to "/base/v1/chat/completions". Plaintext loopback is allowed because
// the fake serves plain HTTP.
SchemaProvider::Config config_for(const std::string& schema, const FakeOpenAI& service, const std::string& prefix = "") {
    SchemaProvider::Config c;
    c.schema = schema;
    c.api_key = "sk-test";
    // Used when the params name no model; the gemini case shows it landing in the request path as
    // models/m-default:generateContent.
    c.default_model = "m-default";
    c.base_url = service.url(prefix);
    c.allow_plaintext_loopback = true;
    return c;
}

// For each schema key, one call checks the path, the auth header, a single Content-Type, and that
// the body sent equals build_body(params). Tests run on build_body alone therefore describe what
// goes on the wire.
TEST(SchemaCall, EachBuiltInSchemaPostsItsRequestAndReadsItsAnswer) {
    const struct {
        const char* schema;
        const char* path;
        const char* auth_name;
        const char* auth_value;
        const char* answer;
        const char* content;
        const char* stop;
        // Expected total tokens: claude reports no total, so 4 input + 1 output gives 5, while
        // gemini gives only totalTokenCount 9.
        int total;
    } cases[] = {
        {"openai", "/base/v1/chat/completions", "Authorization", "Bearer sk-test",
         R"({"choices":[{"message":{"role":"assistant","content":"A"},"finish_reason":"stop"}],
             "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
         "A", "end_turn", 3},
        {"openai_responses", "/base/v1/responses", "Authorization", "Bearer sk-test",
         R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"B"}]}],
             "usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})",
         "B", "end_turn", 2},
        {"claude", "/base/v1/messages", "x-api-key", "sk-test",
         R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}],
             "usage":{"input_tokens":4,"output_tokens":1}})",
         "", "tool_use", 5},
        {"gemini", "/base/v1beta/models/m-default:generateContent", "x-goog-api-key", "sk-test",
         R"({"candidates":[{"content":{"parts":[{"text":"C"}]}}],"usageMetadata":{"totalTokenCount":9}})",
         "C", "end_turn", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema);
        // A fresh service per case, so requests() holds only this call.
        FakeOpenAI service;
        service.push(FakeOpenAI::json_reply(c.answer));
        auto provider = SchemaProvider::create(config_for(c.schema, service, "/base"));
        CompletionParams params = user_params("hi");
        ChatCompletion r = provider->complete(params);
        EXPECT_EQ(r.message.content, c.content);
        EXPECT_EQ(r.stop_reason, c.stop);
        EXPECT_EQ(r.total_tokens, c.total);
        auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(requests[0].header(c.auth_name), c.auth_value);
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[0].headers.count("Content-Type"), 1u);
        EXPECT_EQ(json::parse(requests[0].body), provider->build_body(params));
    }
}

TEST(SchemaCall, ContentTypeIsAddedOnlyWhenNoHeaderOfThatNameIsThereInAnyCase) {
    for (const char* name : {"content-type", "CONTENT-TYPE", "Content-Type"}) {
        FakeOpenAI service;
        service.push(FakeOpenAI::json_reply(R"({"choices":[{"message":{"content":"x"}}]})"));
        // Empty schema key: the document is passed to the constructor directly instead of being
        // looked up.
        SchemaProvider::Config c = config_for("", service);
        SchemaProvider p(c, json::parse(std::string(R"({"connection":{"endpoint":"/x","extra_headers":{")") + name +
                                        R"(":"application/vnd.test+json"}},"response":{"message_path":"choices.0.message"}})"));
        p.complete(user_params("hi"));
        auto r = service.requests().at(0);
        std::size_t content_types = 0;
        for (const auto& [k, v] : r.headers) {
            std::string lower = k;
            // Cast through unsigned char, since std::tolower on a negative char is undefined.
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (lower == "content-type") {
                ++content_types;
                EXPECT_EQ(v, "application/vnd.test+json") << name;
            }
        }
        // Exactly one such header, holding the configured value, so no default was added beside
        // the extra header whatever its case.
        EXPECT_EQ(content_types, 1u) << name;
    }
}

// Retry-After accepts only plain decimal digits and caps them at 600 seconds, so 601 and
// 2147483647 both give 600. A sign, a unit, a fraction, a date, an empty value, a missing header,
// or 2147483648 (one past the 32-bit int maximum) gives -1.
TEST(SchemaCall, ErrorStatusesAndRetryAfter) {
    const struct {
        int status;
        const char* retry_after;
        int seconds;
    } cases[] = {{429, "120", 120}, {429, "600", 600}, {429, "0", 0},     {429, "601", 600},  {429, "2147483647", 600},
                 {429, "", -1},     {429, "-1", -1},   {429, "+5", -1},   {429, "5s", -1},    {429, "2.5", -1},
                 {429, "Wed, 21 Oct 2026 07:28:00 GMT", -1}, {429, "2147483648", -1}, {429, nullptr, -1}};
    // One provider and one service serve all cases; each push queues the single reply that the
    // next call receives.
    FakeOpenAI service;
    auto provider = SchemaProvider::create(config_for("openai", service));
    for (const auto& c : cases) {
        FakeReply reply = FakeOpenAI::json_reply(R"({"error":"slow down"})", c.status);
        // nullptr sends no header at all, unlike "", which sends an empty one; both expect -1.
        if (c.retry_after) reply.headers.emplace_back("Retry-After", c.retry_after);
        service.push(reply);
        try {
            provider->complete(user_params("hi"));
            ADD_FAILURE() << "no exception";
        } catch (const RateLimitError& e) {
            EXPECT_STREQ(e.what(), R"(API error (HTTP 429): {"error":"slow down"})");
            EXPECT_EQ(e.retry_after_seconds, c.seconds) << (c.retry_after ? c.retry_after : "(none)");
        }
    }
    // A non-429 error status is a plain runtime_error with the body in its text.
    service.push(FakeOpenAI::json_reply("upstream broke", 500));
    expect_error<std::runtime_error>([&] { provider->complete(user_params("hi")); },
                                     "API error (HTTP 500): upstream broke");
    // A 200 body without the message path fails with the openai schema's path in the text.
    service.push(FakeOpenAI::json_reply(R"({"id":"x"})"));
    expect_error<std::runtime_error>([&] { provider->complete(user_params("hi")); },
                                     "SchemaProvider: cannot find message at path: choices.0.message");
    service.push(FakeOpenAI::json_reply("not json"));
    // A body that is not JSON surfaces the parser's own exception type.
    EXPECT_THROW(provider->complete(user_params("hi")), json::parse_error);
}

TEST(SchemaCall, ACancelledTokenSendsNothing) {
    FakeOpenAI service;
    auto provider = SchemaProvider::create(config_for("openai", service));
    CompletionParams params = user_params("hi");
    // Cancelled before the call, so complete_async throws at its entry and no request reaches the
    // service.
    params.cancel_token = std::make_shared<graph::CancelToken>();
    params.cancel_token->cancel();
    try {
        async::run_sync(provider->complete_async(params));
        ADD_FAILURE() << "no exception";
    } catch (const graph::CancelledException& e) {
        EXPECT_NE(std::string(e.what()).find("SchemaProvider completion entry"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(service.requests().empty());
}

// The key is read from its environment variable at each call, so the plaintext rule is checked per
// call. The first call, with no key, goes over plain HTTP; once the variable is set, the same
// provider refuses before sending.
TEST(SchemaCall, TheKeyCountsAsACredentialAtEachCall) {
    FakeOpenAI service;
    SchemaProvider::Config c;
    c.base_url = "http://" + service.url().substr(7);  // plain HTTP to loopback, not allowed
    ::unsetenv("ZV_SCHEMA_CALL_KEY");
    SchemaProvider p(c, json::parse(R"({"connection":{"endpoint":"/x","api_key_env":"ZV_SCHEMA_CALL_KEY"},
                                      "response":{"message_path":"choices.0.message"}})"));
    service.push(FakeOpenAI::json_reply(R"({"choices":[{"message":{"content":"ok"}}]})"));
    EXPECT_EQ(p.complete(user_params("hi")).message.content, "ok");
    ::setenv("ZV_SCHEMA_CALL_KEY", "late-key", 1);
    expect_error<std::invalid_argument>(
        [&] { p.complete(user_params("hi")); },
        "credentialed provider endpoint requires TLS; plaintext is allowed only for explicit loopback development");
    ::unsetenv("ZV_SCHEMA_CALL_KEY");
    // Only the keyless call was sent.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST(SchemaCall, ARefusedModelNameSendsNothing) {
    FakeOpenAI service;
    auto provider = SchemaProvider::create(config_for("gemini", service));
    CompletionParams params = user_params("hi");
    // The gemini schema puts the model into the request path; a name holding CR LF is refused
    // before anything is sent.
    params.model = "m\r\nInjected: 1";
    expect_error<std::invalid_argument>([&] { provider->complete(params); },
                                        "SchemaProvider: model name holds a control character");
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace zelvatro::llm
