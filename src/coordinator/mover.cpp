#include "coordinator/mover.h"

#include "platform/fs_ops.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "runtime/runtime.h"

namespace portrayer::coordinator {

asio::awaitable<void> run_unprocessed_mover(runtime::Receiver<Task> unprocessed_rx) {
    for (;;) {
        std::optional<Task> task = co_await unprocessed_rx.receive();
        if (!task) co_return;
        if (!task->proc_config || !task->proc_config->fails_folder) continue;
        const std::filesystem::path src_path = task->src_img_path;
        const std::filesystem::path target =
            platform::path_from_utf8(*task->proc_config->fails_folder) /
            platform::path_from_utf8(task->img_name);
        // A named closure: g++ 12 destroys a temporary one in a co_await expression twice.
        auto move_call = [src_path, target] { return platform::rename_replace(src_path, target); };
        Status moved = co_await runtime::run_blocking(std::move(move_call));
        if (moved.ok()) {
            PLOG_INFO(log_target::coordinator, "move uprocessed file: {} -> {}",
                      platform::path_to_utf8(src_path), platform::path_to_utf8(target));
        } else {
            PLOG_ERROR(log_target::coordinator, "move uprocessed file failed: {} -> {} [{}]",
                       platform::path_to_utf8(src_path), platform::path_to_utf8(target),
                       moved.error().plain());
        }
    }
}

}  // namespace portrayer::coordinator
