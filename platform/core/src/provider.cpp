/*
 * Provider's blocking completion is built on its coroutine form, and its coroutine streaming form
 * is built on the blocking streaming call.
 */
#include "zelvatro/core/provider.hpp"

#include "zelvatro/bridge/run_sync.hpp"

namespace zelvatro {

Provider::~Provider() = default;

ChatCompletion Provider::complete(const CompletionParams& params) {
    return async::run_sync(complete_async(params));
}

asio::awaitable<ChatCompletion> Provider::complete_stream_async(const CompletionParams& params,
                                                                const ChunkCallback& on_chunk) {
    // Nothing is awaited here, so the whole stream runs synchronously inside the coroutine.
    co_return complete_stream(params, on_chunk);
}

}  // namespace zelvatro
