#include "portrayer/intake.h"

#include <optional>
#include <string>
#include <system_error>

#include "coordinator/processed_list.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "runtime/runtime.h"

namespace portrayer {

namespace fs = std::filesystem;

namespace {

bool has_picture_extension(const std::string& file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = file_name.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext == "jpg" || ext == "png" || ext == "jpeg";
}

// The path as UTF-8 text, or nothing when it cannot be written as such (an unpaired surrogate on
// Windows, bytes that are no UTF-8 elsewhere).
std::optional<std::string> utf8_text(const fs::path& path) {
    std::optional<std::string> text = platform::path_to_utf8_exact(path);
    if (!text || !coordinator::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

bool is_picture_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    return has_picture_extension(platform::path_to_utf8(path.filename()));
}

Status make_task(const fs::path& path, const fs::path& dst_dir, const SharedProcConfig& config,
                 TaskSender& task_tx) {
    if (!is_picture_file(path)) return {};
    fs::path file_name = path.filename();
    if (file_name.empty()) return {};
    fs::path dst_img_path = dst_dir / file_name;
    // Names and paths travel as text (log lines, the processed list): skip what is not UTF-8.
    std::optional<std::string> img_name = utf8_text(file_name);
    if (!img_name || !utf8_text(dst_img_path)) return {};

    coordinator::Task task{std::move(*img_name), path, std::move(dst_img_path), config};
    if (task_tx.send(std::move(task))) {
        return wrap_error("send task to coordinator failed", make_error("channel closed"));
    }
    return {};
}

asio::awaitable<Status> scan_source_folder(fs::path src_dir, fs::path dst_dir,
                                           SharedProcConfig config, TaskSender& task_tx) {
    if (config->skip_existing.value_or(false)) {
        PLOG_DEBUG(log_target::app, "skip full dir scan due to config");
        co_return Status{};
    }
    // Listing and examining files block: the whole walk runs on the blocking pool. Sending never
    // waits, so the coordinator already works on the first pictures meanwhile.
    // A named closure: GCC 12 destroys some temporaries of a co_await full-expression twice.
    auto scan_call = [&]() -> Status {
        std::error_code ec;
        fs::directory_iterator it(src_dir, ec);
        if (ec) return platform::from_error_code(ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return platform::from_error_code(ec);
            Status sent = make_task(src_dir / it->path().filename(), dst_dir, config, task_tx);
            if (!sent.ok()) return sent;
        }
        if (ec) return platform::from_error_code(ec);
        return Status{};
    };
    co_return co_await runtime::run_blocking(std::move(scan_call));
}

void run_watcher_thread(FsEventReceiver events, fs::path dst_dir, SharedProcConfig config,
                        TaskSender task_tx) {
    while (std::optional<platform::FsEvent> event = events.receive_blocking()) {
        if (event->kind != platform::FsEventKind::created &&
            event->kind != platform::FsEventKind::written) {
            continue;
        }
        // A name that cannot be text is skipped without a word, as make_task skips it.
        if (!utf8_text(event->path.filename())) continue;
        if (is_picture_file(event->path)) {
            PLOG_DEBUG(log_target::app, "fs event on: {}", platform::path_to_utf8(event->path));
        }
        Status sent = make_task(event->path, dst_dir, config, task_tx);
        if (!sent.ok()) {
            PLOG_ERROR(log_target::app, "fs watcher: send task error: {}",
                       sent.error().long_form());
        }
    }
}

}  // namespace portrayer
