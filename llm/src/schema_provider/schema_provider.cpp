/*
 * Builds a provider from a JSON schema, chosen by name from the built-in table or read from a
 * file. Each schema section becomes typed settings with defaults, which the request builder and
 * response parser read. Non-empty config values override the schema's connection settings, and
 * each strategy name goes through a registry before it becomes an enum value. The constructor then
 * checks the stream limits and the credential endpoint and starts two event loops, one for
 * requests and one for streams, each on its own thread. Those threads share the loop state, so
 * teardown stops streams and loops before joining or detaching them.
 */
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "provider_impl.hpp"
#include "zelvatro/llm/builtin_schemas.hpp"
#include "zelvatro/llm/credential_endpoint.hpp"

namespace zelvatro::llm {

namespace {

using F = SchemaStrategyFamily;

// A missing key gives the fallback.
std::string str(const json& section, const char* key, const char* fallback) {
    return section.value<std::string>(key, std::string(fallback));
}

// Members that are strings, under their names; other values are skipped.
std::map<std::string, std::string> string_map(const json& section, const char* key) {
    std::map<std::string, std::string> out;
    const json& member = section.is_object() ? section[key] : json();
    if (!member.is_object()) return out;
    // Non-string values are skipped: {"a":"x","b":1} keeps only "a".
    for (const auto& item : member.items())
        if (item.value().is_string()) out.emplace(item.key(), item.value().as_string());
    return out;
}

json member_or_null(const json& section, const char* key) {
    if (!section.is_object() || !section.contains(key)) return json();
    return section[key];
}

// The registry first resolves the configured name; the name's position in primitives then becomes
// the enum value. Each list must therefore follow its enumerators' order from 0: "parts_array" is
// index 2 of the tool-call list and yields ToolCallStrategy value 2.
template <class E>
E strategy(const SchemaStrategyRegistry& registry, F family, const json& section, const char* key,
           const char* fallback, std::initializer_list<const char*> primitives) {
    const std::string primitive = registry.resolve(family, str(section, key, fallback));
    std::uint8_t i = 0;
    for (const char* p : primitives) {
        if (primitive == p) return static_cast<E>(i);
        ++i;
    }
    // A registry only resolves to primitives of the family, so this is unreachable.
    throw std::invalid_argument(std::string("unknown ") + SchemaStrategyRegistry::family_name(family) +
                                " schema strategy: " + primitive);
}

}  // namespace

// A built-in schema name wins over a file of the same name; otherwise config.schema is read as a
// path.
std::unique_ptr<SchemaProvider> SchemaProvider::create(const Config& config) {
    const auto& table = builtin::schemas();
    json schema;
    if (auto it = table.find(config.schema); it != table.end()) {
        schema = json::parse(it->second);
    } else {
        std::ifstream in(config.schema, std::ios::binary);
        if (!in) throw std::runtime_error("SchemaProvider: cannot open schema file: " + config.schema);
        std::ostringstream text;
        text << in.rdbuf();
        // A read that fails partway is reported the same way as a file that cannot be opened.
        if (in.bad()) throw std::runtime_error("SchemaProvider: cannot open schema file: " + config.schema);
        try {
            schema = json::parse(text.str());
        } catch (const json::parse_error& e) {
            throw std::runtime_error(std::string("SchemaProvider: invalid JSON in schema file: ") + e.what());
        }
    }
    return std::make_unique<SchemaProvider>(config, std::move(schema));
}

std::shared_ptr<Provider> SchemaProvider::create_shared(const Config& config) { return create(config); }

// registry_ is built from the parameter config, not config_, so it reads the pointer before config
// is moved from. This relies on registry_ being declared before config_.
SchemaProvider::SchemaProvider(Config config, json schema)
    : registry_(config.strategy_registry ? *config.strategy_registry : SchemaStrategyRegistry::standard()),
      config_(std::move(config)),
      schema_(std::move(schema)) {
    // parse_schema runs first, so connection_ is filled before the credential check reads base_url
    // and the auth settings.
    parse_schema();
    // Both limits must be nonzero, and the line limit may not exceed the response limit: a line
    // limit of 8192 with a response limit of 4096 throws.
    if (config_.max_sse_line_bytes == 0 || config_.max_stream_response_bytes == 0 ||
        config_.max_sse_line_bytes > config_.max_stream_response_bytes)
        throw std::invalid_argument("SchemaProvider stream limits must be nonzero and line <= response");
    (void)async::validate_credential_endpoint(connection_.base_url, schema_has_credential(),
                                              config_.allow_plaintext_loopback);

    // The state is built in a local and stored in impl_ only once both threads are running, so a
    // failed start leaves impl_ empty.
    auto impl = std::make_shared<Impl>();
    // The work guards keep each loop's run() from returning while the loop has no work.
    impl->guard.emplace(impl->loop.get_executor());
    impl->pool = std::make_unique<async::ConnPool>(impl->loop.get_executor(), async::ConnPoolOptions{16, 30});
    if (config_.use_http2) impl->h2pool = std::make_unique<async::CurlH2Pool>();
    impl->stream_guard.emplace(impl->stream_loop.get_executor());
    try {
        // The threads share the state, so a provider released on one of them can leave the
        // teardown to that thread instead of joining itself.
        impl->thread = std::thread([impl] { impl->loop.run(); });
        impl->stream_thread = std::thread([impl] { impl->stream_loop.run(); });
    } catch (...) {
        // Guards are released and loops stopped before the join, or join would wait forever. If
        // the second thread failed to start, only the first can be running.
        impl->guard.reset();
        impl->stream_guard.reset();
        impl->loop.stop();
        impl->stream_loop.stop();
        if (impl->thread.joinable()) impl->thread.join();
        throw;
    }
    impl_ = std::move(impl);
}

SchemaProvider::~SchemaProvider() {
    // Live streams stop first, then guards and loops are released and stopped, so run() returns on
    // each thread.
    Impl& impl = *impl_;
    impl.stop_live_streams();
    impl.guard.reset();
    impl.stream_guard.reset();
    impl.loop.stop();
    impl.stream_loop.stop();
    // A thread that is not joinable is skipped.
    for (std::thread* t : {&impl.thread, &impl.stream_thread}) {
        if (!t->joinable()) continue;
        // Joining the calling thread would throw std::system_error, so a provider destroyed on one
        // of its own loop threads detaches that thread instead.
        if (t->get_id() == std::this_thread::get_id())
            t->detach();  // the thread drops the last share of the state once run() returns
        else
            t->join();
    }
}

void SchemaProvider::parse_schema() {
    const json& s = schema_;
    // A schema without a name reads "unknown". serialize_messages compares name_ with "claude" and
    // "gemini" to choose its merge rules.
    name_ = s.value<std::string>("name", std::string("unknown"));

    const json& c = s["connection"];
    // Non-empty config values override the schema for base_url, auth_header and auth_prefix.
    connection_.base_url = config_.base_url.empty() ? str(c, "base_url", "") : config_.base_url;
    connection_.endpoint = str(c, "endpoint", "");
    // stream_endpoint defaults to endpoint.
    connection_.stream_endpoint = c.value<std::string>("stream_endpoint", connection_.endpoint);
    connection_.auth_header = config_.auth_header.empty() ? str(c, "auth_header", "") : config_.auth_header;
    connection_.auth_prefix = config_.auth_prefix.empty() ? str(c, "auth_prefix", "") : config_.auth_prefix;
    connection_.api_key_env = str(c, "api_key_env", "");
    connection_.auth_query_param = str(c, "auth_query_param", "");
    connection_.extra_headers = string_map(c, "extra_headers");

    const json& r = s["request"];
    request_.model_field = str(r, "model_field", "model");
    request_.messages_field = str(r, "messages_field", "messages");
    request_.tools_field = str(r, "tools_field", "tools");
    // An explicit null temperature_path turns temperature off, while an absent key gives
    // "temperature".
    if (r.is_object() && r.contains("temperature_path") && r["temperature_path"].is_null())
        request_.temperature_path.clear();
    else
        request_.temperature_path = str(r, "temperature_path", "temperature");
    request_.max_tokens_path = str(r, "max_tokens_path", "max_tokens");
    request_.max_tokens_required = r.value<bool>("max_tokens_required", false);
    // -1 means no default, because build_body writes the default only when it is positive.
    request_.max_tokens_default = r.value<int>("max_tokens_default", -1);
    request_.stream_field = str(r, "stream_field", "stream");
    request_.extra_fields = member_or_null(r, "extra_fields");
    // Absent or null extra_fields become an empty object.
    if (request_.extra_fields.is_null()) request_.extra_fields = json::object();
    // Names that are not strings are skipped.
    if (r.is_object() && r["per_call_fields"].is_array())
        for (const json& name : r["per_call_fields"])
            if (name.is_string()) request_.per_call_fields.insert(name.as_string());

    const json& sp = s["system_prompt"];
    system_prompt_.strategy = strategy<SystemPromptStrategy>(registry_, F::SystemPrompt, sp, "strategy", "in_messages",
                                                             {"in_messages", "top_level", "top_level_parts"});
    system_prompt_.field = str(sp, "field", "system");
    system_prompt_.role_name = str(sp, "role_name", "system");
    system_prompt_.parts_field = str(sp, "parts_field", "parts");
    system_prompt_.text_field = str(sp, "text_field", "text");

    const json& m = s["messages"];
    messages_.role_field = str(m, "role_field", "role");
    messages_.content_field = str(m, "content_field", "content");
    messages_.role_map = string_map(m, "role_map");
    messages_.content_is_parts = m.value<bool>("content_is_parts", false);
    messages_.text_part = member_or_null(m, "text_part");

    const json& td = s["tool_definition"];
    tool_definition_.wrapper =
        strategy<ToolDefWrapper>(registry_, F::ToolDefinition, td, "wrapper", "function",
                                 {"function", "none", "function_declarations", "flat_function"});
    tool_definition_.name_field = str(td, "name_field", "name");
    tool_definition_.description_field = str(td, "description_field", "description");
    tool_definition_.parameters_field = str(td, "parameters_field", "parameters");

    const json& tc = s["tool_call_in_message"];
    tool_call_.strategy = strategy<ToolCallStrategy>(registry_, F::ToolCall, tc, "strategy", "tool_calls_array",
                                                     {"tool_calls_array", "content_array", "parts_array", "flat_items"});
    tool_call_.field = str(tc, "field", "tool_calls");
    tool_call_.item = member_or_null(tc, "item");
    tool_call_.text_item = member_or_null(tc, "text_item");

    const json& tr = s["tool_result"];
    tool_result_.strategy = strategy<ToolResultStrategy>(registry_, F::ToolResult, tr, "strategy", "flat",
                                                         {"flat", "content_array", "parts_array", "flat_item"});
    tool_result_.id_field = str(tr, "id_field", "tool_call_id");
    tool_result_.content_field = str(tr, "content_field", "content");
    tool_result_.item = member_or_null(tr, "item");

    const json& im = s["image"];
    image_.strategy = str(im, "strategy", "openai");
    image_.item = member_or_null(im, "item");
    image_.text_part = member_or_null(im, "text_part");

    const json& rs = s["response"];
    response_.strategy =
        strategy<ResponseStrategy>(registry_, F::Response, rs, "strategy", "choices_message",
                                   {"choices_message", "content_array", "candidates_parts", "output_array"});
    response_.message_path = str(rs, "message_path", "");
    response_.content_field = str(rs, "content_field", "content");
    response_.role_field = str(rs, "role_field", "role");
    response_.tool_calls_field = str(rs, "tool_calls_field", "tool_calls");
    response_.tool_call_id_field = str(rs, "tool_call_id_field", "id");
    response_.tool_call_name_path = str(rs, "tool_call_name_path", "");
    response_.tool_call_args_path = str(rs, "tool_call_args_path", "");
    response_.tool_call_args_is_string = rs.value<bool>("tool_call_args_is_string", true);
    response_.content_path = str(rs, "content_path", "content");
    response_.text_type = str(rs, "text_type", "text");
    response_.text_field = str(rs, "text_field", "text");
    response_.tool_use_type = str(rs, "tool_use_type", "tool_use");
    response_.tool_call_name_field = str(rs, "tool_call_name_field", "name");
    response_.tool_call_args_field = str(rs, "tool_call_args_field", "input");
    response_.parts_path = str(rs, "parts_path", "");
    response_.function_call_field = str(rs, "function_call_field", "functionCall");
    response_.output_path = str(rs, "output_path", "output");
    response_.message_item_type = str(rs, "message_item_type", "message");
    response_.function_call_item_type = str(rs, "function_call_item_type", "function_call");
    response_.message_content_field = str(rs, "message_content_field", "content");
    response_.function_call_id_field = str(rs, "function_call_id_field", "call_id");
    response_.usage_path = str(rs, "usage_path", "usage");
    response_.prompt_tokens_field = str(rs, "prompt_tokens_field", "prompt_tokens");
    response_.completion_tokens_field = str(rs, "completion_tokens_field", "completion_tokens");
    response_.total_tokens_field = str(rs, "total_tokens_field", "total_tokens");
    response_.stop_reason_path = str(rs, "stop_reason_path", "");
    response_.stop_reason_map = string_map(rs, "stop_reason_map");
    response_.stop_reason_status_path = str(rs, "stop_reason_status_path", "");
    response_.stop_reason_status_map = string_map(rs, "stop_reason_status_map");
    response_.default_stop_reason = str(rs, "default_stop_reason", "unknown");
    response_.block_reason_path = str(rs, "block_reason_path", "");
    response_.block_reason_map = string_map(rs, "block_reason_map");
    response_.thought_field = str(rs, "thought_field", "");

    const json& st = s["streaming"];
    streaming_.format =
        strategy<StreamFormat>(registry_, F::Stream, st, "format", "sse_data", {"sse_data", "sse_events"});
    streaming_.prefix = str(st, "prefix", "data: ");
    streaming_.done_signal = str(st, "done_signal", "[DONE]");
    streaming_.delta_path = str(st, "delta_path", "");
    streaming_.content_field = str(st, "content_field", "content");
    streaming_.tool_calls_field = str(st, "tool_calls_field", "tool_calls");
    streaming_.tool_call_index_field = str(st, "tool_call_index_field", "index");
    streaming_.tool_call_id_field = str(st, "tool_call_id_field", "id");
    streaming_.tool_call_name_path = str(st, "tool_call_name_path", "");
    streaming_.tool_call_args_path = str(st, "tool_call_args_path", "");
    streaming_.delta_strategy = str(st, "delta_strategy", "");
    streaming_.parts_path = str(st, "parts_path", "");
    streaming_.text_field = str(st, "text_field", "text");
    streaming_.function_call_field = str(st, "function_call_field", "functionCall");
    streaming_.tool_call_name_field = str(st, "tool_call_name_field", "name");
    streaming_.tool_call_args_field = str(st, "tool_call_args_field", "args");
    streaming_.stop_reason_path = str(st, "stop_reason_path", "");
    streaming_.stop_reason_status_path = str(st, "stop_reason_status_path", "");
    streaming_.events = member_or_null(st, "events");
    streaming_.thought_field = str(st, "thought_field", "");
}

// Any auth header, auth query parameter or extra header counts as a credential for
// validate_credential_endpoint.
bool SchemaProvider::schema_has_credential() const {
    return !connection_.auth_header.empty() || !connection_.auth_query_param.empty() ||
           !connection_.extra_headers.empty();
}

std::string SchemaProvider::get_name() const { return name_; }

// The configured key wins. Otherwise the environment variable named by api_key_env is read, and an
// unset variable gives "".
std::string SchemaProvider::get_api_key() const {
    if (!config_.api_key.empty()) return config_.api_key;
    if (!connection_.api_key_env.empty())
        if (const char* value = std::getenv(connection_.api_key_env.c_str())) return value;
    return {};
}

}  // namespace zelvatro::llm
