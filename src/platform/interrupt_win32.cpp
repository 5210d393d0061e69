// Interrupt handler on console control events. The handler routine only counts the event and sets
// an event that wakes the handler's thread, which turns the count into notifications.
#include "platform/interrupt_win32.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"
#include "platform/interrupt_count.h"
#include "platform/os_error.h"

namespace portrayer::platform {

namespace {

// These live for the whole process: the system may run the handler routine on its own thread at
// any moment, also while a handler is being released.
InterruptCount g_interrupts;
HANDLE g_wake = nullptr;      // auto-reset event, set after each counted interrupt
HANDLE g_released = nullptr;  // manual-reset event, set while no handler is installed
std::once_flag g_once;
DWORD g_init_error = 0;
bool g_routine_registered = false;  // guarded by g_install_mu
bool g_console_events = true;       // guarded by g_install_mu
std::mutex g_install_mu;

void init_globals() {
    g_wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_released = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (g_wake == nullptr || g_released == nullptr) g_init_error = ::GetLastError();
}

}  // namespace

BOOL WINAPI console_ctrl_handler(DWORD ctrl_type) {
    switch (ctrl_type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    // Once released, interrupts are ignored (and still handled, so they cannot disturb the exit).
    if (!g_interrupts.raise()) return TRUE;
    ::SetEvent(g_wake);
    if (ctrl_type == CTRL_CLOSE_EVENT || ctrl_type == CTRL_LOGOFF_EVENT ||
        ctrl_type == CTRL_SHUTDOWN_EVENT) {
        ::WaitForSingleObject(g_released, INFINITE);
    }
    return TRUE;
}

bool request_interrupt() {
    if (!g_interrupts.raise()) return false;
    ::SetEvent(g_wake);  // exists: a handler was installed
    return true;
}

void ignore_console_events() {
    std::lock_guard lock(g_install_mu);
    g_console_events = false;
    if (g_routine_registered) {
        ::SetConsoleCtrlHandler(console_ctrl_handler, FALSE);
        g_routine_registered = false;
    }
}

struct InterruptHandler::State {
    std::function<void()> notify;
    std::atomic<bool> stopping{false};
    HANDLE stop = nullptr;  // manual-reset event
    std::thread thread;

    ~State() {
        if (stop != nullptr) ::CloseHandle(stop);
    }

    void run() {
        const HANDLE handles[2] = {stop, g_wake};
        for (;;) {
            const DWORD w = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (w != WAIT_OBJECT_0 + 1) break;  // stop requested (or the wait failed)
            g_interrupts.deliver(notify, stopping);
        }
    }
};

Result<InterruptHandler> InterruptHandler::install(std::function<void()> notify) {
    std::call_once(g_once, init_globals);
    if (g_init_error != 0) return os_error(static_cast<int>(g_init_error));
    std::lock_guard lock(g_install_mu);
    if (g_interrupts.is_open()) return make_error("an interrupt handler is already installed");

    auto state = std::make_unique<State>();
    state->notify = std::move(notify);
    state->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state->stop == nullptr) return last_os_error();
    if (g_console_events) {
        if (!g_routine_registered) {
            if (!::SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) return last_os_error();
            g_routine_registered = true;
        }
        // A parent may have started us with Ctrl-C ignored; the service wants it.
        ::SetConsoleCtrlHandler(nullptr, FALSE);
    }
    ::ResetEvent(g_released);
    g_interrupts.open();
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return InterruptHandler(state.release());
}

void InterruptHandler::Release::operator()(State* state) const noexcept {
    std::lock_guard lock(g_install_mu);
    g_interrupts.close();
    state->stopping = true;
    ::SetEvent(state->stop);
    state->thread.join();
    state->notify = nullptr;
    // Lets a close, logoff or shutdown handler return: the program is done with its shutdown.
    ::SetEvent(g_released);
    delete state;
}

}  // namespace portrayer::platform
