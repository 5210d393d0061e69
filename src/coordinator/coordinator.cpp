#include "coordinator/coordinator.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <random>
#include <thread>
#include <utility>

#include "coordinator/commiter.h"
#include "coordinator/mover.h"
#include "coordinator/temp_files.h"
#include "img_proc/pool.h"
#include "platform/fs_ops.h"
#include "platform/log.h"
#include "runtime/runtime.h"

namespace portrayer::coordinator {

namespace fs = std::filesystem;

namespace {

void count_outcome(Activity& activity, const TaskResult& result) {
    switch (outcome_kind(result.outcome)) {
        case OutcomeKind::skipped:
            activity.skipped.fetch_add(1, std::memory_order_relaxed);
            return;  // only read and compared: not a picture's processing time
        case OutcomeKind::written:
            break;  // counted as cropped once renamed into place
        case OutcomeKind::no_output:
            activity.no_face.fetch_add(1, std::memory_order_relaxed);
            break;
        case OutcomeKind::failed:
            activity.failed.fetch_add(1, std::memory_order_relaxed);
            break;
        case OutcomeKind::not_committed:
            break;  // told by the commiter, which counts it as failed
    }
    activity.observe_picture(result.took);
}

}  // namespace

void route_results(RoutingState& state, std::vector<TaskResult> batch,
                   WindowClock::time_point now) {
    std::vector<std::pair<fs::path, fs::path>> commits;
    std::vector<ListEntry> list_entries;
    for (TaskResult& result : batch) {
        if (auto it = state.active_tasks.find(result.task.img_name);
            it != state.active_tasks.end()) {
            state.active_tasks.erase(it);
        }
        if (state.outcome_tx) {
            // An observer that has gone away changes nothing for the pictures.
            (void)state.outcome_tx->send(RoutedOutcome{
                result.task.img_name, outcome_kind(result.outcome), std::move(result.details)});
        }
        if (state.activity) count_outcome(*state.activity, result);
        if (auto* written = std::get_if<Written>(&result.outcome)) {
            state.just_processed.insert_or_assign(result.task.img_name, now);
            commits.emplace_back(std::move(written->tmp_img_path), result.task.dst_img_path);
            list_entries.push_back(ListEntry{result.task.img_name, written->img_hash});
            state.processed_list.record(result.task.img_name, std::move(written->img_hash));
        } else if (std::holds_alternative<NoOutput>(result.outcome)) {
            if (auto back = state.unprocessed_tx->send(std::move(result.task))) {
                PLOG_ERROR(log_target::coordinator, "send task to unprocessed failed: {}",
                           debug_string(*back));
            }
        }
    }
    if (state.activity) {
        state.activity->waiting.store(state.active_tasks.size(), std::memory_order_relaxed);
    }
    if (commits.empty()) return;
    CommitBatch commit{std::move(list_entries), std::move(commits)};
    if (auto back = state.commit_tx->send(std::move(commit))) {
        PLOG_ERROR(log_target::coordinator, "coordinator: send task to commiter failed: {}",
                   debug_string(*back));
    }
}

namespace {

// True when both paths name one folder (in place, the list lives in the destination folder).
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return ec ? a.lexically_normal() == b.lexically_normal() : same;
}

std::size_t processor_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Every result already waiting, after the first one, without waiting for more.
std::vector<TaskResult> take_waiting(TaskResult first, runtime::Receiver<TaskResult>& result_rx) {
    std::vector<TaskResult> batch;
    batch.push_back(std::move(first));
    for (;;) {
        runtime::TryTake<TaskResult> more = result_rx.try_take();
        if (!more.has_item()) break;
        batch.push_back(std::move(*more.item));
    }
    return batch;
}

}  // namespace

