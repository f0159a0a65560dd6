/*
 * Tests how SchemaProvider turns CompletionParams into request bodies, endpoints and headers.
 * expected_bodies holds, for each built-in schema, the exact body expected for every conversation
 * in test::schema_cases. with_params puts the shared tool parameter schema in place of each %P%
 * before the text is parsed. The remaining tests build providers from small schema documents with
 * from_text, each checking one rule. These cover path and query encoding, refusal of control
 * characters, header merging, placeholder substitution, data URL parsing, generated call ids,
 * message and tool strategies, per-call fields, sampling defaults and tool wrappers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "llm_test_util.hpp"
#include "schema_cases.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm {
namespace {

using test::msg;
using test::tool_result;

using test::builtin;
using test::from_text;

// Each pass searches again from the start of the text. The loop ends because the inserted schema
// contains no %P%.
std::string with_params(std::string text) {
    const std::string p = R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})";
    for (std::size_t at; (at = text.find("%P%")) != std::string::npos;) text.replace(at, 3, p);
    return text;
}

// Built once, on the first call, as a function-local static. For every schema the inner map must
// hold one entry per case name, which the test asserts before comparing.
const std::map<std::string, std::map<std::string, std::string>>& expected_bodies() {
    // The bodies show how the schemas differ: where system text goes, the max tokens field and its
    // 4096 default, image parts, how tool calls and results are laid out, and whether a model
    // field and tool_choice are written. Tool output that is valid JSON is parsed into the gemini
    // body and kept as a string elsewhere.
    static const std::map<std::string, std::map<std::string, std::string>> bodies{
        {"openai",
         {{"plain", R"({"model":"m-1","messages":[{"role":"user","content":"hi"}]})"},
          {"system_and_sampling",
           R"({"model":"m-1","messages":[{"role":"system","content":"S1"},{"role":"system","content":"S2"},
               {"role":"user","content":"hi"}],"temperature":0.0,"max_completion_tokens":100})"},
          {"image",
           R"({"model":"m-1","messages":[{"role":"user","content":[{"type":"text","text":"look"},
               {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR"}}]}]})"},
          {"tool_round",
           R"({"model":"m-1","messages":[{"role":"user","content":"weather?"},
               {"role":"assistant","content":"checking","tool_calls":[{"id":"call_1","type":"function",
                 "function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
               {"role":"tool","tool_call_id":"call_1","content":"sunny"}],
               "tools":[{"type":"function","function":{"name":"get_weather","description":"Weather of a city","parameters":%P%}}],
               "tool_choice":"auto","provider":{"order":["x"]}})"},
          {"two_tool_results",
           R"({"model":"m-1","messages":[{"role":"assistant","content":null,"tool_calls":[
                 {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
                 {"id":"call_2","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},
               {"role":"tool","tool_call_id":"call_1","content":"sunny"},
               {"role":"tool","tool_call_id":"call_2","content":"{\"temp\":21}"},
               {"role":"user","content":"next"}],
               "tools":[{"type":"function","function":{"name":"get_weather","description":"Weather of a city","parameters":%P%}}],
               "tool_choice":"auto"})"}}},
        {"openai_responses",
         {{"plain", R"({"model":"m-1","input":[{"role":"user","content":"hi"}]})"},
          {"system_and_sampling",
           R"({"model":"m-1","instructions":"S1\n\nS2","input":[{"role":"user","content":"hi"}],
               "temperature":0.0,"max_output_tokens":100})"},
          {"image",
           R"({"model":"m-1","input":[{"role":"user","content":[{"type":"input_text","text":"look"},
               {"type":"input_image","image_url":"data:image/png;base64,iVBOR"}]}]})"},
          {"tool_round",
           R"({"model":"m-1","input":[{"role":"user","content":"weather?"},{"role":"assistant","content":"checking"},
               {"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},
               {"type":"function_call_output","call_id":"call_1","output":"sunny"}],
               "tools":[{"type":"function","name":"get_weather","description":"Weather of a city","parameters":%P%}],
               "tool_choice":"auto","provider":{"order":["x"]}})"},
          {"two_tool_results",
           R"({"model":"m-1","input":[
               {"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},
               {"type":"function_call","call_id":"call_2","name":"get_weather","arguments":"{\"city\":\"Rome\"}"},
               {"type":"function_call_output","call_id":"call_1","output":"sunny"},
               {"type":"function_call_output","call_id":"call_2","output":"{\"temp\":21}"},
               {"role":"user","content":"next"}],
               "tools":[{"type":"function","name":"get_weather","description":"Weather of a city","parameters":%P%}],
               "tool_choice":"auto"})"}}},
        {"claude",
         {{"plain", R"({"model":"m-1","messages":[{"role":"user","content":"hi"}],"max_tokens":4096})"},
          {"system_and_sampling",
           R"({"model":"m-1","system":"S1\n\nS2","messages":[{"role":"user","content":"hi"}],
               "temperature":0.0,"max_tokens":100})"},
          {"image",
           R"({"model":"m-1","messages":[{"role":"user","content":[{"type":"text","text":"look"},
               {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}}]}],"max_tokens":4096})"},
          {"tool_round",
           R"({"model":"m-1","messages":[{"role":"user","content":"weather?"},
               {"role":"assistant","content":[{"type":"text","text":"checking"},
                 {"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Paris"}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"sunny"}]}],
               "tools":[{"name":"get_weather","description":"Weather of a city","input_schema":%P%}],
               "provider":{"order":["x"]},"max_tokens":4096})"},
          {"two_tool_results",
           R"({"model":"m-1","messages":[{"role":"assistant","content":[
                 {"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Paris"}},
                 {"type":"tool_use","id":"call_2","name":"get_weather","input":{"city":"Rome"}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"sunny"},
                 {"type":"tool_result","tool_use_id":"call_2","content":"{\"temp\":21}"},
                 {"type":"text","text":"next"}]}],
               "tools":[{"name":"get_weather","description":"Weather of a city","input_schema":%P%}],
               "max_tokens":4096})"}}},
        {"gemini",
         {{"plain", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
          {"system_and_sampling",
           R"({"system_instruction":{"parts":[{"text":"S1\n\nS2"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]}],
               "generationConfig":{"temperature":0.0,"maxOutputTokens":100}})"},
          {"image",
           R"({"contents":[{"role":"user","parts":[{"text":"look"},
               {"inline_data":{"mime_type":"image/png","data":"iVBOR"}}]}]})"},
          {"tool_round",
           R"({"contents":[{"role":"user","parts":[{"text":"weather?"}]},
               {"role":"model","parts":[{"text":"checking"},{"functionCall":{"name":"get_weather","args":{"city":"Paris"}}}]},
               {"role":"user","parts":[{"functionResponse":{"name":"get_weather","response":{"result":"sunny"}}}]}],
               "tools":[{"function_declarations":[{"name":"get_weather","description":"Weather of a city","parameters":%P%}]}]})"},
          {"two_tool_results",
           R"({"contents":[{"role":"model","parts":[
                 {"functionCall":{"name":"get_weather","args":{"city":"Paris"}}},
                 {"functionCall":{"name":"get_weather","args":{"city":"Rome"}}}]},
               {"role":"user","parts":[
                 {"functionResponse":{"name":"get_weather","response":{"result":"sunny"}}},
                 {"functionResponse":{"name":"get_weather","response":{"result":{"temp":21}}}}]},
               {"role":"user","parts":[{"text":"next"}]}],
               "tools":[{"function_declarations":[{"name":"get_weather","description":"Weather of a city","parameters":%P%}]}]})"}}},
    };
    return bodies;
}

// Comparing parsed JSON makes key order and whitespace in the expected text irrelevant.
TEST(SchemaRequest, EveryBuiltInSchemaWritesTheServiceBodyForEachConversation) {
    for (const auto& [schema, bodies] : expected_bodies()) {
        auto provider = builtin(schema);
        for (const auto& c : test::schema_cases()) {
            SCOPED_TRACE(schema + " / " + c.name);
            // Fails at once if a case has no expected body for this schema.
            ASSERT_EQ(bodies.count(c.name), 1u);
            EXPECT_EQ(provider->build_body(c.params), json::parse(with_params(bodies.at(c.name))));
        }
    }
}

// The gemini schema puts the model in the path, adds alt=sse when streaming, and sends the key in
// a header. The claude schema uses one endpoint for both modes. The openai schema writes the
// Bearer prefix even when the key is empty.
TEST(SchemaRequest, EndpointsAndHeadersOfTheBuiltInSchemas) {
    auto gemini = builtin("gemini");
    EXPECT_EQ(gemini->build_endpoint("gemini-2.0-flash", false, "K"), "/v1beta/models/gemini-2.0-flash:generateContent");
    EXPECT_EQ(gemini->build_endpoint("gemini-2.0-flash", true, "K"),
              "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse");
    EXPECT_EQ(gemini->build_headers("K"), (std::map<std::string, std::string>{{"x-goog-api-key", "K"}}));
    auto claude = builtin("claude");
    EXPECT_EQ(claude->build_headers("K"),
              (std::map<std::string, std::string>{{"anthropic-version", "2023-06-01"}, {"x-api-key", "K"}}));
    EXPECT_EQ(claude->build_endpoint("m", true, "K"), "/v1/messages");
    auto openai = builtin("openai");
    EXPECT_EQ(openai->build_headers(""), (std::map<std::string, std::string>{{"Authorization", "Bearer "}}));
    EXPECT_EQ(builtin("openai_responses")->build_endpoint("m", false, "K"), "/v1/responses");
}

// The first $MODEL is replaced with the percent-encoded model. For example, "a/b c?#%" becomes
// a%2Fb%20c%3F%23%25. The key is added as a query parameter with &, = and + encoded, joined with &
// after an existing query.
TEST(SchemaRequest, ModelInThePathIsEncodedAndTheQueryKeyToo) {
    auto p = from_text(R"({"connection":{"endpoint":"/m/$MODEL:go?alt=sse","auth_query_param":"key"}})");
    EXPECT_EQ(p->build_endpoint("a/b c?#%", false, "k&y=1 +"), "/m/a%2Fb%20c%3F%23%25:go?alt=sse&key=k%26y%3D1%20%2B");
    // No character of this name is escaped in the path, though &, = and + are escaped when they
    // appear in the key.
    EXPECT_EQ(p->build_endpoint("name-1.5_x~:@!$&'()*+,;=", false, ""), "/m/name-1.5_x~:@!$&'()*+,;=:go?alt=sse&key=");
    // Only the first placeholder is a model slot.
    auto twice = from_text(R"({"connection":{"endpoint":"/$MODEL/$MODEL"}})");
    EXPECT_EQ(twice->build_endpoint("m", false, "k"), "/m/$MODEL");
    auto no_query = from_text(R"({"connection":{"endpoint":"/v1/x","auth_query_param":"key"}})");
    // With no ? in the endpoint, the key starts the query.
    EXPECT_EQ(no_query->build_endpoint("m", false, "abc"), "/v1/x?key=abc");
}

// Carriage return, line feed, NUL, delete and tab in the model or key are refused by both
// builders. The message is fixed and does not include the value, so a key never appears in error
// text.
TEST(SchemaRequest, ControlCharactersInModelOrKeyAreRefusedWithoutEchoingThem) {
    auto p = from_text(R"({"connection":{"endpoint":"/$MODEL","auth_header":"Authorization"}})");
    // The explicit length of 3 keeps the embedded NUL, which a plain literal would cut off.
    for (std::string bad : {std::string("m\r\nX-Evil: 1"), std::string("m\n"), std::string("m\0x", 3),
                            std::string("m\x7f"), std::string("m\t")}) {
        test::expect_error<std::invalid_argument>([&] { p->build_endpoint(bad, false, "key"); },
                                                  "SchemaProvider: model name holds a control character");
        test::expect_error<std::invalid_argument>([&] { p->build_endpoint("m", false, "secret" + bad); },
                                                  "SchemaProvider: API key holds a control character");
        test::expect_error<std::invalid_argument>([&] { p->build_headers("secret" + bad); },
                                                  "SchemaProvider: API key holds a control character");
    }
}

// The auth header gets the prefix followed by the key, and extra_headers are then laid over it. So
// K would give "Key K", but the extra header of the same name replaces it with fixed. The
// non-string value n is dropped.
TEST(SchemaRequest, HeadersPutTheKeyAfterThePrefixAndLetExtraHeadersWin) {
    auto p = from_text(R"({"connection":{"auth_header":"x-api-key","auth_prefix":"Key ",
        "extra_headers":{"x-api-key":"fixed","b":"2","a":"1","n":7}}})");
    EXPECT_EQ(p->build_headers("K"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"x-api-key", "fixed"}}));
    auto q = from_text(R"({"connection":{"auth_header":"Authorization","auth_prefix":"Bearer "}})");
    EXPECT_EQ(q->build_headers("K"), (std::map<std::string, std::string>{{"Authorization", "Bearer K"}}));
}

// substitute replaces $NAME tokens in string values only, never in object keys. A string that is
// exactly one token takes the bound value with its type, while a token inside longer text is
// replaced by the value's text. Names are matched longest first, so $DATA_URL is not read as $DATA
// followed by _URL. Unbound names and a lone $ stay as written.
TEST(SchemaRequest, SubstitutionIsOnePassLongestNameFirst) {
    const std::map<std::string, json> vars{{"DATA", "payload"},
                                           {"DATA_URL", "data:x,payload"},
                                           {"ID", "$NAME"},
                                           {"NAME", "tool"},
                                           {"OBJ", json::parse(R"({"a":[1]})")}};
    struct Case {
        const char* tmpl;
        const char* expected;
    } cases[] = {
        {R"("$DATA_URL")", R"("data:x,payload")"},
        {R"("url=$DATA_URL;data=$DATA")", R"("url=data:x,payload;data=payload")"},
        {R"("id:$ID")", R"("id:$NAME")"},  // inserted text is not scanned again
        {R"("$ID")", R"("$NAME")"},
        {R"("$OBJ")", R"({"a":[1]})"},
        {R"("obj=$OBJ")", R"("obj={\"a\":[1]}")"},
        {R"("$UNBOUND and $NAME$NAME $")", R"("$UNBOUND and tooltool $")"},
        {R"("$")", R"("$")"},
        {R"({"$NAME":["$NAME",3,null,true]})", R"({"$NAME":["tool",3,null,true]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SchemaProvider::substitute(json::parse(c.tmpl), vars), json::parse(c.expected)) << c.tmpl;
}

// The media type is the text after data: and before ;base64 or the comma. The payload is
// everything after the first comma and may hold further commas. With no comma, or a prefix that is
// not lowercase data:, the media type is empty and the payload is the whole input.
TEST(SchemaRequest, DataUrlsSplitIntoMediaTypeAndPayload) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(SchemaProvider::parse_data_url("data:image/png;base64,AAA,B"), (P{"image/png", "AAA,B"}));
    EXPECT_EQ(SchemaProvider::parse_data_url("data:text/plain,hi"), (P{"text/plain", "hi"}));
    EXPECT_EQ(SchemaProvider::parse_data_url("data:image/png;base64"), (P{"", "data:image/png;base64"}));
    EXPECT_EQ(SchemaProvider::parse_data_url("DATA:image/png,x"), (P{"", "DATA:image/png,x"}));
    EXPECT_EQ(SchemaProvider::parse_data_url("https://x/y.png"), (P{"", "https://x/y.png"}));
}

// Each id is call_ followed by 24 letters or digits, and 200 draws must all differ.
TEST(SchemaRequest, GeneratedToolCallIdsHaveTheirShapeAndDiffer) {
    const std::regex shape("call_[0-9a-zA-Z]{24}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = SchemaProvider::generate_tool_call_id();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// in_messages keeps every system message in the list. top_level joins the system texts with a
// blank line into one system field and takes them out of messages. An empty schema writes a model
// field even when the model name is empty.
TEST(SchemaRequest, SystemPromptStrategies) {
    CompletionParams p;
    // A negative temperature is left out of the body, which keeps the expected text down to the
    // message fields.
    p.temperature = -1;
    p.messages = {msg("system", "S1"), msg("system", "S2"), msg("user", "hi")};
    auto in_messages = from_text(R"({"messages":{"role_map":{"system":"system"}}})");
    EXPECT_EQ(in_messages->build_body(p)["messages"],
              json::parse(R"([{"role":"system","content":"S1"},{"role":"system","content":"S2"},{"role":"user","content":"hi"}])"));
    auto top = from_text(R"({"system_prompt":{"strategy":"top_level"}})");
    EXPECT_EQ(top->build_body(p), json::parse(R"({"model":"","system":"S1\n\nS2","messages":[{"role":"user","content":"hi"}]})"));
    // An empty first system text leaves no separator behind.
    p.messages = {msg("system", ""), msg("system", "S2"), msg("user", "hi")};
    EXPECT_EQ(top->build_body(p)["system"], "S2");
    p.messages = {msg("user", "hi")};
    // With no system messages the field is left out rather than written empty.
    EXPECT_FALSE(top->build_body(p).contains("system"));
}

// Under the default tool_calls_array strategy each call is written from the item template. Empty
// assistant text becomes content null beside tool_calls, while non-empty text is kept. The string
// arguments pass through unparsed, and the object placeholder stays as written.
TEST(SchemaRequest, ToolCallsArrayWritesNullContentOnlyWhenEmpty) {
    auto p = from_text(R"({"tool_call_in_message":{"item":{"id":"$ID","fn":"$NAME","args":"$ARGUMENTS_STRING","o":"$ARGUMENTS_OBJECT"}}})");
    ChatMessage a = msg("assistant", "");
    a.tool_calls = {{"c1", "f", "not json"}};
    EXPECT_EQ(p->serialize_single_message(a),
              json::parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","fn":"f","args":"not json","o":"$ARGUMENTS_OBJECT"}]})"));
    a.content = "ok";
    EXPECT_EQ(p->serialize_single_message(a)["content"], "ok");
}

// Under content_array, $ARGUMENTS_OBJECT is filled and $ARGUMENTS_STRING stays as written. Empty
// or unparsable arguments become an empty object, while valid JSON that is not an object, such as
// [1], is kept. No text item is written because the assistant text is empty.
TEST(SchemaRequest, ContentArrayToolCallsFallBackToAnEmptyObjectForBadArguments) {
    auto p = from_text(R"({"tool_call_in_message":{"strategy":"content_array",
        "item":{"id":"$ID","input":"$ARGUMENTS_OBJECT","raw":"$ARGUMENTS_STRING"},"text_item":{"t":"$TEXT"}}})");
    ChatMessage a = msg("assistant", "");
    a.tool_calls = {{"c1", "f", ""}, {"c2", "f", "{oops"}, {"c3", "f", "[1]"}};
    EXPECT_EQ(p->serialize_single_message(a)["content"],
              json::parse(R"([{"id":"c1","input":{},"raw":"$ARGUMENTS_STRING"},{"id":"c2","input":{},"raw":"$ARGUMENTS_STRING"},
                              {"id":"c3","input":[1],"raw":"$ARGUMENTS_STRING"}])"));
}

// parts_array parses tool output as JSON when it can, so an object or number keeps its type.
// Otherwise it keeps the raw string, including when the output is empty.
TEST(SchemaRequest, PartsArrayToolResultsCarryParsedContent) {
    auto p = from_text(R"({"tool_result":{"strategy":"parts_array","item":{"r":"$CONTENT","n":"$NAME"}}})");
    const struct {
        const char* content;
        const char* expected;
    } cases[] = {{R"({"a":1})", R"({"a":1})"}, {"42", "42"}, {"plain", R"("plain")"}, {"", R"("")"}};
    for (const auto& c : cases)
        EXPECT_EQ(p->serialize_single_message(tool_result("i", "t", c.content))["content"],
                  json::parse(std::string(R"([{"r":)") + c.expected + R"(,"n":"t"}])"))
            << c.content;
}

// flat_item writes each tool result as its own list entry straight from the item template, with no
// role wrapper.
TEST(SchemaRequest, FlatItemToolResultIsWrittenWhateverTheToolCallStrategy) {
    auto p = from_text(R"({"tool_result":{"strategy":"flat_item","item":{"type":"out","call_id":"$ID","output":"$CONTENT"}}})");
    auto list = p->serialize_messages({msg("user", "u"), tool_result("c1", "t", "done")});
    EXPECT_EQ(list, json::parse(R"([{"role":"user","content":"u"},{"type":"out","call_id":"c1","output":"done"}])"));
}

// With tool mapped to user and content_array for calls and results, serialize_messages merges
// neighbouring messages of the same role into one content array. Here the two results and the next
// user text form one user message. The empty user message adds no item, and under top_level the
// system message is taken out.
TEST(SchemaRequest, ClaudeMergesAdjacentRolesAndKeepsSystemMessagesWhenTheyTravelInMessages) {
    const std::string claude_like = R"({"name":"claude","messages":{"role_map":{"tool":"user"}},
        "tool_call_in_message":{"strategy":"content_array","item":{"type":"tool_use","id":"$ID"}},
        "tool_result":{"strategy":"content_array","item":{"type":"tool_result","id":"$ID","c":"$CONTENT"}},
        "system_prompt":{"strategy":"%S%"}})";
    // Puts a strategy name where %S% appears, so the same schema text is checked under two system
    // prompt strategies.
    auto make = [&](const char* strategy) {
        std::string text = claude_like;
        text.replace(text.find("%S%"), 3, strategy);
        return from_text(text);
    };
    ChatMessage call = msg("assistant", "");
    call.tool_calls = {{"c1", "f", "{}"}};
    std::vector<ChatMessage> conversation{msg("system", "S"), msg("user", "a"), msg("user", ""), call,
                                          tool_result("c1", "f", "r1"), tool_result("c2", "f", "r2"), msg("user", "next")};
    EXPECT_EQ(make("top_level")->serialize_messages(conversation),
              json::parse(R"([{"role":"user","content":[{"type":"text","text":"a"}]},
                  {"role":"assistant","content":[{"type":"tool_use","id":"c1"}]},
                  {"role":"user","content":[{"type":"tool_result","id":"c1","c":"r1"},{"type":"tool_result","id":"c2","c":"r2"},
                                            {"type":"text","text":"next"}]}])"));
    // With the system text in the messages, the system message is kept (as its own role).
    json kept = make("in_messages")->serialize_messages({msg("system", "S"), msg("user", "a")});
    EXPECT_EQ(kept, json::parse(R"([{"role":"system","content":"S"},{"role":"user","content":"a"}])"));
}

// per_call_fields lists keys of params.extra_fields to copy into the body. A dotted key is written
// as a nested path, an empty key is skipped, and unlisted keys such as other are dropped. An empty
// max_tokens_path leaves out max_tokens although 50 is set. The default float temperature is
// widened to double, which gives the long decimal.
TEST(SchemaRequest, PerCallFieldsTemperatureAndMaxTokens) {
    auto p = from_text(R"({"request":{"per_call_fields":["provider","gen.top_k",""],"max_tokens_path":"",
        "temperature_path":"gen.temperature"}})");
    CompletionParams params;
    params.model = "m";
    params.max_tokens = 50;
    params.extra_fields = json::parse(R"({"provider":"anything","gen.top_k":3,"":{"replaced":true},"other":1})");
    EXPECT_EQ(p->build_body(params),
              json::parse(R"({"model":"m","messages":[],"provider":"anything","gen":{"top_k":3,"temperature":0.699999988079071}})"));

    // When max_tokens is required, the default is written if max_tokens is -1 or 0, and the given
    // value otherwise. Temperature is dropped when negative or NaN and kept at 0.0. The two
    // lowercase model names drop it even at 0.5, while the same name in capitals keeps it, so that
    // match is case-sensitive.
    auto defaults = from_text(R"({"request":{"max_tokens_required":true,"max_tokens_default":4096}})");
    const struct {
        const char* model;
        float temperature;
        int max_tokens;
        const char* expected;
    } cases[] = {
        {"gpt-5", 0.5f, -1, R"({"model":"gpt-5","messages":[],"max_tokens":4096})"},
        {"gpt-5-mini", 0.5f, 100, R"({"model":"gpt-5-mini","messages":[],"max_tokens":100})"},
        {"GPT-5", 0.5f, 0, R"({"model":"GPT-5","messages":[],"temperature":0.5,"max_tokens":4096})"},
        {"m", -1.0f, -1, R"({"model":"m","messages":[],"max_tokens":4096})"},
        {"m", std::nanf(""), -1, R"({"model":"m","messages":[],"max_tokens":4096})"},
        {"m", 0.0f, -1, R"({"model":"m","messages":[],"temperature":0.0,"max_tokens":4096})"},
    };
    for (const auto& c : cases) {
        CompletionParams q;
        q.model = c.model;
        q.temperature = c.temperature;
        q.max_tokens = c.max_tokens;
        EXPECT_EQ(defaults->build_body(q), json::parse(c.expected)) << c.model << " " << c.temperature;
    }
    // A null temperature_path leaves temperature out entirely.
    auto no_temperature = from_text(R"({"request":{"temperature_path":null}})");
    EXPECT_FALSE(no_temperature->build_body(CompletionParams{}).contains("temperature"));
    // When max_tokens is not required, its default is not written for unset params.
    auto optional_max = from_text(R"({"request":{"max_tokens_default":4096}})");
    EXPECT_FALSE(optional_max->build_body(CompletionParams{}).contains("max_tokens"));
}

// tool_choice is written only when tools are present. provider_routing is checked when a body is
// built, not at create, and must be an object; an object is copied into provider as given.
TEST(SchemaRequest, ToolChoiceTravelsOnlyWithToolsAndRoutingMustBeAnObject) {
    auto openai = builtin("openai");
    CompletionParams p = test::user_params("hi");
    EXPECT_FALSE(openai->build_body(p).contains("tool_choice"));
    p.tools = {test::weather_tool()};
    EXPECT_EQ(openai->build_body(p)["tool_choice"], "auto");

    SchemaProvider::Config c;
    c.schema = "openai";
    c.provider_routing = json::array({1});
    auto routed = SchemaProvider::create(c);
    test::expect_error<std::invalid_argument>([&] { routed->build_body(p); },
                                              "SchemaProvider Config::provider_routing must be an object");
    c.provider_routing = json::parse(R"({"order":["a"]})");
    EXPECT_EQ(SchemaProvider::create(c)->build_body(p)["provider"], c.provider_routing);
}

// The function wrapper nests each tool under a typed function member, and none writes bare
// entries. function_declarations groups every tool into one wrapper entry, and flat_function puts
// the type beside the name. An empty tool list gives an empty array under every wrapper, with no
// empty group.
TEST(SchemaRequest, ToolWrappers) {
    const std::vector<ChatTool> tools{{"a", "A", json::object()}, {"b", "B", json::object()}};
    const struct {
        const char* wrapper;
        const char* expected;
    } cases[] = {
        {"function", R"([{"type":"function","function":{"name":"a","description":"A","parameters":{}}},
                         {"type":"function","function":{"name":"b","description":"B","parameters":{}}}])"},
        {"none", R"([{"name":"a","description":"A","parameters":{}},{"name":"b","description":"B","parameters":{}}])"},
        {"function_declarations", R"([{"function_declarations":[{"name":"a","description":"A","parameters":{}},
                                                                {"name":"b","description":"B","parameters":{}}]}])"},
        {"flat_function", R"([{"type":"function","name":"a","description":"A","parameters":{}},
                              {"type":"function","name":"b","description":"B","parameters":{}}])"},
    };
    for (const auto& c : cases) {
        auto p = from_text(std::string(R"({"tool_definition":{"wrapper":")") + c.wrapper + R"("}})");
        EXPECT_EQ(p->serialize_tools(tools), json::parse(c.expected)) << c.wrapper;
        EXPECT_EQ(p->serialize_tools({}), json::array()) << c.wrapper;
    }
}

}  // namespace
}  // namespace zelvatro::llm
