// Fair counting semaphore and an asynchronous mutex built on it.
//
//   Semaphore limiter(32);
//   Permit permit = co_await limiter.acquire();   // waits first-come first-served
//   ...                                           // the permit goes back when `permit` is dropped
//
// A caller may take several permits at once (`acquire(n)`), as a budget of bytes does: a request
// larger than the whole semaphore takes all of it, so it waits until every holder is gone and then
// holds it alone (a semaphore of no permits at all serves nobody).
//
// Fairness: released permits go straight to the longest waiter, so a newcomer can never overtake
// the queue, even when it asks at the very moment of the release. A waiter that asks for more than
// is free holds back the ones behind it: a large request is never starved by small ones.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/waiter.h"

namespace portrayer::runtime {

namespace detail {

struct SemaphoreState {
    std::mutex mutex;
    std::size_t capacity = 0;
    std::size_t available = 0;
    struct Waiting {
        WaiterPtr waiter;
        std::size_t count;
    };
    // First in, first served; each one already owns its permits when fired.
    std::deque<Waiting> waiters;

    // A request for more than there are takes them all; a semaphore of none never serves one.
    std::size_t clamped(std::size_t count) const {
        return capacity == 0 ? count : std::min(count, capacity);
    }

    // Takes `count` permits when they are free and nobody waits before us.
    bool try_take(std::size_t count) {
        std::lock_guard lock(mutex);
        if (available >= count && waiters.empty()) {
            available -= count;
            return true;
        }
        return false;
    }

    // Takes `count` permits at once (returns false) or queues `w` to be handed them later.
    bool arm(WaiterPtr w, std::size_t count) {
        std::lock_guard lock(mutex);
        if (available >= count && waiters.empty()) {
            available -= count;
            return false;
        }
        waiters.push_back(Waiting{std::move(w), count});
        return true;
    }

    void give_back(std::size_t count) {
        std::vector<WaiterPtr> served;
        {
            std::lock_guard lock(mutex);
            available += count;
            while (!waiters.empty() && waiters.front().count <= available) {
                available -= waiters.front().count;
                served.push_back(std::move(waiters.front().waiter));
                waiters.pop_front();
            }
        }
        for (WaiterPtr& next : served) next->fire();
    }
};

}  // namespace detail

// Held permits (one, or a request's count). Move-only; gives them back when dropped or on
// release(). It keeps the semaphore's state alive, so it may outlive the Semaphore object itself.
class Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() {
        if (auto state = std::move(state_)) {
            state->give_back(std::exchange(count_, 0));
        }
    }
    explicit operator bool() const { return state_ != nullptr; }
    // The permits held: what was asked for, or the whole semaphore for a larger request.
    std::size_t count() const { return count_; }

private:
    friend class Semaphore;
    Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}

    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
        state_->capacity = permits;
        state_->available = permits;
    }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for `count` permits (at most all of them), first-come first-served. Resumes on the
    // awaiting coroutine's executor. Not cancellable.
    asio::awaitable<Permit> acquire(std::size_t count = 1) {
        auto state = state_;
        const std::size_t taken = state->clamped(count);
        if (!state->try_take(taken)) {
            auto arm = [state, taken](detail::WaiterPtr w) {
                return state->arm(std::move(w), taken);
            };
            co_await detail::park(arm);
        }
        co_return Permit(std::move(state), taken);
    }

    // `count` permits (at most all of them) if they are free and nobody is waiting; never waits.
    std::optional<Permit> try_acquire(std::size_t count = 1) {
        const std::size_t taken = state_->clamped(count);
        if (state_->try_take(taken)) {
            return Permit(state_, taken);
        }
        return std::nullopt;
    }

    // Permits free right now (a snapshot).
    std::size_t available() const {
        std::lock_guard lock(state_->mutex);
        return state_->available;
    }
    std::size_t capacity() const { return state_->capacity; }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

// Mutual exclusion for coroutines: a waiting lock() suspends the coroutine, not its thread.
class AsyncMutex {
public:
    using Guard = Permit;

    AsyncMutex() : permits_(1) {}

    // Waits for the lock, first-come first-served; the lock is held until the Guard is dropped.
    asio::awaitable<Guard> lock() { return permits_.acquire(); }

private:
    Semaphore permits_;
};

}  // namespace portrayer::runtime
