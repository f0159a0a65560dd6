#include "connection_cache.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace zelvatro::async::detail {

// A multi handle and the connection it keeps alive; one transfer at a time.
struct ConnectionCache::Slot {
    CURLM* multi = nullptr;
    std::string origin;
    Clock::time_point idle_since{};
    SocketRun* run = nullptr;  // the transfer driving it; set and cleared on that transfer's strand

    Slot();
    ~Slot() {
        run = nullptr;
        if (multi) curl_multi_cleanup(multi);
    }
};

// One transfer on its awaiting executor. Everything but abort() and unpause() runs on `strand_`;
// curl is called only from there, and its callbacks only register waits.
class SocketRun final : public Driver, public std::enable_shared_from_this<SocketRun> {
public:
    SocketRun(std::shared_ptr<ConnectionCache> cache, std::shared_ptr<Transfer> t, const asio::any_io_executor& ex)
        : cache_(std::move(cache)), transfer_(std::move(t)), strand_(asio::make_strand(ex)), timer_(strand_), idle_timer_(strand_) {}

    ~SocketRun() override {
        // Only when the awaiting loop was abandoned with the transfer running.
        if (slot_) {
            if (transfer_ && transfer_->easy) curl_multi_remove_handle(slot_->multi, transfer_->easy);
            drop_watches();
            slot_->run = nullptr;
            cache_->release(std::move(slot_), false);
        }
    }

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    void begin(std::unique_ptr<ConnectionCache::Slot> slot) {
        if (aborted_) {
            cache_->release(std::move(slot), true);
            end_unstarted();
            return;
        }
        slot_ = std::move(slot);
        slot_->origin = transfer_->origin;
        slot_->run = this;

        if (curl_multi_add_handle(slot_->multi, transfer_->easy) != CURLM_OK) {
            end(CURLE_FAILED_INIT, nullptr, false);
            return;
        }
        added_ = true;
        if (transfer_->stream && transfer_->options.timeout_ms > 0) {
            transfer_->arm_idle();
            watch_idle();
        }
    }

    void abort(std::exception_ptr error) override {
        asio::post(strand_, [self = shared_from_this(), error = std::move(error)]() mutable {
            self->abort_here(std::move(error));
        });
    }

