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
    httplib::Client* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) return false;
        stopped = true;
        // Only read: the stream itself clears the target when it ends.
        client = target;
        if (client) ++stops_in_flight;
    }
    if (client) stop_target(*client);
    return true;
}

ChatCompletion SchemaProvider::complete_stream(const CompletionParams&, const ChunkCallback&) { not_built(); }

ChatCompletion SchemaProvider::complete_stream_http(const CompletionParams&, const ChunkCallback&,
                                                    const std::shared_ptr<StreamCancelControl>&) {
    not_built();
}

}  // namespace zelvatro::llm
