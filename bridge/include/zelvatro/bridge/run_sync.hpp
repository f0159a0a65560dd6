#pragma once
// Runs a coroutine to completion on a private event loop on the calling thread: the one bridge
// from blocking calls to coroutine code. Creates no thread.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "zelvatro/bridge/cancel_token.hpp"

namespace zelvatro::async {

namespace detail {

template <class T>
struct RunSlot {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct RunSlot<void> {
    std::exception_ptr error;
};

using LoopWork = asio::executor_work_guard<asio::io_context::executor_type>;

// Parameters by value: the awaitable must not refer into the caller's frame. The frame holds
// `work` on the loop until the body ends (or its frame is destroyed unfinished): a strand that
// another thread has marked scheduled but not yet posted to the loop would otherwise let the loop
// run out of work before the body ever starts.
template <class T>
asio::awaitable<void> run_sync_body(asio::awaitable<T> work, std::shared_ptr<graph::CancelToken> child,
                                    RunSlot<T>* slot, LoopWork loop_work) {
    try {
        if (child && child->is_cancelled()) throw graph::CancelledException("run_sync execution entry");
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
        } else {
            slot->value.emplace(co_await std::move(work));
        }
    } catch (...) {
        slot->error = std::current_exception();
    }
    loop_work.reset();
}

}  // namespace detail

// `token` is borrowed and may be null. A token cancelled before the call gives
// CancelledException("run_sync entry"); a cancellation while the coroutine runs gives
// CancelledException("run_sync inner abort") whatever escaped, or the coroutine's own value when
// it catches the abort and returns.
template <class T>
T run_sync(asio::awaitable<T> work, graph::CancelToken* token = nullptr) {
    if (token && token->is_cancelled()) throw graph::CancelledException("run_sync entry");

    asio::io_context loop;
    detail::RunSlot<T> slot;

    if (!token) {
        asio::co_spawn(loop.get_executor(),
                       detail::run_sync_body<T>(std::move(work), nullptr, &slot, asio::make_work_guard(loop)),
                       asio::detached);
        loop.run();
        if (slot.error) std::rethrow_exception(slot.error);
    } else {
        std::shared_ptr<graph::CancelToken> child = token->fork();
        asio::any_io_executor strand = child->bind_executor(loop.get_executor());
        graph::CancelExecutorLease lease(child);
        {
            // The body is spawned from the strand so that an emission queued by bind_executor for an
            // already cancelled child runs first (and finds no coroutine); the entry test covers it.
            auto body = detail::run_sync_body<T>(std::move(work), child, &slot, asio::make_work_guard(loop));
            asio::post(strand, [strand, child, &body] {
                asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(child->slot(), asio::detached));
            });
            loop.run();
        }
        if (slot.error) {
            if (token->is_cancelled()) throw graph::CancelledException("run_sync inner abort");
            std::rethrow_exception(slot.error);
        }
    }

    if constexpr (!std::is_void_v<T>) {
        if (!slot.value) throw std::logic_error("async::run_sync: the coroutine never completed");
        return std::move(*slot.value);
    }
}

}  // namespace zelvatro::async
