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
// Events are handed to the sink on the watcher's own thread, in the order their delays expire.
// Disposing of the watcher (destroying it) stops that thread, drops the events still waiting for
// their delay and destroys the sink, so a sink that owns the sending end of a queue closes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/error.h"

namespace portrayer::platform {

enum class FsEventKind {
    created,
    written,
    // Events were lost (the system's event buffer overflowed): the folder may need a rescan.
    rescan,
    // A watched folder went away (deleted, moved or unmounted); the path is the watched path.
    watch_lost,
};

struct FsEvent {
    FsEventKind kind;
    std::filesystem::path path;
};

using FsEventSink = std::function<void(FsEvent)>;

class DirWatcher {
public:
    // Starts the watcher thread; nothing is watched yet.
    static Result<DirWatcher> create(std::chrono::milliseconds debounce_delay, FsEventSink sink);

    // Watches `path` (a folder, non-recursively, or a single file). Fails with
    // "Input watch path is neither a file nor a directory." or with the operating-system error.
    Status watch(const std::filesystem::path& path);
    // Stops watching `path`; events still waiting for it are dropped.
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
