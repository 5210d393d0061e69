// A parked coroutine: the completion handler of a suspended operation, kept until someone wakes it.
// The building block of the queue, the one-shot channel and the semaphore.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context_as.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace portrayer::runtime::detail {

class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// The waiters parked on one execution context. Shared by the context's ParkedService and by each
// waiter, so a waiter can unregister itself whatever the order in which the two go.
struct ParkedSet {
    std::mutex mutex;
    bool shut_down = false;
    std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters;
};

// When an io_context shuts down (a Runtime or block_on ending), Asio destroys the handlers of its
// pending operations; this service does the same for the handlers parked in our queues, one-shots
// and semaphores. That frees the abandoned coroutines (their frames would otherwise keep themselves
// alive through the receiver they wait on) and turns a late fire() from a plain thread into a no-op
// instead of a post into a dead context.
class ParkedService : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;

    explicit ParkedService(asio::execution_context& context)
        : asio::execution_context::service(context), set_(std::make_shared<ParkedSet>()) {}

    const std::shared_ptr<ParkedSet>& set() const { return set_; }

private:
    void shutdown() override;

    std::shared_ptr<ParkedSet> set_;
};

// Holds one completion handler. The first fire() posts it to the handler's own executor, so the
// coroutine resumes on the executor it was running on, never inline on the waker's thread; later
// fires do nothing. Safe from any thread. Callers fire after releasing their own locks, which keeps
// the posting (and the scheduler's lock it takes) out of their critical sections.
class Waiter {
    struct Private {};

public:
    // Parks `handler` on its executor's context.
    template <class Handler>
    static WaiterPtr park(Handler handler) {
        auto& context = asio::query(asio::get_associated_executor(handler),
                                    asio::execution::context_as<asio::execution_context&>);
        std::shared_ptr<ParkedSet> set = asio::use_service<ParkedService>(context).set();
        auto waiter = std::make_shared<Waiter>(Private{}, make_wake(std::move(handler)), set);
        std::lock_guard lock(set->mutex);
        if (!set->shut_down) {
            set->waiters.emplace(waiter.get(), waiter);
        }
        return waiter;
    }

    Waiter(Private, std::function<void()> wake, std::shared_ptr<ParkedSet> set)
        : wake_(std::move(wake)), set_(std::move(set)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { forget(set_); }

    void fire() {
        std::shared_ptr<ParkedSet> set;
        {
            // Posting under our own lock: a shutdown that takes the handler either comes before
            // (nothing to post) or after the post (the context then destroys the posted handler).
            std::lock_guard lock(mutex_);
            if (wake_) {
                wake_();
                wake_ = nullptr;
            }
            set.swap(set_);
        }
        forget(set);
    }

    // For ParkedService::shutdown: takes the handler out, unposted.
    std::function<void()> take() {
        std::lock_guard lock(mutex_);
        set_.reset();
        return std::move(wake_);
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

    void forget(const std::shared_ptr<ParkedSet>& set) {
        if (set) {
            std::lock_guard lock(set->mutex);
            set->waiters.erase(this);
        }
    }

    std::mutex mutex_;
    std::function<void()> wake_;
    std::shared_ptr<ParkedSet> set_;  // null once fired or taken
};

inline void ParkedService::shutdown() {
    std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> parked;
    {
        std::lock_guard lock(set_->mutex);
        set_->shut_down = true;
        parked.swap(set_->waiters);
    }
    std::vector<std::function<void()>> handlers;
    for (auto& entry : parked) {
        if (WaiterPtr waiter = entry.second.lock()) {
            handlers.push_back(waiter->take());
        }
    }
    // Destroying the handlers destroys the abandoned coroutine frames; no lock is held here, since
    // their destructors may drop senders and permits that fire other waiters.
    handlers.clear();
}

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
            WaiterPtr waiter = Waiter::park(std::move(handler));
            if (!arm(waiter)) {
                waiter->fire();
            }
        },
        asio::use_awaitable);
}

}  // namespace portrayer::runtime::detail
