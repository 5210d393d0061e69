// The commiter: the single task that makes results visible. Per cycle it writes the newest list
// text through a temporary file, then renames the cycle's temporary pictures into place, at most
// 32 at a time, and waits for all of them before the next cycle. Batches that queue up meanwhile
// are merged into one cycle; when that gives one picture two results, only the last one is renamed
// into place (matching the list text) and the earlier one's temporary file is deleted.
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
#include <string_view>

#include "coordinator/records.h"
#include "platform/error.h"
#include "platform/fs_ops.h"
#include "runtime/queue.h"

namespace portrayer::coordinator {

inline constexpr std::size_t rename_permits = 32;

struct CommiterOptions {
    // Renames one output picture into place (replacing). Tests put an instrumented one here.
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>
        rename_output = platform::rename_replace;
    // Permits of rename_limiter: how many picture renames run at once.
    std::size_t rename_permits = coordinator::rename_permits;
};

// Writes `text` as the whole list file: a fresh temporary file in dst_folder, flushed to disk,
// renamed onto list_path, and the list's folder flushed. The first failure is returned; a
// temporary file it created stays for the next start's clean-up. Blocking.
Status write_processed_list(const std::filesystem::path& list_path,
                            const std::filesystem::path& dst_folder, std::string_view text);

// Runs until commit_rx is closed and drained; logs "commiter closed" then. Spawn it on the runtime;
// rename jobs are spawned on the same executor.
asio::awaitable<void> run_commiter(std::filesystem::path list_path,
                                   std::filesystem::path dst_folder,
                                   runtime::Receiver<CommitBatch> commit_rx,
                                   CommiterOptions options = {});

}  // namespace portrayer::coordinator
