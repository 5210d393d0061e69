// Console interrupt handler: turns every interrupt request into one call of a notification function.
//
// On POSIX the requests are SIGINT, SIGTERM and SIGHUP. The signal handler itself only writes a byte
// to a pipe; a dedicated thread reads the pipe and calls `notify` once per interrupt, so `notify` may
// do anything an ordinary thread may do (typically: send on a queue).
// On Windows they are the console control events (Ctrl-C, Ctrl-Break, close, logoff, shutdown), each
// reported to the system as handled; the handler routine counts them on a semaphore that the
// dedicated thread turns into notifications (see interrupt_win32.h for close, logoff and shutdown,
// and for the stop requests of a Windows service, which count the same way).
//
// Releasing the handler (destroying it) joins the thread and destroys `notify`; from then on these
// interrupts are ignored, so one that arrives while the program exits cannot disturb the exit.
#pragma once

#include <functional>
#include <memory>

#include "platform/error.h"

namespace portrayer::platform {

class InterruptHandler {
public:
    // Only one handler may be installed at a time.
    static Result<InterruptHandler> install(std::function<void()> notify);

    InterruptHandler(InterruptHandler&&) noexcept = default;
    InterruptHandler& operator=(InterruptHandler&&) noexcept = default;
    ~InterruptHandler() = default;

    struct State;

private:
    // Releases the handler (each platform's half has its own way) and frees its state.
    struct Release {
        void operator()(State* state) const noexcept;
    };
    explicit InterruptHandler(State* state) : state_(state) {}
    std::unique_ptr<State, Release> state_;
};

}  // namespace portrayer::platform
