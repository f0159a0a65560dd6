/*
 * Runs HTTP requests through libcurl multi handles, each driven by an engine thread, and resumes
 * the awaiting coroutines on their own executors. make_transfer turns a Request into a Transfer
 * that holds the easy handle, the header list, the response and the streaming state.
 * start_transfer attaches a Completion and a cancellation handler, then submits the Transfer to an
 * Engine, whose thread adds it to the multi handle, runs curl and calls finish when curl, a
 * cancellation, a timeout or shutdown ends it. Buffered calls collect the body in on_body and
 * complete once. Streaming calls queue pieces in on_stream_body for deliver_chunks on the caller's
 * executor, pausing curl when the consumer falls behind. The free functions share one
 * non-persistent engine, ConnPool spreads requests over up to sixteen persistent engines, and
 * CurlH2Pool uses one multiplexing HTTP/2 engine.
 */
#include "zelvatro/async/http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <curl/curl.h>

#include "text_checks.hpp"

namespace zelvatro::async {

// Case-insensitive linear scan where the first header of that name wins; an absent header gives an
// empty view, which cannot be told apart from an empty value.
std::string_view HttpResponse::get_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (detail::iequals(k, name)) return v;
    return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Every Engine constructor calls this, and call_once makes the global init run a single time
// however many engines and threads start; nothing here undoes it.
void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets a CURLcode travel inside std::system_error; message() gives curl's own text for the code,
// which system_error appends to the what() string built in curl_failure.
class CurlCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
};

const std::error_category& curl_category() {
    static const CurlCategory category;
    return category;
}

// Cancellation and engine shutdown both end transfers with this, so callers can compare the code
// against asio::error::operation_aborted.
std::exception_ptr aborted_error() {
    return std::make_exception_ptr(
        std::system_error(make_error_code(asio::error::operation_aborted), "HTTP request cancelled"));
}

// Produced both by a stream's idle deadline in the engine loop and by CURLE_OPERATION_TIMEDOUT in
// curl_failure, so either kind of timeout reaches the caller as asio's timed_out.
std::exception_ptr timed_out_error() {
    return std::make_exception_ptr(std::system_error(make_error_code(asio::error::timed_out), "HTTP request timed out"));
}

// The awaiting side of a transfer: resumes it on its own executor, exactly once.
class Completion {
public:
    virtual ~Completion() = default;
    // finish and deliver_chunks guard their calls with the finished and completed flags, so this
    // runs at most once per transfer.
    virtual void complete(std::exception_ptr error, HttpResponse response) = 0;
};

template <class Handler, class T>
class CompletionImpl final : public Completion {
public:
    // The work guard is taken at construction, on the initiating side, so the handler's execution
    // context keeps outstanding work for as long as the transfer sits in the engine and cannot run
    // out of work before the result is posted.
    CompletionImpl(Handler handler, asio::cancellation_slot slot)
        : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)),
          slot_(slot) {}

    // Called from any thread. Nothing that refers to the executor (or to the error, whose count
    // libstdc++ keeps out of sight of the race detector) may be released by the caller after the
    // handler can have run, except the work guard, released last.
    void complete(std::exception_ptr error, HttpResponse response) override {
        // Moved into a local, so the tracked executor is dropped only when this function returns,
        // after the handler, slot, error and response have all been moved into the posted
        // function.
        auto work = std::move(work_);
        asio::post(work, [handler = std::move(handler_), slot = slot_, error = std::move(error),
                          response = std::move(response)]() mutable {
            // Emissions run on this executor too, so clearing here cannot race one.
            slot.clear();
            // T selects the handler's signature: buffered calls get the whole response, while
            // streaming calls get only status and headers, because their body has already gone to
            // on_chunk.
            if constexpr (std::is_same_v<T, HttpResponse>) {
                std::move(handler)(error, std::move(response));
            } else {
                std::move(handler)(error, HttpStreamResponse{response.status, std::move(response.headers)});
            }
        });
    }

private:
    // An executor that prefers outstanding_work.tracked; holding it keeps the handler's context
    // from running out of work.
    asio::any_io_executor work_;
    Handler handler_;
    asio::cancellation_slot slot_;
};

class Engine;

