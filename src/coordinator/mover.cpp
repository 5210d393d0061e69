#include "coordinator/mover.h"

#include <optional>
#include <utility>

#include "coordinator/temp_files.h"
#include "platform/fs_ops.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "runtime/runtime.h"

namespace portrayer::coordinator {

namespace {

Error source_changed() {
    return Error{"changed since it was read", {}, nullptr, ErrorKind::changed};
}

// Checks that `from` is still the file that was read.
Status still_expected(const platform::FileEnv& env, const std::filesystem::path& from,
                      const platform::FileIdentity& expected) {
    Result<platform::FileIdentity> now = env.identity_of(from);
    if (!now.ok()) return std::move(now).error();
    if (!(*now == expected)) return source_changed();
    return {};
}

}  // namespace

Status move_across(const platform::FileEnv& env, const std::filesystem::path& from,
                   const std::filesystem::path& to, const platform::FileIdentity& expected) {
    if (Status same = still_expected(env, from, expected); !same) return same;
    Status renamed = env.rename_replace(from, to);
    if (renamed.ok() || !platform::crosses_file_systems(renamed.error())) return renamed;

    // Another file system. The copy lies under a temporary name until it is complete and on the
    // disk, and the source goes only once the copy's name is durable: at every moment the picture
    // is whole under a name that the start-up clean-up leaves alone.
    const std::filesystem::path folder = platform::folder_of(to);
    const std::filesystem::path tmp = folder / temp_name();
    Result<platform::FileIdentity> copied = env.copy_durable(from, tmp);
    if (!copied.ok()) return std::move(copied).error();  // the copy removed its own file
    auto drop_copy = [&](Error error) -> Status {
        (void)env.remove_file(tmp);
        return error;
    };
    if (!(*copied == expected)) return drop_copy(source_changed());
    if (Status same = still_expected(env, from, expected); !same)
        return drop_copy(std::move(same).error());
    if (Status put = env.rename_replace(tmp, to); !put) return drop_copy(std::move(put).error());
    // From here `to` is the copy; removing it would not bring back the file of that name it
    // replaced, so every failure leaves the picture in both places.
    if (Status synced = env.sync_folder(folder); !synced) {
        return wrap_error(
            "copied to the fails folder, but the folder could not be flushed; left in the source",
            std::move(synced).error());
    }
    Status removed = env.remove_file(from);
    if (removed.ok() || platform::file_not_found(removed.error())) return {};
    return wrap_error("copied to the fails folder, but could not be removed from the source",
                      std::move(removed).error());
}

asio::awaitable<void> run_unprocessed_mover(runtime::Receiver<MoveRequest> requests,
                                            runtime::Sender<Report> reports,
                                            platform::SharedFileEnv env) {
    for (;;) {
        std::optional<MoveRequest> request = co_await requests.receive();
        if (!request) co_return;
        MoveReport report{request->task.img_name, request->attempt, MoveState::moved,
                          std::nullopt};
        const SharedProcConfig& config = request->task.proc_config;
        if (!config || !config->fails_folder) {
            report.state = MoveState::not_configured;
        } else {
            const std::filesystem::path src_path = request->task.src_img_path;
            const std::filesystem::path target = platform::path_from_utf8(*config->fails_folder) /
                                                 platform::path_from_utf8(request->task.img_name);
            const platform::FileIdentity expected = request->source;
            // A named closure: g++ 12 destroys a temporary one in a co_await expression twice.
            auto move_call = [env, src_path, target, expected] {
                return move_across(*env, src_path, target, expected);
            };
            Status moved = co_await runtime::run_blocking(std::move(move_call));
            if (moved.ok()) {
                PLOG_INFO(log_target::coordinator, "move uprocessed file: {} -> {}",
                          platform::path_to_utf8(src_path), platform::path_to_utf8(target));
            } else if (moved.error().kind == ErrorKind::changed) {
                PLOG_INFO(log_target::coordinator,
                          "uprocessed file changed since it was read, not moved: {}",
                          platform::path_to_utf8(src_path));
                report.state = MoveState::source_changed;
                report.error = std::move(moved).error();
            } else {
                PLOG_ERROR(log_target::coordinator, "move uprocessed file failed: {} -> {} [{}]",
                           platform::path_to_utf8(src_path), platform::path_to_utf8(target),
                           moved.error().plain());
                report.state = MoveState::failed;
                report.error = std::move(moved).error();
            }
        }
        (void)reports.send(Report{std::move(report)});  // a closed queue: the coordinator is gone
    }
}

}  // namespace portrayer::coordinator
