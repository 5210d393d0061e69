// Directory watcher on ReadDirectoryChangesW. One thread owns every watch: it keeps one overlapped
// read pending per watched folder, waits on their events and on a wake event, keeps the per-path
// debounce deadlines and hands due events to the sink. watch() and unwatch() hand their work to
// that thread, because a read is cancelled when the thread that issued it ends.
#include "platform/watcher_win32.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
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

// Which file a handle has open: its volume and its number there.
struct FileIdentity {
    DWORD volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Subfolders are reported like files (created, renamed, removed); their content is not watched.
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// The system keeps changes that happen between two reads in a buffer of the size of the last read;
// 64 KiB is also the largest a network share accepts.
constexpr DWORD kBufferBytes = 64 * 1024;

struct Watch {
    int id = 0;
    fs::path path;           // the watched path, resolved
    fs::path folder;         // the folder whose changes are read
    std::wstring only_name;  // for a watched file: its name in `folder`; empty for a folder
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;  // manual-reset, signalled when the read completes
    // For a watched folder: the folder `dir` opened, which the path must still name.
    FileIdentity identity;
    OVERLAPPED ov{};
    bool reading = false;
    std::vector<DWORD> buffer =
        std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // DWORD-aligned records
    // The old name of a rename whose new name is still to be read, with the event that the file was
    // still waiting for.
    bool renamed_from_seen = false;
    std::optional<FsEventKind> renamed_from_kind;

    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
        if (reading) {
            ::CancelIoEx(dir, &ov);
            DWORD ignored = 0;
            ::GetOverlappedResult(dir, &ov, &ignored, TRUE);
        }
        if (dir != INVALID_HANDLE_VALUE) ::CloseHandle(dir);
        if (event != nullptr) ::CloseHandle(event);
    }

    Status arm() {
        ::ResetEvent(event);
        ov = OVERLAPPED{};
        ov.hEvent = event;
        if (!::ReadDirectoryChangesW(dir, buffer.data(), kBufferBytes, FALSE, kNotifyFilter,
                                     nullptr, &ov, nullptr)) {
            reading = false;
            return last_os_error();
        }
        reading = true;
        return {};
    }
};

// A watched path that went away, looked for every check interval.
struct LostPath {
    fs::path path;
    bool folder = false;
};

struct Command {
    std::unique_ptr<Watch> add;  // set: start this watch; empty: stop watching `remove`
    fs::path remove;
    std::promise<Status> done;
};

bool same_name(std::wstring_view a, std::wstring_view b) {
    // File names compare without letter case, as the file system does.
    return ::CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool is_folder(const fs::path& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::wstring long_file_name(const fs::path& folder, std::wstring_view name) {
    // Short names are made with a "~"; any other name is long already.
    if (name.find(L'~') == std::wstring_view::npos) return std::wstring(name);
    const fs::path full = folder / fs::path(name);
    const DWORD size = ::GetLongPathNameW(full.c_str(), nullptr, 0);
    if (size == 0) return std::wstring(name);
    std::wstring long_path(size, L'\0');
    const DWORD length = ::GetLongPathNameW(full.c_str(), long_path.data(), size);
    if (length == 0 || length >= size) return std::wstring(name);
    long_path.resize(length);
    // Only the name: the event path keeps the watched folder as it was given.
    return fs::path(long_path).filename().native();
}

std::optional<std::vector<ChangeRecord>> parse_change_records(std::span<const uint8_t> bytes) {
    constexpr size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    std::vector<ChangeRecord> records;
    for (size_t offset = 0;;) {
        // Every comparison subtracts from the size, so no sum can wrap.
        if (bytes.size() - offset < kHeader) return std::nullopt;
        FILE_NOTIFY_INFORMATION info;
        std::memcpy(&info, bytes.data() + offset, kHeader);
        if (info.FileNameLength > bytes.size() - offset - kHeader) return std::nullopt;
        std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), bytes.data() + offset + kHeader, name.size() * sizeof(wchar_t));
        records.push_back(ChangeRecord{info.Action, std::move(name)});
        if (info.NextEntryOffset == 0) return records;
        // The next record starts after this one's name and inside the bytes returned.
        if (info.NextEntryOffset < kHeader + info.FileNameLength ||
            info.NextEntryOffset >= bytes.size() - offset) {
            return std::nullopt;
        }
        offset += info.NextEntryOffset;
    }
}

