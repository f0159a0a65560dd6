#pragma once
// Decorator that retries an inner provider's calls after HTTP 429 (RateLimitError) within four
// bounds; every other failure passes through at once.

#include <cstdint>
#include <memory>
#include <string>

#include "zelvatro/core/provider.hpp"

namespace zelvatro::llm {

class RateLimitedProvider : public Provider {
public:
    struct Config {
        std::int32_t max_retries = 3;           // retries after the first attempt
        std::int32_t default_wait_seconds = 5;  // when the error carries no retry-after of 1 or more
        std::int32_t max_wait_seconds = 60;     // a longer requested wait ends the retrying
        std::int32_t max_total_seconds = 0;     // bound on elapsed time plus the next sleep; 0: none
    };

    // Throws std::invalid_argument for an empty `inner`.
    RateLimitedProvider(std::shared_ptr<Provider> inner, Config config);
    static std::unique_ptr<RateLimitedProvider> create(std::shared_ptr<Provider> inner, Config config);
    ~RateLimitedProvider() override;

    // Each retry sleeps one second more than asked. The coroutine form waits on a timer of the
    // awaiting executor; the caller keeps `params` alive until it completes.
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
    // Blocking form over the inner provider's stream; sleeps on the calling thread.
    ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
    asio::awaitable<ChatCompletion> invoke(const CompletionParams& params, ChunkCallback on_chunk) override;
    std::string get_name() const override;

private:
    std::shared_ptr<Provider> inner_;
    Config config_;
};

}  // namespace zelvatro::llm
