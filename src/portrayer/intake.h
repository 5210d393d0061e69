// Intake: turns files of the source folder into Tasks on the coordinator's task queue, from the
// start-up scan and from the directory watcher's events. Whether a picture is really processed is
// decided by the coordinator.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>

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
// Fails only when the coordinator is gone: "send task to coordinator failed" (wrapping
// "channel closed"). Blocking (examines the file).
Status make_task(const std::filesystem::path& path, const std::filesystem::path& dst_dir,
                 const SharedProcConfig& config, TaskSender& task_tx);

// The start-up scan: hands every picture directly in `src_dir` to make_task, in listing order,
// unless the configuration's skip_existing is set. The listing runs off the scheduler threads.
// The first error (listing, reading an entry, sending) ends the scan and is returned.
asio::awaitable<Status> scan_source_folder(std::filesystem::path src_dir,
                                           std::filesystem::path dst_dir, SharedProcConfig config,
                                           TaskSender& task_tx);

// Body of the watcher thread: makes a Task of every created or written picture the watcher
// reports, until the event queue closes (the watcher was disposed of); then drops its sender.
void run_watcher_thread(FsEventReceiver events, std::filesystem::path dst_dir,
                        SharedProcConfig config, TaskSender task_tx);

}  // namespace portrayer
