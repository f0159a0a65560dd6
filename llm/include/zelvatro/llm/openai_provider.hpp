#pragma once
// Provider for services that speak the OpenAI chat-completions protocol. Non-streaming calls go
// through a keep-alive connection pool driven by the provider's own I/O thread; streaming calls
// use a blocking client of their own on the calling thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "zelvatro/core/json.hpp"
#include "zelvatro/core/provider.hpp"

namespace zelvatro::llm {

class OpenAIProvider : public Provider {
public:
    struct Config {
        std::string api_key;   // empty: no Authorization header
        std::string base_url;  // scheme, host, optional port and path prefix such as "/v1"
        std::string default_model;
        std::int32_t timeout_seconds = 60;  // below 1: no timeout
        json provider_routing;              // null, or an object sent as "provider"
        bool allow_plaintext_loopback = false;
        std::size_t max_sse_line_bytes = 1 << 20;
        std::size_t max_stream_response_bytes = 64 << 20;
    };

    // Validates the stream limits and the base URL, then starts the I/O thread.
    explicit OpenAIProvider(Config config);
    static std::unique_ptr<OpenAIProvider> create(const Config& config);
    static std::shared_ptr<Provider> create_shared(const Config& config);
    ~OpenAIProvider() override;
    OpenAIProvider(const OpenAIProvider&) = delete;
    OpenAIProvider& operator=(const OpenAIProvider&) = delete;

    json build_body(const CompletionParams& params) const;

    // The caller keeps `params` alive until the awaitable completes. params.cancel_token, when set,
    // aborts the pending exchange.
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
    // Blocks the calling thread; on_chunk (when set) receives each content delta as it arrives.
    // HTTP 429 is a std::runtime_error here, not a RateLimitError.
    ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
    asio::awaitable<ChatCompletion> invoke(const CompletionParams& params, ChunkCallback on_chunk) override;
    std::string get_name() const override;

    struct Impl;

private:
    Config config_;
    std::shared_ptr<Impl> impl_;  // event loop, work guard, connection pool
    std::thread io_thread_;
};

}  // namespace zelvatro::llm
