// One-shot channel: one value, one sender, one receiver.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   tx.send(reply);                      // from any thread; hands the value back if rx is gone
//   auto reply = co_await rx.receive();  // std::nullopt when tx was dropped without sending
#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.h"

namespace portrayer::runtime {

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable changed;  // for receive_blocking
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaiterPtr waiter;

    bool ready() const { return value.has_value() || !sender_alive; }

    bool arm(WaiterPtr w) {
        std::lock_guard lock(mutex);
        if (ready()) {
            return false;
        }
        waiter = std::move(w);
        return true;
    }
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    // Dropping an unused sender wakes the receiver with std::nullopt.
    ~OneShotSender() { release(); }

    // Delivers the value and returns std::nullopt; callable from any thread. Hands the value back
    // when the receiver is gone or this sender was already used.
    [[nodiscard]] std::optional<T> send(T value) {
        if (!state_) {
            return std::optional<T>(std::move(value));
        }
        auto state = std::move(state_);
        detail::WaiterPtr waiter;
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive) {
                return std::optional<T>(std::move(value));
            }
            state->value.emplace(std::move(value));
            waiter = std::move(state->waiter);
        }
        state->changed.notify_all();
        if (waiter) {
            waiter->fire();
        }
        return std::nullopt;
    }

    // True when the receiver is gone.
    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    void release() {
        if (!state_) {
            return;
        }
        auto state = std::move(state_);
        detail::WaiterPtr waiter;
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            waiter = std::move(state->waiter);
        }
        state->changed.notify_all();
        if (waiter) {
            waiter->fire();
        }
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { release(); }

    // The value, or std::nullopt when the sender was dropped without sending. Resumes on the
    // awaiting coroutine's executor. Not cancellable. A second receive gives std::nullopt.
    asio::awaitable<std::optional<T>> receive() {
        if (!state_) {
            co_return std::nullopt;
        }
        bool ready = false;
        {
            std::lock_guard lock(state_->mutex);
            ready = state_->ready();
        }
        if (!ready) {
            auto arm = [state = state_](detail::WaiterPtr w) { return state->arm(std::move(w)); };
            co_await detail::park(arm);
        }
        std::optional<T> value;
        {
            std::lock_guard lock(state_->mutex);
            value.swap(state_->value);
        }
        co_return value;
    }

    // For plain threads (never on a runtime thread): blocks until the value or the sender's end.
    std::optional<T> receive_blocking() {
        if (!state_) {
            return std::nullopt;
        }
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->ready(); });
        std::optional<T> value;
        value.swap(state_->value);
        return value;
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    void release() {
        if (!state_) {
            return;
        }
        auto state = std::move(state_);
        std::optional<T> dropped;  // declared first: destroyed after the lock is released
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        state->waiter.reset();
        dropped.swap(state->value);
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace portrayer::runtime
