#pragma once
// Base of every LLM provider. The order of the virtual functions is part of the interface.

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "zelvatro/core/chat.hpp"

namespace zelvatro {

class Provider {
public:
    using ChunkCallback = std::function<void(const std::string&)>;

    virtual ~Provider();
    // Blocking call: runs complete_async to completion on a private loop. The provider consults
    // params.cancel_token itself.
    virtual ChatCompletion complete(const CompletionParams& params);
    virtual asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) = 0;
    virtual ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) = 0;
    // Coroutine form of a stream. The base runs the blocking complete_stream on the awaiting
    // executor's thread; providers with a native coroutine stream override it.
    virtual asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                                  const ChunkCallback& on_chunk);
    virtual asio::awaitable<ChatCompletion> invoke(const CompletionParams& params, ChunkCallback on_chunk) = 0;
    virtual std::string get_name() const = 0;
};

}  // namespace zelvatro
