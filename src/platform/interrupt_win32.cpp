// Interrupt handler on console control events. The handler routine only counts the event on a
// semaphore; the handler's thread turns each count into one notification.
#include "platform/interrupt_win32.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"
#include "platform/os_error.h"

namespace portrayer::platform {

namespace {

// These live for the whole process: the system may run the handler routine on its own thread at
// any moment, also while a handler is being released.
HANDLE g_interrupts = nullptr;  // semaphore, one count per interrupt
HANDLE g_released = nullptr;    // manual-reset event, set while no handler is installed
std::once_flag g_once;
DWORD g_init_error = 0;
bool g_routine_registered = false;  // guarded by g_install_mu
std::mutex g_install_mu;
std::atomic<bool> g_installed{false};

void init_globals() {
    g_interrupts = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    g_released = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (g_interrupts == nullptr || g_released == nullptr) g_init_error = ::GetLastError();
}

void drain_interrupts() {
    while (::WaitForSingleObject(g_interrupts, 0) == WAIT_OBJECT_0) {
    }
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
    if (!g_installed.load()) return TRUE;
    ::ReleaseSemaphore(g_interrupts, 1, nullptr);
    if (ctrl_type == CTRL_CLOSE_EVENT || ctrl_type == CTRL_LOGOFF_EVENT ||
        ctrl_type == CTRL_SHUTDOWN_EVENT) {
        ::WaitForSingleObject(g_released, INFINITE);
    }
    return TRUE;
}

struct InterruptHandler::State {
    std::function<void()> notify;
    HANDLE stop = nullptr;  // manual-reset event
    std::thread thread;

    ~State() {
        if (stop != nullptr) ::CloseHandle(stop);
    }

    void run() {
        const HANDLE handles[2] = {stop, g_interrupts};
        for (;;) {
            const DWORD w = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (w != WAIT_OBJECT_0 + 1) break;  // stop requested (or the wait failed)
            notify();
        }
    }
};

Result<InterruptHandler> InterruptHandler::install(std::function<void()> notify) {
    std::call_once(g_once, init_globals);
    if (g_init_error != 0) return os_error(static_cast<int>(g_init_error));
    std::lock_guard lock(g_install_mu);
    if (g_installed.load()) return make_error("an interrupt handler is already installed");

    auto state = std::make_unique<State>();
    state->notify = std::move(notify);
    state->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state->stop == nullptr) return last_os_error();
    if (!g_routine_registered) {
        if (!::SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) return last_os_error();
        g_routine_registered = true;
    }
    // A parent may have started us with Ctrl-C ignored; the service wants it.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    drain_interrupts();  // interrupts that arrived while no handler was installed were ignored
    ::ResetEvent(g_released);
    g_installed = true;
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return InterruptHandler(std::move(state));
}

InterruptHandler::InterruptHandler(std::unique_ptr<State> state) : state_(std::move(state)) {}
InterruptHandler::InterruptHandler(InterruptHandler&&) noexcept = default;

InterruptHandler& InterruptHandler::operator=(InterruptHandler&& other) noexcept {
    if (this != &other) {
        InterruptHandler old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

InterruptHandler::~InterruptHandler() {
    if (!state_) return;
    std::lock_guard lock(g_install_mu);
    g_installed = false;
    ::SetEvent(state_->stop);
    state_->thread.join();
    state_->notify = nullptr;
    // Lets a close, logoff or shutdown handler return: the program is done with its shutdown.
    ::SetEvent(g_released);
}

}  // namespace portrayer::platform
