// Spawning tasks with a join handle.
//
//   JoinHandle<int> handle = spawn(runtime.executor(), compute(42));
//   Result<int> value = co_await handle.join();   // an Error if compute threw
//
// A task that ends with an exception ("abnormally") is reported to the joiner as an Error; the
// exception never reaches the scheduler threads. Dropping the handle detaches the task.
// Fire-and-forget tasks may also use asio::co_spawn(executor, task, asio::detached) directly.
//
// Pass a coroutine its inputs as parameters, not lambda captures: a lambda temporary dies before
// the coroutine it started has run.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/error.h"
#include "runtime/oneshot.h"

namespace portrayer::runtime {

// What joining a task gives: Status for a task of type void, else Result<T>.
template <class T>
using JoinResult = std::conditional_t<std::is_void_v<T>, Status, Result<T>>;

namespace detail {

inline Error abnormal_end_error(std::exception_ptr exception) {
    try {
        std::rethrow_exception(std::move(exception));
    } catch (const std::exception& e) {
        return make_error(std::string("task ended abnormally: ") + e.what());
    } catch (...) {
        return make_error("task ended abnormally: unknown exception");
    }
}

// Runs `task`, turning an exception that escapes it into an Error.
template <class T>
asio::awaitable<JoinResult<T>> run_catching(asio::awaitable<T> task) {
    std::optional<JoinResult<T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.emplace(Status{});
        } else {
            T value = co_await std::move(task);
            result.emplace(std::move(value));
        }
    } catch (...) {
        result.emplace(abnormal_end_error(std::current_exception()));
    }
    co_return std::move(*result);
}

template <class T>
asio::awaitable<void> run_and_report(asio::awaitable<T> task, OneShotSender<JoinResult<T>> done) {
    JoinResult<T> result = co_await run_catching(std::move(task));
    (void)done.send(std::move(result));  // nobody joining is fine: the result is then dropped
}

}  // namespace detail

template <class T>
class JoinHandle {
public:
    explicit JoinHandle(OneShotReceiver<JoinResult<T>> result) : result_(std::move(result)) {}

    // Waits for the task's end: its value (or Status for void), or an Error when it ended with an
    // exception or was dropped unfinished (its runtime shut down). Join once.
    asio::awaitable<JoinResult<T>> join() {
        std::optional<JoinResult<T>> result = co_await result_.receive();
        if (!result) {
            co_return JoinResult<T>(make_error("task was dropped before it ended"));
        }
        co_return std::move(*result);
    }

    // As join(), blocking a plain thread (or the main thread outside block_on) instead.
    JoinResult<T> join_blocking() {
        std::optional<JoinResult<T>> result = result_.receive_blocking();
        if (!result) {
            return JoinResult<T>(make_error("task was dropped before it ended"));
        }
        return std::move(*result);
    }

private:
    OneShotReceiver<JoinResult<T>> result_;
};

// Starts `task` on `executor` and returns its handle. The task runs whether or not it is joined.
template <class T>
JoinHandle<T> spawn(asio::any_io_executor executor, asio::awaitable<T> task) {
    auto [done, result] = make_oneshot<JoinResult<T>>();
    asio::co_spawn(std::move(executor), detail::run_and_report(std::move(task), std::move(done)),
                   asio::detached);
    return JoinHandle<T>(std::move(result));
}

}  // namespace portrayer::runtime
