#include "portrayer/intake.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "coordinator/processed_list.h"
#include "img_proc/pool.h"
#include "platform/fs_ops.h"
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

namespace {

// A picture's name as a log line can show it (not UTF-8 bytes replaced).
std::string shown_name(const fs::path& file_name) {
    return img_proc::lossy_utf8(platform::path_to_utf8(file_name));
}

// The Task make_task sends for `path`, or nothing when it sends none. A file that looks like a
// picture but is skipped gets an Info line when `tell_skips`, so that no picture vanishes
// unexplained (sweeps, which look again every minute, do not repeat it).
std::optional<coordinator::Task> task_for(const fs::path& path, const fs::path& dst_dir,
                                          const SharedProcConfig& config,
                                          bool tell_skips = true) {
    fs::path file_name = path.filename();
    if (!is_picture_file(path)) {
        std::error_code ec;
        if (tell_skips && fs::is_symlink(fs::symlink_status(path, ec)) &&
            !fs::exists(path, ec) && !ec &&
            has_picture_extension(platform::path_to_utf8(file_name))) {
            PLOG_INFO(log_target::app, "skipped [{}]: a symbolic link to nothing",
                      shown_name(file_name));
        }
        return std::nullopt;
    }
    if (file_name.empty()) return std::nullopt;
    fs::path dst_img_path = dst_dir / file_name;
    // Names and paths travel as text (log lines, the processed list): skip what is not UTF-8.
    std::optional<std::string> img_name = utf8_text(file_name);
    if (!img_name || !utf8_text(dst_img_path)) {
        if (tell_skips) {
            PLOG_INFO(log_target::app, "skipped [{}]: its name or destination path is not UTF-8",
                      shown_name(file_name));
        }
        return std::nullopt;
    }
    return coordinator::Task{std::move(*img_name), path, std::move(dst_img_path), config};
}

// A link that leads out of the source folder would hand its target's content to whoever reads
// the crops, though the folder's writers may not read that file themselves. Its stamp is still
// recorded like a picture's handed over, so a sweep names it again only when it changes.
bool leads_out_of_folder(const coordinator::Task& task) {
    Result<bool> outside =
        platform::link_leads_outside(task.src_img_path, platform::folder_of(task.src_img_path));
    // Gone meanwhile: its job finds it so, like any picture removed after its notice.
    if (outside.ok() ? !*outside : platform::file_not_found(outside.error())) return false;
    if (outside.ok()) {
        PLOG_INFO(log_target::app, "[{}] is a link to a file outside the source folder, not read",
                  task.img_name);
    } else {
        PLOG_INFO(log_target::app, "[{}] is a link that cannot be followed, not read: {}",
                  task.img_name, outside.error().long_form());
    }
    return true;
}

Status send_task(coordinator::Task task, TaskSender& task_tx) {
    if (leads_out_of_folder(task)) return {};
    if (task_tx.send(std::move(task))) {
        return wrap_error("send task to coordinator failed", make_error("channel closed"));
    }
    return {};
}

// Nothing when the file cannot be examined (it has gone meanwhile).
std::optional<FileStamp> stamp_of(const fs::path& path) {
    std::error_code ec;
    FileStamp stamp;
    stamp.size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    stamp.modified = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return stamp;
}

// How a listing of the source folder treats its pictures.
enum class ScanMode {
    hand_over_all,        // the start-up scan
    record_only,          // the start-up scan with skip_existing: remember what is there
    hand_over_unchanged,  // a scan after lost notices: what differs from what was handed over
    hand_over_settled,    // a sweep: the same, once its stamp has held still (see Settling)
};

using SteadyClock = std::chrono::steady_clock;

// A sweep's state (SweepState) with its delay and its time.
struct Settling {
    using Seen = SweepState::Seen;
    std::map<std::string, Seen, std::less<>>& seen;
    std::chrono::milliseconds delay{0};
    SteadyClock::time_point now{};
    // When the earliest picture waiting to settle is due, if any.
    std::optional<SteadyClock::time_point> next_due() const {
        std::optional<SteadyClock::time_point> due;
        for (const auto& [name, s] : seen) {
            if (!due || s.since + delay < *due) due = s.since + delay;
        }
        return due;
    }
};

// For a sweep: true when the picture's stamp has held still long enough; notes it otherwise.
bool has_settled(Settling& settling, std::map<std::string, Settling::Seen, std::less<>>& seen_now,
                 const std::string& img_name, const FileStamp& stamp) {
    auto before = settling.seen.find(img_name);
    if (before != settling.seen.end() && before->second.stamp == stamp) {
        if (settling.now - before->second.since >= settling.delay) return true;
        seen_now.insert_or_assign(img_name, before->second);
        return false;
    }
    seen_now.insert_or_assign(img_name, Settling::Seen{stamp, settling.now});
    return false;
}

// Lists src_dir and treats each picture as `mode` says, recording stamps in `handed_over` when
// given. Blocking. The first error (listing, reading an entry, sending) ends it, and so does
// `stop` once set (without an error).
Status scan_folder(const fs::path& src_dir, const fs::path& dst_dir, const SharedProcConfig& config,
                   TaskSender& task_tx, ScanMode mode, HandedOver* handed_over,
                   Settling* settling = nullptr, const std::atomic<bool>* stop = nullptr) {
    // A sweep keeps only the pictures it still finds unsettled.
    std::map<std::string, Settling::Seen, std::less<>> seen_now;
    std::error_code ec;
    fs::directory_iterator it(src_dir, ec);
    if (ec) return platform::from_error_code(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return platform::from_error_code(ec);
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return Status{};
        std::optional<coordinator::Task> task = task_for(
            src_dir / it->path().filename(), dst_dir, config, mode != ScanMode::hand_over_settled);
        if (!task) continue;
        std::optional<FileStamp> stamp;
        if (handed_over != nullptr) {
            stamp = stamp_of(task->src_img_path);
            const bool rescan =
                mode == ScanMode::hand_over_unchanged || mode == ScanMode::hand_over_settled;
            if (rescan && stamp) {
                auto known = handed_over->find(task->img_name);
                if (known != handed_over->end() && known->second == *stamp) continue;
            }
            if (mode == ScanMode::hand_over_settled &&
                (!stamp || !has_settled(*settling, seen_now, task->img_name, *stamp))) {
                continue;
            }
            if (stamp) handed_over->insert_or_assign(task->img_name, *stamp);
        }
        if (mode == ScanMode::record_only) continue;
        Status sent = send_task(std::move(*task), task_tx);
        if (!sent.ok()) return sent;
    }
    if (ec) return platform::from_error_code(ec);
    if (settling != nullptr) settling->seen = std::move(seen_now);
    return Status{};
}

// The failures of one kind of listing that keeps being tried (a sweep, a scan after lost
// notices): a folder that stays unreadable must not write a line per try. A failure is logged
// at once unless the same one was logged less than the interval ago; those are counted, and the
// next line says how many there were.
class FailureLog {
public:
    explicit FailureLog(std::chrono::milliseconds interval) : interval_(interval) {}

