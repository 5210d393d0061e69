// Directory change watcher: watches folders (not recursively) and delivers debounced events.
//
// A path is reported only once it has been quiet for the debounce delay:
//   - created: a file appeared (created, or moved in from elsewhere); a file created and then
//     written within the delay is reported once, as created;
//   - written: the content of an existing file changed.
// Deletions, attribute changes and renames within the folder report nothing. An event that is still
// waiting for its delay when its file is renamed within the folder follows the file to its new name
// (a file written under a temporary name and then renamed is reported under its final name).
// Event paths are absolute: the watched path resolved against the current directory, joined with
// the file's name.
//
// The watcher follows a path, not the file that had it when watching began. A watched path that
// goes away (deleted, moved or renamed, its file system unmounted or its share disconnected, or
// another file put in its place) is reported once as watch_lost with the cause, and its waiting
// events are dropped; changes to the file that had the path are not followed any further. The
// watcher then looks for the path every check interval and, once a file of the same kind (folder
// or file) is there again, watches it and reports watch_restored once. Every check interval it
// also checks that each watched path still names the file it watches, since some of these changes
// send no notice (a folder above the watched one renamed; on Windows, the watched folder renamed).
//
// Events are handed to the sink on the watcher's own thread, in the order their delays expire.
// Disposing of the watcher (destroying it) stops that thread, drops the events still waiting for
// their delay and destroys the sink, so a sink that owns the sending end of a queue closes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"

namespace portrayer::platform {

enum class FsEventKind {
    created,
    written,
    // Events were lost (the system's event buffer overflowed): the folder may need a rescan.
    rescan,
    // A watched path went away; the path is the watched path, `cause` says how.
    watch_lost,
    // A lost watched path is there again and watched; the path is the watched path.
    watch_restored,
};

struct FsEvent {
    FsEventKind kind;
    std::filesystem::path path;
    // For watch_lost: how the path went away ("deleted", "moved or renamed", "unmounted",
    // "replaced", or the system's error when it can no longer be examined).
    std::string cause{};
};

using FsEventSink = std::function<void(FsEvent)>;

class DirWatcher {
public:
    // Starts the watcher thread; nothing is watched yet. Lost and watched paths are checked every
    // `check_interval`.
    static Result<DirWatcher> create(std::chrono::milliseconds debounce_delay, FsEventSink sink,
                                     std::chrono::milliseconds check_interval = kCheckInterval);
    static constexpr std::chrono::milliseconds kCheckInterval{3000};

    // Watches `path` (a folder, non-recursively, or a single file). Fails with
    // "Input watch path is neither a file nor a directory." or with the operating-system error.
    Status watch(const std::filesystem::path& path);
    // Stops watching `path` (also while it is lost); events still waiting for it are dropped.
    Status unwatch(const std::filesystem::path& path);

    DirWatcher(DirWatcher&&) noexcept = default;
    DirWatcher& operator=(DirWatcher&&) noexcept = default;
    ~DirWatcher() = default;

    struct State;

private:
    // Stops the watcher's thread (each platform's half has its own way) and frees its state.
    struct Dispose {
        void operator()(State* state) const noexcept;
    };
    explicit DirWatcher(State* state) : state_(state) {}
    std::unique_ptr<State, Dispose> state_;
};

}  // namespace portrayer::platform
