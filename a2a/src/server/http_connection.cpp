// One connection: read and parse on its lane, answer at once or on a worker, write in order.
#include "http_connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "zelvatro/core/large_blocks.hpp"

namespace zelvatro::a2a {

namespace {

thread_local const FrontCore* current_core = nullptr;

// Once the server stops, a client that takes nothing of its answer for this long is closed on:
// stop() waits for runs, not for readers.
constexpr std::chrono::seconds drain_grace{1};

bool http11(const HttpRequest& request) {
    return request.version_major > 1 || (request.version_major == 1 && request.version_minor >= 1);
}

bool status_has_body(int status) { return status / 100 != 1 && status != 204 && status != 304; }

// The reason phrases of the statuses the front and its routes answer with; clients read the code.
const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

std::string status_line(int status) {
    std::string line = "HTTP/1.1 ";
    line += std::to_string(status);
    line += ' ';
    line += reason_phrase(status);
    line += "\r\n";
    return line;
}

enum class Framing { length, chunked, until_close };

std::string answer_head(const HttpRequest& request, const HttpResponse& response, Framing framing, bool keep_alive) {
    std::string head = status_line(response.status);
    if (!response.content_type.empty()) {
        head += "Content-Type: ";
        head += response.content_type;
        head += "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (framing == Framing::length && status_has_body(response.status)) {
        head += "Content-Length: ";
        head += std::to_string(response.body.size());
        head += "\r\n";
    } else if (framing == Framing::chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive)
        head += "Connection: close\r\n";
    else if (!http11(request))
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

std::string whole_answer(const HttpRequest& request, const HttpResponse& response, bool keep_alive) {
    std::string out = answer_head(request, response, Framing::length, keep_alive);
    if (request.method != "HEAD" && status_has_body(response.status)) out += response.body;
    return out;
}

std::string chunk(std::string_view piece) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    std::string out;
    out.reserve(static_cast<std::size_t>(n) + piece.size() + 2);
    out.append(size, static_cast<std::size_t>(n));
    out.append(piece);
    out += "\r\n";
    return out;
}

HttpResponse internal_error() {
    HttpResponse response;
    response.status = 500;
    return response;
}

bool large(const std::string& bytes) { return bytes.capacity() >= memory::large_block; }

// Pieces of an answer that are done with; a large one's pages go back at once.
void drop(std::vector<std::string>& pieces) {
    for (std::string& piece : pieces)
        if (large(piece)) memory::release(piece);
    pieces.clear();
}

// After a request with a large body or answer: the free memory every thread's allocator arena
// keeps goes back to the system (glibc). Our own large blocks give their pages back as they are
// freed; this takes what other code freed (copies in records and graphs). Small requests never
// pay for it.
void give_back_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

// ---- FrontCore ---------------------------------------------------------------------------------

FrontCore::ThreadMark::ThreadMark(const FrontCore* core) : previous(current_core) { current_core = core; }
FrontCore::ThreadMark::~ThreadMark() { current_core = previous; }
bool FrontCore::on_own_thread() const { return current_core == this; }

// ---- Connection --------------------------------------------------------------------------------

Connection::Connection(FrontCore& core, IoLane& lane, asio::ip::tcp::socket socket)
    : core_(core),
      lane_(lane),
      socket_(std::move(socket)),
      timer_(lane.context),
      parser_({core.limits.max_head_bytes, core.limits.max_body_bytes}) {}

Connection::~Connection() = default;

void Connection::start() {
    if (core_.stopping.load()) {
        close();
        return;
    }
    lane_.connections.insert(this);
    asio::error_code error;
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    socket_.non_blocking(true, error);
    if (error) {
        close();
        return;
    }
    descriptor_ = socket_.native_handle();
    idle_since_ = Clock::now();
    refresh_deadline();
    read();
}

void Connection::drain() {
    draining_ = true;
    drain_since_ = Clock::now();
    if (phase_ == Phase::reading || phase_ == Phase::lingering)
        close();
    else
        refresh_deadline();
}

// Reads what the socket holds, at most a few buffers before the lane's other connections get
// their turn, and waits for more only once it would block: the reactor reports a socket when
// bytes arrive, not while bytes are left unread.
void Connection::read() {
    if ((phase_ != Phase::reading && phase_ != Phase::lingering) || waiting_) return;
    for (int round = 0; round < 8; ++round) {
        asio::error_code error;
        const std::size_t n = socket_.read_some(asio::buffer(lane_.buffer), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            wait_readable();
            return;
        }
        if (error) {
            close();
            return;
        }
        if (phase_ == Phase::lingering) continue;
        if (!parse(std::string_view(lane_.buffer.data(), n))) return;
        refresh_deadline();
    }
    asio::post(lane_.context, [self = shared_from_this()] { self->read(); });
}

void Connection::wait_readable() {
    waiting_ = true;
    socket_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& error) {
        self->waiting_ = false;
        if (self->phase_ == Phase::closed) return;
        if (error) {
            self->close();
            return;
        }
        self->read();
    });
}

