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
#include "platform/wall_clock.h"

namespace portrayer::coordinator {

// g++ 12 destroys a temporary closure twice when it is an argument of a coroutine call inside a
// co_await expression: every closure handed to run_blocking is a named local, moved in.

namespace {

using Pair = std::pair<std::filesystem::path, std::filesystem::path>;
using Origin = CommitBatch::Origin;

void count_commit(Activity* activity, bool ok) {
    if (activity == nullptr) return;
    if (ok) {
        activity->commit_failures_in_row.store(0, std::memory_order_relaxed);
    } else {
        activity->commit_failures_in_row.fetch_add(1, std::memory_order_relaxed);
    }
}

// One picture rename; holds its rename_limiter permit until the rename has ended. The source is
// checked first: a crop never replaces (or stands for) a source other than the one it was cut
// from. Whatever fails, the crop's temporary file goes: the coordinator tries the picture again.
asio::awaitable<void> rename_job(runtime::Permit permit, Pair pair, Origin origin,
                                 platform::SharedFileEnv env, std::shared_ptr<Activity> activity,
                                 CommitReport& report) {
    auto rename_call = [&env, &pair, &origin, &report] {
        const auto& [tmp_img_path, dst_img_path] = pair;
        Result<platform::FileIdentity> now = origin.src_img_path.empty()
                                                 ? Result<platform::FileIdentity>(origin.source)
                                                 : env->identity_of(origin.src_img_path);
        if (!now.ok() || !(*now == origin.source)) {
            report.state = CommitState::source_changed;
            (void)env->remove_file(tmp_img_path);
            return Status{};
        }
        // Taken from the temporary file, which the rename keeps as it is: read from the final
        // name afterwards it could already be a newer file of the user's.
        Result<platform::FileIdentity> placed = env->identity_of(tmp_img_path);
        Status renamed = env->rename_replace(tmp_img_path, dst_img_path);
        if (!renamed.ok()) {
            report.state = CommitState::failed;
            (void)env->remove_file(tmp_img_path);
        } else if (placed.ok()) {
            report.placed = *placed;
        }
        return renamed;
    };
    Status renamed = co_await runtime::run_blocking(std::move(rename_call));
    const std::string tmp_text = platform::path_to_utf8(pair.first);
    const std::string dst_text = platform::path_to_utf8(pair.second);
    if (report.state == CommitState::source_changed) {
        PLOG_INFO(log_target::coordinator,
                  "commiter: source changed since it was read, crop not put in place: {}",
                  platform::path_to_utf8(origin.src_img_path));
    } else if (renamed.ok()) {
        report.state = CommitState::committed;
        if (activity) activity->crop_committed();
        count_commit(activity.get(), true);
        PLOG_DEBUG(log_target::coordinator, "commiter: rename {} -> {}: ok", tmp_text, dst_text);
    } else {
        PLOG_ERROR(log_target::coordinator, "commiter: rename failed: {} -> {}, {}", tmp_text,
                   dst_text, renamed.error().debug());
        count_commit(activity.get(), false);
        report.error = std::move(renamed).error();
    }
    permit.release();
}

}  // namespace

Status write_processed_list(const platform::FileEnv& env, const std::filesystem::path& list_path,
                            std::string_view text) {
    // commit_file flushes the list's folder before returning: the cycle's pictures must not be
    // renamed before the list's new name is on the disk.
    return commit_file(
        env, list_path,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Status write_processed_list(const std::filesystem::path& list_path, std::string_view text) {
    return write_processed_list(*platform::real_file_env(), list_path, text);
}

asio::awaitable<void> run_commiter(std::filesystem::path list_path, RenderedList list,
                                   runtime::Receiver<CommitBatch> commit_rx,
                                   runtime::Sender<Report> reports, CommiterOptions options) {
    using Clock = std::chrono::steady_clock;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const platform::SharedFileEnv env = options.env ? options.env : platform::real_file_env();
    runtime::Semaphore rename_limiter(options.rename_permits);
    asio::steady_timer pacing_timer(executor);
    // When the next list write may start; long past while the list is below the paced size.
    Clock::time_point next_write_at = Clock::time_point::min();
    Activity* activity = options.activity.get();

    for (;;) {
        std::optional<CommitBatch> batch = co_await commit_rx.receive();
        if (!batch) {
            PLOG_DEBUG(log_target::coordinator, "commiter closed");
            co_return;
        }
        std::vector<Pair> pending_pairs;
        std::vector<Origin> origins;
        auto merge = [&](CommitBatch& b) {
            for (ListEntry& entry : b.list_entries) {
                if (entry.img_hash.empty()) {
                    list.erase(entry.img_name);
                } else {
                    list.record(std::move(entry.img_name), entry.img_hash);
                }
            }
            for (auto& pair : b.commits) pending_pairs.push_back(std::move(pair));
            for (auto& origin : b.origins) origins.push_back(std::move(origin));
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
        if (activity != nullptr && !pending_pairs.empty()) {
            int64_t none = 0;
            activity->list_waiting_since_unix_ms.compare_exchange_strong(
                none, platform::unix_ms_now(), std::memory_order_relaxed);
        }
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
        auto write_call = [&env, list_path, &list] {
            const std::string text = list.text();
            Status status = write_processed_list(*env, list_path, text);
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
        std::vector<CommitReport> cycle_reports(pending_pairs.size());
        for (size_t i = 0; i < pending_pairs.size() && i < origins.size(); ++i) {
            cycle_reports[i].img_name = origins[i].img_name;
            cycle_reports[i].attempt = origins[i].attempt;
            // Until its rename job says otherwise (a job that ended abnormally says nothing).
            cycle_reports[i].state = CommitState::failed;
        }
        if (!written.ok()) {
            // A picture on disk must have its digest in the list on disk (in place, the next run
            // would crop a crop otherwise): none of the cycle's crops goes into place. Their
            // temporary files go at once; the coordinator tries the pictures again later.
            PLOG_ERROR(log_target::coordinator, "commiter: processed list write failed: {}",
                       written.error().long_form());
            for (size_t i = 0; i < pending_pairs.size(); ++i) {
                const std::filesystem::path tmp_img_path = pending_pairs[i].first;
                auto remove_call = [&env, tmp_img_path] { return env->remove_file(tmp_img_path); };
                (void)co_await runtime::run_blocking(std::move(remove_call));
                PLOG_ERROR(log_target::coordinator, "commiter: not committed: {}",
                           platform::path_to_utf8(pending_pairs[i].second));
                cycle_reports[i].state = CommitState::failed;
                cycle_reports[i].error = written.error();
                count_commit(activity, false);
            }
            if (!cycle_reports.empty()) (void)reports.send(Report{std::move(cycle_reports)});
            continue;
        }
        if (activity != nullptr) {
            activity->list_writes.fetch_add(1, std::memory_order_relaxed);
            activity->list_waiting_since_unix_ms.store(0, std::memory_order_relaxed);
        }
        PLOG_DEBUG(log_target::coordinator, "commiter: processing list write: ok");

        // Permits are taken here, in commits order, so renames start in that order.
        std::vector<runtime::JoinHandle<void>> jobs;
        jobs.reserve(pending_pairs.size());
        std::set<std::filesystem::path> dst_folders;
        for (size_t i = 0; i < pending_pairs.size(); ++i) {
            dst_folders.insert(platform::folder_of(pending_pairs[i].second));
            runtime::Permit permit = co_await rename_limiter.acquire();
            Origin origin = i < origins.size() ? std::move(origins[i]) : Origin{};
            asio::awaitable<void> job =
                rename_job(std::move(permit), std::move(pending_pairs[i]), std::move(origin), env,
                           options.activity, cycle_reports[i]);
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
            auto sync_call = [&env, folder] { return env->sync_folder(folder); };
            Status synced = co_await runtime::run_blocking(std::move(sync_call));
            if (!synced.ok()) {
                PLOG_ERROR(log_target::coordinator, "commiter: folder sync failed: {}, {}",
                           platform::path_to_utf8(folder), synced.error().debug());
            }
        }
        if (!cycle_reports.empty()) (void)reports.send(Report{std::move(cycle_reports)});
    }
}

}  // namespace portrayer::coordinator
