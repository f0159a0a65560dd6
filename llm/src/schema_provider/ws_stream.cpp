// The WebSocket mode of the "openai-responses" schema: one connection per call, one
// "response.create" message, then the service's JSON events until the response is done.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "provider_impl.hpp"
#include "stream_events.hpp"
#include "transport_helpers.hpp"
#include "zelvatro/llm/credential_endpoint.hpp"

namespace zelvatro::llm {

namespace {

constexpr char kDebugVariable[] = "ZELVATRO_WS_DEBUG";
// The close handshake is a courtesy once the answer is in; it must not hold the call.
constexpr std::chrono::milliseconds kCloseBound{3000};

bool debug_enabled() { return std::getenv(kDebugVariable) != nullptr; }

// The call's timeout bounds the connect and every silence between messages, so a service that
// stops talking ends the call instead of holding it.
async::WsClientOptions ws_options_for(const SchemaProvider::Config& config, std::int32_t call_timeout_seconds) {
    async::WsClientOptions options = config.ws_options;
    const std::int64_t ms = timeout_ms_of(call_timeout_seconds, config.timeout_seconds);
    if (ms > 0) {
        options.connect_timeout = std::chrono::milliseconds(ms);
        options.idle_receive_timeout = std::chrono::milliseconds(ms);
    }
    options.close_timeout = std::min(options.close_timeout, kCloseBound);
    // One message may not be larger than one stream line: refused before it is buffered.
    options.max_message_bytes = std::min(options.max_message_bytes, config.max_sse_line_bytes);
    return options;
}

}  // namespace

asio::awaitable<ChatCompletion> SchemaProvider::complete_stream_ws_responses(const CompletionParams& params,
                                                                             const ChunkCallback& on_chunk) {
    json body;
    std::string key;
    async::AsyncEndpoint endpoint;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CompletionParams copy = params;
        copy.temperature = -1;
        body = build_body(copy);
        key = get_api_key();
        endpoint = async::validate_credential_endpoint(connection_.base_url, true, config_.allow_plaintext_loopback);
    }
    body["type"] = "response.create";
    check_api_key(key);

    async::Headers headers;
    headers.emplace_back("Authorization", "Bearer " + key);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, value] : connection_.extra_headers) headers.emplace_back(name, value);
    }
    std::string path = endpoint.path_prefix + "/v1/responses";

    std::unique_ptr<async::WsClient> ws =
        co_await async::ws_connect(co_await asio::this_coro::executor, endpoint.host, endpoint.port, std::move(path),
                                   std::move(headers), endpoint.https, ws_options_for(config_, params.timeout_seconds));

    std::string text = body.dump(-1);
    if (debug_enabled()) std::fprintf(stderr, "[WS DEBUG] sending response.create bytes=%zu\n", text.size());
    co_await ws->send_text(std::move(text));

    json events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events = streaming_.events;
    }
    const schema_stream::StreamTable table(*this, schema_stream::EventTransport::websocket, events);
    const bool debug = debug_enabled();
    const std::uint64_t limit = config_.max_stream_response_bytes;
    std::uint64_t received = 0;
    schema_stream::EventState state;

    for (;;) {
        async::WsMessage message = co_await ws->recv();
        const std::uint64_t room = received > limit ? 0 : limit - received;
        if (message.payload.size() > room)
            throw std::length_error("SchemaProvider WebSocket response exceeds configured limit");
        if (debug)
            std::fprintf(stderr, "[WS DEBUG] recv op=%d bytes=%zu\n", message.op, message.payload.size());
        const bool done = schema_stream::apply_ws_message(table, message.op, message.payload, state, on_chunk);
        received += message.payload.size();
        if (done) break;
    }

    try {
        co_await ws->send_close(1000, "done");
        (void)co_await ws->recv();
    } catch (const std::exception&) {
        // The answer is complete; a failed goodbye changes nothing.
    }
    co_return schema_stream::assemble(*this, state);
}

}  // namespace zelvatro::llm
