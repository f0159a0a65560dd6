// The blocking HTTP stream of the schema-driven provider, and the record that lets another thread
// stop it.
#include <climits>
#include <stdexcept>
#include <string>

#include <httplib.h>

#include "../stream_client.hpp"
#include "provider_impl.hpp"
#include "sse_parser.hpp"
#include "zelvatro/bridge/run_sync.hpp"
#include "zelvatro/bridge/cancel_token.hpp"
#include "zelvatro/llm/credential_endpoint.hpp"

namespace zelvatro::llm {

namespace {

// Unregisters the stream's client from its control, waiting for stops in flight, so that the
// client is never destroyed while another thread is still stopping it.
class DetachClient {
public:
    // control may be null (complete_stream passes none), and then the destructor does nothing.
    DetachClient(std::shared_ptr<SchemaProvider::StreamCancelControl> control, httplib::ClientImpl* client)
        : control_(std::move(control)), client_(client) {}
    DetachClient(const DetachClient&) = delete;
    DetachClient& operator=(const DetachClient&) = delete;
    // The target is cleared only if it still points at this client; the wait releases the mutex
    // until every stop counted by cancel or stop_live_streams has called finish_stop.
    ~DetachClient() {
        if (!control_) return;
        std::unique_lock<std::mutex> lock(control_->mutex);
        if (control_->target == client_) {
            control_->target = nullptr;
            control_->cv.wait(lock, [this] { return control_->stops_in_flight == 0; });
        }
    }

private:
    std::shared_ptr<SchemaProvider::StreamCancelControl> control_;
    httplib::ClientImpl* client_;
};

// One Retry-After value of the blocking client: std::stol's reading (leading blanks, a sign,
// digits up to the first other character), -1 for none or a negative value, at most 600.
std::int32_t retry_after_value(const std::string& text) {
    // Empty text gives -1 without calling std::stol.
    if (text.empty()) return -1;
    try {
        // std::stol throws invalid_argument when there are no digits and out_of_range on overflow,
        // both logic_errors, so both give -1: " 120s" gives 120, "900" gives 600, "-5" gives -1.
        long value = std::stol(text, nullptr, 10);
        if (value < 0) return -1;
        return value > 600 ? 600 : static_cast<std::int32_t>(value);
    } catch (const std::logic_error&) {
        return -1;
    }
}

std::int32_t retry_after_seconds(const httplib::Result& result) {
    // A failed request has no response headers.
    if (!result) return -1;
    // The first spelling whose value reads as non-negative wins, so an unreadable value falls
    // through to the next spelling and then to -1.
    for (const char* name : {"Retry-After", "retry-after"}) {
        if (!result->has_header(name)) continue;
        if (std::int32_t seconds = retry_after_value(result->get_header_value(name)); seconds >= 0) return seconds;
    }
    return -1;
}

// With no control, nothing outside the stream can stop it.
bool control_stopped(SchemaProvider::StreamCancelControl* control) {
    if (!control) return false;
    std::lock_guard<std::mutex> lock(control->mutex);
    return control->stopped;
}

}  // namespace

// The caller counts a stop in flight under the mutex first; finish_stop counts it off whether
// client.stop() returns or throws, so DetachClient's wait is released in both cases.
void SchemaProvider::StreamCancelControl::stop_target(httplib::ClientImpl& client) {
    try {
        client.stop();
    } catch (...) {
        finish_stop();
        throw;
    }
    finish_stop();
}

void SchemaProvider::StreamCancelControl::finish_stop() {
    std::lock_guard<std::mutex> lock(mutex);
    // The check keeps the count from going below zero; waiters are woken only when the last stop
    // ends.
    if (stops_in_flight > 0 && --stops_in_flight == 0) cv.notify_all();
}

// A repeated cancel returns false and stops nothing. With no target yet, the flag alone makes
// complete_stream_http stop its client when it registers it.
bool SchemaProvider::StreamCancelControl::cancel() {
    httplib::ClientImpl* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) return false;
        stopped = true;
        // Only read: the stream itself clears the target when it ends.
        client = target;
        // Counting before the mutex is released makes DetachClient wait for this stop even if the
        // stream ends in between.
        if (client) ++stops_in_flight;
    }
    if (client) stop_target(*client);
    return true;
}

ChatCompletion SchemaProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    // The WebSocket form runs to completion on this thread with the cancel token; other schemas
    // refuse the option rather than fall back to HTTP.
    if (config_.use_websocket) {
        if (name_ != "openai-responses")
            throw std::runtime_error(
                "SchemaProvider: use_websocket is only supported for the openai-responses schema (got: " + name_ + ")");
        return async::run_sync(complete_stream_ws_responses(params, on_chunk), params.cancel_token.get());
    }
    // No control here: only the cancel token can stop this call.
    return complete_stream_http(params, on_chunk, nullptr);
}

