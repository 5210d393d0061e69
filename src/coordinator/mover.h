// The unprocessed mover: moves pictures that gave no output into the task's configured fails
// folder, one after another in arrival order.
#pragma once

#include <asio/awaitable.hpp>

#include "coordinator/records.h"
#include "runtime/queue.h"

namespace portrayer::coordinator {

// Runs until unprocessed_rx is closed and drained. A task whose configuration names no fails
// folder is dropped silently; otherwise src_img_path is renamed (replacing, never copying) to
// fails_folder/img_name, a relative fails folder counting from the working folder. The folder is
// neither created nor probed. Logs Info "move uprocessed file: {} -> {}" or Error
// "move uprocessed file failed: {} -> {} [{}]".
asio::awaitable<void> run_unprocessed_mover(runtime::Receiver<Task> unprocessed_rx);

}  // namespace portrayer::coordinator
