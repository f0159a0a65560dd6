// Request building of the schema-driven provider: endpoint, headers and body.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "provider_impl.hpp"
#include "zelvatro/llm/schema_provider/json_path.hpp"
#include "zelvatro/llm/schema_provider/schema_provider.hpp"

namespace zelvatro::llm {

namespace {

using Vars = std::map<std::string, json>;

// The 62 characters that generate_tool_call_id draws from. Its distribution picks indexes 0 to 61,
// so a change to this alphabet's length must change that range too.
constexpr char kIdAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// RFC 3986 unreserved characters, plus `extra`.
std::string percent_encode(std::string_view text, std::string_view extra) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // This is only a lower bound, since each escaped byte takes three characters: "a b" grows to
    // "a%20b".
    out.reserve(text.size());
    // Bytes are read as unsigned char so that values of 0x80 and above split into nibbles in
    // range. A two-byte UTF-8 character becomes two escapes: 0xC3 0xA9 gives "%C3%A9".
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || extra.find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Characters of a path segment (pchar) beside the unreserved ones.
constexpr std::string_view kPcharExtra = "!$&'()*+,;=:@";

// Strings go in as their raw text, without JSON quotes. Any other value goes in as its dump(-1)
// text, so the number 3 becomes "3" and an object becomes its serialized form.
std::string text_of(const json& value) { return value.is_string() ? value.as_string() : value.dump(-1); }

// Tool-call arguments that fail to parse become {}, so templates still receive an object. Text
// that parses to a non-object, such as "[1]", is returned as parsed.
json parsed_or_empty_object(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::parse_error&) {
        return json::object();
    }
}

// Tool output that parses as JSON is embedded as structure, and anything else as a string: "42"
// becomes the number 42, while "done" stays the string "done".
json parsed_or_string(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::parse_error&) {
        return json(text);
    }
}

// Template variables, each value moved into its place (a braced map literal copies every value twice).
void bind_into(Vars&) {}
// Consumes name/value pairs from the front and recurses on the rest, ending at the empty overload,
// so an odd argument count fails to compile. emplace keeps the first value when a name repeats.
template <class V, class... Rest>
void bind_into(Vars& vars, const char* name, V&& value, Rest&&... rest) {
    vars.emplace(name, json(std::forward<V>(value)));
    bind_into(vars, std::forward<Rest>(rest)...);
}
template <class... Args>
Vars vars_of(Args&&... args) {
    Vars vars;
    bind_into(vars, std::forward<Args>(args)...);
    return vars;
}

// Replaces each "$NAME" whose NAME is a key of vars with that value's text, scanning left to
// right. Inserted text is never rescanned, because i jumps past the name in the source text.
std::string substitute_text(const std::string& text, const Vars& vars) {
    // Text with no '$' is returned as is, without building or sorting the name list.
    if (text.find('$') == std::string::npos) return text;
    // Names tried longest first, so "$DATA_URL" is never read as "$DATA" followed by "_URL".
    std::vector<std::pair<const std::string*, const json*>> names;
    names.reserve(vars.size());
    for (const auto& [name, value] : vars) names.emplace_back(&name, &value);
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return a.first->size() > b.first->size(); });
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t dollar = text.find('$', i);
        if (dollar == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, dollar - i);
        const std::string_view rest = std::string_view(text).substr(dollar + 1);
        const std::pair<const std::string*, const json*>* match = nullptr;
        for (const auto& candidate : names)
            if (!candidate.first->empty() && rest.starts_with(*candidate.first)) {
                match = &candidate;
                break;
            }
        // With vars DATA and DATA_URL, "x $DATA_URL y" matches DATA_URL first (8 characters beats
        // 4), writes its text and resumes at " y".
        if (match) {
            out += text_of(*match->second);
            i = dollar + 1 + match->first->size();
        } else {
            // A '$' that starts no known name, as in "$5", is kept, and scanning resumes right
            // after it.
            out.push_back('$');
            i = dollar + 1;
        }
    }
    return out;
}

// An object of the given members, moved in (json::object's initializer list copies each value twice).
json members(std::string k1, json v1) {
    json out = json::object();
    out[std::move(k1)] = std::move(v1);
    return out;
}
json members(std::string k1, json v1, std::string k2, json v2) {
    json out = members(std::move(k1), std::move(v1));
    out[std::move(k2)] = std::move(v2);
    return out;
}

