// A parked coroutine: the completion handler of a suspended operation, kept until someone wakes it.
// The building block of the queue, the one-shot channel and the semaphore.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace portrayer::runtime::detail {

// Holds one completion handler. The first fire() posts it to the handler's own executor, so the
// coroutine resumes on the executor it was running on, never inline on the waker's thread; later
// fires do nothing. Safe from any thread. Callers fire after releasing their own locks, which keeps
// the posting (and the scheduler's lock it takes) out of their critical sections.
class Waiter {
public:
    template <class Handler>
    explicit Waiter(Handler handler) : wake_(make_wake(std::move(handler))) {}

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void fire() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            wake.swap(wake_);
        }
        if (wake) {
            wake();
        }
    }

private:
    template <class Handler>
    static std::function<void()> make_wake(Handler handler) {
        // While parked, the handler keeps its executor's context running, as Asio's own operations
        // do: an io_context driven by run() does not return while a coroutine waits here.
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        // std::function wants a copyable callable; the handler is move-only, so it is shared.
        auto held = std::make_shared<Handler>(std::move(handler));
        return [held, work]() {
            (void)work;
            asio::post(std::move(*held));
        };
    }

    std::mutex mutex_;
    std::function<void()> wake_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Suspends the calling coroutine until it is woken. `arm(waiter)` runs once the coroutine is
// suspended: it either stores the waiter where a later event will fire it and returns true, or
// returns false when the awaited condition already holds (the coroutine is then resumed at once).
// Not cancellable: do not race it inside `||` or a parallel group.
//
// Call it with a named arm: `auto arm = [..](WaiterPtr w) {..}; co_await park(arm);`. g++ 12
// mishandles temporaries with destructors that are passed along inside a co_await expression
// (a lambda capturing a shared_ptr was destroyed twice), so none are created here.
template <class Arm>
asio::awaitable<void> park(const Arm& arm) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [arm](auto handler) mutable {
            auto waiter = std::make_shared<Waiter>(std::move(handler));
            if (!arm(waiter)) {
                waiter->fire();
            }
        },
        asio::use_awaitable);
}

}  // namespace portrayer::runtime::detail
