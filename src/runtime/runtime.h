// The asynchronous runtime: thin layers over Asio's C++20 coroutines.
//
// How it runs:
//   - Scheduler threads. A Runtime owns one io_context run by N threads (N = hardware threads by
//     default). Long-lived tasks (coordinator, per-picture jobs, commiter, ...) are coroutines
//     spawned on runtime.executor() with spawn() or asio::co_spawn(). They must never block these
//     threads: waiting is always `co_await`.
//   - Blocking pool. A separate set of threads for blocking calls (file and folder operations,
//     joining a thread). `co_await run_blocking(f)` runs f() there and resumes the caller on its
//     own executor with f's result.
//   - Main thread. The program entry drives its main sequence with block_on(rt, run_service()):
//     the awaitable runs on the calling thread (its own small io_context), while everything it
//     spawns runs on the scheduler threads. block_on returns when the awaitable has finished.
//     (JoinHandle::join_blocking waits for a spawned task from a plain thread.)
//   - Plain threads (image workers, the watcher thread) are not runtime threads; they talk to tasks
//     through queues: Sender::send never waits and Receiver::receive_blocking blocks the plain
//     thread.
//
// Primitives (each in its own header, all included here):
//   queue.h      make_queue<T>(): unbounded many-sender one-receiver FIFO, closes when the last
//                sender is dropped and the queue is drained; wait_either() waits on two queues.
//   oneshot.h    make_oneshot<T>(): a single value from any thread to one awaiting coroutine.
//   semaphore.h  Semaphore (fair, first-come first-served, one permit or many), Permit (RAII),
//                AsyncMutex.
//   spawn.h      spawn() with a JoinHandle whose join() reports an exception as an Error.
//
// A coroutine waiting in receive(), acquire(), lock() or join() ignores cancellation, so Asio's
// `||` operator or a parallel group over two of them would wait for both (with Asio 1.22's own
// channels the cancelled receive can lose a record instead). Use wait_either() for two queues.
//
// g++ 12 fault, for every coroutine in this project: a temporary closure or brace-initialised
// aggregate (a lambda with captures, `Task{...}`) written inside a co_await expression is destroyed
// twice. Name it first:
//     auto read = [path] { ... };
//     auto bytes = co_await run_blocking(std::move(read));
// Temporaries of classes with constructors (std::string, std::vector, Result) are not affected.
//
// Shutdown: destroying the Runtime stops the scheduler and joins all its threads. Tasks still
// running are abandoned: never resumed, their frames destroyed (releasing the queue ends and
// permits they hold), so a stuck task cannot hang the exit, and a late send from a plain thread to
// an abandoned task just hands its record back. The frames go in no set order, so nothing a frame
// owns may wait, when destroyed, for what another task still holds (it may be destroyed later).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"

namespace portrayer::runtime {

struct RuntimeOptions {
    std::size_t worker_threads = 0;    // 0: the number of hardware threads
    std::size_t blocking_threads = 0;  // 0: twice the hardware threads, at least 8
};

struct Runtime {
public:
    // Starts the threads and registers this runtime as the process's current one (if none is).
    // Throws std::system_error when a thread cannot be started; build() reports that as an Error.
    explicit Runtime(RuntimeOptions options = {});
    static Result<std::unique_ptr<Runtime>> build(RuntimeOptions options = {});

    // Stops the scheduler and the blocking pool and joins their threads. Tasks still running are
    // abandoned; a blocking call in progress is waited for.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Where tasks are spawned.
    asio::any_io_executor executor();
    // The pool for blocking calls (run_blocking uses it).
    asio::any_io_executor blocking_executor();

    std::size_t worker_threads() const { return workers_.size(); }
    std::size_t blocking_threads() const { return blocking_thread_count_; }
    // True on one of this runtime's scheduler threads.
    bool on_scheduler_thread() const;

private:
    void run_worker();

    asio::io_context scheduler_;
    // Keeps the scheduler threads in run() while every task is parked.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    std::size_t blocking_thread_count_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

// The runtime registered by the first live Runtime, or nullptr.
Runtime* current();

namespace detail {

template <class R>
struct BlockingOutcome {
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr exception;
};

}  // namespace detail

// Runs f() on the current runtime's blocking pool and resumes the caller on its own executor with
// f's result; an exception thrown by f is rethrown here. Without a current runtime f runs inline.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");

    Runtime* runtime = current();
    if (runtime == nullptr) {
        co_return f();
    }
    auto [done, outcome_rx] = make_oneshot<detail::BlockingOutcome<R>>();
    asio::post(runtime->blocking_executor(), [f = std::move(f), done = std::move(done)]() mutable {
        detail::BlockingOutcome<R> outcome;
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                outcome.value.emplace();
            } else {
                outcome.value.emplace(f());
            }
        } catch (...) {
            outcome.exception = std::current_exception();
        }
        (void)done.send(std::move(outcome));  // the caller may be gone: then the result is dropped
    });
    std::optional<detail::BlockingOutcome<R>> outcome = co_await outcome_rx.receive();
    if (!outcome) {
        throw std::runtime_error("blocking call dropped: the runtime is shutting down");
    }
    if (outcome->exception) {
        std::rethrow_exception(outcome->exception);
    }
    if constexpr (std::is_void_v<R>) {
        co_return;
    } else {
        co_return std::move(*outcome->value);
    }
}

namespace detail {

template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> task, std::optional<JoinResult<T>>& result) {
    JoinResult<T> value = co_await run_catching(std::move(task));
    result.emplace(std::move(value));
}

}  // namespace detail

// Runs `task` on the calling thread until it has finished (for the program's main thread), while
// the tasks it spawns on runtime.executor() run on the scheduler threads. An exception escaping the
// task becomes an Error, as with spawn(). Never call it on a runtime thread.
template <class T>
JoinResult<T> block_on(Runtime& runtime, asio::awaitable<T> task) {
    (void)runtime;  // the runtime must be alive; the task finds it through executor() and current()
    asio::io_context here(1);
    std::optional<JoinResult<T>> result;
    asio::co_spawn(here, detail::run_into(std::move(task), result), asio::detached);
    here.run();
    if (!result) {
        return JoinResult<T>(make_error("block_on: the task was never resumed"));
    }
    return std::move(*result);
}

}  // namespace portrayer::runtime