// Shared by the initiator, the engine's active map, queued commands and posted chunk deliveries,
// so the easy handle and the buffers live until the last of these lets go; the cancellation
// handler holds only a weak_ptr.
struct Transfer : std::enable_shared_from_this<Transfer> {
    Engine* engine = nullptr;
    // finish releases this once the transfer ends, so the destructor cleans it up only for a
    // transfer that never reached finish.
    CURL* easy = nullptr;
    // Referenced by the easy handle through CURLOPT_HTTPHEADER and freed only in the destructor,
    // after the easy handle is gone.
    curl_slist* header_list = nullptr;
    std::string url;
    // CURLOPT_POSTFIELDS points into this string without copying it, so the string must stay
    // unchanged while curl may read it.
    std::string body;
    // make_transfer fills this with the query part of secret_path and with header values of four
    // or more characters; curl_failure drops curl's whole detail text if any of them appears in
    // it.
    std::vector<std::string> secrets;  // texts no error message may carry
    RequestOptions options;
    // Curl writes its detailed message here through CURLOPT_ERRORBUFFER; the buffer is
    // zero-filled, so an ending that has no message reads as an empty string.
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Engine thread only.
    HttpResponse response;
    // Counts only the current response's header block, and is reset at each status line so that
    // 1xx answers do not use up max_header_bytes.
    std::size_t header_bytes = 0;
    std::exception_ptr failure;  // set by a callback that stopped the transfer
    // True while the easy handle is in the multi handle; an Abort uses it to choose between
    // removing the handle now and flagging a transfer whose Add has not been handled yet.
    bool in_multi = false;
    // Set by finish, which makes ending a transfer idempotent across curl completion, abort,
    // stream timeout and shutdown.
    bool finished = false;
    // Set when an Abort is handled before this transfer's Add; the Add then finishes the transfer
    // with abort_error and never adds the handle.
    bool abort_requested = false;
    std::exception_ptr abort_error;
    // Set when on_stream_body paused curl; the idle deadline is not checked while it is set,
    // because that wait belongs to the consumer.
    bool engine_paused = false;
    // Streams with a timeout re-arm this on each header line, each body piece, on Add and on
    // resume, so timeout_ms limits silence rather than total time.
    Clock::time_point idle_deadline{};

    // Moved out once, by finish or deliver_chunks, at the moment the result is handed over.
    std::unique_ptr<Completion> completion;

    // Streaming: the consumer side, shared between the engine thread and `chunk_executor`.
    bool stream = false;
    // Called only on chunk_executor, inside deliver_chunks, and never on the engine thread.
    std::function<void(std::string_view)> on_chunk;
    asio::any_io_executor chunk_executor;
    std::mutex mutex;
    std::deque<std::string> pending;
    // Bytes currently queued in pending; on_stream_body compares this with receive_buffer_bytes to
    // decide when to pause curl.
    std::size_t pending_bytes = 0;
    // A deliver_chunks run is posted or in progress. This keeps deliveries to one loop at a time,
    // and while it is set finish leaves completion to that loop.
    bool delivering = false;
    // Curl was paused, and the next batch taken from pending must resume it.
    bool paused = false;
    bool done = false;
    // The completion has been claimed, by finish or by deliver_chunks, whichever saw the transfer
    // as both done and idle.
    bool completed = false;
    // on_chunk threw, so on_stream_body refuses further data and deliver_chunks drops what is
    // queued.
    bool consumer_failed = false;
    std::exception_ptr consumer_error;
    std::exception_ptr done_error;
    // Where finish leaves the result when a delivery loop is still running, for that loop to pass
    // on.
    HttpResponse done_response;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }
};

// Declared ahead because on_stream_body posts it.
void deliver_chunks(std::shared_ptr<Transfer> t);

// The two connection limits set the matching multi options only when positive, and max_age_seconds
// sets CURLOPT_MAXAGE_CONN on each easy handle only when positive; zero keeps curl's defaults.
struct EngineConfig {
    bool persistent = false;    // keep the thread and connection cache until destruction
    bool forbid_reuse = false;  // close each connection after its transfer
    bool multiplex = false;
    long http_version = CURL_HTTP_VERSION_1_1;
    long max_total_connections = 0;
    long max_connects = 0;
    long max_age_seconds = 0;
};

// One libcurl multi handle driven by its own thread. Other threads talk to it through a command
// queue and curl_multi_wakeup; no lock is held while curl runs a transfer.
class Engine {
public:
    explicit Engine(EngineConfig config) : config_(config) { curl_global_once(); }

    // Sets stopping_ and wakes a polling thread under the lock; the loop then aborts every active
    // transfer and exits. The thread is moved out so that the join happens without holding mutex_,
    // which the loop still needs.
    ~Engine() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (multi_) curl_multi_wakeup(multi_);
            thread = std::move(thread_);
        }
        if (thread.joinable()) thread.join();
    }

    const EngineConfig& config() const noexcept { return config_; }

    // Counted before the command is queued, so pick() sees the new load at once; finish, or a push
    // refused while stopping, gives it back.
    void submit(std::shared_ptr<Transfer> t) {
        in_flight_.fetch_add(1, std::memory_order_relaxed);
        push({Command::Add, std::move(t), nullptr});
    }
    // Relaxed loads suffice because the count is only a load-balancing hint and orders nothing.
    int in_flight() const noexcept { return in_flight_.load(std::memory_order_relaxed); }
    void abort(std::shared_ptr<Transfer> t, std::exception_ptr error) {
        push({Command::Abort, std::move(t), std::move(error)});
    }
    // Sent by deliver_chunks once it has drained the queue of a transfer that curl paused.
    void unpause(std::shared_ptr<Transfer> t) { push({Command::Unpause, std::move(t), nullptr}); }

