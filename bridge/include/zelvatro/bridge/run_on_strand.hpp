#pragma once
// Runs a coroutine on a strand and resumes the caller on its own executor: for operations that
// race each other (a parallel group: an exchange against its deadline, a read against its timer).
// asio's cancellation signals are not thread-safe, and the first operation of a group to end
// emits the others' signals where it completes; on an executor run by several threads that is
// sound only where all of them complete on one strand, the group started there too.

#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zelvatro::async {

namespace detail {

// The caller's cancellation on its way to the strand, where alone its signal is emitted.
struct StrandRelay {
    explicit StrandRelay(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
};

}  // namespace detail

// `strand` is a strand (asio::make_strand of the caller's executor), on which `work` runs. Entering
// a strand nobody else holds, and leaving it for the caller's executor, runs on the thread at hand:
// no hop but what the strand needs. A cancellation emitted on the caller's slot reaches `work`
// through a post to the strand.
template <class T>
asio::awaitable<T> run_on_strand(asio::any_io_executor strand, asio::awaitable<T> work) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    if (!caller.is_connected()) co_return co_await asio::co_spawn(std::move(strand), std::move(work), asio::use_awaitable);
    auto relay = std::make_shared<detail::StrandRelay>(strand);
    // Cleared when the caller resumes (as every awaited operation's slot is).
    caller.assign([relay](asio::cancellation_type type) {
        asio::post(relay->strand, [relay, type] { relay->signal.emit(type); });
    });
    co_return co_await asio::co_spawn(std::move(strand), std::move(work),
                                      asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable));
}

}  // namespace zelvatro::async