bool Connection::parse(std::string_view data) {
    while (true) {
        const RequestParser::Step step = parser_.feed(data);
        data.remove_prefix(step.consumed);
        switch (step.event) {
            case RequestParser::Event::more:
                if (!data.empty()) continue;
                if (!head_clock_ && parser_.reading_head()) {
                    head_clock_ = true;
                    head_since_ = Clock::now();
                }
                if (parser_.reading_body()) {
                    body_active_ = Clock::now();
                    if (!body_clock_) {
                        body_clock_ = true;
                        body_since_ = body_active_;
                    }
                }
                return true;
            case RequestParser::Event::continue_expected: {
                std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
                {
                    std::lock_guard<std::mutex> lock(gate_mutex_);
                    gate_queued_ += interim.size();
                }
                enqueue(std::move(interim), false, false);
                continue;
            }
            case RequestParser::Event::request:
                pending_.assign(data.data(), data.size());
                dispatch(parser_.take_request());
                return false;
            case RequestParser::Event::error:
                pending_.clear();
                answer_error(parser_.error_status());
                return false;
        }
    }
}

void Connection::dispatch(HttpRequest request) {
    phase_ = Phase::handling;
    head_clock_ = false;
    body_clock_ = false;
    HttpResponse response;
    bool at_once = true;
    try {
        at_once = core_.routes.answer_at_once(request, response);
    } catch (...) {
        response = internal_error();
    }
    if (at_once) {
        const bool keep_alive = request.keep_alive && !draining_;
        std::string bytes = whole_answer(request, response, keep_alive);
        {
            std::lock_guard<std::mutex> lock(gate_mutex_);
            gate_queued_ += bytes.size();
        }
        enqueue(std::move(bytes), true, !keep_alive);
        return;
    }
    refresh_deadline();
    FrontCore* core = &core_;
    ++core->requests_in_flight;
    try {
        core->pool->post([self = shared_from_this(), request = std::move(request), core]() mutable {
            bool large_request = large(request.body);
            {
                FrontCore::ThreadMark mark(core);
                large_request = self->answer_on_worker(request) || large_request;
                self.reset();
            }
            memory::release(request.body);
            if (large_request) give_back_free_memory();
            core->request_ended();
        });
    } catch (...) {
        // No worker thread could be started.
        --core->requests_in_flight;
        answer_error(503);
    }
}

bool Connection::answer_on_worker(HttpRequest& request) {
    bool large_answer = false;
    try {
        HttpResponse response;
        try {
            core_.routes.answer(request, response);
        } catch (...) {
            response = internal_error();
        }
        const bool keep_alive = request.keep_alive && !core_.stopping.load();
        if (!response.stream) {
            const bool with_body = request.method != "HEAD" && status_has_body(response.status);
            large_answer = with_body && large(response.body);
            if (!large_answer) {
                send_from_worker(whole_answer(request, response, keep_alive), true, !keep_alive);
                return false;
            }
            // Not copied behind its head.
            send_from_worker(answer_head(request, response, Framing::length, keep_alive), false, false);
            send_from_worker(std::move(response.body), true, !keep_alive);
            return true;
        }
        // HTTP/1.0 has no chunks: the body runs to the close.
        const bool chunked = http11(request);
        const bool keep_stream = keep_alive && chunked;
        send_from_worker(answer_head(request, response, chunked ? Framing::chunked : Framing::until_close, keep_stream),
                         false, false);
        try {
            response.stream([&](std::string_view piece, bool paced) {
                if (piece.empty()) return;
                if (piece.size() >= memory::large_block) large_answer = true;
                send_from_worker(chunked ? chunk(piece) : std::string(piece), false, false, paced);
            });
        } catch (...) {
            // The body ends after what was written.
        }
        send_from_worker(chunked ? std::string("0\r\n\r\n") : std::string(), true, !keep_stream, false);
    } catch (...) {
        // Out of memory while framing: end the connection.
        send_from_worker(std::string(), true, true, false);
    }
    return large_answer;
}