    void unpause() override {
        asio::post(strand_, [self = shared_from_this()] {
            auto& t = *self->transfer_;
            if (self->ended_ || !self->added_ || !t.engine_paused) return;
            t.engine_paused = false;
            t.arm_idle();
            self->paused_self_.reset();
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
            // The resumed transfer is due at once; curl need not have told its timer so.
            if (!self->ended_) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    // curl's socket callback: which directions it waits for on `s`.
    void on_socket(curl_socket_t s, int what) {
        auto it = watches_.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (it != watches_.end()) {
                release_watch(*it->second);
                watches_.erase(it);
            }
            return;
        }
        if (it == watches_.end()) {
            // The reactor watches a duplicate: curl may close its socket before it says so, and the
            // number may then belong to another socket already.
            const int copy = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return;  // curl's own timeouts end the transfer
            auto watch = std::make_shared<Watch>(strand_);
            asio::error_code ec;
            watch->descriptor.assign(copy, ec);
            if (ec) {
                ::close(copy);
                return;
            }
            it = watches_.emplace(s, std::move(watch)).first;
        }
        if ((what & CURL_POLL_IN) && !(it->second->want & CURL_POLL_IN)) {
            // A server that writes its header and body apart, without TCP_NODELAY, waits for our
            // acknowledgement of the first part: a delayed one would cost 40 ms per reused connection.
            int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        it->second->want = what;
        arm(s, it->second);
    }

    // curl's timer callback: -1 stops the timer, 0 asks for an action as soon as possible.
    void on_timer(long timeout_ms) {
        const unsigned generation = ++timer_generation_;
        if (timeout_ms < 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        timer_.async_wait([self = shared_from_this(), generation](const asio::error_code& ec) {
            if (ec || generation != self->timer_generation_ || self->ended_) return;
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

private:
    struct Watch {
        explicit Watch(const asio::strand<asio::any_io_executor>& ex) : descriptor(ex) {}
        asio::posix::stream_descriptor descriptor;
        int want = 0;
        bool reading = false;
        bool writing = false;
        bool removed = false;
    };

    void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
        if ((w->want & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     [self = shared_from_this(), s, w](const asio::error_code& ec) {
                                         w->reading = false;
                                         self->ready(s, w, CURL_POLL_IN, ec);
                                     });
        }
        if ((w->want & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     [self = shared_from_this(), s, w](const asio::error_code& ec) {
                                         w->writing = false;
                                         self->ready(s, w, CURL_POLL_OUT, ec);
                                     });
        }
    }

    void ready(curl_socket_t s, const std::shared_ptr<Watch>& w, int direction, const asio::error_code& ec) {
        if (ended_ || w->removed || ec == asio::error::operation_aborted) return;
        if (!ec && !(w->want & direction)) return;
        act(s, ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        if (!ended_ && !w->removed) arm(s, w);
    }

    void act(curl_socket_t s, int mask) {
        int running = 0;
        curl_multi_socket_action(slot_->multi, s, mask, &running);
        check_done();
        // A paused transfer waits on nothing that would keep it alive until the consumer resumes it.
        if (!ended_ && transfer_->engine_paused) paused_self_ = shared_from_this();
    }

    void check_done() {
        if (ended_) return;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == transfer_->easy) {
                end(msg->data.result, nullptr, true);
                return;
            }
        }
    }

    void watch_idle() {
        auto& t = *transfer_;
        idle_timer_.expires_at(t.engine_paused ? Clock::now() + std::chrono::milliseconds(t.options.timeout_ms)
                                               : t.idle_deadline);
        idle_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->ended_) return;
            auto& t = *self->transfer_;
            if (!t.engine_paused && Clock::now() >= t.idle_deadline) {
                self->end(CURLE_OK, timed_out_error(), true);
                return;
            }
            self->watch_idle();
        });
    }

    void abort_here(std::exception_ptr error) {
        if (ended_) return;
        if (!slot_) {
            // Still waiting for a connection, or about to begin.
            aborted_ = true;
            abort_error_ = std::move(error);
            if (cache_->forget_waiter(this)) end_unstarted();
            return;
        }
        end(CURLE_OK, std::move(error), true);
    }

    void end_unstarted() {
        ended_ = true;
        auto t = std::move(transfer_);
        finish_transfer(t, CURLE_OK, abort_error_ ? std::move(abort_error_) : aborted_error());
    }

    // The slot goes back to the cache before the awaiting side resumes, so that its next call
    // finds the connection.
    void end(CURLcode code, std::exception_ptr error, bool reusable) {
        ended_ = true;
        auto keep = std::move(paused_self_);
        if (added_) curl_multi_remove_handle(slot_->multi, transfer_->easy);
        added_ = false;
        timer_.cancel();
        idle_timer_.cancel();
        // curl tells which sockets it stops watching; one it still watches would not be announced
        // again to the next transfer on another executor.
        if (!watches_.empty()) reusable = false;
        drop_watches();
        slot_->run = nullptr;
        cache_->release(std::move(slot_), reusable);
        auto t = std::move(transfer_);
        finish_transfer(t, code, std::move(error));
    }

    static void release_watch(Watch& w) {
        w.removed = true;
        // Out of the reactor's set before the close: curl's descriptor keeps the socket open, so
        // closing ours alone would leave the registration behind.
        if (w.descriptor.is_open()) ::close(w.descriptor.release());
    }

    void drop_watches() {
        for (auto& [s, w] : watches_) release_watch(*w);
        watches_.clear();
    }

    const std::shared_ptr<ConnectionCache> cache_;
    std::shared_ptr<Transfer> transfer_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    asio::steady_timer idle_timer_;
    unsigned timer_generation_ = 0;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unique_ptr<ConnectionCache::Slot> slot_;
    std::shared_ptr<SocketRun> paused_self_;
    bool added_ = false;
    bool ended_ = false;
    bool aborted_ = false;
    std::exception_ptr abort_error_;
};

namespace {

int socket_callback(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* slot = static_cast<ConnectionCache::Slot*>(user);
    if (slot->run) slot->run->on_socket(s, what);
    return 0;
}

int timer_callback(CURLM*, long timeout_ms, void* user) {
    auto* slot = static_cast<ConnectionCache::Slot*>(user);
    if (slot->run) slot->run->on_timer(timeout_ms);
    return 0;
}

}  // namespace

ConnectionCache::Slot::Slot() {
    multi = curl_multi_init();
    if (!multi) throw std::runtime_error("HTTP engine: curl_multi_init failed");
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, socket_callback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, timer_callback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

ConnectionCache::ConnectionCache(CacheConfig config) : config_(config) { curl_global_once(); }

ConnectionCache::~ConnectionCache() {
    std::thread reaper;
    std::vector<std::unique_ptr<Slot>> idle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        reaper = std::move(reaper_);
        idle.swap(idle_);
    }
    reaper_wake_.notify_all();
    if (reaper.joinable()) reaper.join();
}

void ConnectionCache::start(std::shared_ptr<Transfer> t, std::unique_ptr<Completion> completion,
                            asio::cancellation_slot slot) {
    auto executor = completion->executor();
    t->completion = std::move(completion);
    auto run = std::make_shared<SocketRun>(shared_from_this(), t, executor);
    t->driver = run;
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<SocketRun>(run)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto strong = weak.lock()) strong->abort(aborted_error());
        });
    }
    if (auto s = acquire(t->origin, run))
        asio::post(run->strand(), [run, s = std::move(s)]() mutable { run->begin(std::move(s)); });
}

