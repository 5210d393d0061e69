// The POSIX interrupt handler: every stop signal counts.
#include <gtest/gtest.h>
#include <signal.h>

#include "interrupt_fixture.h"
#include "platform/interrupt.h"

namespace portrayer::platform::interrupt_testing {
namespace {

TEST(InterruptHandlerPosix, SigintSigtermAndSighupEachBecomeOneNotification) {
    Counter counter;
    auto handler = InterruptHandler::install(counter.notify());
    ASSERT_TRUE(handler.ok()) << handler.error().message;
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    ::raise(SIGINT);
    EXPECT_EQ(counter.wait_for(3), 3);
    { InterruptHandler released = std::move(handler).value(); }
    // Ignored once released: the process goes on.
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    EXPECT_EQ(counter.wait_for(3), 3);
}

}  // namespace
}  // namespace portrayer::platform::interrupt_testing