void Connection::answer_error(int status) {
    phase_ = Phase::handling;
    std::string bytes = status_line(status) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        gate_queued_ += bytes.size();
    }
    enqueue(std::move(bytes), true, true);
}

void Connection::send_from_worker(std::string bytes, bool last, bool close_after, bool paced) {
    std::size_t sent = 0;
    {
        std::unique_lock<std::mutex> lock(gate_mutex_);
        if (paced)
            gate_.wait(lock, [&] { return gate_closed_ || gate_queued_ < core_.limits.max_queued_stream_bytes; });
        // A client that went away does not stop the producer; what it would have read is dropped.
        if (gate_closed_) return;
        // Nothing waits to be written, and while a request is answered the lane neither reads nor
        // writes: the bytes go to the socket from here, which spares the client a thread hop. The
        // lane gets only what the socket did not take. close() takes this lock before it closes
        // the descriptor.
        if (gate_queued_ == 0) {
            while (sent < bytes.size()) {
                const ssize_t n =
                    ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;  // full, or failed: the lane's write finds out which
                }
            }
        }
        gate_queued_ += bytes.size() - sent;
    }
    if (sent == bytes.size()) {
        memory::release(bytes);
        if (!last) return;
    } else {
        bytes.erase(0, sent);
    }
    asio::post(lane_.context, [self = shared_from_this(), bytes = std::move(bytes), last, close_after]() mutable {
        self->enqueue(std::move(bytes), last, close_after);
    });
}

std::size_t Connection::unacknowledged() const {
    int bytes = 0;
    if (::ioctl(descriptor_, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<std::size_t>(bytes);
}

void Connection::release_queued(std::size_t bytes) {
    if (bytes == 0) return;
    {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        gate_queued_ -= std::min(bytes, gate_queued_);
    }
    gate_.notify_all();
}

void Connection::enqueue(std::string bytes, bool last, bool close_after) {
    if (phase_ == Phase::closed) {
        release_queued(bytes.size());
        return;
    }
    if (last) {
        answer_ended_ = true;
        if (close_after) close_after_ = true;
    }
    if (!bytes.empty()) queued_.push_back(std::move(bytes));
    if (!writing_.empty()) return;
    if (!queued_.empty())
        write_queued();
    else if (answer_ended_)
        answer_written();
}

void Connection::write_queued() {
    writing_.swap(queued_);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(writing_.size());
    writing_bytes_ = 0;
    for (const std::string& piece : writing_) {
        buffers.push_back(asio::buffer(piece));
        writing_bytes_ += piece.size();
    }
    write_active_ = Clock::now();
    unacknowledged_ = unacknowledged();
    refresh_deadline();
    // Every part of the batch the socket takes is progress: a client that reads a large answer
    // slowly but steadily is not taken for one that stalled. (The condition runs on the lane.)
    auto progress = [this, taken = std::size_t{0}](const asio::error_code& error, std::size_t written) mutable {
        if (written != taken) {
            taken = written;
            write_active_ = Clock::now();
            unacknowledged_ = unacknowledged();
        }
        return asio::transfer_all()(error, written);
    };
    asio::async_write(socket_, buffers, std::move(progress),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) { self->on_written(error); });
}

void Connection::on_written(const asio::error_code& error) {
    const std::size_t written = writing_bytes_;
    drop(writing_);
    writing_bytes_ = 0;
    release_queued(written);
    if (phase_ == Phase::closed) return;
    if (error) {
        close();
        return;
    }
    write_active_ = Clock::now();
    if (!queued_.empty()) {
        write_queued();
        return;
    }
    if (answer_ended_ && phase_ == Phase::handling) {
        answer_written();
        return;
    }
    refresh_deadline();
}

void Connection::answer_written() {
    answer_ended_ = false;
    if (draining_) {
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        close();
        return;
    }
    if (close_after_) {
        linger();
        return;
    }
    phase_ = Phase::reading;
    idle_since_ = Clock::now();
    std::string rest = std::move(pending_);
    pending_.clear();
    if (!rest.empty() && !parse(rest)) return;
    refresh_deadline();
    read();
}

// After a last answer: the write side is closed and what the client still sends is read and
// dropped until it closes too, so that closing does not reset the connection under an answer the
// client has not read yet.
void Connection::linger() {
    phase_ = Phase::lingering;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    linger_until_ = Clock::now() + core_.limits.header_timeout;
    pending_.clear();
    refresh_deadline();
    read();
}

void Connection::close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    {
        // Before the descriptor goes: a worker writing to it holds this lock.
        std::lock_guard<std::mutex> lock(gate_mutex_);
        gate_closed_ = true;
    }
    gate_.notify_all();
    asio::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    drop(queued_);
    pending_.clear();
    lane_.connections.erase(this);
    core_.connection_closed();
}