    // How many failures the line logged now stands for (1: this one alone), or nothing when no
    // line is due.
    std::optional<std::size_t> failed(const std::string& text, SteadyClock::time_point now) {
        if (logged_at_ && text == text_) {
            ++unlogged_;
            if (now - *logged_at_ < interval_) return std::nullopt;
            logged_at_ = now;
            return std::exchange(unlogged_, 0);
        }
        text_ = text;
        logged_at_ = now;
        unlogged_ = 0;
        return 1;
    }
    void succeeded() {
        logged_at_.reset();
        unlogged_ = 0;
    }

private:
    std::chrono::milliseconds interval_;
    std::string text_;
    std::optional<SteadyClock::time_point> logged_at_;
    std::size_t unlogged_ = 0;
};

}  // namespace

Status make_task(const fs::path& path, const fs::path& dst_dir, const SharedProcConfig& config,
                 TaskSender& task_tx) {
    std::optional<coordinator::Task> task = task_for(path, dst_dir, config);
    if (!task) return {};
    return send_task(std::move(*task), task_tx);
}

asio::awaitable<Status> scan_source_folder(fs::path src_dir, fs::path dst_dir,
                                           SharedProcConfig config, TaskSender& task_tx,
                                           HandedOver* handed_over, const std::atomic<bool>* stop) {
    ScanMode mode = ScanMode::hand_over_all;
    if (config->skip_existing.value_or(false)) {
        PLOG_DEBUG(log_target::app, "skip full dir scan due to config");
        if (handed_over == nullptr) co_return Status{};
        mode = ScanMode::record_only;
    }
    // Listing and examining files block: the whole walk runs on the blocking pool. Sending never
    // waits, so the coordinator already works on the first pictures meanwhile.
    // A named closure: GCC 12 destroys some temporaries of a co_await full-expression twice.
    auto scan_call = [&]() -> Status {
        return scan_folder(src_dir, dst_dir, config, task_tx, mode, handed_over, nullptr, stop);
    };
    co_return co_await runtime::run_blocking(std::move(scan_call));
}