// Yields {"type":"text","text":text}, the block shape serialize_messages uses when it merges
// turns.
json text_block(std::string text) { return members("type", "text", "text", std::move(text)); }

std::string role_of(const json& message, const std::string& role_field) {
    return message.value<std::string>(role_field, std::string());
}

}  // namespace

// Fills a template recursively. A string that is exactly "$NAME" for a known variable becomes that
// variable's JSON value with its type kept; any other string goes through substitute_text and
// stays a string. So "$ARGUMENTS_OBJECT" yields the parsed object, but "args: $ARGUMENTS_STRING"
// yields text. Objects and arrays are rebuilt element by element, and other scalars are returned
// unchanged.
json SchemaProvider::substitute(const json& tmpl, const Vars& vars) {
    if (tmpl.is_string()) {
        const std::string& text = tmpl.as_string();
        // A lone "$" and names not in vars fall through to text substitution, so "$ID-x" still
        // becomes the id followed by "-x".
        if (text.size() >= 2 && text[0] == '$') {
            if (auto it = vars.find(text.substr(1)); it != vars.end()) return it->second;
        }
        return json(substitute_text(text, vars));
    }
    if (tmpl.is_object()) {
        json out = json::object();
        for (const auto& item : tmpl.items()) out[item.key()] = substitute(item.value(), vars);
        return out;
    }
    if (tmpl.is_array()) {
        json out = json::array();
        for (const json& element : tmpl) out.push_back(substitute(element, vars));
        return out;
    }
    return tmpl;
}

// Splits a data URL into media type and payload: "data:image/png;base64,AAAA" gives {"image/png",
// "AAAA"}, and "data:text/plain,hi" gives {"text/plain", "hi"}. Anything that does not start with
// "data:" or lacks a comma gives an empty type and the whole URL.
std::pair<std::string, std::string> SchemaProvider::parse_data_url(const std::string& url) {
    if (url.starts_with("data:")) {
        const std::size_t comma = url.find(',');
        if (comma != std::string::npos) {
            const std::string meta = url.substr(5, comma - 5);
            return {meta.substr(0, meta.find(';')), url.substr(comma + 1)};
        }
    }
    return {"", url};
}

std::string SchemaProvider::generate_tool_call_id() {
    // There is one generator per thread, seeded once with the clock ticks XORed with the
    // generator's own address, so threads seeded in the same tick still differ.
    thread_local std::mt19937 generator = [] {
        std::mt19937 g;
        const auto ticks = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        g.seed(ticks ^ static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&g)));
        return g;
    }();
    std::uniform_int_distribution<int> pick(0, 61);
    std::string id = "call_";
    for (int i = 0; i < 24; ++i) id.push_back(kIdAlphabet[pick(generator)]);
    return id;
}

std::string SchemaProvider::build_endpoint(const std::string& model, bool streaming, std::string_view api_key) const {
    // The model check and check_api_key both run before any path is built, so a rejected input
    // throws instead of returning an endpoint.
    if (has_control_character(model)) throw std::invalid_argument("SchemaProvider: model name holds a control character");
    check_api_key(api_key);
    std::string path = streaming ? connection_.stream_endpoint : connection_.endpoint;
    // Only the first "$MODEL" is replaced, and 6 is its length. The name is encoded as one path
    // segment, so '/' becomes "%2F" while ':' and '@' stay as they are.
    if (auto pos = path.find("$MODEL"); pos != std::string::npos)
        path.replace(pos, 6, percent_encode(model, kPcharExtra));
    if (!connection_.auth_query_param.empty()) {
        path += path.find('?') == std::string::npos ? '?' : '&';
        path += connection_.auth_query_param;
        path += '=';
        // No extra characters are passed, so only the key's unreserved characters survive
        // unescaped.
        path += percent_encode(api_key, "");
    }
    return path;
}

