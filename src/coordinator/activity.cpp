/*
 * Sorts picture durations into histogram buckets and counts placed crops, with relaxed atomics
 * since no counter orders other memory.
 */
#include "coordinator/activity.h"

#include "platform/wall_clock.h"

namespace portrayer::coordinator {

void Activity::observe_picture(std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t bucket = 0;
    // Bounds are inclusive: 0.5 s stops at bucket 3, while 121 s passes all ten bounds into bucket
    // 10, the unbounded one.
    while (bucket < picture_seconds_bounds.size() && seconds > picture_seconds_bounds[bucket]) {
        ++bucket;
    }
    picture_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    // A negative count would wrap to a huge unsigned value, so it adds 0.
    picture_micros_sum.fetch_add(micros > 0 ? static_cast<uint64_t>(micros) : 0,
                                 std::memory_order_relaxed);
}

void Activity::crop_committed() {
    cropped.fetch_add(1, std::memory_order_relaxed);
    last_crop_unix_ms.store(platform::unix_ms_now(), std::memory_order_relaxed);
}

}  // namespace portrayer::coordinator
