// Directory watcher on inotify. One thread reads the inotify descriptor, keeps the per-path
// debounce deadlines and hands due events to the sink; an eventfd wakes it for shutdown.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/debounce.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/watcher.h"

namespace portrayer::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_EXCL_UNLINK;

// An IN_MOVED_FROM whose IN_MOVED_TO has not been seen yet. The kernel queues the two together for
// a rename within the folder; one left unpaired this long was a move out of the folder.
constexpr auto kMovePairingWindow = std::chrono::seconds(1);

struct MovedFrom {
    std::optional<FsEventKind> waiting_kind;  // the event the file was still waiting for, if any
    Clock::time_point seen;
};

}  // namespace

struct DirWatcher::State {
    FsEventSink sink;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::thread thread;

    std::mutex mu;                    // guards `watched` and `stopping`
    std::map<int, fs::path> watched;  // watch descriptor -> resolved watched path
    std::map<int, bool> is_folder;    // watch descriptor -> watched path is a folder
    bool stopping = false;

    // Owned by the watcher thread; the watch descriptor tells the events' watches apart.
    DebouncedEvents events;
    std::map<uint32_t, MovedFrom> moves;

    ~State() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void run();
    void handle(const inotify_event& ev, Clock::time_point now);
    void deliver_due(Clock::time_point now);
    int timeout_ms(Clock::time_point now) const;
    bool still_watched(int wd) {
        std::lock_guard lock(mu);
        return watched.count(wd) != 0;
    }
};

void DirWatcher::State::run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(fds, 2, timeout_ms(Clock::now()));
        if (n < 0 && errno != EINTR) break;  // cannot happen with valid descriptors
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            uint64_t count;
            (void)!::read(wake_fd, &count, sizeof count);
            std::lock_guard lock(mu);
            if (stopping) break;
        }
        if (n > 0 && (fds[0].revents & POLLIN) != 0) {
            for (;;) {
                ssize_t len = ::read(inotify_fd, buf, sizeof buf);
                if (len <= 0) break;  // EAGAIN: drained
                auto now = Clock::now();
                for (char* p = buf; p < buf + len;) {
                    auto* ev = reinterpret_cast<inotify_event*>(p);
                    handle(*ev, now);
                    p += sizeof(inotify_event) + ev->len;
                }
            }
        }
        deliver_due(Clock::now());
    }
    // Events still waiting for their delay are dropped here.
    events.waiting.clear();
}

void DirWatcher::State::handle(const inotify_event& ev, Clock::time_point now) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        sink(FsEvent{FsEventKind::rescan, {}});
        return;
    }
    fs::path base;
    bool folder = false;
    {
        std::lock_guard lock(mu);
        auto it = watched.find(ev.wd);
        if (it == watched.end()) return;  // unwatched meanwhile
        base = it->second;
        folder = is_folder[ev.wd];
        if ((ev.mask & IN_IGNORED) != 0) {
            // The kernel removed the watch (its folder is gone or it was unwatched).
            watched.erase(it);
            is_folder.erase(ev.wd);
            return;
        }
    }
    if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        events.drop_watch(ev.wd);
        sink(FsEvent{FsEventKind::watch_lost, base});
        return;
    }
    fs::path path = folder ? base / fs::path(ev.name) : base;

    if ((ev.mask & IN_CREATE) != 0) {
        events.created(path, ev.wd, now);
    } else if ((ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
        events.written(path, ev.wd, now);
    } else if ((ev.mask & IN_DELETE) != 0) {
        events.removed(path);
    } else if ((ev.mask & IN_MOVED_FROM) != 0) {
        moves[ev.cookie] = MovedFrom{events.renamed_from(path), now};
    } else if ((ev.mask & IN_MOVED_TO) != 0) {
        auto it = moves.find(ev.cookie);
        if (it == moves.end()) {
            events.created(path, ev.wd, now);  // moved in from elsewhere: a new file here
            return;
        }
        events.renamed_to(path, it->second.waiting_kind, ev.wd, now);
        moves.erase(it);
    }
}

void DirWatcher::State::deliver_due(Clock::time_point now) {
    std::erase_if(moves,
                  [&](const auto& kv) { return now - kv.second.seen >= kMovePairingWindow; });
    for (DebouncedEvents::Due& due : events.take_due(now)) {
        if (!still_watched(due.watch)) continue;
        sink(FsEvent{due.kind, std::move(due.path)});
    }
}

int DirWatcher::State::timeout_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next = events.next_deadline();
    for (const auto& [cookie, m] : moves) {
        auto expiry = m.seen + kMovePairingWindow;
        if (!next || expiry < *next) next = expiry;
    }
    if (!next) return -1;
    return static_cast<int>(wait_time(*next, now).count());
}

Result<DirWatcher> DirWatcher::create(std::chrono::milliseconds debounce_delay, FsEventSink sink) {
    auto state = std::make_unique<State>();
    state->events.delay = debounce_delay;
    state->sink = std::move(sink);
    state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify_fd < 0) return last_os_error();
    state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wake_fd < 0) return last_os_error();
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return DirWatcher(state.release());
}

void DirWatcher::Dispose::operator()(State* state) const noexcept {
    {
        std::lock_guard lock(state->mu);
        state->stopping = true;
    }
    uint64_t one = 1;
    (void)!::write(state->wake_fd, &one, sizeof one);
    if (state->thread.joinable()) state->thread.join();
    // Dropping the sink closes whatever queue it feeds.
    state->sink = nullptr;
    delete state;
}

Status DirWatcher::watch(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::absolute(path, ec);
    if (ec) return from_error_code(ec);
    struct stat st;
    if (::stat(resolved.c_str(), &st) != 0) return last_os_error();
    bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode))
        return make_error("Input watch path is neither a file nor a directory.");

    std::lock_guard lock(state_->mu);
    int wd = ::inotify_add_watch(state_->inotify_fd, resolved.c_str(), kWatchMask);
    if (wd < 0) return last_os_error();
    state_->watched[wd] = resolved;
    state_->is_folder[wd] = folder;
    return {};
}

Status DirWatcher::unwatch(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::absolute(path, ec);
    if (ec) return from_error_code(ec);
    std::lock_guard lock(state_->mu);
    for (auto it = state_->watched.begin(); it != state_->watched.end(); ++it) {
        if (it->second != resolved) continue;
        int wd = it->first;
        state_->watched.erase(it);
        state_->is_folder.erase(wd);
        if (::inotify_rm_watch(state_->inotify_fd, wd) != 0 && errno != EINVAL)
            return last_os_error();
        return {};
    }
    return make_error("Can't unwatch a path that is not watched: " + path_to_utf8(path));
}

}  // namespace portrayer::platform
