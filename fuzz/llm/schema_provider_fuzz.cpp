// An arbitrary provider schema, conversation and answer through the schema-driven provider:
// {"schema": {...}, "params": {...}, "answer": {...}, "event": {...}}. The schema is read, a body
// built (also with the answer's message appended), the answer and the event read. Only the
// failures the provider documents may come out; anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace {

using namespace zelvatro;

std::string text(const json& object, const char* key) {
    return object.is_object() ? object.value<std::string>(key, std::string()) : std::string();
}

const json& member(const json& object, const char* key) {
    static const json null;
    return object.is_object() ? object[key] : null;
}

CompletionParams params_from(const json& p) {
    CompletionParams out;
    out.model = text(p, "model");
    if (p.is_object()) {
        out.temperature = p.value<float>("temperature", -1.0f);
        out.max_tokens = p.value<int>("max_tokens", -1);
    }
    out.extra_fields = member(p, "extra_fields");
    if (member(p, "messages").is_array())
        for (const json& m : member(p, "messages")) {
            ChatMessage message;
            message.role = text(m, "role");
            message.content = text(m, "content");
            message.tool_call_id = text(m, "tool_call_id");
            message.tool_name = text(m, "tool_name");
            if (member(m, "tool_calls").is_array())
                for (const json& c : member(m, "tool_calls"))
                    message.tool_calls.push_back({text(c, "id"), text(c, "name"), text(c, "arguments")});
            if (member(m, "image_urls").is_array())
                for (const json& url : member(m, "image_urls"))
                    if (url.is_string()) message.image_urls.push_back(url.as_string());
            out.messages.push_back(std::move(message));
        }
    if (member(p, "tools").is_array())
        for (const json& t : member(p, "tools"))
            out.tools.push_back({text(t, "name"), text(t, "description"), member(t, "parameters")});
    return out;
}

// The readers that never fail may still meet a path index too large to convert.
template <class Fn>
void never_fails(Fn&& fn) {
    try {
        fn();
    } catch (const std::out_of_range&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json input;
    try {
        input = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const json::exception&) {
        return 0;
    }
    if (!input.is_object()) return 0;

    llm::SchemaProvider::Config config;
    config.base_url = "http://127.0.0.1:9";
    config.allow_plaintext_loopback = true;
    config.default_model = "fallback";
    std::unique_ptr<llm::SchemaProvider> provider;
    try {
        provider = std::make_unique<llm::SchemaProvider>(config, input["schema"]);
    } catch (const std::invalid_argument&) {
        return 0;  // an unknown strategy name
    }

    CompletionParams params = params_from(input["params"]);
    try {
        (void)provider->build_body(params).dump(-1);
    } catch (const json::exception&) {
        // a per-call field or a schema path that runs into a non-object member
    }

    const json& answer = input["answer"];
    try {
        ChatMessage message = provider->parse_response(answer);
        params.messages.push_back(std::move(message));
        (void)provider->build_body(params).dump(-1);
    } catch (const json::exception&) {
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()).rfind("SchemaProvider: cannot find message at path: ", 0) != 0) std::abort();
    }
    never_fails([&] { (void)provider->parse_usage(answer); });
    never_fails([&] { (void)provider->parse_stop_reason(answer); });
    never_fails([&] { (void)provider->parse_stream_stop_reason(input["event"]); });
    return 0;
}