std::map<std::string, std::string> SchemaProvider::build_headers(std::string_view api_key) const {
    // The key is checked even when no auth header is configured, as with query-parameter auth.
    check_api_key(api_key);
    std::map<std::string, std::string> headers;
    if (!connection_.auth_header.empty())
        headers[connection_.auth_header] = connection_.auth_prefix + std::string(api_key);
    // Extra headers are written after the auth header, so one with the same name replaces it. Map
    // keys compare case-sensitively.
    for (const auto& [name, value] : connection_.extra_headers) headers[name] = value;
    return headers;
}

// Gives one entry per tool, except function_declarations, which gathers every declaration into a
// single entry {"function_declarations":[...]}. The function wrapper gives
// {"type":"function","function":{name, description, parameters}}, flat_function puts
// "type":"function" beside those fields, and none leaves them bare. No tools give an empty array.
json SchemaProvider::serialize_tools(const std::vector<ChatTool>& tools) const {
    json out = json::array();
    if (tools.empty()) return out;
    json declarations = json::array();
    for (const ChatTool& tool : tools) {
        json d = json::object();
        d[tool_definition_.name_field] = tool.name;
        d[tool_definition_.description_field] = tool.description;
        d[tool_definition_.parameters_field] = tool.parameters;
        switch (tool_definition_.wrapper) {
            case ToolDefWrapper::function:
                out.push_back(members("type", "function", "function", std::move(d)));
                break;
            case ToolDefWrapper::none:
                out.push_back(std::move(d));
                break;
            case ToolDefWrapper::function_declarations:
                declarations.push_back(std::move(d));
                break;
            case ToolDefWrapper::flat_function:
                d["type"] = "function";
                out.push_back(std::move(d));
                break;
        }
    }
    if (tool_definition_.wrapper == ToolDefWrapper::function_declarations)
        out.push_back(members("function_declarations", std::move(declarations)));
    return out;
}

// Shapes one message by role and content: tool results first, then plain or image messages, then
// messages with tool calls. The role is mapped through role_map for output, but the branches test
// the unmapped role.
json SchemaProvider::serialize_single_message(const ChatMessage& message) const {
    const std::string& content_field = messages_.content_field;
    std::string role = message.role;
    if (auto it = messages_.role_map.find(role); it != messages_.role_map.end()) role = it->second;
    json result = json::object();
    result[messages_.role_field] = role;

    if (message.role == "tool") {
        // flat writes the id and content as plain fields. content_array and parts_array wrap one
        // filled item in the content list. flat_item returns the filled item alone, without the
        // role field.
        switch (tool_result_.strategy) {
            case ToolResultStrategy::flat:
                result[tool_result_.id_field] = message.tool_call_id;
                result[tool_result_.content_field] = message.content;
                break;
            case ToolResultStrategy::content_array:
            case ToolResultStrategy::parts_array: {
                // parts_array parses the content as JSON when it can, so structured tool output is
                // embedded as structure; content_array always passes it as text.
                json content = tool_result_.strategy == ToolResultStrategy::parts_array
                                   ? parsed_or_string(message.content)
                                   : json(message.content);
                json items = json::array();
                items.push_back(substitute(
                    tool_result_.item,
                    vars_of("ID", message.tool_call_id, "CONTENT", std::move(content), "NAME", message.tool_name)));
                result[content_field] = std::move(items);
                break;
            }
            case ToolResultStrategy::flat_item:
                // The item stands alone in the list, whatever the tool-call strategy.
                return substitute(tool_result_.item, vars_of("ID", message.tool_call_id, "CONTENT", message.content,
                                                             "NAME", message.tool_name));
        }
        return result;
    }

    if (message.tool_calls.empty()) {
        if (message.image_urls.empty()) {
            if (messages_.content_is_parts) {
                json parts = json::array();
                if (!message.content.empty())
                    parts.push_back(substitute(messages_.text_part, vars_of("TEXT", message.content)));
                result[content_field] = std::move(parts);
            } else {
                result[content_field] = message.content;
            }
        } else {
            json parts = json::array();
            if (!message.content.empty())
                parts.push_back(substitute(image_.text_part, vars_of("TEXT", message.content)));
            for (const std::string& url : message.image_urls) {
                // For a plain URL, MIME is empty and DATA is the whole URL, so a template may use
                // either DATA_URL or MIME and DATA.
                auto [mime, data] = parse_data_url(url);
                parts.push_back(substitute(image_.item, vars_of("DATA_URL", url, "MIME", std::move(mime), "DATA",
                                                                std::move(data))));
            }
            result[content_field] = std::move(parts);
        }
        return result;
    }

    switch (tool_call_.strategy) {
        case ToolCallStrategy::tool_calls_array: {
            // Empty text is written as null rather than "" beside the tool calls.
            result[content_field] = message.content.empty() ? json() : json(message.content);
            json calls = json::array();
            for (const ToolCall& call : message.tool_calls)
                calls.push_back(substitute(
                    tool_call_.item, vars_of("ID", call.id, "NAME", call.name, "ARGUMENTS_STRING", call.arguments)));
            result[tool_call_.field] = std::move(calls);
            break;
        }
        case ToolCallStrategy::content_array:
        case ToolCallStrategy::parts_array: {
            const bool with_id = tool_call_.strategy == ToolCallStrategy::content_array;
            json parts = json::array();
            if (!message.content.empty())
                parts.push_back(substitute(tool_call_.text_item, vars_of("TEXT", message.content)));
            for (const ToolCall& call : message.tool_calls) {
                Vars vars = vars_of("NAME", call.name, "ARGUMENTS_OBJECT", parsed_or_empty_object(call.arguments));
                if (with_id) vars.emplace("ID", call.id);
                parts.push_back(substitute(tool_call_.item, vars));
            }
            result[content_field] = std::move(parts);
            break;
        }
        case ToolCallStrategy::flat_items:
            break;  // written by serialize_messages, one item per call
    }
    return result;
}

