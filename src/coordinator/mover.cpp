#include "coordinator/mover.h"

#include <system_error>

#include "coordinator/temp_files.h"
#include "platform/fs_ops.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "runtime/runtime.h"

namespace portrayer::coordinator {

Status move_across(const std::filesystem::path& from, const std::filesystem::path& to) {
    Status renamed = platform::rename_replace(from, to);
    if (renamed.ok() || !platform::crosses_file_systems(renamed.error())) return renamed;
    // Another file system: a copy committed under the target name, and only then the source
    // removed, so that no step's failure loses the picture.
    Result<std::vector<uint8_t>> bytes = platform::read_file(from);
    if (!bytes.ok()) return std::move(bytes).error();
    std::error_code ec;
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(from, ec);
    if (Status copied = commit_file(to, *bytes); !copied.ok()) return copied;
    if (!ec) std::filesystem::last_write_time(to, modified, ec);  // as a move keeps it
    std::filesystem::remove(from, ec);
    if (!ec) return {};  // removed, or already gone: the copy is the picture now
    Error not_removed = platform::from_error_code(ec);
    // The source stays where it was; the copy goes, so that the picture is in one place.
    std::filesystem::remove(to, ec);
    return not_removed;
}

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
        auto move_call = [src_path, target] { return move_across(src_path, target); };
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