std::unique_ptr<ConnectionCache::Slot> ConnectionCache::acquire(const std::string& origin,
                                                                const std::shared_ptr<SocketRun>& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
            auto slot = std::move(*it);
            idle_.erase(std::next(it).base());
            ++in_use_;
            return slot;
        }
    }
    if (config_.max_connections == 0 || in_use_ + idle_.size() < config_.max_connections) {
        auto slot = std::make_unique<Slot>();
        ++in_use_;
        return slot;
    }
    if (!idle_.empty()) {
        // At the limit: the least recently used connection to another host makes room.
        auto slot = std::move(idle_.front());
        idle_.erase(idle_.begin());
        ++in_use_;
        return slot;
    }
    waiters_.push_back(run);
    return nullptr;
}

void ConnectionCache::release(std::unique_ptr<Slot> slot, bool reusable) {
    std::unique_ptr<Slot> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --in_use_;
        if (!waiters_.empty()) {
            auto run = std::move(waiters_.front());
            waiters_.pop_front();
            if (!reusable) {
                closing = std::move(slot);
                slot = std::make_unique<Slot>();
            }
            ++in_use_;
            asio::post(run->strand(), [run, s = std::move(slot)]() mutable { run->begin(std::move(s)); });
        } else if (reusable && !stopping_ && idle_.size() < config_.max_idle && room_for(slot->origin)) {
            slot->idle_since = Clock::now();
            idle_.push_back(std::move(slot));
            if (config_.close_idle_after.count() > 0) {
                if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
                if (idle_.size() == 1) reaper_wake_.notify_one();
            }
        } else {
            closing = std::move(slot);
        }
    }
}

bool ConnectionCache::room_for(const std::string& origin) const {
    if (config_.max_idle_per_origin == 0) return true;
    std::size_t same = 0;
    for (const auto& slot : idle_)
        if (slot->origin == origin && ++same >= config_.max_idle_per_origin) return false;
    return true;
}

bool ConnectionCache::forget_waiter(const SocketRun* run) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->get() == run) {
            waiters_.erase(it);
            return true;
        }
    }
    return false;
}

void ConnectionCache::reap() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (idle_.empty()) {
            reaper_wake_.wait(lock);
            continue;
        }
        auto due = idle_.front()->idle_since + config_.close_idle_after;
        if (Clock::now() < due) {
            reaper_wake_.wait_until(lock, due);
            continue;
        }
        auto expired = std::move(idle_.front());
        idle_.erase(idle_.begin());
        lock.unlock();
        expired.reset();
        lock.lock();
    }
}

}  // namespace zelvatro::async::detail
