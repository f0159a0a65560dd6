// Streaming calls of the schema-driven provider.
#include <stdexcept>

#include "provider_impl.hpp"

namespace zelvatro::llm {

namespace {
[[noreturn]] void not_built() { throw std::logic_error("SchemaProvider: streaming calls are not available yet"); }
}  // namespace

void SchemaProvider::StreamCancelControl::stop_target(httplib::Client&) { finish_stop(); }

void SchemaProvider::StreamCancelControl::finish_stop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (stops_in_flight > 0 && --stops_in_flight == 0) cv.notify_all();
}

bool SchemaProvider::StreamCancelControl::cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return false;
    stopped = true;
    return true;
}

ChatCompletion SchemaProvider::complete_stream(const CompletionParams&, const ChunkCallback&) { not_built(); }

asio::awaitable<ChatCompletion> SchemaProvider::complete_stream_async(const CompletionParams&, const ChunkCallback&) {
    not_built();
    co_return ChatCompletion{};
}

ChatCompletion SchemaProvider::complete_stream_http(const CompletionParams&, const ChunkCallback&,
                                                    const std::shared_ptr<StreamCancelControl>&) {
    not_built();
}

asio::awaitable<ChatCompletion> SchemaProvider::complete_stream_ws_responses(const CompletionParams&,
                                                                             const ChunkCallback&) {
    not_built();
    co_return ChatCompletion{};
}

}  // namespace zelvatro::llm
