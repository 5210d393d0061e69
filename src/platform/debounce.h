// The debounce bookkeeping of the directory watchers (inotify, ReadDirectoryChangesW): which path
// waits for which event until when. Pure: the watcher's thread owns one and tells it the time.
//
// A path is due once it has been left alone for the delay: every change of the path starts its
// delay again. A file created and then written within the delay stays "created"; a file removed
// within it is forgotten; a file renamed within the folder takes its waiting event along.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "platform/watcher.h"

namespace portrayer::platform {

struct DebouncedEvents {
    using Clock = std::chrono::steady_clock;

    struct Waiting {
        FsEventKind kind;
        Clock::time_point deadline;
        int watch;  // the watch that reported it
    };
    struct Due {
        FsEventKind kind;
        std::filesystem::path path;
        int watch;
    };

    std::chrono::milliseconds delay;
    std::map<std::filesystem::path, Waiting> waiting;

    // The file appeared (created, or moved in from elsewhere).
    void created(const std::filesystem::path& path, int watch, Clock::time_point now);
    // The file's content changed.
    void written(const std::filesystem::path& path, int watch, Clock::time_point now);
    // The file was removed, or moved out: its waiting event is dropped.
    void removed(const std::filesystem::path& path);
    // The first half of a rename within the folder: the event the file was waiting for, if any,
    // taken out to follow it to its new name (renamed_to).
    std::optional<FsEventKind> renamed_from(const std::filesystem::path& path);
    // The second half: an event carried from the old name waits again under the new one; nothing
    // carried, nothing to report (a rename reports nothing by itself).
    void renamed_to(const std::filesystem::path& path, std::optional<FsEventKind> carried,
                    int watch, Clock::time_point now);
    // A watch ended: its waiting events are dropped.
    void drop_watch(int watch);

    // Takes out the events whose delay has passed, in the order their delays ended.
    std::vector<Due> take_due(Clock::time_point now);
    // When the next delay ends; nothing when no event waits.
    std::optional<Clock::time_point> next_deadline() const;
};

// How long to wait from `now` for `deadline`: rounded up to whole milliseconds, so that the
// watcher never wakes just before it, and at most a minute; zero when it has passed.
std::chrono::milliseconds wait_time(std::chrono::steady_clock::time_point deadline,
                                    std::chrono::steady_clock::time_point now);

}  // namespace portrayer::platform
