#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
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

}  // namespace

TEST(InterruptHandler, EachSignalBecomesOneNotification) {
    Counter counter;
    auto handler = InterruptHandler::install(counter.notify());
    ASSERT_TRUE(handler.ok()) << handler.error().message;
    ::raise(SIGINT);
    EXPECT_EQ(counter.wait_for(1), 1);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    ::raise(SIGINT);
    EXPECT_EQ(counter.wait_for(4), 4);
}

TEST(InterruptHandler, OnlyOneAtATime) {
    Counter counter;
    auto first = InterruptHandler::install(counter.notify());
    ASSERT_TRUE(first.ok());
    auto second = InterruptHandler::install(counter.notify());
    EXPECT_FALSE(second.ok());
}

TEST(InterruptHandler, AfterReleaseInterruptsAreIgnoredAndNotReplayed) {
    Counter first_counter;
    {
        auto handler = InterruptHandler::install(first_counter.notify());
        ASSERT_TRUE(handler.ok());
    }
    // Would end the test process if the default action were back in place.
    ::raise(SIGINT);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(first_counter.count, 0);

    Counter second_counter;
    auto again = InterruptHandler::install(second_counter.notify());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(second_counter.wait_for(0), 0);
    ::raise(SIGINT);
    EXPECT_EQ(second_counter.wait_for(1), 1);
}
