/*
 * Turns a request into a configured curl easy handle held by a Transfer, collects the response
 * through header and body callbacks that enforce size limits, and hands the outcome to the
 * awaiting Completion. http_request or url_request validate the text, make_transfer sets the
 * options both modes share, and prepare_buffered or prepare_stream then chooses the body callback.
 * A buffered body grows in response.body. Streamed pieces are queued under Transfer::mutex and
 * passed to on_chunk by deliver_chunks on chunk_executor, and curl is paused while that queue is
 * full. finish_transfer picks the error, frees the easy handle and completes; for a stream it does
 * so only once delivery has drained.
 */
#include "transfer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <asio/error.hpp>

#include "text_checks.hpp"

namespace zelvatro::async {

// The search is linear and case-insensitive and returns the first match. An absent header gives an
// empty view, the same as a header present with an empty value. The view points into headers, so
// it is valid only while that vector is unchanged.
std::string_view HttpResponse::get_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (detail::iequals(k, name)) return v;
    return {};
}

namespace detail {

namespace {

// Lets a CURLcode travel inside std::system_error, with its message taken from curl_easy_strerror.
class CurlCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
};

const std::error_category& curl_category() {
    // The function-local static gives one category object for the whole program; std::error_code
    // compares categories by address.
    static const CurlCategory category;
    return category;
}

// A timeout maps to the same error as the other timeouts. Any other code carries curl's error
// buffer in its message, unless that text contains a recorded secret, in which case the whole
// detail is dropped.
std::exception_ptr curl_failure(Transfer& t, CURLcode code) {
    if (code == CURLE_OPERATION_TIMEDOUT) return timed_out_error();
    std::string detail = t.error_buffer;
    for (const auto& secret : t.secrets)
        if (!secret.empty() && detail.find(secret) != std::string::npos) detail.clear();
    std::string what = "HTTP request failed";
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    // curl's detail often ends with the code's own text, which system_error appends anyway.
    const std::string reason = curl_easy_strerror(code);
    // The trailing ": reason" is stripped when something comes before it: a detail of "foo: R"
    // with reason R becomes "foo".
    if (detail.size() > reason.size() + 2 && detail.ends_with(": " + reason))
        detail.resize(detail.size() - reason.size() - 2);
    // A detail equal to the reason would only repeat what system_error appends.
    if (detail == reason) detail.clear();
    if (!detail.empty()) what += " (" + detail + ")";
    return std::make_exception_ptr(std::system_error(std::error_code(static_cast<int>(code), curl_category()), what));
}

// Declared ahead because on_stream_body posts it before its definition.
void deliver_chunks(std::shared_ptr<Transfer> t);

// Stops the transfer at the body limit: what a curl callback returns for that.
std::size_t over_body_limit(Transfer& t) {
    // The failure is stored for finish_transfer to report. Returning 0, not the byte count curl
    // passed, makes curl stop the transfer with a write error.
    t.failure = std::make_exception_ptr(
        std::runtime_error("HTTP response body exceeds " + std::to_string(t.options.max_body_bytes) + " bytes"));
    return 0;
}

// Marks a buffered body complete at its Content-Length. When a whole_sink was supplied, the
// transfer is also listed there so it can be ended there.
void mark_whole(Transfer& t) {
    t.body_whole = true;
    if (t.whole_sink) t.whole_sink->push_back(t.shared_from_this());
}

// The end of a head; an interim one (1xx) is followed by the final one.
void head_ended(Transfer& t) {
    // Nothing to do without a known length, or once the body already counts as whole.
    if (t.body_length == Transfer::kNoLength || t.body_whole) return;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // A 1xx head is interim, so its Content-Length says nothing about the final body; the next
    // head is awaited.
    if (status < 200) return;
    // With a Transfer-Encoding, Content-Length does not give the body size, so the length is
    // dropped. A final head with Content-Length 0 is whole at once, because no body bytes will
    // arrive for on_body to count.
    if (!t.response.get_header("Transfer-Encoding").empty())
        t.body_length = Transfer::kNoLength;
    else if (t.body_length == 0)
        mark_whole(t);
}

// Callbacks, inside the driver's calls into curl.

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // curl passes the head one line at a time, starting with the status line.
    if (line.substr(0, 5) == "HTTP/") {
        // A new response (after 1xx or a proxy's answer): only the final one is kept.
        t->response.headers.clear();
        // Restarting header_bytes gives each head its own max_header_bytes budget, and a length
        // taken from an earlier head is forgotten.
        t->header_bytes = 0;
        t->body_length = Transfer::kNoLength;
    }
    t->header_bytes += n;
    if (t->header_bytes > t->options.max_header_bytes) {
        t->failure = std::make_exception_ptr(std::runtime_error(
            "HTTP response header block exceeds " + std::to_string(t->options.max_header_bytes) + " bytes"));
        return 0;
    }
    // For a stream, every header line counts as activity and moves the idle deadline forward.
    if (t->stream) t->arm_idle();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The empty line ends a head. Only buffered transfers track Content-Length, so streams skip
    // head_ended.
    if (line.empty() && !t->stream) head_ended(*t);
    if (line.empty() || line.substr(0, 5) == "HTTP/") return n;
    auto colon = line.find(':');
    // A line without a colon is not stored.
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!t->stream && iequals(name, "Content-Length")) {
        // Refuse an announced oversize body before reading any of it. An answer that can be
        // whole before its body ends counts only what it keeps (on_body).
        std::uint64_t length = 0;
        bool digits = !value.empty();
        for (char c : value) {
            // Stops before length * 10 + 9 could pass UINT64_MAX. A value that overflows or
            // contains a non-digit counts as no length: "12a", or twenty nines, leaves body_length
            // unchanged.
            if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) {
                digits = false;
                break;
            }
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // With an answered predicate the body may be cut short, so an oversize announcement is not
        // refused here; on_body limits the kept bytes instead.
        if (digits && length > t->options.max_body_bytes && !t->answered) return over_body_limit(*t);
        if (digits) t->body_length = length;
    }
    // Names keep their case; lookups go through get_header's case-insensitive match.
    t->response.headers.emplace_back(std::string(name), std::string(value));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Read on only so that the connection can be kept; nothing of it is needed.
    if (t->answer_whole) return n;
    // This subtraction relies on body.size() never exceeding max_body_bytes. The code below keeps
    // that, because each append is either capped at room or refused.
    const std::size_t room = t->options.max_body_bytes - t->response.body.size();
    // What fits is kept and, for an answer that can be whole before its body ends, asked about:
    // the limit is passed only by bytes that still belong to no whole answer.
    const std::size_t kept = t->answered ? std::min(n, room) : n;
    if (kept > room) return over_body_limit(*t);
    t->response.body.append(data, kept);
    // Reaching exactly the announced length lets mark_whole report the body as complete.
    if (t->response.body.size() == t->body_length) mark_whole(*t);
    if (t->answered && kept > 0) {
        // The status is fetched once, before the first answered call, so the predicate can see it.
        if (t->response.status == 0) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->response.status = static_cast<int>(status);
        }
        // An exception thrown by answered becomes the transfer's failure and stops it.
        try {
            t->answer_whole = t->answered(t->response);
        } catch (...) {
            t->failure = std::current_exception();
            return 0;
        }
    }
    // Bytes beyond the limit are tolerated only once answered has declared the answer whole, since
    // they are then dropped.
    if (kept < n && !t->answer_whole) return over_body_limit(*t);
    return n;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    // Taking a shared_ptr lets the posted deliver_chunks keep the Transfer alive.
    auto t = static_cast<Transfer*>(user)->shared_from_this();
    std::size_t n = size * count;
    t->arm_idle();
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        // Once the consumer has thrown, each new piece is refused, which stops the transfer.
        if (t->consumer_failed) return 0;
        // A piece is always queued when nothing is pending, so a single piece larger than the
        // buffer cannot pause for ever. A later piece that would pass receive_buffer_bytes (at
        // least 1) pauses instead: with 64 KiB allowed and 60 KiB pending, another 8 KiB pauses.
        if (t->pending_bytes > 0 && t->pending_bytes + n > std::max<std::size_t>(t->options.receive_buffer_bytes, 1)) {
            // curl hands the same bytes again after the consumer caught up.
            t->paused = true;
            t->engine_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->pending.emplace_back(data, n);
        t->pending_bytes += n;
        // Only one deliver_chunks run is posted at a time; delivering stays set until that run
        // finds the queue empty.
        if (!t->delivering) {
            t->delivering = true;
            post = true;
        }
    }
    if (post) asio::post(t->chunk_executor, [t] { deliver_chunks(t); });
    return n;
}