namespace {

// A watch of `resolved` (a folder, or a file through its folder), not yet reading.
Result<std::unique_ptr<Watch>> open_watch(const fs::path& resolved) {
    const DWORD attrs = ::GetFileAttributesW(resolved.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return last_os_error();
    if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0)
        return make_error("Input watch path is neither a file nor a directory.");

    auto w = std::make_unique<Watch>();
    w->path = resolved;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        w->folder = resolved;
    } else {
        w->folder = resolved.parent_path();
        w->only_name = resolved.filename().native();
    }
    w->dir =
        ::CreateFileW(w->folder.c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (w->dir == INVALID_HANDLE_VALUE) return last_os_error();
    if (w->only_name.empty()) {
        std::optional<FileIdentity> identity = identity_of(w->dir);
        if (!identity) return last_os_error();
        w->identity = *identity;
    }
    w->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (w->event == nullptr) return last_os_error();
    return w;
}

}  // namespace

struct DirWatcher::State {
    FsEventSink sink;
    HANDLE wake = nullptr;  // auto-reset
    std::thread thread;

    std::mutex mu;  // guards `commands` and `stopping`
    std::vector<Command> commands;
    bool stopping = false;

    // Owned by the watcher thread.
    std::vector<std::unique_ptr<Watch>> watches;
    std::vector<LostPath> lost;
    DebouncedEvents events;
    int next_id = 1;
    std::chrono::milliseconds check_interval{};
    Clock::time_point next_check{};

    ~State() {
        if (wake != nullptr) ::CloseHandle(wake);
    }

    Status submit(Command cmd);
    void run();
    void apply(Command& cmd);
    void completed(Watch& w, Clock::time_point now);
    // False when the watch has ended.
    bool handle(Watch& w, DWORD action, std::wstring_view name, Clock::time_point now);
    // Ends a watch's events; a lost one is reported and looked for from then on.
    void end_watch(const Watch& w, std::optional<std::string> lost_cause);
    void remove_watch(const Watch& w);
    void check_paths();
    void deliver_due(Clock::time_point now);
    DWORD timeout_ms(Clock::time_point now) const;
};

Status DirWatcher::State::submit(Command cmd) {
    if (std::this_thread::get_id() == thread.get_id()) {  // called from the sink
        auto result = cmd.done.get_future();
        apply(cmd);
        return result.get();
    }
    auto result = cmd.done.get_future();
    {
        std::lock_guard lock(mu);
        commands.push_back(std::move(cmd));
    }
    ::SetEvent(wake);
    return result.get();
}

void DirWatcher::State::apply(Command& cmd) {
    if (cmd.add) {
        std::unique_ptr<Watch> w = std::move(cmd.add);
        for (const auto& existing : watches) {
            if (existing->path == w->path) {
                cmd.done.set_value({});  // already watched
                return;
            }
        }
        if (watches.size() + 1 >= MAXIMUM_WAIT_OBJECTS) {
            cmd.done.set_value(make_error("too many watched paths"));
            return;
        }
        w->id = next_id++;
        std::erase_if(lost, [&](const LostPath& l) { return l.path == w->path; });
        if (Status st = w->arm(); !st) {
            cmd.done.set_value(std::move(st));
            return;
        }
        watches.push_back(std::move(w));
        cmd.done.set_value({});
        return;
    }
    for (auto it = watches.begin(); it != watches.end(); ++it) {
        if ((*it)->path != cmd.remove) continue;
        end_watch(**it, std::nullopt);
        watches.erase(it);  // cancels its read
        cmd.done.set_value({});
        return;
    }
    if (std::erase_if(lost, [&](const LostPath& l) { return l.path == cmd.remove; }) != 0) {
        cmd.done.set_value({});
        return;
    }
    cmd.done.set_value(
        make_error("Can't unwatch a path that is not watched: " + path_to_utf8(cmd.remove)));
}

void DirWatcher::State::run() {
    for (;;) {
        std::vector<HANDLE> handles{wake};
        for (const auto& w : watches) handles.push_back(w->event);
        const DWORD r = ::WaitForMultipleObjects(DWORD(handles.size()), handles.data(), FALSE,
                                                 timeout_ms(Clock::now()));
        if (r == WAIT_OBJECT_0) {
            std::vector<Command> todo;
            {
                std::lock_guard lock(mu);
                if (stopping) break;
                todo.swap(commands);
            }
            for (auto& cmd : todo) apply(cmd);
        } else if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) {
            completed(*watches[r - WAIT_OBJECT_0 - 1], Clock::now());
        } else if (r == WAIT_FAILED) {
            break;  // cannot happen with valid handles
        }
        deliver_due(Clock::now());
        if (Clock::now() >= next_check) {
            check_paths();
            next_check = Clock::now() + check_interval;
        }
    }
    // Events still waiting for their delay are dropped here; the reads are cancelled.
    events.waiting.clear();
    watches.clear();
    std::lock_guard lock(mu);
    for (auto& cmd : commands) cmd.done.set_value(make_error("the watcher has stopped"));
    commands.clear();
}