private:
    struct Command {
        enum Kind { Add, Abort, Unpause } kind;
        std::shared_ptr<Transfer> transfer;
        std::exception_ptr error;
    };

    // Queues a command for the engine thread. When no thread is running, an Add creates a fresh
    // multi handle and starts a new thread. On a stopping engine, an Add completes at once with
    // operation_aborted and any other command is dropped.
    void push(Command command) {
        std::thread previous;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                if (command.kind == Command::Add) {
                    in_flight_.fetch_sub(1, std::memory_order_relaxed);
                    auto t = std::move(command.transfer);
                    t->completion->complete(aborted_error(), {});
                }
                return;
            }
            commands_.push_back(std::move(command));
            if (running_) {
                // A busy engine reads its queue before it polls again; only a polling one needs a wake-up.
                if (polling_) {
                    polling_ = false;
                    curl_multi_wakeup(multi_);
                }
                return;
            }
            if (commands_.back().kind != Command::Add) {
                commands_.pop_back();  // nothing to abort or resume on an idle engine
                return;
            }
            // The previous thread has left its loop and touches no shared state any more.
            previous = std::move(thread_);
            // The old thread clears running_ under this lock and afterwards only calls
            // curl_multi_cleanup on its local handle, so this join does not wait on mutex_.
            if (previous.joinable()) previous.join();
            multi_ = make_multi();
            running_ = true;
            // The new thread reads multi_ under mutex_ on entry, so it sees the handle assigned
            // just above.
            thread_ = std::thread([this] { run(); });
        }
    }

    // A failure to create the handle throws out of push to the submitter.
    CURLM* make_multi() const {
        CURLM* multi = curl_multi_init();
        if (!multi) throw std::runtime_error("HTTP engine: curl_multi_init failed");
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, config_.multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
        if (config_.max_total_connections > 0)
            curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, config_.max_total_connections);
        if (config_.max_connects > 0) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, config_.max_connects);
        return multi;
    }

    // The engine thread's loop. Each pass takes the whole command queue and applies it, runs curl
    // once, ends finished transfers and expired streams, then polls for at most a second or until
    // woken. The loop exits when stopping, or for a non-persistent engine when nothing is queued
    // and nothing is active.
    void run() {
        CURLM* multi = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            multi = multi_;
        }
        std::map<CURL*, std::shared_ptr<Transfer>> active;
        for (;;) {
            std::vector<Command> commands;
            bool stopping = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands.swap(commands_);
                stopping = stopping_;
                // Exiting needs an empty queue and no active transfer; when stopping with
                // transfers still active, the pass first goes on to abort them below, and the next
                // pass exits.
                if (commands.empty() && (stopping || (active.empty() && !config_.persistent))) {
                    if (active.empty()) {
                        running_ = false;
                        // Cleared under the lock, so a later push starts a new handle and the
                        // destructor never wakes one that is about to be cleaned up.
                        multi_ = nullptr;
                        break;
                    }
                }
            }
            for (auto& command : commands) {
                auto& t = command.transfer;
                switch (command.kind) {
                    case Command::Add:
                        if (t->abort_requested) {
                            finish(t, CURLE_OK, std::exchange(t->abort_error, nullptr));
                        } else if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                            // finish turns CURLE_FAILED_INIT into a curl_failure error for the
                            // awaiting side.
                            finish(t, CURLE_FAILED_INIT, nullptr);
                        } else {
                            t->in_multi = true;
                            // Arms the stream idle deadline from the moment the handle joins the
                            // multi handle.
                            arm_idle(*t);
                            active[t->easy] = t;
                        }
                        break;
                    case Command::Abort:
                        if (t->in_multi) {
                            curl_multi_remove_handle(multi, t->easy);
                            t->in_multi = false;
                            active.erase(t->easy);
                            finish(t, CURLE_OK, std::move(command.error));
                        } else if (!t->finished) {
                            t->abort_requested = true;
                            t->abort_error = std::move(command.error);
                        }
                        break;
                    case Command::Unpause:
                        // Only a transfer that this engine paused is resumed; an Unpause that
                        // arrives after the transfer ended or was already resumed is ignored. The
                        // deadline is re-armed first, because none was checked while paused.
                        if (t->in_multi && t->engine_paused) {
                            t->engine_paused = false;
                            arm_idle(*t);
                            curl_easy_pause(t->easy, CURLPAUSE_CONT);
                        }
                        break;
                }
            }
            if (stopping) {
                for (auto& [easy, t] : active) {
                    curl_multi_remove_handle(multi, easy);
                    t->in_multi = false;
                    finish(t, CURLE_OK, aborted_error());
                }
                active.clear();
                // Goes round once more, where the now empty active set lets the loop exit.
                continue;
            }

            int still_running = 0;
            // The return values are not used; each transfer's result comes from
            // curl_multi_info_read below.
            curl_multi_perform(multi, &still_running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active.find(msg->easy_handle);
                // A handle already removed by an Abort in this pass is no longer in active and is
                // skipped.
                if (it == active.end()) continue;
                auto t = it->second;
                CURLcode code = msg->data.result;
                active.erase(it);
                curl_multi_remove_handle(multi, t->easy);
                t->in_multi = false;
                finish(t, code, nullptr);
            }

            // Idle deadlines of streams; curl's own timeouts cover the other transfers.
            auto now = Clock::now();
            // The poll waits at most one second, shortened to the nearest stream deadline found
            // below.
            auto next = now + std::chrono::seconds(1);
            for (auto it = active.begin(); it != active.end();) {
                auto t = it->second;
                // A paused stream is skipped; its deadline is re-armed when it resumes.
                if (t->stream && t->options.timeout_ms > 0 && !t->engine_paused) {
                    if (now >= t->idle_deadline) {
                        it = active.erase(it);
                        curl_multi_remove_handle(multi, t->easy);
                        t->in_multi = false;
                        finish(t, CURLE_OK, timed_out_error());
                        continue;
                    }
                    next = std::min(next, t->idle_deadline);
                }
                ++it;
            }
            if (active.empty() && !config_.persistent) continue;  // wind down without waiting
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Checked under the same lock that sets polling_: a command pushed after this
                // point sees polling_ and wakes the poll, and one pushed before it makes the loop
                // go round without polling.
                if (!commands_.empty() || stopping_) continue;
                polling_ = true;
            }
            // One millisecond is added so the poll does not return just before the deadline. For
            // example, a deadline 250.4 ms away casts to 250 and waits 251; the result is then
            // clamped into 1..1000.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
            std::lock_guard<std::mutex> lock(mutex_);
            polling_ = false;
        }
        // Reached only after running_ was cleared, so a later push may already be building the
        // next handle.
        curl_multi_cleanup(multi);
    }

    static void arm_idle(Transfer& t) {
        if (t.options.timeout_ms > 0) t.idle_deadline = Clock::now() + std::chrono::milliseconds(t.options.timeout_ms);
    }

    // Builds the error for a failed curl code. Timeouts become timed_out. Otherwise curl's error
    // buffer is attached, unless it contains a secret, after stripping trailing line breaks and a
    // trailing ": R", where R is curl_easy_strerror's text for the code. For example, "resolve
    // step: R" becomes "HTTP request failed (resolve step)".
    static std::exception_ptr curl_failure(Transfer& t, CURLcode code) {
        if (code == CURLE_OPERATION_TIMEDOUT) return timed_out_error();
        std::string detail = t.error_buffer;
        for (const auto& secret : t.secrets)
            if (!secret.empty() && detail.find(secret) != std::string::npos) detail.clear();
        std::string what = "HTTP request failed";
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        // curl's detail often ends with the code's own text, which system_error appends anyway.
        const std::string reason = curl_easy_strerror(code);
        if (detail.size() > reason.size() + 2 && detail.ends_with(": " + reason))
            detail.resize(detail.size() - reason.size() - 2);
        // A detail equal to the reason would only repeat what system_error already appends.
        if (detail == reason) detail.clear();
        if (!detail.empty()) what += " (" + detail + ")";
        return std::make_exception_ptr(std::system_error(std::error_code(static_cast<int>(code), curl_category()), what));
    }

    // Ends a transfer that is no longer in the multi handle.
    static void finish(const std::shared_ptr<Transfer>& t, CURLcode code, std::exception_ptr error) {
        // Ending can be reached from curl completion, abort, timeout and shutdown; only the first
        // call counts.
        if (t->finished) return;
        t->finished = true;
        // Each submitted transfer passes here exactly once, which keeps in_flight_ balanced with
        // submit.
        t->engine->in_flight_.fetch_sub(1, std::memory_order_relaxed);
        // A callback's own reason, such as a size limit, beats curl's code, which after a callback
        // returned 0 only reports that the write failed.
        if (!error && t->failure) error = std::move(t->failure);
        t->failure = nullptr;
        t->abort_error = nullptr;
        if (!error && code != CURLE_OK) error = curl_failure(*t, code);
        if (!error) {
            // Status and the two convenience headers are filled only on success; a failed call
            // hands back an empty response.
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->response.status = static_cast<int>(status);
            t->response.retry_after = std::string(t->response.get_header("Retry-After"));
            t->response.content_type = std::string(t->response.get_header("Content-Type"));
        }
        // Release the connection (or return it to the cache) before the awaiting side resumes.
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;

        // A buffered transfer completes directly from the engine thread; the Completion posts the
        // result to the awaiting executor.
        if (!t->stream) {
            auto completion = std::move(t->completion);
            HttpResponse response = error ? HttpResponse{} : std::move(t->response);
            completion->complete(std::move(error), std::move(response));
            return;
        }
        // No chunk is posted after this, and the awaiting side still holds its loop's work: the
        // last copy of a strand must not die here after that loop is gone.
        t->chunk_executor = asio::any_io_executor();
        // For streams, whichever of finish and deliver_chunks finds the transfer both done and not
        // delivering claims the completion.
        bool complete_now = false;
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            // An exception thrown by the consumer replaces curl's result, which after an abort
            // would only say the transfer was cut off.
            if (t->consumer_error) error = std::exchange(t->consumer_error, nullptr);
            t->done = true;
            t->done_error = std::move(error);
            // On error the undelivered pieces are dropped, so the consumer sees no data after a
            // failure.
            if (t->done_error) {
                t->pending.clear();
                t->pending_bytes = 0;
            } else {
                t->done_response = std::move(t->response);
            }
            // A running delivery loop will see done and complete the transfer itself, after the
            // pieces it still holds.
            if (!t->delivering && !t->completed) {
                t->completed = true;
                complete_now = true;
            }
        }
        if (complete_now) {
            auto completion = std::move(t->completion);
            completion->complete(std::exchange(t->done_error, nullptr), std::move(t->done_response));
        }
    }

    const EngineConfig config_;
    std::atomic<int> in_flight_{0};
    std::mutex mutex_;
    std::vector<Command> commands_;
    CURLM* multi_ = nullptr;
    // Set by push when it starts a thread, and cleared by that thread as it leaves its loop.
    bool running_ = false;
    bool polling_ = false;  // in curl_multi_poll, or about to enter it
    bool stopping_ = false;
    std::thread thread_;
};

