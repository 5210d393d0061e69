#include "coordinator/commiter.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "coordinator/temp_files.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "runtime/runtime.h"

namespace portrayer::coordinator {

// g++ 12 destroys a temporary closure twice when it is an argument of a coroutine call inside a
// co_await expression: every closure handed to run_blocking is a named local, moved in.

namespace {

using RenameFn = std::function<Status(const std::filesystem::path&, const std::filesystem::path&)>;

using OutcomeSender = std::optional<runtime::Sender<RoutedOutcome>>;

// Tells the observer, if any, that a picture's crop is not in place. The picture's name is its
// destination's file name, as intake made it.
void tell_not_committed(OutcomeSender& outcomes, const std::filesystem::path& dst_img_path,
                        const Error& error) {
    if (!outcomes) return;
    OutcomeDetails details;
    details.failure = error.long_form();
    // An observer that has gone away changes nothing for the pictures.
    (void)outcomes->send(RoutedOutcome{platform::path_to_utf8(dst_img_path.filename()),
                                       OutcomeKind::not_committed, std::move(details)});
}

// One picture rename; holds its rename_limiter permit until the rename has ended.
asio::awaitable<void> rename_job(runtime::Permit permit, std::filesystem::path tmp_img_path,
                                 std::filesystem::path dst_img_path, RenameFn rename,
                                 OutcomeSender outcomes, std::shared_ptr<Activity> activity) {
    auto rename_call = [rename = std::move(rename), tmp_img_path, dst_img_path] {
        return rename(tmp_img_path, dst_img_path);
    };
    Status renamed = co_await runtime::run_blocking(std::move(rename_call));
    if (renamed.ok()) {
        if (activity) activity->crop_committed();
        PLOG_DEBUG(log_target::coordinator, "commiter: rename {} -> {}: ok",
                   platform::path_to_utf8(tmp_img_path), platform::path_to_utf8(dst_img_path));
    } else {
        PLOG_ERROR(log_target::coordinator, "commiter: rename failed: {} -> {}, {}",
                   platform::path_to_utf8(tmp_img_path), platform::path_to_utf8(dst_img_path),
                   renamed.error().debug());
        tell_not_committed(outcomes, dst_img_path, renamed.error());
        if (activity) activity->failed.fetch_add(1, std::memory_order_relaxed);
        // The crop is counted failed: its temporary file has no use left.
        auto remove_call = [tmp_img_path] {
            std::error_code ignored;
            std::filesystem::remove(tmp_img_path, ignored);
        };
        co_await runtime::run_blocking(std::move(remove_call));
    }
    permit.release();
}

// Keeps, for each destination, only its last pair (in order) and returns the temporary files of
// the pairs it dropped. A merged cycle can hold two results for one picture; renamed concurrently,
// the earlier one could land last while the list already holds the later one's digest.
std::vector<std::filesystem::path> drop_superseded(
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& pairs) {
    std::set<std::filesystem::path> later_destinations;
    std::vector<bool> keep(pairs.size(), true);
    for (size_t i = pairs.size(); i-- > 0;) {
        keep[i] = later_destinations.insert(pairs[i].second).second;
    }
    std::vector<std::filesystem::path> superseded;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (keep[i]) {
            kept.push_back(std::move(pairs[i]));
        } else {
            superseded.push_back(std::move(pairs[i].first));
        }
    }
    pairs = std::move(kept);
    return superseded;
}

}  // namespace

Status write_processed_list(const std::filesystem::path& list_path, std::string_view text) {
    // commit_file flushes the list's folder before returning: the cycle's pictures must not be
    // renamed before the list's new name is on the disk.
    return commit_file(list_path, text);
}

