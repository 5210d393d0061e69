// The coordinator: the one task that owns every picture's state and decides what happens to it.
// It admits tasks (one job per picture name at a time, none within 10 seconds of a written
// result), spawns a job per admitted picture, hands the jobs' results on to the commiter and the
// unprocessed mover, and hears back from both. A task it cannot admit yet is kept, not dropped:
// it is looked at again once the picture's job has ended or its window has passed. A failed
// picture is tried again later, a picture still being written once it has held still. Each
// picture's one final outcome is told once its commit or move has happened or failed. When the
// task queue closes it finishes every admitted picture and closes everything it started, in order.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <array>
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
// A picture found cut short, or changed while it was read, is looked at again once it has held
// still this long (the debounce delay of change notices).
inline constexpr std::chrono::seconds quiet_time{5};
// The delays before a failed picture is tried again: the first, second, third try and every one
// after.
inline constexpr std::array<std::chrono::seconds, 4> retry_delays{
    std::chrono::seconds(30), std::chrono::minutes(2), std::chrono::minutes(10),
    std::chrono::minutes(60)};
// How often the coordinator looks for retries and second looks that have come due.
inline constexpr std::chrono::milliseconds tick_interval{1000};
// Jobs allowed to work at once, per processor.
inline constexpr std::size_t permits_per_processor = 8;
// The memory budget in MB (1,000,000 bytes) covers the image workers' own share and, within the
// rest, the source files the jobs hold. A worker's share: one decoded 12 MP picture with its
// working copies (36 MB of pixels, up to 20 MB for the frame, 12 MB of gray, a few MB for the
// encoder and the detector) and the head networks' 15 MB when heads are measured. A larger
// picture takes more while its worker is on it; there is one per worker at most.
inline constexpr std::size_t worker_share_mb = 96;
// Unless configured: each worker's share and 64 MB of source files, a dozen 12 MP photographs.
inline constexpr std::size_t default_budget_mb_per_worker = 160;
// The source files in flight are never given less, whatever the budget: one large photograph.
inline constexpr std::size_t least_source_budget_mb = 16;

// The bytes of source files the jobs may hold at once for `workers` image workers under a budget
// of `budget_mb` (none: the default), and whether the budget was too small to leave them more than
// the least.
struct SourceBudget {
    std::size_t bytes = 0;
    bool at_least = false;
};
SourceBudget source_budget(std::optional<std::size_t> budget_mb, std::size_t workers);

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
    // When set, told each picture's final outcome (the one-shot program counts them); dropped
    // when the last one has been told.
    std::optional<runtime::Sender<RoutedOutcome>> outcomes;
    // When set, the image workers make each picture's review (faces, frame, thumbnail) and the
    // observer gets it, and the reason of each failure, in RoutedOutcome::details.
    bool details = false;
    // When set, the counters a status endpoint reads (outcomes, waiting pictures, job times, list
    // writes and crops); bumped as results are routed and committed.
    std::shared_ptr<Activity> activity = {};
    // Whether failed pictures are tried again (the service; the one-shot program reports them).
    bool retry_failures = true;
    // Test settings: the quiet time, the retry delays and the tick.
    std::chrono::milliseconds quiet_time = coordinator::quiet_time;
    std::vector<std::chrono::milliseconds> retry_delays = {coordinator::retry_delays.begin(),
                                                           coordinator::retry_delays.end()};
    std::chrono::milliseconds tick_interval = coordinator::tick_interval;
    // Folders the program writes temporary files in beyond the destination and the list's folder
    // (the fails folder, a report folder): cleaned of leftovers at start as well.
    std::vector<std::filesystem::path> temp_folders = {};
    // The file operations of the jobs, the commiter and the mover; empty = the real ones.
    platform::SharedFileEnv env = {};
    // The memory budget in MB (memory_budget_mb); none = the default for cpu_count workers.
    std::optional<std::size_t> memory_budget_mb = {};
    // Test setting: the source bytes in flight, in place of what the memory budget leaves them.
    std::size_t source_budget_bytes = 0;
};

// The body of the coordinator task. Ends, after logging "coordinator closed", once task_rx has
// closed and everything admitted has been committed.
asio::awaitable<void> run_coordinator(std::filesystem::path processed_list_path,
                                      std::filesystem::path dst_dir,
                                      runtime::Receiver<Task> task_rx,
                                      CoordinatorOptions options = {});

}  // namespace portrayer::coordinator
