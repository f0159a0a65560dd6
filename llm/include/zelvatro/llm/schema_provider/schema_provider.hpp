#pragma once
// Provider for any chat service whose wire format a provider schema describes: where the service
// lives, how it authenticates, how a request body is laid out, how messages, tools, tool calls,
// tool results and images are written, and how an answer and a stream are read. Four schemas are
// built in ("openai", "openai_responses", "claude", "gemini"); any other is read from a file.
// A schema file is trusted configuration: it chooses which environment variable is sent to
// which host.
//
// Non-streaming calls go through a keep-alive pool (or an HTTP/2 pool) on the provider's own I/O
// thread. Blocking streams run on the calling thread; coroutine streams run one at a time per
// provider on a second thread and hand their deltas back to the awaiting executor.
//
// Failures:
//   "SchemaProvider: cannot open schema file: <path>"             std::runtime_error (create)
//   "SchemaProvider: invalid JSON in schema file: <parse error>"   std::runtime_error (create)
//   "unknown <family> schema strategy: <name>"                     std::invalid_argument (construction)
//   "SchemaProvider stream limits must be nonzero and line <= response"  std::invalid_argument
//   "SchemaProvider Config::provider_routing must be an object"    std::invalid_argument (build_body)
//   "SchemaProvider: model name holds a control character"         std::invalid_argument (before sending)
//   "SchemaProvider: API key holds a control character"            std::invalid_argument (before sending)
//   "SchemaProvider: cannot find message at path: <path>"          std::runtime_error (parse_response)
//   "API error (HTTP <status>): <body>"                            std::runtime_error; 429 is RateLimitError
//
// Thread-safety: one provider may serve calls from several threads at once; the parsed schema
// never changes after construction. The provider must outlive every call in flight.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvatro/async/websocket.hpp"
#include "zelvatro/core/json.hpp"
#include "zelvatro/core/provider.hpp"
#include "zelvatro/llm/schema_provider/strategy_registry.hpp"

namespace httplib {
class ClientImpl;
}