// Callbacks, on the engine thread inside curl_multi_perform.

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    // Called for each header line, including status lines and the blank line that ends each block.
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // A new response (after 1xx or a proxy's answer): only the final one is kept.
        t->response.headers.clear();
        t->header_bytes = 0;
    }
    t->header_bytes += n;
    // Returning 0 makes curl abort the transfer; the reason travels in failure to finish.
    if (t->header_bytes > t->options.max_header_bytes) {
        t->failure = std::make_exception_ptr(std::runtime_error(
            "HTTP response header block exceeds " + std::to_string(t->options.max_header_bytes) + " bytes"));
        return 0;
    }
    if (t->stream && t->options.timeout_ms > 0)
        t->idle_deadline = Clock::now() + std::chrono::milliseconds(t->options.timeout_ms);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Status lines and the blank terminator count toward header_bytes but are not stored.
    if (line.empty() || line.substr(0, 5) == "HTTP/") return n;
    auto colon = line.find(':');
    // A line without a colon is counted but not stored.
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Only buffered calls apply max_body_bytes; on_stream_body has no body limit.
    if (!t->stream && detail::iequals(name, "Content-Length")) {
        // Refuse an announced oversize body before reading any of it.
        std::uint64_t length = 0;
        bool digits = !value.empty();
        for (char c : value) {
            // The guard stops before length * 10 + 9 could overflow. A value too large for it,
            // like one with a non-digit or an empty value, is not treated as a number and is left
            // to on_body's running check. For example, "123" builds 1, 12, 123, while "12a" clears
            // digits.
            if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) {
                digits = false;
                break;
            }
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits && length > t->options.max_body_bytes) {
            t->failure = std::make_exception_ptr(std::runtime_error(
                "HTTP response body exceeds " + std::to_string(t->options.max_body_bytes) + " bytes"));
            return 0;
        }
    }
    t->response.headers.emplace_back(std::string(name), std::string(value));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Checked before appending, so the body never goes past max_body_bytes. For example, with a
    // limit of 1000 and 900 bytes held, a 200-byte piece fails the transfer.
    if (t->response.body.size() + n > t->options.max_body_bytes) {
        t->failure = std::make_exception_ptr(std::runtime_error(
            "HTTP response body exceeds " + std::to_string(t->options.max_body_bytes) + " bytes"));
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    // A strong reference for the posted delivery, because CURLOPT_WRITEDATA holds only the raw
    // pointer.
    auto t = static_cast<Transfer*>(user)->shared_from_this();
    std::size_t n = size * count;
    if (t->options.timeout_ms > 0) t->idle_deadline = Clock::now() + std::chrono::milliseconds(t->options.timeout_ms);
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        // Once the consumer has thrown, returning 0 makes curl fail the transfer, and finish then
        // reports consumer_error instead.
        if (t->consumer_failed) return 0;
        // Pauses only when something is already queued, so a single piece larger than the buffer
        // still goes through. For example, with a 65536-byte buffer and 61440 bytes pending, a
        // 16384-byte piece pauses curl, while the same piece with nothing pending is queued. A
        // size of 0 counts as 1.
        if (t->pending_bytes > 0 && t->pending_bytes + n > std::max<std::size_t>(t->options.receive_buffer_bytes, 1)) {
            // curl hands the same bytes again after the consumer caught up.
            t->paused = true;
            t->engine_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->pending.emplace_back(data, n);
        t->pending_bytes += n;
        if (!t->delivering) {
            t->delivering = true;
            post = true;
        }
    }
    // Posted outside the lock; the delivering flag already makes this the only loop.
    if (post) asio::post(t->chunk_executor, [t] { deliver_chunks(t); });
    return n;
}