void DirWatcher::State::completed(Watch& w, Clock::time_point now) {
    DWORD bytes = 0;
    const bool ok = ::GetOverlappedResult(w.dir, &w.ov, &bytes, FALSE) != 0;
    const DWORD err = ok ? 0 : ::GetLastError();
    w.reading = false;
    bytes = std::min<DWORD>(bytes, static_cast<DWORD>(w.buffer.size() * sizeof(DWORD)));
    if (!ok && err != ERROR_NOTIFY_ENUM_DIR) {
        // The folder went away (deleted, or its volume or share disconnected).
        end_watch(w, os_error(static_cast<int>(err)).plain());
        remove_watch(w);
        return;
    }
    // Copy the records out and read again at once, so that the system buffers as little as
    // possible.
    std::vector<DWORD> records(w.buffer.begin(),
                               w.buffer.begin() + (bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
    if (Status st = w.arm(); !st) {
        end_watch(w, st.error().plain());
        remove_watch(w);
        return;
    }
    if (!ok || bytes == 0) {
        // The system's buffer overflowed: the changes in between are lost.
        w.renamed_from_seen = false;
        sink(FsEvent{FsEventKind::rescan, {}});
        return;
    }
    const auto parsed =
        parse_change_records(std::span(reinterpret_cast<const uint8_t*>(records.data()), bytes));
    if (!parsed) {
        // Malformed records (a share's server sent them): what changed is unknown, as after an
        // overflow.
        w.renamed_from_seen = false;
        sink(FsEvent{FsEventKind::rescan, {}});
        return;
    }
    for (const ChangeRecord& record : *parsed) {
        // The processed list and the destination go by the real name.
        const std::wstring name = long_file_name(w.folder, record.name);
        if (!handle(w, record.action, name, now)) {
            remove_watch(w);
            return;
        }
    }
}

bool DirWatcher::State::handle(Watch& w, DWORD action, std::wstring_view name,
                               Clock::time_point now) {
    const bool paired_rename = action == FILE_ACTION_RENAMED_NEW_NAME && w.renamed_from_seen;
    const std::optional<FsEventKind> carried = w.renamed_from_kind;
    w.renamed_from_seen = false;
    w.renamed_from_kind.reset();

    if (!w.only_name.empty()) {
        // A watched file: only its own name counts; it ends the watch when it is removed or
        // renamed, or replaced by a rename.
        if (!same_name(name, w.only_name)) return true;
        switch (action) {
            case FILE_ACTION_ADDED:
                events.created(w.path, w.id, now);
                return true;
            case FILE_ACTION_MODIFIED:
                events.written(w.path, w.id, now);
                return true;
            case FILE_ACTION_REMOVED:
                end_watch(w, "deleted");
                return false;
            case FILE_ACTION_RENAMED_OLD_NAME:
                end_watch(w, "moved or renamed");
                return false;
            default:
                end_watch(w, "replaced");
                return false;
        }
    }

    const fs::path path = w.folder / fs::path(name);
    switch (action) {
        case FILE_ACTION_ADDED:  // created, or moved in from elsewhere
            events.created(path, w.id, now);
            break;
        case FILE_ACTION_MODIFIED:
            // A subfolder's time stamps change with its content, which is not watched.
            if (!is_folder(path)) events.written(path, w.id, now);
            break;
        case FILE_ACTION_REMOVED:  // removed, or moved out
            events.removed(path);
            break;
        case FILE_ACTION_RENAMED_OLD_NAME:
            w.renamed_from_seen = true;
            w.renamed_from_kind = events.renamed_from(path);
            break;
        case FILE_ACTION_RENAMED_NEW_NAME:
            if (paired_rename) {
                events.renamed_to(path, carried, w.id, now);
            } else {
                events.created(path, w.id, now);  // its old name was never seen: a new file here
            }
            break;
        default:
            break;
    }
    return true;
}

void DirWatcher::State::end_watch(const Watch& w, std::optional<std::string> lost_cause) {
    events.drop_watch(w.id);
    if (!lost_cause) return;
    lost.push_back(LostPath{w.path, w.only_name.empty()});
    sink(FsEvent{FsEventKind::watch_lost, w.path, std::move(*lost_cause)});
}

void DirWatcher::State::remove_watch(const Watch& w) {
    std::erase_if(watches, [&](const auto& p) { return p.get() == &w; });  // cancels its read
}

// Some changes send no notice at all: a watched folder renamed (its handle reads on), a folder
// above it renamed. So the paths are checked too.
void DirWatcher::State::check_paths() {
    for (size_t i = 0; i < watches.size();) {
        Watch& w = *watches[i];
        std::optional<std::string> cause;
        FILE_STANDARD_INFO standard{};
        if (w.only_name.empty() &&
            ::GetFileInformationByHandleEx(w.dir, FileStandardInfo, &standard, sizeof standard) &&
            standard.DeletePending) {
            // Deleted, but kept until every handle is closed, the watch's own among them.
            cause = "deleted";
        } else if (w.only_name.empty()) {
            HANDLE now_there = ::CreateFileW(
                w.path.c_str(), FILE_READ_ATTRIBUTES,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (now_there == INVALID_HANDLE_VALUE) {
                cause = last_os_error().plain();
            } else {
                if (identity_of(now_there) != w.identity) cause = "replaced";
                ::CloseHandle(now_there);
            }
        } else if (::GetFileAttributesW(w.path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            cause = last_os_error().plain();
        }
        if (!cause) {
            ++i;
            continue;
        }
        end_watch(w, std::move(cause));
        watches.erase(watches.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (size_t i = 0; i < lost.size();) {
        const LostPath l = lost[i];
        const DWORD attrs = ::GetFileAttributesW(l.path.c_str());
        Result<std::unique_ptr<Watch>> w = make_error("not there");
        if (attrs != INVALID_FILE_ATTRIBUTES &&
            ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) == l.folder &&
            watches.size() + 1 < MAXIMUM_WAIT_OBJECTS) {
            w = open_watch(l.path);
        }
        if (!w || !(*w)->arm()) {
            ++i;  // looked for again at the next check
            continue;
        }
        (*w)->id = next_id++;
        watches.push_back(std::move(*w));
        lost.erase(lost.begin() + static_cast<std::ptrdiff_t>(i));
        sink(FsEvent{FsEventKind::watch_restored, l.path});
    }
}

void DirWatcher::State::deliver_due(Clock::time_point now) {
    for (DebouncedEvents::Due& due : events.take_due(now)) {
        sink(FsEvent{due.kind, std::move(due.path)});
    }
}

DWORD DirWatcher::State::timeout_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next = events.next_deadline();
    if ((!watches.empty() || !lost.empty()) && (!next || next_check < *next)) next = next_check;
    if (!next) return INFINITE;
    return static_cast<DWORD>(wait_time(*next, now).count());
}

Result<DirWatcher> DirWatcher::create(std::chrono::milliseconds debounce_delay, FsEventSink sink,
                                      std::chrono::milliseconds check_interval) {
    auto state = std::make_unique<State>();
    state->events.delay = debounce_delay;
    state->check_interval = check_interval;
    state->next_check = Clock::now() + check_interval;
    state->sink = std::move(sink);
    state->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (state->wake == nullptr) return last_os_error();
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return DirWatcher(state.release());
}

void DirWatcher::Dispose::operator()(State* state) const noexcept {
    {
        std::lock_guard lock(state->mu);
        state->stopping = true;
    }
    ::SetEvent(state->wake);
    if (state->thread.joinable()) state->thread.join();
    // Dropping the sink closes whatever queue it feeds.
    state->sink = nullptr;
    delete state;
}

Status DirWatcher::watch(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::absolute(path, ec);
    if (ec) return from_error_code(ec);
    Result<std::unique_ptr<Watch>> w = open_watch(resolved);
    if (!w) return std::move(w).error();
    Command cmd;
    cmd.add = std::move(*w);
    return state_->submit(std::move(cmd));
}

Status DirWatcher::unwatch(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::absolute(path, ec);
    if (ec) return from_error_code(ec);
    Command cmd;
    cmd.remove = std::move(resolved);
    // The message names the path as given.
    Status st = state_->submit(std::move(cmd));
    if (!st) return make_error("Can't unwatch a path that is not watched: " + path_to_utf8(path));
    return st;
}

}  // namespace portrayer::platform
