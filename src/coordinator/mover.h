// The unprocessed mover: moves pictures that gave no output into the task's configured fails
// folder, one after another in arrival order.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>

#include "coordinator/records.h"
#include "platform/error.h"
#include "runtime/queue.h"

namespace portrayer::coordinator {

// Moves a file onto `to` (replacing): a rename, or where `to` is on another file system a copy
// committed through commit_file (temporary file beside `to`, synced, renamed, folder synced) and
// only then the source removed; its modification time is kept. On any failure the source is where
// it was and no copy or temporary file is left. Blocking.
Status move_across(const std::filesystem::path& from, const std::filesystem::path& to);

// Runs until unprocessed_rx is closed and drained. A task whose configuration names no fails
// folder is dropped silently; otherwise src_img_path is moved by move_across to
// fails_folder/img_name, a relative fails folder counting from the working folder. The folder is
// neither created nor probed. Logs Info "move uprocessed file: {} -> {}" or Error
// "move uprocessed file failed: {} -> {} [{}]".
asio::awaitable<void> run_unprocessed_mover(runtime::Receiver<Task> unprocessed_rx);

}  // namespace portrayer::coordinator