// On the stream's executor: hands the buffered pieces to the consumer in order, one at a time.
void deliver_chunks(std::shared_ptr<Transfer> t) {
    // Takes the whole queue each round, so pieces that arrive while on_chunk runs are delivered by
    // the same loop before it ends.
    for (;;) {
        std::deque<std::string> batch;
        bool resume = false;
        bool complete_now = false;
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            // The queue is empty or the consumer failed, so the loop ends. If the engine has
            // already finished, finish left the completion to this loop.
            if (t->pending.empty() || t->consumer_failed) {
                t->pending.clear();
                t->pending_bytes = 0;
                t->delivering = false;
                if (t->done && !t->completed) {
                    t->completed = true;
                    complete_now = true;
                }
            } else {
                batch.swap(t->pending);
                t->pending_bytes = 0;
                // The batch is taken before resuming, so the piece curl hands over again finds
                // room in the queue.
                resume = t->paused;
                t->paused = false;
            }
        }
        if (complete_now) {
            // The consumer's own exception wins, also when the body had ended meanwhile.
            std::exception_ptr error;
            {
                std::lock_guard<std::mutex> lock(t->mutex);
                error = t->consumer_error ? std::exchange(t->consumer_error, nullptr) : std::exchange(t->done_error, nullptr);
                t->done_error = nullptr;
            }
            auto completion = std::move(t->completion);
            completion->complete(std::move(error), std::move(t->done_response));
            return;
        }
        if (batch.empty()) return;
        // Sent before the consumer runs, so curl can refill the queue while this batch is being
        // handled.
        if (resume) t->engine->unpause(t);
        for (const auto& piece : batch) {
            {
                std::lock_guard<std::mutex> lock(t->mutex);
                // A failure on the engine side stops delivery part way; the rest of the batch is
                // dropped.
                if (t->done && t->done_error) break;
            }
            try {
                t->on_chunk(piece);
            } catch (...) {
                bool running = false;
                {
                    std::lock_guard<std::mutex> lock(t->mutex);
                    t->consumer_error = std::current_exception();
                    t->consumer_failed = true;
                    // If the engine has already finished, no abort is sent, and the loop's next
                    // round completes the transfer with consumer_error.
                    running = !t->done;
                }
                // The engine picks the consumer's exception up when it ends the transfer.
                if (running) t->engine->abort(t, nullptr);
                break;
            }
        }
    }
}

