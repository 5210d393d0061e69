// Intake: turns files of the source folder into Tasks on the coordinator's task queue, from the
// start-up scan and from the directory watcher's events. Whether a picture is really processed is
// decided by the coordinator.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "coordinator/records.h"
#include "img_proc/proc_config.h"
#include "platform/error.h"
#include "platform/watcher.h"
#include "runtime/queue.h"

namespace portrayer {

using TaskSender = runtime::Sender<coordinator::Task>;
using FsEventReceiver = runtime::Receiver<platform::FsEvent>;

// An existing regular file (a symbolic link counts as its target) whose extension, in ASCII lower
// case, is "jpg", "jpeg" or "png". The extension is the text after the last dot of the file name;
// a name whose only dot is its first character (".jpg") has none. Anything that cannot be examined
// is not a picture.
bool is_picture_file(const std::filesystem::path& path);

// Sends the Task for `path` when it is a picture: img_name = its file name, src_img_path = path,
// dst_img_path = dst_dir / file name. A name that is not valid text (UTF-8) is skipped silently.
// A link that leads outside the picture's folder (platform::link_leads_outside) is not sent: one
// Info line "[{}] is a link to a file outside the source folder, not read". The scans and the
// watcher thread hand over the same way.
// Fails only when the coordinator is gone: "send task to coordinator failed" (wrapping
// "channel closed"). Blocking (examines the file).
Status make_task(const std::filesystem::path& path, const std::filesystem::path& dst_dir,
                 const SharedProcConfig& config, TaskSender& task_tx);

// A picture file as intake handed it over: a later scan of the folder hands it over again only
// when either differs.
struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const FileStamp&) const = default;
};

// Per img_name, the picture as intake last handed it over in this run (or, with skip_existing,
// as the start-up scan found it). Filled by the start-up scan, then owned by the watcher thread.
using HandedOver = std::map<std::string, FileStamp, std::less<>>;

// The start-up scan: hands every picture directly in `src_dir` to make_task, in listing order,
// unless the configuration's skip_existing is set. The listing runs off the scheduler threads.
// The first error (listing, reading an entry, sending) ends the scan and is returned.
// With `handed_over`, records there the stamp of every picture handed over; with skip_existing
// the folder is then still listed, to record the pictures left alone. Once `stop` is set the scan
// ends before the next entry, without an error (the pictures handed over stay handed over).
asio::awaitable<Status> scan_source_folder(std::filesystem::path src_dir,
                                           std::filesystem::path dst_dir, SharedProcConfig config,
                                           TaskSender& task_tx,
                                           HandedOver* handed_over = nullptr,
                                           const std::atomic<bool>* stop = nullptr);

// What the watcher thread works with.
struct WatcherIntake {
    // The source folder as given: scanned again, like the start-up scan, after lost notices.
    std::filesystem::path src_dir;
    std::filesystem::path dst_dir;
    SharedProcConfig config;
    // From the start-up scan.
    HandedOver handed_over;
    // After the watcher reports lost notices, the folder is scanned again once no further report
    // has come for this long: a copy that overflows the system's buffer is still going on, and its
    // pictures are only complete once it has stopped (the debounce delay of the notices).
    std::chrono::milliseconds rescan_delay{5000};
    // Called when the source folder is back after it was gone, before anything is logged about
    // it (the service opens its log file there again).
    std::function<void()> source_folder_back{};
    // Sweeps: with a non-zero interval the folder is also listed that often, for a source folder
    // whose change notices miss changes made elsewhere (a network share, a FUSE mount). A picture
    // that is new or changed is handed over once its size and modification time have held still
    // for the rescan delay (it may still be being copied).
    std::chrono::milliseconds sweep_interval{0};
    // Called when the source folder is reported gone.
    std::function<void()> source_folder_lost{};
};

// What a sweep keeps for the next one: the pictures that differ from what was handed over, each
// with its stamp and when it was first seen so. A picture is handed over by the first sweep that
// finds the same stamp at least the delay (WatcherIntake::rescan_delay) after that.
struct SweepState {
    struct Seen {
        FileStamp stamp;
        std::chrono::steady_clock::time_point since;
    };
    std::map<std::string, Seen, std::less<>> seen;
};

// One sweep of intake.src_dir (see WatcherIntake::sweep_interval), recording in
// intake.handed_over what it hands over. The first error (listing, reading an entry, sending)
// ends it. Blocking.
Status sweep_source_folder(WatcherIntake& intake, TaskSender& task_tx, SweepState& state);

// Body of the watcher thread: makes a Task of every created or written picture the watcher
// reports, until the event queue closes (the watcher was disposed of); then drops its sender.
// When the watcher reports that notices were lost, the folder is scanned again once such reports
// have stopped for the rescan delay: one Warn line "change notices were lost, scanning [{}] again"
// (the source folder), then every picture that has not been handed over in this run as it is now
// (new, or changed since in size or modification time) is handed over, in listing order.
// With a sweep interval, the folder is listed that often as well (see WatcherIntake).
// A listing that fails is tried again after its interval (a scan after lost notices after the
// rescan delay, a sweep after the sweep interval), never at once. Its Error line (for a sweep a
// Debug line) "fs watcher: scanning [{}] again failed: {}" / "fs watcher: sweeping [{}] failed:
// {}" is written for the first failure; the same failure again within the interval is counted,
// and the next line says "failed {} times" with the count since the line before.
void run_watcher_thread(FsEventReceiver events, WatcherIntake intake, TaskSender task_tx);

}  // namespace portrayer
