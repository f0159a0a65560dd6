#include "connection_cache.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <typeinfo>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace zelvatro::async::detail {

namespace {

// A duplicate of one of curl's sockets, registered with one execution context's reactor. It is
// kept from one transfer to the next on the same connection, so that a reused connection costs
// no registration, as long as the next transfer runs on the same context.
struct Watch {
    Watch(const asio::any_io_executor& ex, curl_socket_t s) : descriptor(ex), socket(s) {}
    asio::posix::stream_descriptor descriptor;
    const curl_socket_t socket;
    int want = 0;
    // A wait's handler acts only while its generation is current.
    unsigned read_generation = 0;
    unsigned write_generation = 0;
    bool reading = false;
    bool writing = false;

    // No handler of a wait armed before acts any more.
    void forget_waits() {
        ++read_generation;
        ++write_generation;
        if (reading || writing) {
            asio::error_code ignored;
            descriptor.cancel(ignored);
        }
        reading = writing = false;
        want = 0;
    }

    // Out of the reactor's set before the close: curl's descriptor keeps the socket open, so
    // closing ours alone would leave the registration behind.
    void release() {
        forget_waits();
        if (descriptor.is_open()) ::close(descriptor.release());
    }
};

// The watches that transfers on one execution context leave on connections idling in a cache.
// They belong to that context: only a thread running it uses or releases one, and its shutdown
// releases those left, before the reactor they are registered with goes (services shut down
// newest first, and this one is always created after the reactor).
class WatchKeeper final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit WatchKeeper(asio::execution_context& context)
        : asio::execution_context::service(context), owner_(std::make_shared<Owner>()) {
        owner_->keeper = this;
    }

    // How a connection's slot, on any thread, reaches the keeper: only while the context lives.
    // Its mutex also guards the keeper's parked watches.
    struct Owner {
        std::mutex mutex;
        WatchKeeper* keeper = nullptr;  // null once the context began to shut down
        asio::any_io_executor executor;  // one of the context's, for the releases posted to it
    };

    const std::shared_ptr<Owner>& owner() const { return owner_; }

    // On the context: parks `w` under a number for its next transfer here; 0 once the context is
    // shutting down, and the caller keeps the watch.
    std::uint64_t park(std::shared_ptr<Watch> w, const asio::any_io_executor& ex) {
        std::lock_guard<std::mutex> lock(owner_->mutex);
        if (!owner_->keeper) return 0;
        if (!owner_->executor) owner_->executor = unwrapped(ex);
        parked_.emplace(++next_, std::move(w));
        return next_;
    }

    // On the context: the watch parked under `n`, which nobody else can have taken.
    std::shared_ptr<Watch> take(std::uint64_t n) {
        std::lock_guard<std::mutex> lock(owner_->mutex);
        auto it = parked_.find(n);
        if (it == parked_.end()) return nullptr;
        auto w = std::move(it->second);
        parked_.erase(it);
        return w;
    }

    // From any thread: the watch parked under `n` is released on its context; nothing to do once
    // that context began to shut down, which releases it itself, nor for 0, which names no watch.
    static void release(const std::shared_ptr<Owner>& owner, std::uint64_t n) {
        if (n == 0) return;
        std::lock_guard<std::mutex> lock(owner->mutex);
        if (!owner->keeper) return;
        asio::post(owner->executor, [keeper = owner->keeper, n] {
            if (auto w = keeper->take(n)) w->release();
        });
    }

private:
    // The context's executor under any strands, so that the releases hold no strand alive.
    static asio::any_io_executor unwrapped(asio::any_io_executor ex) {
        for (;;) {
            // target<T>() does not check the type.
            using AnyStrand = asio::strand<asio::any_io_executor>;
            using IoStrand = asio::strand<asio::io_context::executor_type>;
            asio::any_io_executor inner;
            if (ex.target_type() == typeid(AnyStrand))
                inner = ex.target<AnyStrand>()->get_inner_executor();
            else if (ex.target_type() == typeid(IoStrand))
                inner = ex.target<IoStrand>()->get_inner_executor();
            else
                return ex;
            ex = std::move(inner);
        }
    }

    void shutdown() override {
        std::map<std::uint64_t, std::shared_ptr<Watch>> left;
        {
            // A strand's executor refers to its service: none may outlive the context here.
            std::lock_guard<std::mutex> lock(owner_->mutex);
            owner_->keeper = nullptr;
            owner_->executor = asio::any_io_executor();
            left.swap(parked_);
        }
        for (auto& [n, w] : left) w->release();
    }