namespace zelvatro::llm {

enum class SystemPromptStrategy : std::uint8_t { in_messages, top_level, top_level_parts };
enum class ToolCallStrategy : std::uint8_t { tool_calls_array, content_array, parts_array, flat_items };
enum class ToolResultStrategy : std::uint8_t { flat, content_array, parts_array, flat_item };
enum class ToolDefWrapper : std::uint8_t { function, none, function_declarations, flat_function };
enum class ResponseStrategy : std::uint8_t { choices_message, content_array, candidates_parts, output_array };
enum class StreamFormat : std::uint8_t { sse_data, sse_events };

struct ConnectionConfig {
    std::string base_url;
    std::string endpoint;
    std::string stream_endpoint;
    std::string auth_header;
    std::string auth_prefix;
    std::string api_key_env;
    std::string auth_query_param;
    std::map<std::string, std::string> extra_headers;
};

struct RequestConfig {
    std::string model_field;
    std::string messages_field;
    std::string tools_field;
    std::string temperature_path;
    std::string max_tokens_path;
    bool max_tokens_required = false;
    int max_tokens_default = -1;
    std::string stream_field;
    json extra_fields;
    std::set<std::string> per_call_fields;
};

struct SystemPromptConfig {
    SystemPromptStrategy strategy = SystemPromptStrategy::in_messages;
    std::string field;
    std::string role_name;
    std::string parts_field;
    std::string text_field;
};

struct MessagesConfig {
    std::string role_field;
    std::string content_field;
    std::map<std::string, std::string> role_map;
    bool content_is_parts = false;
    json text_part;
};

struct ToolDefConfig {
    ToolDefWrapper wrapper = ToolDefWrapper::function;
    std::string name_field;
    std::string description_field;
    std::string parameters_field;
};

struct ToolCallConfig {
    ToolCallStrategy strategy = ToolCallStrategy::tool_calls_array;
    std::string field;
    json item;
    json text_item;
};

struct ToolResultConfig {
    ToolResultStrategy strategy = ToolResultStrategy::flat;
    std::string id_field;
    std::string content_field;
    json item;
};

struct ImageConfig {
    std::string strategy;  // stored only; the templates decide
    json item;
    json text_part;
};

struct ResponseConfig {
    ResponseStrategy strategy = ResponseStrategy::choices_message;
    std::string message_path;
    std::string content_field;
    std::string role_field;
    std::string tool_calls_field;
    std::string tool_call_id_field;
    std::string tool_call_name_path;
    std::string tool_call_args_path;
    bool tool_call_args_is_string = true;
    std::string content_path;
    std::string text_type;
    std::string text_field;
    std::string tool_use_type;
    std::string tool_call_name_field;
    std::string tool_call_args_field;
    std::string parts_path;
    std::string function_call_field;
    std::string output_path;
    std::string message_item_type;
    std::string function_call_item_type;
    std::string message_content_field;
    std::string function_call_id_field;
    std::string usage_path;
    std::string prompt_tokens_field;
    std::string completion_tokens_field;
    std::string total_tokens_field;
    std::string stop_reason_path;
    std::map<std::string, std::string> stop_reason_map;
    std::string stop_reason_status_path;
    std::map<std::string, std::string> stop_reason_status_map;
    std::string default_stop_reason = "unknown";
    // Where a service says it refused the whole prompt (no answer at all); a non-empty text there
    // reads as its entry in block_reason_map, or "content_filter" when it has none.
    std::string block_reason_path;
    std::map<std::string, std::string> block_reason_map;
    // candidates_parts: a part whose member of this name is true is the model's thinking, and
    // its text is not part of the answer (empty: no part is).
    std::string thought_field;
};

struct StreamConfig {
    StreamFormat format = StreamFormat::sse_data;
    std::string prefix;
    std::string done_signal;
    std::string delta_path;
    std::string content_field;
    std::string tool_calls_field;
    std::string tool_call_index_field;
    std::string tool_call_id_field;
    std::string tool_call_name_path;
    std::string tool_call_args_path;
    std::string delta_strategy;
    std::string parts_path;
    std::string text_field;
    std::string function_call_field;
    std::string tool_call_name_field;
    std::string tool_call_args_field;
    std::string stop_reason_path;
    std::string stop_reason_status_path;
    // Event type -> action object, or a list of them applied in order. Beside the actions of the
    // format: "blocks" reads the array at "blocks_path" as whole blocks, each opened and closed at
    // once; "block_start" and "blocks" take a tool call's arguments from the block's member
    // "arguments_field" (none by default) until its first argument delta, which replaces them;
    // "error" takes its text from "message_path", or from the first path of such a list that
    // holds a non-empty string.
    json events;
    std::string thought_field;  // parts layout: as the response section's
};

// Counts as the schema's usage keys give them; one that is absent, no 32-bit integer or below
// zero reads as 0.
struct TokenUsage {
    int prompt_tokens = 0;
    int completion_tokens = 0;
    int total_tokens = 0;
};

class SchemaProvider : public Provider {
public:
    struct Config {
        std::string schema;         // built-in key or file path; read by create() only
        std::string api_key;        // empty: the schema's api_key_env, read at each call
        std::string default_model;  // used when a call names none
        int timeout_seconds = 60;   // used when a call gives none; below 1: none
        std::string base_url;       // non-empty: replaces the schema's
        std::string auth_header;    // non-empty: replaces the schema's
        std::string auth_prefix;    // non-empty: replaces the schema's
        bool use_websocket = false;  // "openai-responses" only
        json provider_routing;       // null, or an object sent as "provider"
        std::shared_ptr<SchemaStrategyRegistry> strategy_registry;  // null: the standard one
        bool use_http2 = false;
        bool allow_plaintext_loopback = false;
        std::size_t max_sse_line_bytes = std::size_t{4} << 20;
        std::size_t max_stream_response_bytes = std::size_t{64} << 20;
        async::WsClientOptions ws_options;
    };

    // Lets another thread stop the blocking client of one stream at once. A canceller sets
    // `stopped` and counts itself in `stops_in_flight` under the mutex, then calls stop_target
    // outside it; the stream waits for the count to reach 0 before it destroys its client.
    struct StreamCancelControl {
        std::mutex mutex;
        std::condition_variable cv;
        httplib::ClientImpl* target = nullptr;
        std::uint64_t stops_in_flight = 0;
        bool stopped = false;

