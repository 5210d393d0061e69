// The coordinator: the one task that decides what happens to each picture. It admits tasks (one
// job per picture name at a time, none within 10 seconds of a written result), spawns a job per
// admitted picture, applies the jobs' results in batches and hands them on to the commiter and
// the unprocessed mover. When the task queue closes it finishes every admitted picture and closes
// everything it started, in order.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coordinator/activity.h"
#include "coordinator/processed_list.h"
#include "coordinator/records.h"
#include "coordinator/task.h"
#include "platform/file_env.h"
#include "runtime/queue.h"

namespace portrayer::coordinator {

// A result written less than this long ago refuses a new task for the same name.
inline constexpr std::chrono::seconds just_processed_window{10};
// Jobs allowed to work at once, per processor.
inline constexpr std::size_t permits_per_processor = 8;

// The clock of the just-processed window. Monotonic, so setting the wall clock back (or forward)
// never stretches or cuts the window, and never stops the coordinator.
using WindowClock = std::chrono::steady_clock;

// What tests and the one-shot program set; the service uses the defaults.
struct CoordinatorOptions {
    // Processors; 0 = as many as the operating system reports.
    std::size_t cpu_count = 0;
    // How a job has its picture processed; empty = the image worker pool (cpu_count workers).
    ProcessFn process;
    // Now, for the just-processed window; empty = WindowClock::now.
    std::function<WindowClock::time_point()> now;
    // When set, told the outcome of every result as it is routed (the one-shot program counts
    // them); dropped when the last result has been routed. The service sets none.
    std::optional<runtime::Sender<RoutedOutcome>> outcomes;
    // When set, the image workers make each picture's review (faces, frame, thumbnail) and the
    // observer gets it, and the reason of each failure, in RoutedOutcome::details.
    bool details = false;
    // When set, the counters a status endpoint reads (outcomes, waiting pictures, job times, list
    // writes and crops); bumped as results are routed and committed.
    std::shared_ptr<Activity> activity = {};
    // Folders the program writes temporary files in beyond the destination and the list's folder
    // (the fails folder, a report folder): cleaned of leftovers at start as well.
    std::vector<std::filesystem::path> temp_folders = {};
    // The file operations of the jobs, the commiter and the mover; empty = the real ones.
    platform::SharedFileEnv env = {};
};

// The body of the coordinator task. Ends, after logging "coordinator closed", once task_rx has
// closed and everything admitted has been committed.
asio::awaitable<void> run_coordinator(std::filesystem::path processed_list_path,
                                      std::filesystem::path dst_dir,
                                      runtime::Receiver<Task> task_rx,
                                      CoordinatorOptions options = {});

// The coordinator's bookkeeping, owned by the coordinator task alone.
struct RoutingState {
    // Names admitted whose result has not been routed yet.
    std::set<std::string, std::less<>> active_tasks;
    ProcessedList processed_list;
    // Name -> when its last Written result was routed.
    std::map<std::string, WindowClock::time_point, std::less<>> just_processed;
    // Dropped, in this order, during shutdown.
    std::optional<runtime::Sender<CommitBatch>> commit_tx;
    std::optional<runtime::Sender<Task>> unprocessed_tx;
    // The observer of CoordinatorOptions::outcomes, if any.
    std::optional<runtime::Sender<RoutedOutcome>> outcome_tx;
    // CoordinatorOptions::activity, if any.
    std::shared_ptr<Activity> activity = {};
};

// Applies one batch of results: clears their names from active_tasks; tells the observer each
// outcome; records every Written digest and window entry; sends NoOutput tasks to the unprocessed
// mover; then sends one CommitBatch (the batch's new list entries and every Written pair, in
// batch order) when there is at least one Written result.
void route_results(RoutingState& state, std::vector<TaskResult> batch, WindowClock::time_point now);

}  // namespace portrayer::coordinator