Status sweep_source_folder(WatcherIntake& intake, TaskSender& task_tx, SweepState& state) {
    Settling settling{state.seen, intake.rescan_delay, SteadyClock::now()};
    return scan_folder(intake.src_dir, intake.dst_dir, intake.config, task_tx,
                       ScanMode::hand_over_settled, &intake.handed_over, &settling);
}

void run_watcher_thread(FsEventReceiver events, WatcherIntake intake, TaskSender task_tx) {
    using Clock = SteadyClock;
    const std::string src_text = platform::path_to_utf8(intake.src_dir);
    // While a scan of the folder waits for its delay: when it is due, and whether notices were
    // lost (rather than only the folder come back).
    bool rescan_pending = false;
    bool notices_lost = false;
    Clock::time_point rescan_at{};
    const bool sweeping = intake.sweep_interval.count() > 0;
    SweepState sweep_state;
    Settling settling{sweep_state.seen, intake.rescan_delay};
    Clock::time_point next_sweep_at = Clock::now() + intake.sweep_interval;
    // After a failed sweep the next one waits for its interval: pictures waiting to settle are
    // still due, and a folder that keeps failing would be listed again at once, over and over.
    bool sweep_failing = false;
    FailureLog sweep_failures(intake.sweep_interval);
    FailureLog rescan_failures(intake.rescan_delay);
    bool source_gone = false;
    for (;;) {
        // The next time something is due without a notice: a rescan, a sweep, a picture settled.
        std::optional<Clock::time_point> due;
        if (rescan_pending) due = rescan_at;
        if (sweeping && !source_gone) {
            Clock::time_point sweep_at = next_sweep_at;
            if (std::optional<Clock::time_point> settled = settling.next_due();
                settled && !sweep_failing) {
                sweep_at = std::min(sweep_at, *settled);
            }
            if (!due || sweep_at < *due) due = sweep_at;
        }
        std::optional<platform::FsEvent> event;
        if (due) {
            runtime::TryTake<platform::FsEvent> taken = events.receive_blocking_until(*due);
            if (taken.is_closed()) break;
            if (taken.is_empty()) {
                if (rescan_pending && Clock::now() >= rescan_at) {
                    rescan_pending = false;
                    if (notices_lost) {
                        PLOG_WARN(log_target::app, "change notices were lost, scanning [{}] again",
                                  src_text);
                    }
                    notices_lost = false;
                    Status scanned =
                        scan_folder(intake.src_dir, intake.dst_dir, intake.config, task_tx,
                                    ScanMode::hand_over_unchanged, &intake.handed_over);
                    const Clock::time_point now = Clock::now();
                    if (scanned.ok()) {
                        rescan_failures.succeeded();
                    } else {
                        // What the scan was for is still to be done: tried again after the delay.
                        rescan_pending = true;
                        rescan_at = now + intake.rescan_delay;
                        const std::string text = scanned.error().long_form();
                        if (std::optional<std::size_t> times = rescan_failures.failed(text, now);
                            times == 1u) {
                            PLOG_ERROR(log_target::app,
                                       "fs watcher: scanning [{}] again failed: {}", src_text,
                                       text);
                        } else if (times) {
                            PLOG_ERROR(log_target::app,
                                       "fs watcher: scanning [{}] again failed {} times: {}",
                                       src_text, *times, text);
                        }
                    }
                    next_sweep_at = now + intake.sweep_interval;
                } else if (sweeping && !source_gone) {
                    settling.now = Clock::now();
                    if (settling.now >= next_sweep_at)
                        next_sweep_at = settling.now + intake.sweep_interval;
                    Status swept =
                        scan_folder(intake.src_dir, intake.dst_dir, intake.config, task_tx,
                                    ScanMode::hand_over_settled, &intake.handed_over, &settling);
                    sweep_failing = !swept.ok();
                    if (swept.ok()) {
                        sweep_failures.succeeded();
                    } else {
                        const Clock::time_point now = Clock::now();
                        next_sweep_at = now + intake.sweep_interval;
                        const std::string text = swept.error().long_form();
                        if (std::optional<std::size_t> times = sweep_failures.failed(text, now);
                            times == 1u) {
                            PLOG_DEBUG(log_target::app, "fs watcher: sweeping [{}] failed: {}",
                                       src_text, text);
                        } else if (times) {
                            PLOG_DEBUG(log_target::app,
                                       "fs watcher: sweeping [{}] failed {} times: {}", src_text,
                                       *times, text);
                        }
                    }
                }
                continue;
            }
            event = std::move(taken.item);
        } else {
            event = events.receive_blocking();
            if (!event) break;
        }

        switch (event->kind) {
            case platform::FsEventKind::rescan:
                rescan_pending = true;
                notices_lost = true;
                rescan_at = Clock::now() + intake.rescan_delay;
                continue;
            case platform::FsEventKind::watch_lost:
                // Nothing left to list; the folder's return brings a scan of its own.
                rescan_pending = false;
                notices_lost = false;
                source_gone = true;
                if (intake.source_folder_lost) intake.source_folder_lost();
                PLOG_ERROR(log_target::app, "source folder [{}] is gone: {}", src_text,
                           event->cause);
                continue;
            case platform::FsEventKind::watch_restored:
                if (intake.source_folder_back) intake.source_folder_back();
                source_gone = false;
                PLOG_INFO(log_target::app, "source folder [{}] is back, watching it again",
                          src_text);
                rescan_pending = true;
                rescan_at = Clock::now() + intake.rescan_delay;
                continue;
            case platform::FsEventKind::created:
            case platform::FsEventKind::written:
                break;
        }
        if (utf8_text(event->path.filename()) && is_picture_file(event->path)) {
            PLOG_DEBUG(log_target::app, "fs event on: {}", platform::path_to_utf8(event->path));
        }
        // As make_task, which checks is_picture_file once more; the stamp is what a later scan
        // after lost notices compares with.
        std::optional<coordinator::Task> task = task_for(event->path, intake.dst_dir, intake.config);
        if (!task) continue;
        std::optional<FileStamp> stamp = stamp_of(event->path);
        // A notice of a picture handed over as it still is (the start-up scan found it as it
        // arrived) has nothing new to say.
        if (const auto it = intake.handed_over.find(task->img_name);
            stamp && it != intake.handed_over.end() && it->second == *stamp) {
            continue;
        }
        std::string img_name = task->img_name;
        Status sent = send_task(std::move(*task), task_tx);
        if (!sent.ok()) {
            PLOG_ERROR(log_target::app, "fs watcher: send task error: {}",
                       sent.error().long_form());
        } else if (stamp) {
            intake.handed_over.insert_or_assign(std::move(img_name), *stamp);
        }
    }
}

}  // namespace portrayer
