// Fair counting semaphore and an asynchronous mutex built on it.
//
//   Semaphore limiter(32);
//   Permit permit = co_await limiter.acquire();   // waits first-come first-served
//   ...                                           // the permit goes back when `permit` is dropped
//
// Fairness: a released permit is handed straight to the longest waiter, so a newcomer can never
// overtake the queue, even when it asks at the very moment of the release.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.h"

namespace portrayer::runtime {

namespace detail {

struct SemaphoreState {
    std::mutex mutex;
    std::size_t available = 0;
    std::deque<WaiterPtr>
        waiters;  // first in, first served; each one already owns its permit when fired

    // Takes a permit when one is free and nobody waits before us.
    bool try_take() {
        std::lock_guard lock(mutex);
        if (available > 0 && waiters.empty()) {
            --available;
            return true;
        }
        return false;
    }

    // Takes a permit at once (returns false) or queues `w` to be handed one later.
    bool arm(WaiterPtr w) {
        std::lock_guard lock(mutex);
        if (available > 0 && waiters.empty()) {
            --available;
            return false;
        }
        waiters.push_back(std::move(w));
        return true;
    }

    void give_back() {
        WaiterPtr next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                ++available;
            } else {
                next = std::move(waiters.front());
                waiters.pop_front();
            }
        }
        if (next) {
            next->fire();
        }
    }
};

}  // namespace detail

// One held permit. Move-only; gives the permit back when dropped or on release(). It keeps the
// semaphore's state alive, so it may outlive the Semaphore object itself.
class Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() {
        if (auto state = std::move(state_)) {
            state->give_back();
        }
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
        state_->available = permits;
    }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for a permit, first-come first-served. Resumes on the awaiting coroutine's executor.
    // Not cancellable.
    asio::awaitable<Permit> acquire() {
        auto state = state_;
        if (!state->try_take()) {
            auto arm = [state](detail::WaiterPtr w) { return state->arm(std::move(w)); };
            co_await detail::park(arm);
        }
        co_return Permit(std::move(state));
    }

    // A permit if one is free and nobody is waiting; never waits.
    std::optional<Permit> try_acquire() {
        if (state_->try_take()) {
            return Permit(state_);
        }
        return std::nullopt;
    }

    // Permits free right now (a snapshot).
    std::size_t available() const {
        std::lock_guard lock(state_->mutex);
        return state_->available;
    }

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
