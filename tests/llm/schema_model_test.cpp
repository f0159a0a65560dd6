/*
 * Tests how SchemaProvider is built from a built-in schema key, from a schema file on disk, or
 * from a JSON document passed in, and how it fills each section with defaults. loopback_config
 * gives a plaintext loopback base URL with the loopback allowance set, so most cases build without
 * TLS. ScopedEnv sets or clears one environment variable for a scope, which lets the tests check
 * when API keys are read from the environment. The tests also cover the TLS rule for credentialed
 * endpoints on each listed transport, config overrides of connection values, strategy name lookup
 * through a registry, stream size limits, and the error text of each failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "llm_test_util.hpp"
#include "zelvatro/test/temp_dir.hpp"
#include "zelvatro/llm/builtin_schemas.hpp"
#include "zelvatro/llm/openai_provider.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm {
namespace {

using test::expect_error;

// Builds a config whose base URL is plain HTTP on a loopback address with the loopback allowance
// set. A schema that names credentials can therefore still be constructed without TLS.
SchemaProvider::Config loopback_config() {
    SchemaProvider::Config c;
    c.base_url = "http://127.0.0.1:9";
    c.allow_plaintext_loopback = true;
    return c;
}

// Sets or clears one environment variable for the life of the object. The destructor puts back the
// earlier value, or unsets the variable if it was absent before. A null value means unset, so a
// test can force a variable to be missing.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, because setenv may change the storage that
        // getenv points to. had_ tells an unset variable apart from one set to the empty string.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Holds the caller's pointer without copying it, so the name must outlive this object. Every
    // use in this file passes a string literal.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// For each built-in key, with no key variables in the environment, the provider must report its
// display name, return an empty key and default to an HTTPS base URL. It must refuse plain HTTP
// until loopback is allowed.
TEST(SchemaModel, BuiltInSchemasConstructAndNameThemselves) {
    // Clears all three key variables so get_api_key has nothing to find. Their earlier values come
    // back when the test ends.
    ScopedEnv a("OPENAI_API_KEY", nullptr), b("ANTHROPIC_API_KEY", nullptr), g("GEMINI_API_KEY", nullptr);
    // The second pair's name differs from its key: the key has an underscore and the name a
    // hyphen.
    const std::pair<const char*, const char*> cases[] = {
        {"openai", "openai"}, {"openai_responses", "openai-responses"}, {"claude", "claude"}, {"gemini", "gemini"}};
    for (auto [key, name] : cases) {
        SchemaProvider::Config c;
        c.schema = key;
        auto p = SchemaProvider::create(c);
        EXPECT_EQ(p->get_name(), name);
        EXPECT_EQ(p->get_api_key(), "") << key;
        EXPECT_EQ(p->connection().base_url.rfind("https://", 0), 0u) << key;
        // Each names an auth header, so plain HTTP needs the loopback allowance.
        c.base_url = "http://127.0.0.1:8080";
        // The same refusal happens even though get_api_key is empty. What triggers the check is
        // the schema naming an auth header, not a key being present.
        expect_error<std::invalid_argument>([&] { SchemaProvider::create(c); },
                                            "credentialed provider endpoint requires TLS; plaintext is allowed only for explicit loopback development");
        c.allow_plaintext_loopback = true;
        EXPECT_NO_THROW(SchemaProvider::create(c)) << key;
    }
    // Declared after a, so it is destroyed first and the variable goes back to the cleared state
    // before a restores the original.
    ScopedEnv key("OPENAI_API_KEY", "sk-env");
    // With no key in the config, both of these keys read the same environment variable.
    for (const char* k : {"openai", "openai_responses"}) {
        SchemaProvider::Config c;
        c.schema = k;
        EXPECT_EQ(SchemaProvider::create(c)->get_api_key(), "sk-env");
    }
}

// Every provider transport that carries a key refuses, before it connects, a plain-HTTP host that
// the resolver would read as an address outside 127.0.0.0/8 (0127.0.0.1 is 87.0.0.1) or look up.
TEST(SchemaModel, PlaintextKeysGoOnlyToHostsEveryReaderTakesAsLoopback) {
    const std::string tls_text =
        "credentialed provider endpoint requires TLS; plaintext is allowed only for explicit loopback development";
    struct Transport {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // Returns a make function for one schema key and transport setting. Each config carries a key
    // and the loopback allowance, so only the host decides whether construction throws.
    auto schema = [](const char* key, bool http2, bool websocket) {
        return [=](const std::string& url) {
            SchemaProvider::Config c;
            c.schema = key;
            c.api_key = "sk-plain";
            c.base_url = url;
            c.allow_plaintext_loopback = true;
            c.use_http2 = http2;
            c.use_websocket = websocket;
            SchemaProvider::create(c);
        };
    };
    // The first entry builds OpenAIProvider directly rather than through a schema, so that class
    // is held to the same host rule.
    const Transport transports[] = {
        {"openai provider", [](const std::string& url) { OpenAIProvider p(test::provider_config(url)); }},
        {"openai schema", schema("openai", false, false)},
        {"openai schema over HTTP/2", schema("openai", true, false)},
        {"claude schema", schema("claude", false, false)},
        {"gemini schema, key in the query", schema("gemini", false, false)},
        {"responses over WebSocket", schema("openai_responses", false, true)},
    };
    for (const Transport& t : transports) {
        // Each host departs from plain dotted-decimal form through leading zeros, fewer than four
        // parts, a hex part or a trailing dot. Every one must be refused even though the loopback
        // allowance is set.
        for (const char* host : {"0127.0.0.1", "00127.0.0.1", "0177.0.0.1", "127.000.0.01", "127.0.0.010", "127.1",
                                 "0x7f.0.0.1", "127.0.0.1.", "0127.0.0.01"}) {
            // Names the transport and host in any failure from the next line.
            SCOPED_TRACE(std::string(t.name) + " " + host);
            expect_error<std::invalid_argument>([&] { t.make(std::string("http://") + host + ":8080/v1"); }, tls_text);
        }
        for (const char* host : {"127.0.0.1", "127.1.2.3", "[::1]"}) {
            SCOPED_TRACE(std::string(t.name) + " " + host);
            EXPECT_NO_THROW(t.make(std::string("http://") + host + ":8080/v1"));
        }
    }
}

// The hyphenated display name is not a built-in key, so create treats it as a file path and fails
// to open it.
TEST(SchemaModel, TheHyphenatedNameIsNotAKey) {
    SchemaProvider::Config c;
    c.schema = "openai-responses";
    expect_error<std::runtime_error>([&] { SchemaProvider::create(c); },
                                     "SchemaProvider: cannot open schema file: openai-responses");
}

// An empty object is a valid schema: every section takes its default. Both endpoints stay empty
// and streaming events stay null rather than becoming an empty object.
TEST(SchemaModel, AnEmptyDocumentGivesEveryDefault) {
    SchemaProvider p(loopback_config(), json::object());
    EXPECT_EQ(p.get_name(), "unknown");
    EXPECT_EQ(p.system_prompt().strategy, SystemPromptStrategy::in_messages);
    EXPECT_EQ(p.tool_call().strategy, ToolCallStrategy::tool_calls_array);
    EXPECT_EQ(p.tool_result().strategy, ToolResultStrategy::flat);
    EXPECT_EQ(p.tool_definition().wrapper, ToolDefWrapper::function);
    EXPECT_EQ(p.response().strategy, ResponseStrategy::choices_message);
    EXPECT_EQ(p.streaming().format, StreamFormat::sse_data);
    EXPECT_EQ(p.connection().endpoint, "");
    EXPECT_EQ(p.connection().stream_endpoint, "");
    EXPECT_EQ(p.response().default_stop_reason, "unknown");
    EXPECT_EQ(p.request().temperature_path, "temperature");
    EXPECT_EQ(p.request().max_tokens_path, "max_tokens");
    EXPECT_EQ(p.request().extra_fields, json::object());
    EXPECT_EQ(p.streaming().prefix, "data: ");
    EXPECT_EQ(p.streaming().done_signal, "[DONE]");
    EXPECT_TRUE(p.streaming().events.is_null());
}

// Wrong-typed members are skipped one at a time rather than rejecting the document. Map and list
// entries keep only their string items, so a number or null entry is dropped and its string
// siblings stay.
TEST(SchemaModel, MembersOfTheWrongTypeFallBackToTheirDefaults) {
    SchemaProvider p(loopback_config(), json::parse(R"({
        "name": 7,
        "connection": {"endpoint": "/chat", "auth_header": 3, "extra_headers": {"a": "1", "b": 2, "c": null}},
        "request": {"model_field": [], "per_call_fields": ["provider", 7, "temperature"], "max_tokens_default": "x",
                    "max_tokens_required": "yes", "extra_fields": [1]},
        "messages": {"role_map": {"assistant": "model", "tool": {"x": 1}}, "content_is_parts": 1},
        "response": {"stop_reason_map": {"stop": "end_turn", "other": 1}, "tool_call_args_is_string": "no"},
        "streaming": "not an object",
        "system_prompt": ["x"]})"));
    EXPECT_EQ(p.get_name(), "unknown");
    // The stream endpoint was not given, so it takes the value of endpoint.
    EXPECT_EQ(p.connection().stream_endpoint, "/chat");
    // A number in place of the header name leaves the empty default.
    EXPECT_EQ(p.connection().auth_header, "");
    EXPECT_EQ(p.connection().extra_headers, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(p.request().model_field, "model");
    EXPECT_EQ(p.request().per_call_fields, (std::set<std::string>{"provider", "temperature"}));
    // The string "x" is not read as a number, so the default -1 stays.
    EXPECT_EQ(p.request().max_tokens_default, -1);
    EXPECT_FALSE(p.request().max_tokens_required);
    EXPECT_EQ(p.request().extra_fields, json::parse("[1]"));  // taken as given
    EXPECT_EQ(p.messages().role_map, (std::map<std::string, std::string>{{"assistant", "model"}}));
    EXPECT_FALSE(p.messages().content_is_parts);
    EXPECT_EQ(p.response().stop_reason_map, (std::map<std::string, std::string>{{"stop", "end_turn"}}));
    // The default is true, so a string where a bool belongs leaves it true.
    EXPECT_TRUE(p.response().tool_call_args_is_string);
    // A string in place of the streaming object leaves every streaming default, including the data
    // prefix.
    EXPECT_EQ(p.streaming().prefix, "data: ");
    EXPECT_EQ(p.system_prompt().field, "system");
}

// Config values win over the document's connection section. The base URL, auth header and auth
// prefix all come from the config, and the schema's own entries for them are ignored.
TEST(SchemaModel, TheBaseUrlOverrideReplacesTheSchemasEntirely) {
    SchemaProvider::Config c = loopback_config();
    c.auth_header = "X-Key";
    c.auth_prefix = "Token ";
    SchemaProvider p(c, json::parse(R"({"connection":{"base_url":"ftp://nonsense","auth_header":"A","auth_prefix":"B"}})"));
    EXPECT_EQ(p.connection().base_url, "http://127.0.0.1:9");
    // The config prefix goes directly before the key: prefix "Token " and key k give "Token k".
    EXPECT_EQ(p.build_headers("k"), (std::map<std::string, std::string>{{"X-Key", "Token k"}}));
}

// The TLS check looks at what the schema sends, not at Config::api_key. An empty schema sends no
// credential, so it builds over plain HTTP to a non-loopback host. An extra header or a query key
// parameter counts as a credential and requires HTTPS.
TEST(SchemaModel, ConstructionChecksTheEndpointOnlyWhenTheSchemaCarriesACredential) {
    SchemaProvider::Config c;
    c.base_url = "http://models.example:8080";
    c.api_key = "sk-not-counted-here";
    EXPECT_NO_THROW(SchemaProvider(c, json::object()));
    expect_error<std::invalid_argument>(
        [&] { SchemaProvider(c, json::parse(R"({"connection":{"extra_headers":{"x":"y"}}})")); },
        "credentialed provider endpoint requires TLS; plaintext is allowed only for explicit loopback development");
    expect_error<std::invalid_argument>(
        [&] { SchemaProvider(c, json::parse(R"({"connection":{"auth_query_param":"key"}})")); },
        "credentialed provider endpoint requires TLS; plaintext is allowed only for explicit loopback development");
    c.base_url = "https://models.example:8443";
    EXPECT_NO_THROW(SchemaProvider(c, json::parse(R"({"connection":{"extra_headers":{"x":"y"}}})")));
}

// A strategy name that is neither a primitive nor a registered alias fails at construction.
// flat_items is not known for tool_result in the registry used when the config gives none.
TEST(SchemaModel, StrategyNamesResolveThroughTheConfiguredRegistry) {
    const json doc = json::parse(R"({"tool_result":{"strategy":"flat_items"}})");
    expect_error<std::invalid_argument>([&] { SchemaProvider(loopback_config(), doc); },
                                        "unknown tool_result schema strategy: flat_items");
    SchemaProvider::Config c = loopback_config();
    // A freshly made registry still knows flat_item after the alias is added, so the built-in
    // primitives are there without calling standard.
    c.strategy_registry = std::make_shared<SchemaStrategyRegistry>();
    c.strategy_registry->register_alias(SchemaStrategyFamily::ToolResult, "items", "flat_item");
    SchemaProvider p(c, json::parse(R"({"tool_result":{"strategy":"items"}})"));
    EXPECT_EQ(p.tool_result().strategy, ToolResultStrategy::flat_item);
    // The provider keeps its own copy.
    c.strategy_registry->register_alias(SchemaStrategyFamily::Stream, "later", "sse_events");
    // A new config without the registry does not see an alias added to a registry held elsewhere.
    expect_error<std::invalid_argument>(
        [&] { SchemaProvider(loopback_config(), json::parse(R"({"streaming":{"format":"later"}})")); },
        "unknown stream schema strategy: later");
}

// line is the largest SSE line and response the largest whole streamed response, in bytes. Both
// must be nonzero and line must not exceed response. The cases try each limit at zero, a line one
// byte over the response, equal limits, and a small valid pair.
TEST(SchemaModel, StreamLimits) {
    const struct {
        std::size_t line, response;
        bool ok;
    } cases[] = {{0, 1024, false}, {1024, 0, false}, {1025, 1024, false}, {1024, 1024, true}, {1, 2, true}};
    for (const auto& c : cases) {
        SchemaProvider::Config config = loopback_config();
        config.max_sse_line_bytes = c.line;
        config.max_stream_response_bytes = c.response;
        if (c.ok)
            EXPECT_NO_THROW(SchemaProvider(config, json::object()));
        else
            expect_error<std::invalid_argument>([&] { SchemaProvider(config, json::object()); },
                                                "SchemaProvider stream limits must be nonzero and line <= response");
    }
    EXPECT_NO_THROW(SchemaProvider(loopback_config(), json::object()));  // the defaults pass
}

// The variable named by api_key_env is read on each get_api_key call, not once at construction. An
// empty value counts as no key, and a key given in the config wins over the environment.
TEST(SchemaModel, ApiKeyComesFromTheConfigurationOrTheEnvironmentAtEachCall) {
    ScopedEnv unset("ZV_SCHEMA_TEST_KEY", nullptr);
    SchemaProvider p(loopback_config(), json::parse(R"({"connection":{"api_key_env":"ZV_SCHEMA_TEST_KEY"}})"));
    EXPECT_EQ(p.get_api_key(), "");
    {
        ScopedEnv set("ZV_SCHEMA_TEST_KEY", "from-env");
        EXPECT_EQ(p.get_api_key(), "from-env");
    }
    // Set after the inner scope has put the variable back to unset.
    ScopedEnv empty("ZV_SCHEMA_TEST_KEY", "");
    EXPECT_EQ(p.get_api_key(), "");
    SchemaProvider::Config c = loopback_config();
    c.api_key = "configured";
    EXPECT_EQ(SchemaProvider(c, json::parse(R"({"connection":{"api_key_env":"ZV_SCHEMA_TEST_KEY"}})")).get_api_key(),
              "configured");
}

// create reads a schema key it does not know as a file path. It gives runtime_error for a file
// that cannot be opened, read or parsed, and invalid_argument for an unknown strategy name inside
// a file that parses.
TEST(SchemaModel, SchemaFilesFromDisk) {
    test::TempDir dir;
    auto write = [&](const std::string& name, const std::string& text) {
        std::string path = dir.path() + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before create reads it.
        std::ofstream(path) << text;
        return path;
    };
    SchemaProvider::Config c = loopback_config();

    c.schema = write("good.json", R"({"name":"mine","response":{"strategy":"output_array"}})");
    auto p = SchemaProvider::create(c);
    EXPECT_EQ(p->get_name(), "mine");
    EXPECT_EQ(p->response().strategy, ResponseStrategy::output_array);

    c.schema = write("bad.json", R"({"name": "x",)");
    try {
        SchemaProvider::create(c);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // Only the message prefix is compared, since the rest of the message comes from the
        // parser.
        EXPECT_EQ(std::string(e.what()).rfind("SchemaProvider: invalid JSON in schema file: ", 0), 0u) << e.what();
    }
    c.schema = write("empty.json", "");
    EXPECT_THROW(SchemaProvider::create(c), std::runtime_error);

    c.schema = write("strategy.json", R"({"system_prompt":{"strategy":"everywhere"}})");
    expect_error<std::invalid_argument>([&] { SchemaProvider::create(c); },
                                        "unknown system_prompt schema strategy: everywhere");

    c.schema = dir.path() + "/missing.json";
    expect_error<std::runtime_error>([&] { SchemaProvider::create(c); },
                                     "SchemaProvider: cannot open schema file: " + c.schema);
    c.schema = dir.path();  // a directory opens but cannot be read
    EXPECT_THROW(SchemaProvider::create(c), std::runtime_error);

    c.schema = write("array.json", "[1,2]");
    // A top-level array parses but is not an object, so the name falls back to unknown.
    EXPECT_EQ(SchemaProvider::create(c)->get_name(), "unknown");
}

}  // namespace
}  // namespace zelvatro::llm