struct Request {
    std::string url;
    std::string body;
    bool post = true;
    Headers headers;
    RequestOptions options;
    // The caller's path, or the whole URL for CurlH2Pool; make_transfer keeps its query part out
    // of error messages.
    std::string secret_path;
};

// Settings every transfer gets: no redirects, only http and https, no proxy (an empty
// CURLOPT_PROXY also ignores the proxy environment variables), peer and host verification, and CA
// locations from SSL_CERT_FILE and SSL_CERT_DIR when those are set.
void set_common(Transfer& t, const Engine& engine) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    // Curl is used from engine threads, where it must not use signals.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, engine.config().http_version);
    if (engine.config().forbid_reuse) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // Makes curl wait for an HTTP/2 connection that is still being set up, so it can multiplex on
    // it instead of opening another connection.
    if (engine.config().multiplex) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (engine.config().max_age_seconds > 0) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, engine.config().max_age_seconds);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    // HEADERDATA and PRIVATE point at the Transfer itself, so it must stay at this address while
    // curl holds the handle; the shared_ptr ensures this.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
}

std::shared_ptr<Transfer> make_transfer(Engine& engine, Request request) {
    detail::check_headers(request.headers);
    auto t = std::make_shared<Transfer>();
    t->engine = &engine;
    t->url = std::move(request.url);
    t->body = std::move(request.body);
    t->options = request.options;
    // Only the query, from '?' onward, is treated as secret; for example, path "/v1/items?key=abc"
    // registers "?key=abc".
    if (request.secret_path.find('?') != std::string::npos)
        t->secrets.push_back(request.secret_path.substr(request.secret_path.find('?')));
    t->easy = curl_easy_init();
    if (!t->easy) throw std::runtime_error("HTTP engine: curl_easy_init failed");
    set_common(*t, engine);

    bool has_expect = false;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        has_expect = has_expect || detail::iequals(name, "Expect");
        has_content_type = has_content_type || detail::iequals(name, "Content-Type");
        // An empty value uses curl's "Name;" form, because "Name:" alone would make curl remove
        // that header.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Only values of four or more characters are registered, and curl_failure hides any detail
        // text that contains one of them.
        if (value.size() >= 4) t->secrets.push_back(value);
        curl_slist* next = curl_slist_append(t->header_list, line.c_str());
        // If this throws, the list built so far is freed by the Transfer's destructor.
        if (!next) throw std::bad_alloc();
        t->header_list = next;
    }
    // curl's own defaults that a caller never asked for.
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (request.post && !has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->header_list);

    if (request.post) {
        curl_easy_setopt(t->easy, CURLOPT_POST, 1L);
        // An explicit size, so that curl does not measure the body with strlen and embedded zero
        // bytes are sent.
        curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(t->easy, CURLOPT_POSTFIELDS, t->body.data());
    } else {
        curl_easy_setopt(t->easy, CURLOPT_HTTPGET, 1L);
    }
    return t;
}

