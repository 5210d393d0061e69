// Interrupt handler on POSIX signals with a self-pipe: the signal handler counts the interrupt and
// writes one byte to wake the handler's thread, which turns the count into notifications.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"
#include "platform/interrupt_count.h"
#include "platform/os_error.h"

namespace portrayer::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe and the count live for the whole process: a handler still running on another thread
// while the handler is being released must never write to a closed (or reused) descriptor.
int g_pipe_read = -1;
int g_pipe_write = -1;
std::once_flag g_pipe_once;
int g_pipe_errno = 0;
InterruptCount g_interrupts;
std::mutex g_install_mu;

extern "C" void on_signal(int) {
    int saved = errno;
    char byte = 's';
    // A full pipe already holds a wake-up.
    if (g_interrupts.raise()) (void)!::write(g_pipe_write, &byte, 1);
    errno = saved;
}

void make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe_errno = errno;
        return;
    }
    g_pipe_read = fds[0];
    g_pipe_write = fds[1];
}

void set_disposition(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

struct InterruptHandler::State {
    std::function<void()> notify;
    std::atomic<bool> stopping{false};
    std::thread thread;

    void run() {
        char buf[256];
        while (!stopping.load()) {
            pollfd pfd{g_pipe_read, POLLIN, 0};
            if (::poll(&pfd, 1, -1) < 0) continue;  // EINTR
            while (::read(g_pipe_read, buf, sizeof buf) > 0) {
            }
            g_interrupts.deliver(notify, stopping);
        }
    }
};

Result<InterruptHandler> InterruptHandler::install(std::function<void()> notify) {
    std::call_once(g_pipe_once, make_pipe);
    if (g_pipe_read < 0) return os_error(g_pipe_errno);
    std::lock_guard lock(g_install_mu);
    if (g_interrupts.is_open()) return make_error("an interrupt handler is already installed");

    auto state = std::make_unique<State>();
    state->notify = std::move(notify);
    // Counting first, so that a signal that comes as soon as the disposition is set is not lost.
    g_interrupts.open();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            Error err = last_os_error();
            set_disposition(SIG_DFL);
            g_interrupts.close();
            return err;
        }
    }
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return InterruptHandler(state.release());
}

void InterruptHandler::Release::operator()(State* state) const noexcept {
    std::lock_guard lock(g_install_mu);
    set_disposition(SIG_IGN);
    g_interrupts.close();
    state->stopping = true;
    char byte = 'q';
    (void)!::write(g_pipe_write, &byte, 1);  // wakes the thread; if the pipe is full it is awake
    state->thread.join();
    state->notify = nullptr;
    delete state;
}

}  // namespace portrayer::platform