asio::awaitable<void> run_commiter(std::filesystem::path list_path, RenderedList list,
                                   runtime::Receiver<CommitBatch> commit_rx,
                                   CommiterOptions options) {
    using Clock = std::chrono::steady_clock;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Semaphore rename_limiter(options.rename_permits);
    asio::steady_timer pacing_timer(executor);
    // When the next list write may start; long past while the list is below the paced size.
    Clock::time_point next_write_at = Clock::time_point::min();

    for (;;) {
        std::optional<CommitBatch> batch = co_await commit_rx.receive();
        if (!batch) {
            PLOG_DEBUG(log_target::coordinator, "commiter closed");
            co_return;
        }
        std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pending_pairs;
        auto merge = [&](CommitBatch& b) {
            for (ListEntry& entry : b.list_entries)
                list.record(std::move(entry.img_name), entry.img_hash);
            for (auto& pair : b.commits) pending_pairs.push_back(std::move(pair));
        };
        // Merges whatever else is waiting; true once the queue is closed and drained.
        auto merge_waiting = [&] {
            for (;;) {
                runtime::TryTake<CommitBatch> more = commit_rx.try_take();
                if (!more.has_item()) return more.is_closed();
                merge(*more.item);
            }
        };
        merge(*batch);
        bool closed = merge_waiting();
        // Paced: wait for the write's turn, merging what comes meanwhile. Polled rather than woken
        // by the queue, which cannot be awaited together with a timer; the poll only runs while a
        // large list is being written under load.
        while (!closed && Clock::now() < next_write_at) {
            pacing_timer.expires_at(
                std::min(next_write_at, Clock::now() + std::chrono::milliseconds(20)));
            co_await pacing_timer.async_wait(asio::use_awaitable);
            closed = merge_waiting();
        }

        const Clock::time_point write_started = Clock::now();
        auto write_call = [list_path, &list] {
            const std::string text = list.text();
            Status status = write_processed_list(list_path, text);
            return std::make_pair(std::move(status), text.size());
        };
        auto [written, text_size] = co_await runtime::run_blocking(std::move(write_call));
        next_write_at = Clock::time_point::min();
        if (text_size >= options.paced_list_bytes) {
            next_write_at = write_started + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(
                                                    static_cast<double>(text_size) /
                                                    options.list_write_rate));
        }
        if (!written.ok()) {
            // The cycle's temporary pictures stay for the next start's clean-up.
            PLOG_ERROR(log_target::coordinator, "commiter: processed list write failed: {}",
                       written.error().long_form());
            drop_superseded(pending_pairs);
            for (const auto& [tmp_img_path, dst_img_path] : pending_pairs) {
                PLOG_ERROR(log_target::coordinator, "commiter: not committed: {}",
                           platform::path_to_utf8(dst_img_path));
                tell_not_committed(options.outcomes, dst_img_path, written.error());
                if (options.activity)
                    options.activity->failed.fetch_add(1, std::memory_order_relaxed);
            }
            continue;
        }
        if (options.activity) options.activity->list_writes.fetch_add(1, std::memory_order_relaxed);
        PLOG_DEBUG(log_target::coordinator, "commiter: processing list write: ok");

        const std::vector<std::filesystem::path> superseded = drop_superseded(pending_pairs);
        for (size_t i = 0; i < superseded.size(); ++i) {
            const std::filesystem::path tmp_img_path = superseded[i];
            auto remove_call = [tmp_img_path] {
                std::error_code ec;
                std::filesystem::remove(tmp_img_path, ec);
                return ec;
            };
            const std::error_code removed = co_await runtime::run_blocking(std::move(remove_call));
            if (removed) {
                // Left for the next start's clean-up.
                PLOG_ERROR(log_target::coordinator,
                           "commiter: superseded result removal failed: {}, {}",
                           platform::path_to_utf8(tmp_img_path),
                           platform::from_error_code(removed).debug());
            } else {
                PLOG_DEBUG(log_target::coordinator, "commiter: superseded result removed: {}",
                           platform::path_to_utf8(tmp_img_path));
            }
        }

        // Permits are taken here, in commits order, so renames start in that order.
        std::vector<runtime::JoinHandle<void>> jobs;
        jobs.reserve(pending_pairs.size());
        std::set<std::filesystem::path> dst_folders;
        for (size_t i = 0; i < pending_pairs.size(); ++i) {
            dst_folders.insert(platform::folder_of(pending_pairs[i].second));
            runtime::Permit permit = co_await rename_limiter.acquire();
            asio::awaitable<void> job = rename_job(
                std::move(permit), std::move(pending_pairs[i].first),
                std::move(pending_pairs[i].second), options.rename_output, options.outcomes,
                options.activity);
            jobs.push_back(runtime::spawn(executor, std::move(job)));
        }
        // Results are not examined; a job that ended abnormally is ignored.
        for (size_t i = 0; i < jobs.size(); ++i) {
            Status ended = co_await jobs[i].join();
            (void)ended;
        }

        const std::vector<std::filesystem::path> folders(dst_folders.begin(), dst_folders.end());
        for (size_t i = 0; i < folders.size(); ++i) {
            const std::filesystem::path folder = folders[i];
            auto sync_call = [folder] { return platform::sync_folder(folder); };
            Status synced = co_await runtime::run_blocking(std::move(sync_call));
            if (!synced.ok()) {
                PLOG_ERROR(log_target::coordinator, "commiter: folder sync failed: {}, {}",
                           platform::path_to_utf8(folder), synced.error().debug());
            }
        }
    }
}

}  // namespace portrayer::coordinator
