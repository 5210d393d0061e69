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
#include <string>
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

// A watched path and the file it names while watched (device and inode).
struct WatchedPath {
    fs::path path;  // resolved
    bool folder = false;
    dev_t device = 0;
    ino_t inode = 0;
};

struct DirWatcher::State {
    FsEventSink sink;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::thread thread;
    std::chrono::milliseconds check_interval{};

    std::mutex mu;                      // guards `watched`, `lost` and `stopping`
    std::map<int, WatchedPath> watched;  // watch descriptor -> what it watches
    std::vector<WatchedPath> lost;       // paths gone, looked for every check interval
    bool stopping = false;

    // Owned by the watcher thread; the watch descriptor tells the events' watches apart.
    DebouncedEvents events;
    std::map<uint32_t, MovedFrom> moves;
    Clock::time_point next_check{};

    ~State() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void run();
    void handle(const inotify_event& ev, Clock::time_point now);
    void lose(int wd, std::string cause);
    void check_paths();
    void deliver_due(Clock::time_point now);
    int timeout_ms(Clock::time_point now);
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
        if (Clock::now() >= next_check) {
            check_paths();
            next_check = Clock::now() + check_interval;
        }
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
        if (it == watched.end()) return;  // unwatched or lost meanwhile
        base = it->second.path;
        folder = it->second.folder;
    }
    if ((ev.mask & IN_DELETE_SELF) != 0) return lose(ev.wd, "deleted");
    if ((ev.mask & IN_MOVE_SELF) != 0) return lose(ev.wd, "moved or renamed");
    if ((ev.mask & IN_UNMOUNT) != 0) return lose(ev.wd, "unmounted");
    // The kernel ended a watch that was neither unwatched nor lost.
    if ((ev.mask & IN_IGNORED) != 0) return lose(ev.wd, "no longer watched by the system");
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

void DirWatcher::State::lose(int wd, std::string cause) {
    fs::path path;
    {
        std::lock_guard lock(mu);
        auto it = watched.find(wd);
        if (it == watched.end()) return;
        path = it->second.path;
        lost.push_back(std::move(it->second));
        watched.erase(it);
        // A moved folder keeps its watch: end it, so that its changes are not followed. (EINVAL
        // when the kernel has ended it already; its IN_IGNORED then finds nothing watched.)
        (void)::inotify_rm_watch(inotify_fd, wd);
    }
    events.drop_watch(wd);
    sink(FsEvent{FsEventKind::watch_lost, std::move(path), std::move(cause)});
}

// Not every loss sends a notice in time: a deleted folder in which a file is still open (the
// service's own log file) sends its delete notice only once that file is closed, a lazy unmount
// none until the file system is released, a folder above the watched one renamed none at all.
void DirWatcher::State::check_paths() {
    // Examined without the lock: a path on a network share can take long to answer.
    std::vector<std::pair<int, WatchedPath>> watching;
    {
        std::lock_guard lock(mu);
        watching.assign(watched.begin(), watched.end());
    }
    for (const auto& [wd, w] : watching) {
        struct stat st;
        if (::stat(w.path.c_str(), &st) != 0) {
            lose(wd, last_os_error().plain());
        } else if (st.st_dev != w.device || st.st_ino != w.inode) {
            lose(wd, "replaced");
        }
    }
    std::vector<WatchedPath> looked_for;
    {
        std::lock_guard lock(mu);
        looked_for = lost;  // with those just found replaced: their path is there again
    }
    for (const WatchedPath& w : looked_for) {
        struct stat st;
        if (::stat(w.path.c_str(), &st) != 0) continue;
        if (w.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
        {
            std::lock_guard lock(mu);
            auto it = std::find_if(lost.begin(), lost.end(),
                                   [&](const WatchedPath& l) { return l.path == w.path; });
            if (it == lost.end()) continue;  // unwatched meanwhile
            int wd = ::inotify_add_watch(inotify_fd, w.path.c_str(), kWatchMask);
            if (wd < 0) continue;  // looked for again at the next check
            watched[wd] = WatchedPath{w.path, w.folder, st.st_dev, st.st_ino};
            lost.erase(it);
        }
        sink(FsEvent{FsEventKind::watch_restored, w.path});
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

int DirWatcher::State::timeout_ms(Clock::time_point now) {
    std::optional<Clock::time_point> next = events.next_deadline();
    bool any_path = false;
    {
        std::lock_guard lock(mu);
        any_path = !watched.empty() || !lost.empty();
    }
    if (any_path && (!next || next_check < *next)) next = next_check;
    for (const auto& [cookie, m] : moves) {
        auto expiry = m.seen + kMovePairingWindow;
        if (!next || expiry < *next) next = expiry;
    }
    if (!next) return -1;
    return static_cast<int>(wait_time(*next, now).count());
}

Result<DirWatcher> DirWatcher::create(std::chrono::milliseconds debounce_delay, FsEventSink sink,
                                      std::chrono::milliseconds check_interval) {
    auto state = std::make_unique<State>();
    state->events.delay = debounce_delay;
    state->check_interval = check_interval;
    state->next_check = Clock::now() + check_interval;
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
    state_->watched[wd] = WatchedPath{resolved, folder, st.st_dev, st.st_ino};
    return {};
}

Status DirWatcher::unwatch(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::absolute(path, ec);
    if (ec) return from_error_code(ec);
    std::lock_guard lock(state_->mu);
    if (std::erase_if(state_->lost, [&](const WatchedPath& w) { return w.path == resolved; }) != 0)
        return {};
    for (auto it = state_->watched.begin(); it != state_->watched.end(); ++it) {
        if (it->second.path != resolved) continue;
        int wd = it->first;
        state_->watched.erase(it);
        if (::inotify_rm_watch(state_->inotify_fd, wd) != 0 && errno != EINVAL)
            return last_os_error();
        return {};
    }
    return make_error("Can't unwatch a path that is not watched: " + path_to_utf8(path));
}

}  // namespace portrayer::platform
