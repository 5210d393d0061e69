// What the service has done so far, as a monitoring system reads it: counters the coordinator, the
// jobs and the commiter bump as they go. Plain atomics, written without a lock on the picture path
// and read by anyone at any time; a reader sees each value on its own (not one consistent
// snapshot of all of them), which is what counters are for.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace portrayer::coordinator {

// Upper bounds, in seconds, of the buckets of the per-picture time; the last bucket is unbounded.
inline constexpr std::array<double, 10> picture_seconds_bounds = {0.05, 0.1, 0.25, 0.5, 1,
                                                                  2.5,  5,   10,   30,  120};

struct Activity {
    // Outcomes as routed (no_face: the image workers gave no crop), and crops renamed into place.
    std::atomic<uint64_t> cropped{0};
    std::atomic<uint64_t> no_face{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> skipped{0};
    // Crops put in place that meet, or fail, the configured document's rules (a head not
    // measured fails).
    std::atomic<uint64_t> crops_meeting_document{0};
    std::atomic<uint64_t> crops_failing_document{0};
    // Processed list writes that reached the disk.
    std::atomic<uint64_t> list_writes{0};
    // Commits (list writes and renames into place) that failed since the last one that succeeded.
    std::atomic<uint64_t> commit_failures_in_row{0};
    // Since when crops have waited for a list write that has not succeeded yet, in milliseconds
    // since the Unix epoch; 0: none waits.
    std::atomic<int64_t> list_waiting_since_unix_ms{0};
    // When each image worker began the picture it is on (Unix ms; 0 while it waits for one), for
    // the first tracked_workers workers; and when the coordinator last turned over (took a task
    // or a report; its clock ticks every second), 0 before it starts. A worker or a coordinator
    // stuck far longer than any picture takes is what the health check looks for.
    static constexpr std::size_t tracked_workers = 256;
    std::array<std::atomic<int64_t>, tracked_workers> worker_busy_since_unix_ms{};
    std::atomic<int64_t> coordinator_turn_unix_ms{0};
    // Pictures admitted whose result has not been routed yet.
    std::atomic<uint64_t> waiting{0};
    // When the last crop was renamed into place, in milliseconds since the Unix epoch; 0: none yet.
    std::atomic<int64_t> last_crop_unix_ms{0};
    // How long each processed picture's job took (skipped ones excluded): a count per bucket of
    // picture_seconds_bounds (not cumulative; the last is the unbounded one) and the sum.
    std::array<std::atomic<uint64_t>, picture_seconds_bounds.size() + 1> picture_buckets{};
    std::atomic<uint64_t> picture_micros_sum{0};

    void observe_picture(std::chrono::steady_clock::duration took);
    void crop_committed();
};

}  // namespace portrayer::coordinator