void prepare_buffered(Transfer& t) {
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    // Buffered calls use curl's whole-transfer timeout, while streams rely on the idle deadline in
    // the engine loop.
    if (t.options.timeout_ms > 0) curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(t.options.timeout_ms));
}

// The completion is installed before submit, so the engine can always complete the transfer. The
// cancellation handler holds only a weak_ptr, so a stored slot handler never keeps an ended
// transfer alive.
template <class T, class Token>
auto start_transfer(std::shared_ptr<Transfer> transfer, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, T)>(
        [](auto handler, std::shared_ptr<Transfer> t) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            t->completion = std::make_unique<CompletionImpl<decltype(handler), T>>(std::move(handler), slot);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
                    // A none emission carries no request to cancel.
                    if (type == asio::cancellation_type::none) return;
                    if (auto strong = weak.lock()) strong->engine->abort(strong, aborted_error());
                });
            }
            t->engine->submit(std::move(t));
        },
        token, std::move(transfer));
}

std::string origin_url(const std::string& host, const std::string& port, bool https) {
    detail::check_host(host);
    detail::check_port(port);
    std::string url = https ? "https://" : "http://";
    if (host.find(':') != std::string::npos)
        url += "[" + host + "]";
    else
        url += host;
    return url + ":" + port;
}

// Not persistent and with forbid_reuse set, so each connection closes after its transfer and the
// thread exits when it runs out of work; the static is built on first use.
Engine& shared_engine() {
    static Engine engine(EngineConfig{false, true, false, CURL_HTTP_VERSION_1_1, 0, 0, 0});
    return engine;
}

// The transfer is built before the first suspension, so a header check failure throws from the
// awaited coroutine.
asio::awaitable<HttpResponse> buffered_exchange(Engine& engine, Request request) {
    auto t = make_transfer(engine, std::move(request));
    prepare_buffered(*t);
    co_return co_await start_transfer<HttpResponse>(std::move(t), asio::use_awaitable);
}

Request http_request(std::string host, std::string port, std::string path, std::string body, Headers headers,
                     bool https, RequestOptions options, bool post) {
    // Path, host and port are all checked before anything is built; the path also becomes
    // secret_path.
    detail::check_path(path);
    Request request;
    request.url = origin_url(host, port, https) + path;
    request.body = std::move(body);
    request.post = post;
    request.headers = std::move(headers);
    request.options = options;
    request.secret_path = std::move(path);
    return request;
}

}  // namespace

// The executor argument is not used; use_awaitable resumes the awaiting coroutine on its own
// executor.
asio::awaitable<HttpResponse> async_post(asio::any_io_executor, std::string host, std::string port, std::string path,
                                         std::string body, Headers headers, bool https, RequestOptions options) {
    co_return co_await buffered_exchange(
        shared_engine(), http_request(std::move(host), std::move(port), std::move(path), std::move(body),
                                      std::move(headers), https, options, true));
}

asio::awaitable<HttpResponse> async_get(asio::any_io_executor, std::string host, std::string port, std::string path,
                                        Headers headers, bool https, RequestOptions options) {
    co_return co_await buffered_exchange(shared_engine(), http_request(std::move(host), std::move(port), std::move(path),
                                                                       {}, std::move(headers), https, options, false));
}

