// What the interrupt handler tests of every platform share: a counter of notifications and a way
// to raise one interrupt the way the system does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include "platform/interrupt_win32.h"
#else
#include <signal.h>
#endif

namespace portrayer::platform::interrupt_testing {

using namespace std::chrono_literals;

struct Counter {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;

    std::function<void()> notify() {
        return [this] {
            std::lock_guard lock(mu);
            ++count;
            cv.notify_all();
        };
    }
    // Waits until `n` notifications arrived (or a generous timeout), then a little longer so that
    // extra notifications would show.
    int wait_for(int n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 5s, [&] { return count >= n; });
        lock.unlock();
        std::this_thread::sleep_for(100ms);
        lock.lock();
        return count;
    }
};

// Ctrl-C: SIGINT on POSIX; on Windows the console control routine called as the system calls it.
inline void raise_interrupt() {
#ifdef _WIN32
    console_ctrl_handler(CTRL_C_EVENT);
#else
    ::raise(SIGINT);
#endif
}

}  // namespace portrayer::platform::interrupt_testing
