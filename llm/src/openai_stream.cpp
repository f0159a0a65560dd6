// The blocking streaming call of OpenAIProvider, over cpp-httplib.
#include <httplib.h>

#include <stdexcept>
#include <string_view>

#include "openai_helpers.hpp"
#include "stream_client.hpp"
#include "zelvatro/llm/credential_endpoint.hpp"
#include "zelvatro/llm/detail/openai_stream_receiver.hpp"
#include "zelvatro/llm/openai_provider.hpp"

namespace zelvatro::llm {

namespace {

constexpr time_t kConnectTimeoutSeconds = 10;
// cpp-httplib has no "no timeout"; about 23 days stands in for it (the poll timeout is an int of ms).
constexpr time_t kNoReadTimeoutSeconds = 2000000;

// cpp-httplib writes header lines as given, so a CR or LF in a key would start a header of its
// own; refused before anything is sent, with the texts of the asynchronous clients.
void check_headers(const httplib::Headers& headers) {
    constexpr std::string_view breaks("\r\n\0", 3);
    for (const auto& [name, value] : headers) {
        if (name.find_first_of(breaks) != std::string::npos)
            throw std::invalid_argument("request header name contains CR, LF or NUL");
        if (value.find_first_of(breaks) != std::string::npos)
            throw std::invalid_argument("request header value contains CR, LF or NUL");
        if (name.empty() || name.find_first_of(": \t") != std::string::npos)
            throw std::invalid_argument("invalid request header name");
    }
}

}  // namespace

ChatCompletion OpenAIProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    // The client is built from the validated endpoint, so it goes where complete_async goes.
    const async::AsyncEndpoint endpoint = async::validate_credential_endpoint(
        config_.base_url, !config_.api_key.empty(), config_.allow_plaintext_loopback);

    json body = build_body(params);
    body["stream"] = true;
    json stream_options = json::object();
    stream_options["include_usage"] = true;
    body["stream_options"] = std::move(stream_options);

    detail::StreamClient client(endpoint);
    client.http().set_connection_timeout(kConnectTimeoutSeconds, 0);
    const std::int32_t timeout = params.timeout_seconds > 0 ? params.timeout_seconds : config_.timeout_seconds;
    client.http().set_read_timeout(timeout > 0 ? static_cast<time_t>(timeout) : kNoReadTimeoutSeconds, 0);

    detail::OpenAIStreamReceiver receiver(config_.max_sse_line_bytes, config_.max_stream_response_bytes, on_chunk);

    httplib::Request request;
    request.method = "POST";
    request.path = chat_completions_path(endpoint.path_prefix);
    if (!config_.api_key.empty()) request.headers.emplace("Authorization", "Bearer " + config_.api_key);
    request.headers.emplace("Content-Type", "application/json");
    check_headers(request.headers);
    request.body = body.dump(-1);
    request.response_handler = [&receiver](const httplib::Response& response) {
        receiver.set_status(response.status);
        return true;
    };
    request.content_receiver = [&receiver](const char* data, size_t size, uint64_t, uint64_t) {
        return receiver.feed(data, size);
    };

    httplib::Result result = client.send(request);

    if (receiver.error()) std::rethrow_exception(receiver.error());
    if (receiver.status() != 0 && receiver.status() != 200)
        throw std::runtime_error("API error (HTTP " + std::to_string(receiver.status()) + "): " + receiver.error_body());
    if (result) {
        if (receiver.has_pending_line())
            throw std::runtime_error("Malformed SSE stream: unterminated line: " + receiver.pending_line());
        if (result->status != 200)
            throw std::runtime_error("API error (HTTP " + std::to_string(result->status) + "): " + result->body);
    } else {
        if (!(receiver.done() && receiver.status() == 200 && result.error() == httplib::Error::Canceled))
            throw std::runtime_error("HTTP request failed: " + client.describe(result.error()));
        if (receiver.has_pending_line())
            throw std::runtime_error("Malformed SSE stream: unterminated line: " + receiver.pending_line());
    }
    return receiver.result();
}

}  // namespace zelvatro::llm