// On the stream's executor: hands the buffered pieces to the consumer in order, one at a time.
void deliver_chunks(std::shared_ptr<Transfer> t) {
    // Loops until the queue is empty, so pieces queued while the consumer ran are delivered in the
    // same run.
    for (;;) {
        std::deque<std::string> batch;
        bool resume = false;
        bool complete_now = false;
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            // delivering is cleared under the same lock under which on_stream_body tests it. A new
            // piece therefore either lands in a batch taken here or posts a fresh run.
            if (t->pending.empty() || t->consumer_failed) {
                t->pending.clear();
                t->pending_bytes = 0;
                t->delivering = false;
                // If finish_transfer ran while delivering was set, it left completion to this run.
                // The completed flag ensures only one side completes.
                if (t->done && !t->completed) {
                    t->completed = true;
                    complete_now = true;
                }
            } else {
                // The whole queue is taken at once and pending_bytes is reset, so curl can refill
                // the queue while this batch is consumed.
                batch.swap(t->pending);
                t->pending_bytes = 0;
                // curl is resumed only after the batch is taken out, so it finds room when it
                // hands the paused bytes again.
                resume = t->paused;
                t->paused = false;
            }
        }
        if (complete_now) {
            // The consumer's own exception wins, also when the body had ended meanwhile.
            std::exception_ptr error;
            {
                std::lock_guard<std::mutex> lock(t->mutex);
                // done_error is cleared in both branches, so no error stays behind in the
                // Transfer.
                error = t->consumer_error ? std::exchange(t->consumer_error, nullptr) : std::exchange(t->done_error, nullptr);
                t->done_error = nullptr;
            }
            // The completion is moved out before complete is called, so the Transfer no longer
            // owns it.
            auto completion = std::move(t->completion);
            completion->complete(std::move(error), std::move(t->done_response));
            return;
        }
        if (batch.empty()) return;
        // If the driver is already gone, nothing is unpaused.
        if (resume)
            if (auto driver = t->driver.lock()) driver->unpause();
        for (const auto& piece : batch) {
            {
                std::lock_guard<std::mutex> lock(t->mutex);
                // After a failed finish, the rest of the batch is dropped rather than passed to
                // the consumer.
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
                    // If finish_transfer has already run, no abort is needed: the next pass of the
                    // loop sees consumer_failed, empties the queue and completes with this
                    // exception.
                    running = !t->done;
                }
                // The driver picks the consumer's exception up when it ends the transfer.
                if (running)
                    if (auto driver = t->driver.lock()) driver->abort(nullptr);
                break;
            }
        }
    }
}

