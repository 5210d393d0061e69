// The interrupt handler on every platform, and the counting its two halves share.
#include "platform/interrupt.h"

#include <gtest/gtest.h>

#include "interrupt_fixture.h"
#include "platform/interrupt_count.h"

namespace portrayer::platform::interrupt_testing {
namespace {

TEST(InterruptCount, CountsOnlyWhileOpenAndNeverReplaysAnEarlierHandlersInterrupts) {
    InterruptCount interrupts;
    std::atomic<bool> stopping{false};
    int notified = 0;
    const std::function<void()> notify = [&] { ++notified; };

    EXPECT_FALSE(interrupts.raise());  // no handler yet
    interrupts.open();
    EXPECT_TRUE(interrupts.raise());
    EXPECT_TRUE(interrupts.raise());
    interrupts.deliver(notify, stopping);
    EXPECT_EQ(notified, 2);
    interrupts.deliver(notify, stopping);
    EXPECT_EQ(notified, 2);  // each once

    // Counted but not delivered when the handler goes: the next one does not get it.
    EXPECT_TRUE(interrupts.raise());
    interrupts.close();
    EXPECT_FALSE(interrupts.raise());
    interrupts.open();
    interrupts.deliver(notify, stopping);
    EXPECT_EQ(notified, 2);

    // A handler being released stops delivering at once.
    interrupts.raise();
    stopping = true;
    interrupts.deliver(notify, stopping);
    EXPECT_EQ(notified, 2);
}

TEST(InterruptHandler, EachInterruptBecomesOneNotification) {
    Counter counter;
    auto handler = InterruptHandler::install(counter.notify());
    ASSERT_TRUE(handler.ok()) << handler.error().message;
    raise_interrupt();
    EXPECT_EQ(counter.wait_for(1), 1);
    raise_interrupt();
    raise_interrupt();
    raise_interrupt();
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
    raise_interrupt();
    raise_interrupt();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(first_counter.count, 0);

    Counter second_counter;
    auto again = InterruptHandler::install(second_counter.notify());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(second_counter.wait_for(0), 0);
    raise_interrupt();
    EXPECT_EQ(second_counter.wait_for(1), 1);
}

}  // namespace
}  // namespace portrayer::platform::interrupt_testing
