// Console control events as interrupt notifications: what only Windows has.
#include "platform/interrupt_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <future>
#include <vector>

#include "interrupt_fixture.h"
#include "platform/interrupt.h"

namespace portrayer::platform::interrupt_testing {
namespace {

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
    { InterruptHandler released = std::move(handler).value(); }
    // Would end the test process if the default action were back in place.
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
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
    // Once released, a close does not wait and counts for no one.
    EXPECT_TRUE(console_ctrl_handler(CTRL_CLOSE_EVENT));
    EXPECT_EQ(counter.count, 5);
}

// The service's stop and shutdown controls come in this way: one notification each, like Ctrl-C,
// and nothing once the handler is released.
TEST(InterruptHandlerWin32, RequestedInterruptIsOneNotificationWhileInstalled) {
    EXPECT_FALSE(request_interrupt());
    Counter counter;
    auto handler = InterruptHandler::install(counter.notify());
    ASSERT_TRUE(handler.ok());
    EXPECT_TRUE(request_interrupt());
    EXPECT_EQ(counter.wait_for(1), 1);
    EXPECT_TRUE(request_interrupt());
    EXPECT_TRUE(console_ctrl_handler(CTRL_C_EVENT));
    EXPECT_EQ(counter.wait_for(3), 3);
    { InterruptHandler released = std::move(handler).value(); }
    EXPECT_FALSE(request_interrupt());
    EXPECT_EQ(counter.count, 3);
}

}  // namespace
}  // namespace portrayer::platform::interrupt_testing
