// Interrupt counting, shared by the POSIX and the Windows interrupt handler. The system's routine
// (a signal handler; a console control routine on a thread of the system's) calls raise() for
// each interrupt and then wakes the handler's thread in its own way (a byte on a pipe, an event);
// the thread calls deliver(), which turns every interrupt counted since its last call into one
// notification. Interrupts are counted only while a handler is installed (open), and those of an
// earlier handler are never replayed to the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace portrayer::platform {

class InterruptCount {
public:
    // Counts one interrupt; false when no handler is installed (the interrupt is ignored).
    // Safe in a signal handler: lock-free atomics only.
    bool raise() {
        if (!open_.load()) return false;
        raised_.fetch_add(1);
        return true;
    }
    // A handler is installed: counting starts afresh.
    void open() {
        delivered_ = raised_.load();
        open_.store(true);
    }
    // The handler is released: interrupts are ignored from now on.
    void close() { open_.store(false); }
    bool is_open() const { return open_.load(); }

    // On the handler's thread: calls notify once for every interrupt counted since the last call,
    // until `stopping` is set.
    void deliver(const std::function<void()>& notify, const std::atomic<bool>& stopping) {
        const uint64_t raised = raised_.load();
        while (delivered_ < raised && !stopping.load()) {
            ++delivered_;
            notify();
        }
    }

private:
    static_assert(std::atomic<bool>::is_always_lock_free);
    static_assert(std::atomic<uint64_t>::is_always_lock_free);
    std::atomic<bool> open_{false};
    std::atomic<uint64_t> raised_{0};
    uint64_t delivered_ = 0;  // the handler's thread's
};

}  // namespace portrayer::platform
