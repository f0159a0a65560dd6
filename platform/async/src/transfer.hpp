#pragma once
// One HTTP exchange as the drivers of a curl multi handle see it: the easy handle and its options,
// the header and body callbacks with their limits, the hand-over of stream chunks to the
// consumer's executor, and the awaiting side's completion. Internal to zelvatro_async.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <curl/curl.h>

#include "zelvatro/async/http.hpp"

namespace zelvatro::async::detail {

using Clock = std::chrono::steady_clock;

void curl_global_once();
std::exception_ptr aborted_error();
std::exception_ptr timed_out_error();

// The awaiting side of a transfer: resumes it on its own executor, exactly once.
class Completion {
public:
    virtual ~Completion() = default;
    // `here`: the caller runs in a handler of its own, not inside the call that started the
    // transfer, so the awaiting side may resume at once when this thread runs its executor.
    virtual void complete(std::exception_ptr error, HttpResponse response, bool here = false) = 0;
    // The awaiting side's executor, without the work it holds.
    virtual asio::any_io_executor executor() const = 0;
};

template <class Handler, class T>
class CompletionImpl final : public Completion {
public:
    CompletionImpl(Handler handler, asio::cancellation_slot slot)
        : executor_(asio::get_associated_executor(handler)),
          work_(asio::prefer(executor_, asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)),
          slot_(slot) {}

    // Called from any thread. Nothing that refers to the executor (or to the error, whose count
    // libstdc++ keeps out of sight of the race detector) may be released by the caller after the
    // handler can have run, except the work guard, released last.
    void complete(std::exception_ptr error, HttpResponse response, bool here = false) override {
        executor_ = asio::any_io_executor();
        auto work = std::move(work_);
        auto resume = [handler = std::move(handler_), slot = slot_, error = std::move(error),
                       response = std::move(response)]() mutable {
            // Emissions run on this executor too, so clearing here cannot race one.
            slot.clear();
            if constexpr (std::is_same_v<T, HttpResponse>) {
                std::move(handler)(error, std::move(response));
            } else {
                std::move(handler)(error, HttpStreamResponse{response.status, std::move(response.headers)});
            }
        };
        if (here)
            asio::dispatch(work, std::move(resume));
        else
            asio::post(work, std::move(resume));
    }

    asio::any_io_executor executor() const override { return executor_; }

private:
    asio::any_io_executor executor_;
    asio::any_io_executor work_;
    Handler handler_;
    asio::cancellation_slot slot_;
};

struct Transfer;

// Whatever drives a transfer's multi handle; called from the stream consumer's executor.
class Driver {
public:
    virtual ~Driver() = default;
    // Ends the transfer with `error`, or with the consumer's own exception when null.
    virtual void abort(std::exception_ptr error) = 0;
    virtual void unpause() = 0;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url;
    std::string origin;  // scheme, host and port: the connection it can reuse
    std::string body;
    std::vector<std::string> secrets;  // texts no error message may carry
    RequestOptions options;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Driver only.
    HttpResponse response;
    std::size_t header_bytes = 0;
    std::exception_ptr failure;  // set by a callback that stopped the transfer
    bool engine_paused = false;
    Clock::time_point idle_deadline{};
    bool in_multi = false;
    bool finished = false;
    bool abort_requested = false;  // before the engine thread took it in
    std::exception_ptr abort_error;
    bool never_sent = false;  // set by the engine, see there
    // A buffered response's Content-Length (kNoLength without one, or with a Transfer-Encoding),
    // and whether its body has reached it. A driver that lists such transfers in `whole_sink`
    // ends them there: libcurl 7.88 does not while the upload goes on.
    static constexpr std::uint64_t kNoLength = UINT64_MAX;
    std::uint64_t body_length = kNoLength;
    bool body_whole = false;
    std::vector<std::shared_ptr<Transfer>>* whole_sink = nullptr;
    // async_post_until: asked after each piece of the body until it says the answer is whole;
    // the rest of the body is then dropped, and the driver cuts it `answer_grace` later.
    std::function<bool(const HttpResponse&)> answered;
    std::chrono::milliseconds answer_grace{0};
    bool answer_whole = false;

    std::unique_ptr<Completion> completion;
    bool complete_here = false;  // see Completion::complete

    // Streaming: the consumer side, shared between the driver and `chunk_executor`.
    bool stream = false;
    std::function<void(std::string_view)> on_chunk;
    asio::any_io_executor chunk_executor;
    std::weak_ptr<Driver> driver;
    std::mutex mutex;
    std::deque<std::string> pending;
    std::size_t pending_bytes = 0;
    bool delivering = false;
    bool paused = false;
    bool done = false;
    bool completed = false;
    bool consumer_failed = false;
    std::exception_ptr consumer_error;
    std::exception_ptr done_error;
    HttpResponse done_response;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }

    void arm_idle() {
        if (options.timeout_ms > 0) idle_deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
    }
};

struct Request {
    std::string url;
    std::string origin;
    std::string body;
    bool post = true;
    Headers headers;
    RequestOptions options;
    std::string secret_path;
};

struct EasyConfig {
    bool forbid_reuse = false;
    bool multiplex = false;
    long http_version = CURL_HTTP_VERSION_1_1;
    long max_age_seconds = 0;
};

// Builds the easy handle; for a buffered exchange also its body sink and total timeout.
std::shared_ptr<Transfer> make_transfer(Request request, const EasyConfig& config);
void prepare_buffered(Transfer& t);
// For async_post_stream: the chunks go to `on_chunk` on `ex`.
void prepare_stream(Transfer& t, std::function<void(std::string_view)> on_chunk, asio::any_io_executor ex);

// Ends a transfer that is no longer in its multi handle: takes the outcome out, frees the easy
// handle (its connection goes back to the multi handle's cache) and resumes the awaiting side,
// for a stream after the last chunk was consumed.
void finish_transfer(const std::shared_ptr<Transfer>& t, CURLcode code, std::exception_ptr error);

Request http_request(std::string host, std::string port, std::string path, std::string body, Headers headers,
                     bool https, RequestOptions options, bool post);
Request url_request(std::string url, std::string body, Headers headers, RequestOptions options);

}  // namespace zelvatro::async::detail