        void stop_target(httplib::ClientImpl& client);
        void finish_stop();
        // Sets `stopped` and stops the registered client, if any; false when already stopped.
        bool cancel();
    };

    // Picks a built-in schema by exact key, else reads the file the key names.
    static std::unique_ptr<SchemaProvider> create(const Config& config);
    static std::shared_ptr<Provider> create_shared(const Config& config);

    SchemaProvider(Config config, json schema);
    ~SchemaProvider() override;
    SchemaProvider(const SchemaProvider&) = delete;
    SchemaProvider& operator=(const SchemaProvider&) = delete;

    // The caller keeps `params` alive until the awaitable completes.
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
    // Blocks the calling thread; on_chunk (when set) receives each text delta as it arrives.
    ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
    // on_chunk runs on the awaiting executor only. The caller keeps both arguments alive.
    asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                          const ChunkCallback& on_chunk) override;
    asio::awaitable<ChatCompletion> invoke(const CompletionParams& params, ChunkCallback on_chunk) override;
    std::string get_name() const override;

    // The configured key, else the variable named by the schema's api_key_env (read at each call).
    std::string get_api_key() const;

    // ---- request building ---------------------------------------------------------------
    // Path and query after the base URL's path prefix. "$MODEL" is percent-encoded, and so is the
    // key in a query parameter; a control character in either is refused.
    std::string build_endpoint(const std::string& model, bool streaming, std::string_view api_key) const;
    std::map<std::string, std::string> build_headers(std::string_view api_key) const;
    json build_body(const CompletionParams& params) const;
    json serialize_messages(const std::vector<ChatMessage>& messages) const;
    json serialize_single_message(const ChatMessage& message) const;
    json serialize_tools(const std::vector<ChatTool>& tools) const;
    // One left-to-right pass; at each '$' the longest bound name wins; inserted text is not rescanned.
    static json substitute(const json& tmpl, const std::map<std::string, json>& vars);
    static std::pair<std::string, std::string> parse_data_url(const std::string& url);
    static std::string generate_tool_call_id();

    // ---- response reading ---------------------------------------------------------------
    ChatMessage parse_response(const json& response) const;
    TokenUsage parse_usage(const json& response) const;
    std::string parse_stop_reason(const json& response) const;
    std::string parse_stream_stop_reason(const json& event) const;

    // ---- streaming ----------------------------------------------------------------------
    ChatCompletion complete_stream_http(const CompletionParams& params, const ChunkCallback& on_chunk,
                                        const std::shared_ptr<StreamCancelControl>& control);
    asio::awaitable<ChatCompletion> complete_stream_ws_responses(const CompletionParams& params,
                                                                 const ChunkCallback& on_chunk);

    // The parsed schema, read-only after construction.
    const Config& config() const { return config_; }
    const json& schema() const { return schema_; }
    const ConnectionConfig& connection() const { return connection_; }
    const RequestConfig& request() const { return request_; }
    const SystemPromptConfig& system_prompt() const { return system_prompt_; }
    const MessagesConfig& messages() const { return messages_; }
    const ToolDefConfig& tool_definition() const { return tool_definition_; }
    const ToolCallConfig& tool_call() const { return tool_call_; }
    const ToolResultConfig& tool_result() const { return tool_result_; }
    const ImageConfig& image() const { return image_; }
    const ResponseConfig& response() const { return response_; }
    const StreamConfig& streaming() const { return streaming_; }

    struct Impl;

private:
    void parse_schema();
    bool schema_has_credential() const;
    bool call_has_credential(std::string_view key) const;

    mutable std::mutex mutex_;
    std::shared_ptr<Impl> impl_;  // loops, guards, threads, pools, live streams
    SchemaStrategyRegistry registry_;
    Config config_;
    json schema_;
    std::string name_;
    ConnectionConfig connection_;
    RequestConfig request_;
    SystemPromptConfig system_prompt_;
    MessagesConfig messages_;
    ToolDefConfig tool_definition_;
    ToolCallConfig tool_call_;
    ToolResultConfig tool_result_;
    ImageConfig image_;
    ResponseConfig response_;
    StreamConfig streaming_;
};

}  // namespace zelvatro::llm
