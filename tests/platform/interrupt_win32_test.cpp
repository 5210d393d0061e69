// Console control events as interrupt notifications.
#include "platform/interrupt_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"

using namespace std::chrono_literals;
using portrayer::platform::console_ctrl_handler;
using portrayer::platform::InterruptHandler;

namespace {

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

// GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) reaches every process on the console, so the test
// takes a console of its own (which also gives it one when it runs without any).
void ensure_console() {
    static const bool own = [] {
        ::FreeConsole();
        return ::AllocConsole() != 0;
    }();
    ASSERT_TRUE(own) << ::GetLastError();
}

TEST(InterruptHandlerWin32, GeneratedCtrlCBecomesOneNotification) {
    ensure_console();
    Counter counter;
    auto handler = InterruptHandler::install(counter.notify());
    ASSERT_TRUE(handler.ok()) << handler.error().message;
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    EXPECT_EQ(counter.wait_for(1), 1);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    EXPECT_EQ(counter.wait_for(2), 2);
    // (wine cannot generate Ctrl-Break; the next test hands every event to the routine itself)
}

TEST(InterruptHandlerWin32, EveryControlEventIsOneNotificationReportedAsHandled) {
    Counter counter;
    auto handler = InterruptHandler::install(counter.notify());
    ASSERT_TRUE(handler.ok());
    EXPECT_TRUE(console_ctrl_handler(CTRL_C_EVENT));
    EXPECT_TRUE(console_ctrl_handler(CTRL_BREAK_EVENT));
    EXPECT_EQ(counter.wait_for(2), 2);

    // Close, logoff and shutdown: the system ends the process when the routine returns, so it
    // returns only once the program has released its handler.
    std::vector<std::future<BOOL>> routines;
    for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        routines.push_back(
            std::async(std::launch::async, [event] { return console_ctrl_handler(event); }));
    }
    EXPECT_EQ(counter.wait_for(5), 5);
    for (auto& r : routines) EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
    { InterruptHandler released = std::move(handler).value(); }
    for (auto& r : routines) {
        ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(r.get());
    }
    EXPECT_EQ(counter.count, 5);
}

TEST(InterruptHandlerWin32, OnlyOneAtATime) {
    Counter counter;
    auto first = InterruptHandler::install(counter.notify());
    ASSERT_TRUE(first.ok());
    auto second = InterruptHandler::install(counter.notify());
    EXPECT_FALSE(second.ok());
}

TEST(InterruptHandlerWin32, AfterReleaseInterruptsAreIgnoredAndNotReplayed) {
    ensure_console();
    Counter first_counter;
    {
        auto handler = InterruptHandler::install(first_counter.notify());
        ASSERT_TRUE(handler.ok());
    }
    // Would end the test process if the default action were back in place.
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    EXPECT_TRUE(console_ctrl_handler(CTRL_CLOSE_EVENT));  // does not wait once released
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first_counter.count, 0);

    Counter second_counter;
    auto again = InterruptHandler::install(second_counter.notify());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(second_counter.wait_for(0), 0);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    EXPECT_EQ(second_counter.wait_for(1), 1);
}

}  // namespace