// Takes one of three paths, tested in order: the flat_items call strategy, the "claude" schema,
// then the general path. A claude schema with flat_items therefore takes the first path. System
// messages are left out whenever the system prompt goes elsewhere in the body.
json SchemaProvider::serialize_messages(const std::vector<ChatMessage>& messages) const {
    json out = json::array();
    const bool system_elsewhere = system_prompt_.strategy != SystemPromptStrategy::in_messages;
    const std::string& content_field = messages_.content_field;

    if (tool_call_.strategy == ToolCallStrategy::flat_items) {
        for (const ChatMessage& message : messages) {
            if (message.role == "system" && system_elsewhere) continue;
            // Tool results and messages without calls take the single-message path. An assistant
            // message with calls becomes an optional text message followed by one top-level item
            // per call.
            if (message.role == "tool" || message.tool_calls.empty()) {
                out.push_back(serialize_single_message(message));
                continue;
            }
            if (!message.content.empty()) {
                std::string role = message.role;
                if (auto it = messages_.role_map.find(role); it != messages_.role_map.end()) role = it->second;
                out.push_back(members(messages_.role_field, std::move(role), content_field, message.content));
            }
            for (const ToolCall& call : message.tool_calls)
                out.push_back(substitute(tool_call_.item, vars_of("ID", call.id, "NAME", call.name, "ARGUMENTS_STRING",
                                                               call.arguments, "ARGUMENTS_OBJECT",
                                                               parsed_or_empty_object(call.arguments))));
        }
        return out;
    }

    // Consecutive messages with the same mapped role merge into one, with content turned into a
    // list of blocks. User "a" then user "b" give one user message with
    // [{"type":"text","text":"a"},{"type":"text","text":"b"}]. Empty texts add no block.
    if (name_ == "claude") {
        for (const ChatMessage& message : messages) {
            if (message.role == "system" && system_elsewhere) continue;
            json serialized = serialize_single_message(message);
            if (out.empty() || role_of(out.as_array().back(), messages_.role_field) !=
                                   role_of(serialized, messages_.role_field)) {
                out.push_back(std::move(serialized));
                continue;
            }
            json& last = out.as_array_mut().back()[content_field];
            if (last.is_string()) {
                const std::string text = last.as_string();
                last = json::array();
                if (!text.empty()) last.push_back(text_block(text));
            } else if (!last.is_array()) {
                last = json::array();
            }
            const json& added = serialized[content_field];
            if (added.is_string()) {
                if (!added.as_string().empty()) last.push_back(text_block(added.as_string()));
            } else if (added.is_array()) {
                for (const json& element : added) last.push_back(element);
            }
        }
        return out;
    }

    // The Gemini service wants all answers to one turn's function calls in a single turn.
    const bool merge_tool_results = name_ == "gemini";
    bool last_was_tool = false;
    for (const ChatMessage& message : messages) {
        if (message.role == "system" && system_elsewhere) continue;
        json serialized = serialize_single_message(message);
        const bool is_tool = message.role == "tool";
        // A tool result is merged into the previous entry only when that entry was also a tool
        // result and both contents are lists. last_was_tool is true only after an entry has been
        // written, so back() always has an element.
        if (merge_tool_results && is_tool && last_was_tool && serialized[content_field].is_array() &&
            out.as_array().back()[content_field].is_array()) {
            json& parts = out.as_array_mut().back()[content_field];
            for (const json& part : serialized[content_field]) parts.push_back(part);
        } else {
            out.push_back(std::move(serialized));
        }
        last_was_tool = is_tool;
    }
    return out;
}

