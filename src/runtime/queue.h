// Unbounded first-in first-out queue with many senders and one receiver.
//
//   auto [tx, rx] = make_queue<Task>();
//   tx.send(task);                       // never waits; hands the record back if rx is gone
//   auto task = co_await rx.receive();   // std::nullopt: every sender gone, all drained
//
// Senders are copyable handles; the queue counts them. When the last one is dropped the receiver
// still gets every queued record, and only then sees "closed". Works between coroutines and plain
// threads alike: receive_blocking() blocks a plain thread, send() may be called from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.h"

namespace portrayer::runtime {

namespace detail {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable changed;  // for receive_blocking
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // The receiver's parked coroutine, if it waits. After a wait_either it may be a waiter that the
    // other queue has already fired; firing it again does nothing.
    WaiterPtr waiter;

    // Under the lock: a record can be taken, or the queue is closed.
    bool ready() const { return !items.empty() || senders == 0; }

    // Parks `w` until the queue is ready; false when it already is.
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

// What a non-waiting take found.
enum class Take { item, empty, closed };

template <class T>
struct TryTake {
    Take kind;
    std::optional<T> item;  // set when kind == Take::item

    bool has_item() const { return kind == Take::item; }
    bool is_empty() const { return kind == Take::empty; }
    bool is_closed() const { return kind == Take::closed; }
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue();

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            release();
            state_ = std::move(copy.state_);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the record and returns std::nullopt; never waits. When the receiver is gone (or this
    // handle was moved from), the record is handed back untouched.
    [[nodiscard]] std::optional<T> send(T value) {
        if (!state_) {
            return std::optional<T>(std::move(value));
        }
        detail::WaiterPtr waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) {
                return std::optional<T>(std::move(value));
            }
            state_->items.push_back(std::move(value));
            waiter = std::move(state_->waiter);
        }
        state_->changed.notify_one();
        if (waiter) {
            waiter->fire();
        }
        return std::nullopt;
    }

    // True when the receiver is gone: every later send hands its record back.
    bool is_closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();

    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) {
            return;
        }
        detail::WaiterPtr waiter;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
            if (last) {
                waiter = std::move(state_->waiter);
            }
        }
        if (last) {
            state_->changed.notify_all();
            if (waiter) {
                waiter->fire();
            }
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Dropping the receiver drops the records still queued; later sends hand theirs back.
    ~Receiver() { release(); }

    // The next record; std::nullopt when the queue is closed (every sender gone, every record
    // taken). Resumes on the awaiting coroutine's executor. Not cancellable: never race two
    // receives with `||` or a parallel group; wait on two queues with wait_either instead.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            TryTake<T> taken = try_take();
            if (taken.kind != Take::empty) {
                co_return std::move(taken.item);
            }
            auto arm = [state = state_](detail::WaiterPtr w) { return state->arm(std::move(w)); };
            co_await detail::park(arm);
        }
    }

    // Takes a record if one is queued, else tells empty from closed; never waits.
    TryTake<T> try_take() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // For plain threads (never call it on a runtime thread): blocks until a record arrives or the
    // queue is closed.
    std::optional<T> receive_blocking() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->ready(); });
        return std::move(take_locked().item);
    }

    // As receive_blocking, but gives up at `deadline` and then reports Take::empty.
    TryTake<T> receive_blocking_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_until(lock, deadline, [&] { return state_->ready(); });
        return take_locked();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    template <class A, class B>
    friend asio::awaitable<void> wait_either(Receiver<A>& a, Receiver<B>& b);

    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    TryTake<T> take_locked() {
        if (!state_->items.empty()) {
            TryTake<T> taken{Take::item, std::move(state_->items.front())};
            state_->items.pop_front();
            return taken;
        }
        return TryTake<T>{state_->senders == 0 ? Take::closed : Take::empty, std::nullopt};
    }

    void release() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->waiter.reset();
        }
        state_.reset();
        // `dropped` goes here, outside the lock: a record's destructor may itself use queues.
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// Completes when either queue has a record or is closed, without taking anything, so no record can
// be lost (unlike cancelling one of two racing receives). The caller then try_takes, starting with
// whichever queue it likes. Resumes on the awaiting coroutine's executor. A closed queue stays
// ready, so once one queue has closed, wait on the other alone.
template <class A, class B>
asio::awaitable<void> wait_either(Receiver<A>& a, Receiver<B>& b) {
    // Parked on both: whichever queue becomes ready first fires it; the other keeps a spent waiter
    // until its next wait replaces it.
    auto arm = [sa = a.state_, sb = b.state_](detail::WaiterPtr w) {
        return sa->arm(w) && sb->arm(std::move(w));
    };
    co_await detail::park(arm);
}

}  // namespace portrayer::runtime