std::string origin_url(const std::string& host, const std::string& port, bool https) {
    check_host(host);
    check_port(port);
    std::string url = https ? "https://" : "http://";
    if (host.find(':') != std::string::npos)
        url += "[" + host + "]";
    else
        url += host;
    return url + ":" + port;
}

}  // namespace

void curl_global_once() {
    static std::once_flag once;
    // call_once runs curl_global_init only once per process, however many transfers start at the
    // same time, because that call is not thread-safe.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::exception_ptr aborted_error() {
    return std::make_exception_ptr(
        std::system_error(make_error_code(asio::error::operation_aborted), "HTTP request cancelled"));
}

std::exception_ptr timed_out_error() {
    return std::make_exception_ptr(std::system_error(make_error_code(asio::error::timed_out), "HTTP request timed out"));
}

// The body and header list are stored in the Transfer because curl reads them through pointers
// while the transfer runs.
std::shared_ptr<Transfer> make_transfer(Request request, const EasyConfig& config) {
    check_headers(request.headers);
    curl_global_once();
    auto t = std::make_shared<Transfer>();
    t->url = std::move(request.url);
    t->origin = std::move(request.origin);
    t->body = std::move(request.body);
    t->options = request.options;
    // Only the part of the path from the first '?' counts as secret: "/v1/x?token=abc" records
    // "?token=abc", and curl_failure then suppresses any detail containing it.
    if (request.secret_path.find('?') != std::string::npos)
        t->secrets.push_back(request.secret_path.substr(request.secret_path.find('?')));
    t->easy = curl_easy_init();
    // If this throws, the shared_ptr frees the Transfer, and its destructor releases whatever was
    // already allocated.
    if (!t->easy) throw std::runtime_error("HTTP engine: curl_easy_init failed");

    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    // libcurl must not use signals in a multi-threaded program.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, and the empty proxy string below turns off any proxy taken from
    // the environment.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Empty variables are ignored, so they do not replace curl's default CA locations.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    // error_buffer is a member of the Transfer, so the buffer curl writes into lives as long as
    // the handle.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, config.http_version);
    if (config.forbid_reuse) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    if (config.multiplex) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (config.max_age_seconds > 0) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, config.max_age_seconds);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // Code that holds only the easy handle can get the Transfer back through CURLINFO_PRIVATE.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());

    bool has_expect = false;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        has_expect = has_expect || iequals(name, "Expect");
        has_content_type = has_content_type || iequals(name, "Content-Type");
        // curl sends "Name;" as a header with an empty value, whereas "Name:" would remove that
        // header.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // Only values of four or more characters are recorded as secrets, so a short value such as
        // "1" cannot blank unrelated error details.
        if (value.size() >= 4) t->secrets.push_back(value);
        curl_slist* next = curl_slist_append(t->header_list, line.c_str());
        // On failure, the list built so far stays in header_list and is freed with the Transfer.
        if (!next) throw std::bad_alloc();
        t->header_list = next;
    }
    // curl's own defaults that a caller never asked for.
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (request.post && !has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (request.post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // Giving the size explicitly sends a body that contains NUL bytes whole. POSTFIELDS points
        // into t->body, which must outlive the transfer.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    return t;
}

void prepare_buffered(Transfer& t) {
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    // Only buffered transfers get curl's total timeout; streams refresh idle_deadline in their
    // callbacks instead.
    if (t.options.timeout_ms > 0) curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(t.options.timeout_ms));
}

