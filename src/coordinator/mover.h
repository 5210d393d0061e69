// The unprocessed mover: moves pictures that gave no output into the task's configured fails
// folder, one after another in arrival order.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>

#include "coordinator/records.h"
#include "platform/error.h"
#include "platform/file_env.h"
#include "runtime/queue.h"

namespace portrayer::coordinator {

// Moves the picture `from` onto `to` (replacing a file of that name), provided `from` is still
// the file `expected` identifies; a changed source fails with ErrorKind::changed and nothing is
// moved. Within one file system a rename. Across file systems: a copy from the open file to a
// temporary file beside `to` (permission bits, owner and group where allowed, modification time
// kept), flushed, the source checked unchanged again, the copy renamed onto `to`, the folder
// flushed, and only then the source removed. On any failure before that rename the picture stays
// where it was and the temporary file is removed; nothing already in the fails folder is removed.
// When the source cannot be removed after the rename, the copy stays too (the error says so).
// Blocking.
Status move_across(const platform::FileEnv& env, const std::filesystem::path& from,
                   const std::filesystem::path& to, const platform::FileIdentity& expected);

// Runs until requests is closed and drained, one move after another in arrival order, and tells
// the coordinator each MoveReport on `reports`. A task whose configuration names no fails folder
// is reported not_configured without a log line; otherwise src_img_path is moved by move_across
// to fails_folder/img_name, a relative fails folder counting from the working folder. Logs Info
// "move uprocessed file: {} -> {}" or Error "move uprocessed file failed: {} -> {} [{}]"; a
// changed source is an Info line and is reported source_changed.
asio::awaitable<void> run_unprocessed_mover(runtime::Receiver<MoveRequest> requests,
                                            runtime::Sender<Report> reports,
                                            platform::SharedFileEnv env);

}  // namespace portrayer::coordinator