    const std::shared_ptr<Owner> owner_;
    std::map<std::uint64_t, std::shared_ptr<Watch>> parked_;
    std::uint64_t next_ = 0;
};

asio::execution_context::id WatchKeeper::id;

// A parked watch as its connection's slot knows it.
struct KeptWatch {
    std::shared_ptr<WatchKeeper::Owner> owner;
    std::uint64_t number = 0;  // 0: no watch parked, `owner` only names the context that used it last
    curl_socket_t socket = CURL_SOCKET_BAD;
};

int close_socket(void* user, curl_socket_t s);

}  // namespace

// A multi handle and the connection it keeps alive; one transfer at a time.
struct ConnectionCache::Slot {
    CURLM* multi = nullptr;
    std::string origin;
    Clock::time_point idle_since{};
    SocketRun* run = nullptr;  // the transfer driving it; set and cleared on that transfer's strand
    KeptWatch kept;  // the connection's watch, between transfers

    Slot();
    ~Slot();
    // curl's close-socket callback, called by whoever drives or ends the multi handle.
    void closing(curl_socket_t s);
};

// One transfer on its awaiting executor. Everything but abort() and unpause() runs on `strand_`;
// curl is called only from there, and its callbacks only register waits.
class SocketRun final : public Driver, public std::enable_shared_from_this<SocketRun> {
public:
    SocketRun(std::shared_ptr<ConnectionCache> cache, std::shared_ptr<Transfer> t, const asio::any_io_executor& ex)
        : cache_(std::move(cache)),
          transfer_(std::move(t)),
          strand_(asio::make_strand(ex)),
          keeper_(&asio::use_service<WatchKeeper>(asio::query(ex, asio::execution::context))),
          timer_(strand_),
          idle_timer_(strand_) {}

    ~SocketRun() override {
        // Only when the awaiting loop was abandoned with the transfer running.
        if (slot_) {
            if (transfer_ && transfer_->easy) curl_multi_remove_handle(slot_->multi, transfer_->easy);
            drop_watches();
            slot_->run = nullptr;
            cache_->release(std::move(slot_), false);
        }
        if (spare_) spare_->release();
    }

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    // The keeper of the context this transfer runs on: a connection whose watch it holds costs
    // no registration here.
    const WatchKeeper::Owner* home() const { return keeper_->owner().get(); }

    // Runs inside the call that starts the transfer when that caller is on the awaiting
    // executor's thread: whatever ends the transfer from here resumes the caller through the queue.
    void begin(std::unique_ptr<ConnectionCache::Slot> slot) {
        in_begin_ = true;
        begin_here(std::move(slot));
        in_begin_ = false;
    }