ChatCompletion SchemaProvider::complete_stream_http(const CompletionParams& params, const ChunkCallback& on_chunk,
                                                    const std::shared_ptr<StreamCancelControl>& control) {
    const graph::CancelToken* token = params.cancel_token.get();
    if (token && token->is_cancelled()) throw graph::CancelledException("SchemaProvider stream entry");

    async::AsyncEndpoint endpoint;
    std::string path;
    std::string body;
    httplib::Headers headers;
    {
        // Key, endpoint, body, path and headers are taken under mutex_ and copied out, so the
        // request itself is sent without the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string key = get_api_key();
        endpoint = async::validate_credential_endpoint(connection_.base_url, call_has_credential(key),
                                                       config_.allow_plaintext_loopback);
        json request = build_body(params);
        if (!request_.stream_field.empty()) request[request_.stream_field] = true;
        // Usage is asked for on SSE data streams, except with the candidates_parts strategy.
        if (streaming_.format == StreamFormat::sse_data && streaming_.delta_strategy != "candidates_parts")
            request["stream_options"] = json::object({{"include_usage", true}});
        body = request.dump(-1);
        const std::string& model = params.model.empty() ? config_.default_model : params.model;
        path = endpoint.path_prefix + build_endpoint(model, true, key);
        for (auto& [name, value] : build_headers(key)) headers.emplace(name, value);
    }

    detail::StreamClient stream_client(endpoint);
    httplib::ClientImpl& client = stream_client.http();
    // Setting the target and reading stopped under one lock closes the race with cancel: an
    // earlier cancel found no target, so the stop is done here, and a later one stops the target
    // itself.
    if (control) {
        bool stop_now = false;
        {
            std::lock_guard<std::mutex> lock(control->mutex);
            control->target = &client;
            if (control->stopped) {
                ++control->stops_in_flight;
                stop_now = true;
            }
        }
        if (stop_now) control->stop_target(client);
    }
    DetachClient detach(control, &client);
    // Checked after registration, so a cancel that came before the client existed still ends the
    // call before any request is sent.
    if (control_stopped(control.get()) || (token && token->is_cancelled()))
        throw graph::CancelledException("SchemaProvider stream entry");

    client.set_connection_timeout(10, 0);
    // cpp-httplib reads a timeout of 0 as "fail at once"; the longest wait its poll can express
    // stands in for none.
    const int timeout_seconds = params.timeout_seconds > 0 ? params.timeout_seconds : config_.timeout_seconds;
    // A per-call timeout above 0 wins over the config; INT_MAX / 1000 - 1 is 2147482 seconds,
    // whose 2147482000 milliseconds still fit in an int.
    client.set_read_timeout(timeout_seconds > 0 ? timeout_seconds : INT_MAX / 1000 - 1, 0);

    schema_stream::SseParser parser(*this, on_chunk, control.get(), token);
    httplib::Request request;
    request.method = "POST";
    request.path = std::move(path);
    request.headers = std::move(headers);
    request.body = std::move(body);
    if (!request.has_header("Content-Type")) request.set_header("Content-Type", "application/json");
    // Returning true lets the body be read for every status, so error bodies reach the parser too.
    request.response_handler = [&parser](const httplib::Response& response) {
        parser.set_status(response.status);
        return true;
    };
    request.content_receiver = [&parser](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        // A false return from feed ends the transfer, and the result then carries Error::Canceled.
        return parser.feed(data, size);
    };
    httplib::Result result = stream_client.send(request);

    // Cancellation wins over every other outcome, including errors the stop itself caused.
    if (control_stopped(control.get()) || (token && token->is_cancelled()))
        throw graph::CancelledException("SchemaProvider stream aborted");
    if (parser.error()) std::rethrow_exception(parser.error());
    const int status = parser.status();
    // Status 0 means the parser saw no response.
    if (status != 0 && status != 200) {
        if (status == 429)
            throw RateLimitError("API error (HTTP 429): " + parser.error_body(), retry_after_seconds(result));
        throw std::runtime_error("API error (HTTP " + std::to_string(status) + "): " + parser.error_body());
    }
    if (result) {
        if (result->status == 429)
            throw RateLimitError("API error (HTTP 429): " + result->body, retry_after_seconds(result));
        if (result->status != 200)
            throw std::runtime_error("API error (HTTP " + std::to_string(result->status) + "): " + result->body);
    } else if (!(parser.done() && status == 200 && result.error() == httplib::Error::Canceled)) {
        throw std::runtime_error("HTTP request failed: " + stream_client.describe(result.error()));
    }
    return parser.result();
}

}  // namespace zelvatro::llm
