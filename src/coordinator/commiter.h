// The commiter: the single task that makes results visible. It keeps the processed list's text
// (one rendered line per entry) and applies each batch's new entries to it. Per cycle it writes the
// list through a temporary file, then renames the cycle's temporary pictures into place, at most
// 32 at a time, and waits for all of them before the next cycle. Batches that queue up meanwhile
// are merged into one cycle (the coordinator has at most one commit of a picture on its way). Before
// a crop is renamed into place its source is checked to be the file its job read: a source
// rewritten meanwhile is never replaced by the crop of its older content.
//
// Pacing: the list is written whole every cycle, so with a large list (tens of thousands of names,
// megabytes of text) back-to-back cycles would write it several times a second, and the list's
// write traffic would grow with the square of the folder. So a write of a list of at least
// `paced_list_bytes` starts the next cycle no sooner than (its size / `list_write_rate`) after it
// started; batches arriving meanwhile are merged into that next cycle. The list's write traffic
// thus stays at or below list_write_rate on average, and a list below paced_list_bytes (about 800
// names) is written as soon as a batch comes, as before. Once the queue closes nothing waits.
//
// Crash safety: the list reaches the disk (data flushed, renamed, its folder flushed) before any
// picture of the cycle is renamed, so a picture on disk always has its digest in the list on disk
// (in-place mode relies on this: otherwise the next run would crop a crop). The destination folder
// is flushed after the cycle's renames.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "coordinator/activity.h"
#include "coordinator/processed_list.h"
#include "coordinator/records.h"
#include "platform/error.h"
#include "platform/file_env.h"
#include "platform/fs_ops.h"
#include "runtime/queue.h"

namespace portrayer::coordinator {

inline constexpr std::size_t rename_permits = 32;
// Lists at least this large are paced (see above): 64 KiB, about 800 names.
inline constexpr std::size_t paced_list_bytes = 64 * 1024;
// Bytes per second of list writes, on average, once pacing applies. At 50,000 names (4 MB) the
// list is written every 4 seconds; a local disk or a network share hardly notices 1 MB/s.
inline constexpr double list_write_rate = 1'000'000;

struct CommiterOptions {
    // The file operations (list write, source checks, renames, removals); empty = the real ones.
    platform::SharedFileEnv env = {};
    // Permits of rename_limiter: how many picture renames run at once.
    std::size_t rename_permits = coordinator::rename_permits;
    // Pacing of list writes; tests make it bite on small lists.
    std::size_t paced_list_bytes = coordinator::paced_list_bytes;
    double list_write_rate = coordinator::list_write_rate;
    // When set, counts list writes, the crops renamed into place and failing commits.
    std::shared_ptr<Activity> activity = {};
};

// Writes `text` as the whole list file through commit_file: a temporary file beside the list (the
// source folder, which may be on another file system than the destination), flushed, renamed onto
// list_path, and the list's folder flushed. The first failure is returned. Blocking.
Status write_processed_list(const std::filesystem::path& list_path, std::string_view text);
Status write_processed_list(const platform::FileEnv& env, const std::filesystem::path& list_path,
                            std::string_view text);

// Runs until commit_rx is closed and drained; logs "commiter closed" then. `list` is the processed
// list as the coordinator loaded it. Each cycle ends with one report to the coordinator on
// `reports`: a CommitReport per commit, in commits order (committed; failed, its temporary file
// removed; or source_changed, when the source is no longer the file its job read and so nothing
// was replaced). Spawn it on the runtime; rename jobs are spawned on the same executor.
asio::awaitable<void> run_commiter(std::filesystem::path list_path, RenderedList list,
                                   runtime::Receiver<CommitBatch> commit_rx,
                                   runtime::Sender<Report> reports, CommiterOptions options = {});

}  // namespace portrayer::coordinator