asio::awaitable<HttpStreamResponse> async_post_stream(asio::any_io_executor ex, std::string host, std::string port,
                                                      std::string path, std::string body, Headers headers, bool https,
                                                      std::function<void(std::string_view)> on_chunk,
                                                      RequestOptions options) {
    // Streaming calls go to the same shared engine as the buffered free functions.
    auto t = make_transfer(shared_engine(), http_request(std::move(host), std::move(port), std::move(path),
                                                         std::move(body), std::move(headers), https, options, true));
    t->stream = true;
    t->on_chunk = std::move(on_chunk);
    // A null on_chunk is replaced by one that discards each piece, so deliver_chunks can always
    // call it.
    if (!t->on_chunk) t->on_chunk = [](std::string_view) {};
    // The only call where the executor argument is used: on_chunk runs on it.
    t->chunk_executor = ex;
    curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t.get());
    co_return co_await start_transfer<HttpStreamResponse>(std::move(t), asio::use_awaitable);
}

// Several engines, so that concurrent exchanges do not queue behind each other on one thread: up to
// one per connection, and the connection limit is divided among them. An engine starts its thread
// on its first request, so a pool used by few callers at once keeps few threads. A request goes to
// the least busy engine, the first one on a tie, so that sequential requests keep reusing the same
// connection.
struct ConnPool::Impl {
    // The ceiling on engines, and so on threads, per pool.
    static constexpr std::size_t kMaxEngines = 16;

    explicit Impl(ConnPoolOptions o) {
        // A max_connections of 0 counts as 1.
        std::size_t max_connections = std::max<std::size_t>(o.max_connections, 1);
        std::size_t count = std::min(max_connections, kMaxEngines);
        for (std::size_t i = 0; i < count; ++i) {
            // The limit is split as evenly as possible, with the first engines taking the
            // remainder. For example, 20 connections over 16 engines give 2 each to engines 0 to 3
            // and 1 to the rest, and 5 connections make 5 engines of 1 each.
            long share = static_cast<long>(max_connections / count + (i < max_connections % count ? 1 : 0));
            // Persistent, with connection reuse, and with idle_timeout_seconds used as the maximum
            // connection age; the share is both the total-connection cap and the idle cache size.
            engines.push_back(std::make_unique<Engine>(EngineConfig{true, false, false, CURL_HTTP_VERSION_1_1, share,
                                                                    share, static_cast<long>(o.idle_timeout_seconds)}));
        }
    }
    // A strict less-than keeps the first engine on a tie. The counts are read without a lock, so
    // concurrent picks can land on the same engine.
    Engine& pick() {
        Engine* best = engines.front().get();
        for (auto& e : engines)
            if (e->in_flight() < best->in_flight()) best = e.get();
        return *best;
    }
    std::vector<std::unique_ptr<Engine>> engines;
};

ConnPool::ConnPool(asio::any_io_executor, ConnPoolOptions options) : impl_(std::make_unique<Impl>(options)) {}
ConnPool::~ConnPool() = default;

asio::awaitable<HttpResponse> ConnPool::async_post(std::string host, std::string port, std::string path,
                                                   std::string body, Headers headers, bool https,
                                                   RequestOptions options) {
    co_return co_await buffered_exchange(impl_->pick(), http_request(std::move(host), std::move(port), std::move(path),
                                                                     std::move(body), std::move(headers), https,
                                                                     options, true));
}

asio::awaitable<HttpResponse> ConnPool::async_get(std::string host, std::string port, std::string path,
                                                  Headers headers, bool https, RequestOptions options) {
    co_return co_await buffered_exchange(impl_->pick(), http_request(std::move(host), std::move(port), std::move(path),
                                                                     {}, std::move(headers), https, options, false));
}

struct CurlH2Pool::Impl {
    // One persistent engine that multiplexes, asks for HTTP/2 over TLS, and sets no connection
    // limits.
    Impl() : engine(EngineConfig{true, false, true, CURL_HTTP_VERSION_2TLS, 0, 0, 0}) {}
    Engine engine;
};

CurlH2Pool::CurlH2Pool() : impl_(std::make_unique<Impl>()) {}
CurlH2Pool::~CurlH2Pool() = default;

asio::awaitable<HttpResponse> CurlH2Pool::async_post(std::string url, std::string body, Headers headers,
                                                     RequestOptions options) {
    // The whole URL becomes secret_path, so its query is kept out of error messages.
    detail::check_url(url);
    Request request;
    request.url = url;
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.options = options;
    request.secret_path = std::move(url);
    co_return co_await buffered_exchange(impl_->engine, std::move(request));
}

}  // namespace zelvatro::async