asio::awaitable<void> run_coordinator(fs::path processed_list_path, fs::path dst_dir,
                                      runtime::Receiver<Task> task_rx, CoordinatorOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto now = options.now ? options.now : [] { return WindowClock::now(); };

    // Closures handed to run_blocking are named locals: GCC 12 destroys some temporaries of a
    // co_await full-expression twice.
    // Temporary files live beside their final names: the pictures' in the destination folder, the
    // processed list's in its own folder (the source folder).
    std::vector<fs::path> temp_folders{dst_dir};
    const fs::path list_folder = platform::folder_of(processed_list_path);
    if (!same_folder(list_folder, dst_dir)) temp_folders.push_back(list_folder);
    for (const fs::path& folder : temp_folders) {
        auto clean_call = [&folder] { return clean_temp_files(folder); };
        Status cleaned = co_await runtime::run_blocking(std::move(clean_call));
        if (!cleaned.ok()) {
            PLOG_ERROR(log_target::coordinator, "cleaning temp files failed: {}",
                       cleaned.error().long_form());
        }
    }

    const std::size_t cpu_count = options.cpu_count != 0 ? options.cpu_count : processor_count();
    PLOG_DEBUG(log_target::coordinator, "cpu count: {}", cpu_count);

    auto job_limiter = std::make_shared<runtime::Semaphore>(permits_per_processor * cpu_count);

    // The pool exists only when no stand-in was given. `process` holds a pool handle; each job
    // gets its own copy, and this one is dropped before the pool is closed. Should this task be
    // abandoned instead, the pool's destructor leaves its workers to the last job's handle.
    std::optional<img_proc::ImgProcWorkersPool> pool;
    std::optional<ProcessFn> process;
    if (options.process) {
        process = std::move(options.process);
    } else {
        pool.emplace(img_proc::ImgProcWorkersPool::create(cpu_count));
        process = [handle = pool->handle(), review = options.details](
                      std::vector<uint8_t> bytes, fs::path src_img_path, SharedProcConfig config) {
            return img_proc::proc_task(handle, std::move(bytes), std::move(src_img_path),
                                       std::move(config), review);
        };
    }

    RoutingState state;
    state.outcome_tx = std::move(options.outcomes);
    state.activity = options.activity;
    auto load_call = [&processed_list_path] { return load_processed_list(processed_list_path); };
    state.processed_list = co_await runtime::run_blocking(std::move(load_call));

    auto [result_tx_init, result_rx] = runtime::make_queue<TaskResult>();
    std::optional<runtime::Sender<TaskResult>> result_tx(std::move(result_tx_init));

    auto [commit_tx, commit_rx] = runtime::make_queue<CommitBatch>();
    state.commit_tx.emplace(std::move(commit_tx));
    // The commiter keeps the list's text from here on; each CommitBatch brings it the new entries.
    auto render_call = [&state] { return render_list(state.processed_list); };
    RenderedList rendered_list = co_await runtime::run_blocking(std::move(render_call));
    // The observer hears from the commiter too, of crops that could not be put in place; its
    // queue closes once both have ended.
    CommiterOptions commiter_options;
    commiter_options.outcomes = state.outcome_tx;
    commiter_options.activity = options.activity;
    auto commiter =
        runtime::spawn(executor, run_commiter(processed_list_path, std::move(rendered_list),
                                              std::move(commit_rx), std::move(commiter_options)));

    auto [unprocessed_tx, unprocessed_rx] = runtime::make_queue<Task>();
    state.unprocessed_tx.emplace(std::move(unprocessed_tx));
    auto mover = runtime::spawn(executor, run_unprocessed_mover(std::move(unprocessed_rx)));

    auto admit = [&](Task task) {
        if (state.active_tasks.contains(task.img_name)) {
            PLOG_WARN(log_target::coordinator, "image processing already active, ignore: {}",
                      task.img_name);
            return;
        }
        if (auto it = state.just_processed.find(task.img_name); it != state.just_processed.end()) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - it->second);
            if (elapsed < just_processed_window) {
                PLOG_DEBUG(log_target::coordinator, "just processed file, ignore: {}",
                           task.img_name);
                return;
            }
        }
        state.active_tasks.insert(task.img_name);
        if (state.activity) {
            state.activity->waiting.store(state.active_tasks.size(), std::memory_order_relaxed);
        }
        std::optional<std::string> known_hash = state.processed_list.lookup(task.img_name);
        fs::path tmp_img_path = dst_dir / temp_name();
        asio::co_spawn(executor,
                       run_task(job_limiter, std::move(task), std::move(known_hash), *process,
                                std::move(tmp_img_path), *result_tx, options.details),
                       asio::detached);
    };

    // No priority between new tasks and results: each wake-up looks at the two queues starting
    // with one chosen at random. wait_either takes nothing, so no record is lost to a cancelled
    // receive.
    std::minstd_rand coin(std::random_device{}());
    for (bool intake_open = true; intake_open;) {
        co_await runtime::wait_either(task_rx, result_rx);
        const bool tasks_first = (coin() & 1) == 0;
        for (int look = 0; look < 2; ++look) {
            if ((look == 0) == tasks_first) {
                runtime::TryTake<Task> taken = task_rx.try_take();
                if (taken.is_closed()) {
                    intake_open = false;
                    break;
                }
                if (taken.has_item()) {
                    admit(std::move(*taken.item));
                    break;
                }
            } else {
                // Never closed here: this task holds a sender until shutdown.
                runtime::TryTake<TaskResult> taken = result_rx.try_take();
                if (taken.has_item()) {
                    route_results(state, take_waiting(std::move(*taken.item), result_rx), now());
                    break;
                }
            }
        }
    }

    // Shutdown. Without our sender the result queue closes once the last job has reported; jobs
    // still waiting for a permit run to the end first.
    result_tx.reset();
    std::vector<TaskResult> last_results;
    while (std::optional<TaskResult> result = co_await result_rx.receive()) {
        last_results.push_back(std::move(*result));
    }
    route_results(state, std::move(last_results), now());
    state.outcome_tx.reset();  // every admitted picture has been reported

    state.commit_tx.reset();
    (void)co_await commiter.join();  // an abnormal end changes nothing here
    state.unprocessed_tx.reset();
    (void)co_await mover.join();

    process.reset();
    if (pool) {
        auto close_call = [&pool] { pool->close(); };
        co_await runtime::run_blocking(std::move(close_call));
    }
    PLOG_DEBUG(log_target::coordinator, "coordinator closed");
}

}  // namespace portrayer::coordinator