// Builds the request in an order that decides what wins. The model, messages and system prompt
// come first, then tools, schema extra fields, provider routing and allowed per-call fields.
// Temperature and max tokens come last, so they override any earlier value at the same path.
json SchemaProvider::build_body(const CompletionParams& params) const {
    json body = json::object();
    const std::string& model = params.model.empty() ? config_.default_model : params.model;
    if (!request_.model_field.empty()) body[request_.model_field] = model;

    std::string system_text;
    for (const ChatMessage& message : params.messages) {
        if (message.role == "system") {
            // Several system messages join with a blank line: "A" and "B" give "A\n\nB".
            if (!system_text.empty()) system_text += "\n\n";
            system_text += message.content;
        }
    }
    switch (system_prompt_.strategy) {
        case SystemPromptStrategy::in_messages:
            body[request_.messages_field] = serialize_messages(params.messages);
            break;
        case SystemPromptStrategy::top_level:
            if (!system_text.empty()) body[system_prompt_.field] = system_text;
            body[request_.messages_field] = serialize_messages(params.messages);
            break;
        case SystemPromptStrategy::top_level_parts:
            if (!system_text.empty()) {
                json parts = json::array();
                parts.push_back(members(system_prompt_.text_field, system_text));
                body[system_prompt_.field] = members(system_prompt_.parts_field, std::move(parts));
            }
            body[request_.messages_field] = serialize_messages(params.messages);
            break;
    }

    if (!params.tools.empty()) body[request_.tools_field] = serialize_tools(params.tools);
    if (request_.extra_fields.is_object())
        for (const auto& item : request_.extra_fields.items()) {
            // A schema-level tool_choice is dropped when the call has no tools.
            if (item.key() == "tool_choice" && params.tools.empty()) continue;
            body[item.key()] = item.value();
        }

    if (!config_.provider_routing.is_null()) {
        if (!config_.provider_routing.is_object())
            throw std::invalid_argument("SchemaProvider Config::provider_routing must be an object");
        body["provider"] = config_.provider_routing;
    }

    if (params.extra_fields.is_object())
        for (const auto& item : params.extra_fields.items()) {
            // An empty name would replace the whole body.
            if (item.key().empty() || !request_.per_call_fields.count(item.key())) continue;
            // Only names listed in per_call_fields are applied, and each name is a path for
            // json_path::set_path.
            json_path::set_path(body, item.key(), item.value());
        }

    // A negative temperature means none was given. Model names starting with "gpt-5" get no
    // temperature at all.
    if (params.temperature >= 0 && !request_.temperature_path.empty() && !model.starts_with("gpt-5"))
        json_path::set_path(body, request_.temperature_path, json(params.temperature));

    if (!request_.max_tokens_path.empty()) {
        // A positive per-call value wins. Otherwise the schema default is written only if the
        // schema requires the field and its default is positive, so the -1 default writes nothing.
        if (params.max_tokens > 0)
            json_path::set_path(body, request_.max_tokens_path, json(params.max_tokens));
        else if (request_.max_tokens_required && request_.max_tokens_default > 0)
            json_path::set_path(body, request_.max_tokens_path, json(request_.max_tokens_default));
    }
    return body;
}

}  // namespace zelvatro::llm