    void begin_here(std::unique_ptr<ConnectionCache::Slot> slot) {
        if (aborted_) {
            cache_->release(std::move(slot), true);
            end_unstarted();
            return;
        }
        slot_ = std::move(slot);
        slot_->origin = transfer_->origin;
        slot_->run = this;
        take_kept();
        // A connection keeps the close callback of the transfer that opened it; every transfer
        // on this multi handle names the same slot.
        curl_easy_setopt(transfer_->easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
        curl_easy_setopt(transfer_->easy, CURLOPT_CLOSESOCKETDATA, slot_.get());

        if (curl_multi_add_handle(slot_->multi, transfer_->easy) != CURLM_OK) {
            end(CURLE_FAILED_INIT, nullptr, false);
            return;
        }
        added_ = true;
        if (transfer_->stream && transfer_->options.timeout_ms > 0) {
            transfer_->arm_idle();
            watch_idle();
        }
        // curl asks for its first action from inside the add; nothing else can be queued before it.
        if (due_now_) {
            due_now_ = false;
            act(CURL_SOCKET_TIMEOUT, 0);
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
            self->due_now_ = false;
            if (!self->ended_) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    // curl's socket callback: which directions it waits for on `s`.
    void on_socket(curl_socket_t s, int what) {
        auto it = watches_.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (it != watches_.end()) {
                // Kept aside: the connection may carry the next transfer on the same socket.
                it->second->forget_waits();
                if (spare_) spare_->release();
                spare_ = std::move(it->second);
                watches_.erase(it);
            }
            return;
        }
        if (it == watches_.end()) {
            std::shared_ptr<Watch> watch;
            if (spare_ && spare_->socket == s) {
                watch = std::move(spare_);
            } else {
                // The reactor watches a duplicate, which stays valid whatever curl does with its
                // own number.
                const int copy = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
                if (copy < 0) return;  // curl's own timeouts end the transfer
                watch = std::make_shared<Watch>(strand_.get_inner_executor(), s);
                asio::error_code ec;
                watch->descriptor.assign(copy, ec);
                if (ec) {
                    ::close(copy);
                    return;
                }
            }
            it = watches_.emplace(s, std::move(watch)).first;
        }
        auto& w = it->second;
        if ((what & CURL_POLL_IN) && !(w->want & CURL_POLL_IN)) {
            // A server that writes its header and body apart, without TCP_NODELAY, waits for our
            // acknowledgement of the first part: a delayed one would cost 40 ms per reused connection.
            int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        w->want = what;
        arm(w);
    }

    // curl is about to close `s`: no watch may keep the socket open or stay registered.
    void on_close(curl_socket_t s) {
        if (auto it = watches_.find(s); it != watches_.end()) {
            it->second->release();
            watches_.erase(it);
        }
        if (spare_ && spare_->socket == s) {
            spare_->release();
            spare_.reset();
        }
    }

    // curl's timer callback: -1 stops the timer, 0 asks for an action as soon as possible. A due
    // action is run right after the curl call that asked for it, not through the reactor's timer;
    // a later deadline leaves an earlier armed wait in place, which re-arms itself when it fires.
    void on_timer(long timeout_ms) {
        if (timeout_ms < 0) {
            has_deadline_ = false;
            due_now_ = false;
            return;
        }
        if (timeout_ms == 0) {
            has_deadline_ = false;
            due_now_ = true;
            return;
        }
        due_now_ = false;
        has_deadline_ = true;
        deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
        if (!timer_armed_ || timer_expiry_ > deadline_) arm_timer(deadline_);
    }

private:
    void arm(const std::shared_ptr<Watch>& w) {
        if ((w->want & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::bind_executor(strand_, [self = shared_from_this(), w,
                                                                   generation = w->read_generation](
                                                                      const asio::error_code& ec) {
                                         if (self->ended_ || generation != w->read_generation) return;
                                         w->reading = false;
                                         self->ready(w, CURL_POLL_IN, ec);
                                     }));
        }
        if ((w->want & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     asio::bind_executor(strand_, [self = shared_from_this(), w,
                                                                   generation = w->write_generation](
                                                                      const asio::error_code& ec) {
                                         if (self->ended_ || generation != w->write_generation) return;
                                         w->writing = false;
                                         self->ready(w, CURL_POLL_OUT, ec);
                                     }));
        }
    }

    void ready(const std::shared_ptr<Watch>& w, int direction, const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec && !(w->want & direction)) return;
        const unsigned generation = direction == CURL_POLL_IN ? w->read_generation : w->write_generation;
        act(w->socket, ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        // An ended transfer may have handed the watch on already: it is not ours to read.
        if (ended_) return;
        // Unless curl dropped or closed the watch meanwhile.
        if (generation == (direction == CURL_POLL_IN ? w->read_generation : w->write_generation)) arm(w);
    }

    void act(curl_socket_t s, int mask) {
        int running = 0;
        curl_multi_socket_action(slot_->multi, s, mask, &running);
        check_done();
        after_curl();
    }

    // After every call into curl: an action it wants at once goes through the queue, so a curl
    // that keeps asking cannot starve the loop.
    void after_curl() {
        if (ended_) return;
        if (transfer_->answer_whole && !grace_armed_) watch_grace();
        // A paused transfer waits on nothing that would keep it alive until the consumer resumes it.
        if (transfer_->engine_paused) paused_self_ = shared_from_this();
        if (due_now_ && !kick_posted_) {
            kick_posted_ = true;
            asio::post(strand_, [self = shared_from_this()] {
                self->kick_posted_ = false;
                if (self->ended_ || !self->due_now_) return;
                self->due_now_ = false;
                self->act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
    }

    void arm_timer(Clock::time_point at) {
        timer_armed_ = true;
        timer_expiry_ = at;
        const unsigned wait = ++timer_wait_;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this(), wait](const asio::error_code& ec) {
            if (wait != self->timer_wait_) return;  // replaced by an earlier expiry
            self->timer_armed_ = false;
            if (ec || self->ended_ || !self->has_deadline_) return;
            if (Clock::now() < self->deadline_) {
                self->arm_timer(self->deadline_);
                return;
            }
            self->has_deadline_ = false;
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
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

    // A whole answer whose body goes on: it ends in time, keeping its connection, or is cut here
    // with it. A buffered transfer has no idle timer of its own.
    void watch_grace() {
        grace_armed_ = true;
        idle_timer_.expires_after(transfer_->answer_grace);
        idle_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->ended_) return;
            self->end(CURLE_OK, nullptr, false);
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
        if (reusable && spare_) {
            park_spare();
        } else if (reusable) {
            // Answered before curl had to wait on the socket, so no watch to park; the connection
            // is still this context's to take first, not the most recent one another caller left.
            slot_->kept = KeptWatch{keeper_->owner(), 0, CURL_SOCKET_BAD};
        }
        if (spare_) spare_->release();
        spare_.reset();
        slot_->run = nullptr;
        cache_->release(std::move(slot_), reusable);
        auto t = std::move(transfer_);
        t->complete_here = !in_begin_;
        finish_transfer(t, code, std::move(error));
    }

    void drop_watches() {
        for (auto& [s, w] : watches_) w->release();
        watches_.clear();
    }

    // The watch a connection left in its slot: ours again on the same context, else released.
    // Another context's watch is left to that context; this transfer registers its own.
    void take_kept() {
        if (!slot_->kept.owner) return;
        auto kept = std::exchange(slot_->kept, KeptWatch{});
        if (kept.owner == keeper_->owner())
            spare_ = keeper_->take(kept.number);
        else
            WatchKeeper::release(kept.owner, kept.number);
    }

    void park_spare() {
        const curl_socket_t s = spare_->socket;
        if (const auto n = keeper_->park(spare_, strand_.get_inner_executor())) {
            spare_.reset();
            slot_->kept = KeptWatch{keeper_->owner(), n, s};
        }
    }

    const std::shared_ptr<ConnectionCache> cache_;
    std::shared_ptr<Transfer> transfer_;
    asio::strand<asio::any_io_executor> strand_;
    WatchKeeper* const keeper_;
    asio::steady_timer timer_;
    asio::steady_timer idle_timer_;
    unsigned timer_wait_ = 0;
    Clock::time_point timer_expiry_{};
    bool timer_armed_ = false;
    Clock::time_point deadline_{};
    bool has_deadline_ = false;
    bool due_now_ = false;
    bool kick_posted_ = false;
    bool grace_armed_ = false;
    bool in_begin_ = false;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::shared_ptr<Watch> spare_;  // one curl stopped watching, for the same socket again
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

int close_socket(void* user, curl_socket_t s) {
    static_cast<ConnectionCache::Slot*>(user)->closing(s);
    return ::close(s);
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

ConnectionCache::Slot::~Slot() {
    run = nullptr;
    if (multi) curl_multi_cleanup(multi);
    if (kept.owner) WatchKeeper::release(kept.owner, kept.number);
}

void ConnectionCache::Slot::closing(curl_socket_t s) {
    if (run) run->on_close(s);
    if (kept.owner && kept.socket == s) {
        // The watch's context closes its duplicate when it runs next; the peer learns of the end now.
        ::shutdown(s, SHUT_RDWR);
        WatchKeeper::release(kept.owner, kept.number);
        kept = KeptWatch{};
    }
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
        asio::dispatch(run->strand(), [run, s = std::move(s)]() mutable { run->begin(std::move(s)); });
}

std::unique_ptr<ConnectionCache::Slot> ConnectionCache::acquire(const std::string& origin,
                                                                const std::shared_ptr<SocketRun>& run) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The most recently used connection to the origin, one whose watch this context keeps first:
    // callers on several threads then each reuse their own, with no registration moving between them.
    auto chosen = idle_.rend();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin != origin) continue;
        if (chosen == idle_.rend()) chosen = it;
        if ((*it)->kept.owner.get() == run->home()) {
            chosen = it;
            break;
        }
    }
    if (chosen != idle_.rend()) {
        auto slot = std::move(*chosen);
        idle_.erase(std::next(chosen).base());
        ++in_use_;
        return slot;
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
                if (reaper_parked_) reaper_wake_.notify_one();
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
            // A connection that goes idle during this wait is due only after it ends, so whoever
            // adds one need not wake us: a busy cache costs the reaper no wake-up per call. Only a
            // cache that stayed empty that long waits to be woken.
            if (reaper_wake_.wait_for(lock, config_.close_idle_after) == std::cv_status::timeout && idle_.empty()) {
                reaper_parked_ = true;
                reaper_wake_.wait(lock, [this] { return stopping_ || !idle_.empty(); });
                reaper_parked_ = false;
            }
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