void prepare_stream(Transfer& t, std::function<void(std::string_view)> on_chunk, asio::any_io_executor ex) {
    t.stream = true;
    t.on_chunk = std::move(on_chunk);
    // An empty consumer is replaced by a no-op, so deliver_chunks can call it unconditionally.
    if (!t.on_chunk) t.on_chunk = [](std::string_view) {};
    t.chunk_executor = std::move(ex);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, on_stream_body);
    // on_stream_body upgrades this raw pointer with shared_from_this, which requires the Transfer
    // to be owned by a shared_ptr, as make_transfer's is.
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
}

void finish_transfer(const std::shared_ptr<Transfer>& t, CURLcode code, std::exception_ptr error) {
    if (t->answer_whole) {
        // The outcome was decided by then: a cut, a cancellation or the timeout only ended the
        // reading on.
        error = nullptr;
        t->failure = nullptr;
        code = CURLE_OK;
    }
    // Precedence: the error the caller passed in, then a failure stored by a callback, then the
    // curl code.
    if (!error && t->failure) error = std::move(t->failure);
    t->failure = nullptr;
    if (!error && code != CURLE_OK) error = curl_failure(*t, code);
    if (!error) {
        // Status and headers are read while the easy handle still exists.
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->response.status = static_cast<int>(status);
        t->response.retry_after = std::string(t->response.get_header("Retry-After"));
        t->response.content_type = std::string(t->response.get_header("Content-Type"));
    }
    curl_easy_cleanup(t->easy);
    // Nulled so that the destructor does not clean the handle up a second time.
    t->easy = nullptr;

    if (!t->stream) {
        auto completion = std::move(t->completion);
        // On error the partial response is withheld, and the awaiting side gets an empty
        // HttpResponse.
        HttpResponse response = error ? HttpResponse{} : std::move(t->response);
        completion->complete(std::move(error), std::move(response), t->complete_here);
        return;
    }
    // No chunk is posted after this, and the awaiting side still holds its loop's work: the
    // last copy of a strand must not die here after that loop is gone.
    t->chunk_executor = asio::any_io_executor();
    bool complete_now = false;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        // A consumer exception overrides the transfer's own outcome.
        if (t->consumer_error) error = std::exchange(t->consumer_error, nullptr);
        t->done = true;
        t->done_error = std::move(error);
        // On failure, undelivered pieces are dropped. On success, the response is parked in
        // done_response for whichever side completes.
        if (t->done_error) {
            t->pending.clear();
            t->pending_bytes = 0;
        } else {
            t->done_response = std::move(t->response);
        }
        // If deliver_chunks is still running, it completes after draining; otherwise completion
        // happens here. The completed flag prevents a second completion.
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

Request http_request(std::string host, std::string port, std::string path, std::string body, Headers headers,
                     bool https, RequestOptions options, bool post) {
    // Only the path is checked here; origin_url checks host and port. secret_path keeps the path
    // so that its query is treated as secret.
    check_path(path);
    Request request;
    request.origin = origin_url(host, port, https);
    request.url = request.origin + path;
    request.body = std::move(body);
    request.post = post;
    request.headers = std::move(headers);
    request.options = options;
    request.secret_path = std::move(path);
    return request;
}

Request url_request(std::string url, std::string body, Headers headers, RequestOptions options) {
    check_url(url);
    Request request;
    // Copied rather than moved, because url is moved into secret_path below.
    request.url = url;
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.options = options;
    // The whole URL serves as secret_path, so its query becomes a secret in make_transfer. origin
    // stays empty.
    request.secret_path = std::move(url);
    return request;
}

}  // namespace detail
}  // namespace zelvatro::async
