// Interrupt handler on POSIX signals with a self-pipe: the signal handler writes one byte, the
// handler's thread turns each byte into one notification.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"
#include "platform/os_error.h"

namespace portrayer::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe lives for the whole process: a handler still running on another thread while the
// handler is being released must never write to a closed (or reused) descriptor.
int g_pipe_read = -1;
int g_pipe_write = -1;
std::once_flag g_pipe_once;
int g_pipe_errno = 0;
std::atomic<bool> g_installed{false};

extern "C" void on_signal(int) {
    int saved = errno;
    char byte = 's';
    (void)!::write(g_pipe_write, &byte, 1);  // a full pipe already holds pending interrupts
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

void drain_pipe() {
    char buf[256];
    while (::read(g_pipe_read, buf, sizeof buf) > 0) {
    }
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
            ssize_t n = ::read(g_pipe_read, buf, sizeof buf);
            for (ssize_t i = 0; i < n && !stopping.load(); ++i) {
                if (buf[i] == 's') notify();
            }
        }
    }
};

Result<InterruptHandler> InterruptHandler::install(std::function<void()> notify) {
    std::call_once(g_pipe_once, make_pipe);
    if (g_pipe_read < 0) return os_error(g_pipe_errno);
    if (g_installed.exchange(true)) return make_error("an interrupt handler is already installed");
    drain_pipe();  // interrupts that arrived while no handler was installed were ignored

    auto state = std::make_unique<State>();
    state->notify = std::move(notify);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            Error err = last_os_error();
            set_disposition(SIG_DFL);
            g_installed = false;
            return err;
        }
    }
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
    set_disposition(SIG_IGN);
    state_->stopping = true;
    char byte = 'q';
    (void)!::write(g_pipe_write, &byte,
                   1);  // wakes the thread; if the pipe is full it is awake anyway
    state_->thread.join();
    state_->notify = nullptr;
    g_installed = false;
}

}  // namespace portrayer::platform