// ---- deadlines: one timer, armed for the earliest of what the phase waits for --------------------

Connection::Clock::time_point Connection::due() const {
    Clock::time_point due = Clock::time_point::max();
    switch (phase_) {
        case Phase::reading:
            if (head_clock_ && parser_.reading_head())
                due = head_since_ + core_.limits.header_timeout;
            else if (parser_.reading_body())
                due = std::min(body_active_ + core_.limits.idle_timeout, body_deadline());
            else
                due = idle_since_ + core_.limits.idle_timeout;
            break;
        case Phase::lingering:
            due = linger_until_;
            break;
        default:
            break;
    }
    if (!writing_.empty()) {
        due = std::min(due, write_active_ + core_.limits.idle_timeout);
        if (draining_) due = std::min(due, std::max(write_active_, drain_since_) + drain_grace);
    }
    return due;
}

Connection::Clock::time_point Connection::body_deadline() const {
    return body_clock_ ? body_since_ + core_.limits.header_timeout : Clock::time_point::max();
}

// A later deadline leaves the timer as it is: when it fires, it is armed again for what is due.
void Connection::refresh_deadline() {
    if (phase_ == Phase::closed) return;
    const Clock::time_point when = due();
    if (when == Clock::time_point::max()) return;
    if (timer_waiting_ && timer_expiry_ <= when) return;
    ++timer_generation_;
    timer_waiting_ = true;
    timer_expiry_ = when;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), generation = timer_generation_](const asio::error_code& error) {
        self->on_timer(generation, error);
    });
}

void Connection::on_timer(unsigned generation, const asio::error_code& error) {
    if (generation != timer_generation_) return;
    timer_waiting_ = false;
    if (phase_ == Phase::closed || error == asio::error::operation_aborted) return;
    const Clock::time_point when = due();
    if (when == Clock::time_point::max()) return;
    if (Clock::now() >= when) {
        // A body that trickles in one byte per idle period would hold the connection for as long
        // as its length allows: past its deadline it is refused.
        if (phase_ == Phase::reading && parser_.reading_body() && Clock::now() >= body_deadline()) {
            pending_.clear();
            answer_error(408);
            return;
        }
        // The socket takes more only once a good part of its buffer (megabytes) is read: a client
        // that reads slower than that per idle period still reads, and is given another.
        if (!writing_.empty()) {
            const std::size_t held = unacknowledged();
            if (held < unacknowledged_) {
                unacknowledged_ = held;
                write_active_ = Clock::now();
                refresh_deadline();
                return;
            }
        }
        // A client that takes nothing of an answer is reset, so that the kernel does not go on
        // holding what is left of it for a socket nobody owns.
        if (!writing_.empty()) {
            asio::error_code ignored;
            socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        close();
        return;
    }
    refresh_deadline();
}

}  // namespace zelvatro::a2a
